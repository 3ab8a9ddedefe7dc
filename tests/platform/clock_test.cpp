// The millisecond clock, the engine's time records and deadlines, local time and the manual
// clock that state-machine tests use.
#include "common/platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "common/platform/deadline.h"

namespace {

// Widening the seconds first keeps the product in 64 bits: 5,000 s is already 5,000,000,000 us,
// more than 32 bits hold.
uint64_t Usec(const time_rec& t) {
    return uint64_t{t.sec} * 1'000'000 + t.usec;
}

TEST(Clock, GetMsIsMonotonicAndCountsMilliseconds) {
    uint64_t a = Sys_GetMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    uint64_t b = Sys_GetMs();
    // Only a lower bound, one millisecond under the sleep: a busy machine may wake the thread much
    // later.
    EXPECT_GE(b - a, 24u);
    EXPECT_EQ(Sys_MonotonicClock().NowMs() >= b, true);
}

TEST(Clock, TimeNowIsWholeMillisecondsOnTheSameScaleAsGetMs) {
    for (int i = 0; i < 2000; ++i) {
        // The record is read between two GetMs calls, so its value in milliseconds must lie within
        // them; a different epoch or rounding up would fall outside.
        uint64_t before = Sys_GetMs();
        time_rec t{};
        ASSERT_TRUE(time_now(&t));
        uint64_t after = Sys_GetMs();
        ASSERT_LT(t.usec, 1'000'000u);
        ASSERT_EQ(t.usec % 1000, 0u);
        uint64_t ms = Usec(t) / 1000;
        ASSERT_GE(ms, before);
        ASSERT_LE(ms, after);
    }
}

TEST(Deadline, SetCarriesMicrosecondsIntoSeconds) {
    for (uint32_t usec : {0u, 1000u, 500'000u, 999'000u}) {
        // The first member is the interval, the second the deadline that set_deadline fills in.
        // With 999,000 us and a clock at 5,000 us past the second, the sum 1,004,000 must become
        // one more second and 4,000 us.
        deadline_rec d{{2, usec}, {}};
        time_rec before{}, after{};
        time_now(&before);
        ASSERT_TRUE(set_deadline(&d));
        time_now(&after);
        EXPECT_LT(d.deadline.usec, 1'000'000u);
        EXPECT_GE(Usec(d.deadline), Usec(before) + Usec(d.interval));
        EXPECT_LE(Usec(d.deadline), Usec(after) + Usec(d.interval));
    }
}

TEST(Deadline, PassedAndTimeLeft) {
    // A zero interval is due at once, even within the same millisecond, so equality counts as
    // passed. The nines below prove that both outputs are overwritten with zero.
    deadline_rec now_due{{0, 0}, {}};
    set_deadline(&now_due);
    EXPECT_TRUE(is_deadline_passed(&now_due));
    uint32_t sec = 9, usec = 9;
    EXPECT_TRUE(time_to_deadline(&now_due, &sec, &usec));
    EXPECT_EQ(sec, 0u);
    EXPECT_EQ(usec, 0u);

    deadline_rec later{{10, 0}, {}};
    set_deadline(&later);
    EXPECT_FALSE(is_deadline_passed(&later));
    ASSERT_TRUE(time_to_deadline(&later, &sec, &usec));
    uint64_t left_ms = time_rec_to_ms(sec, usec);
    EXPECT_LE(left_ms, 10'000u);
    EXPECT_GT(left_ms, 9'000u);
    // Clock and interval are both whole milliseconds, so their difference is too.
    EXPECT_EQ(usec % 1000, 0u);

    deadline_rec short_one{{0, 20'000}, {}};
    set_deadline(&short_one);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(is_deadline_passed(&short_one));
}

TEST(Deadline, NullRecordsAreRefused) {
    uint32_t s, u;
    deadline_rec d{};
    EXPECT_FALSE(time_now(nullptr));
    EXPECT_FALSE(set_deadline(nullptr));
    EXPECT_FALSE(is_deadline_passed(nullptr));
    EXPECT_FALSE(time_to_deadline(nullptr, &s, &u));
    // The record itself is valid here; one missing output is enough for a refusal.
    EXPECT_FALSE(time_to_deadline(&d, nullptr, &u));
}

TEST(Clock, LocalTimeMatchesTheWallClock) {
    Sys_GetLocalTime(nullptr);  // does nothing
    LocalTime lt{};
    Sys_GetLocalTime(&lt);
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The two clock readings are moments apart, so only the year is compared and the faster fields
    // are range-checked.
    EXPECT_EQ(lt.year, local.tm_year + 1900);
    EXPECT_GE(lt.month, 1);
    EXPECT_LE(lt.month, 12);
    EXPECT_GE(lt.day, 1);
    EXPECT_LE(lt.day, 31);
    EXPECT_LE(lt.hour, 23);
    EXPECT_LE(lt.minute, 59);
    // 60 leaves room for a leap second, as in struct tm.
    EXPECT_LE(lt.second, 60);
    EXPECT_LE(lt.millisecond, 999);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    SysManualClock clock(1000);
    const SysClock& as_clock = clock;
    EXPECT_EQ(as_clock.NowMs(), 1000u);
    clock.Advance(250);
    EXPECT_EQ(as_clock.NowMs(), 1250u);
    // Set may also move the time backwards, here from 1250 to 5.
    clock.Set(5);
    EXPECT_EQ(as_clock.NowMs(), 5u);
}

}  // namespace
