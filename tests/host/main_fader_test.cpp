// The thread "Host fader process" through its queue: the 13-byte fader message, the level
// conversion, pass on and off, the repeat of the no-level code and the fader events for the
// scripts (host message 3, dispatched by the running loop).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/runtime/host_main.h"
#include "host/runtime/host_msg.h"
#include "tests/host/main_support.h"

namespace {

using namespace std::chrono_literals;
using main_test::HostRunner;
using main_test::Recorder;
using Clock = std::chrono::steady_clock;

// One message as the sink received it. Both readers index up to byte 12 without a length check, so
// they need the full 13-byte message.
struct Sent {
    std::vector<uint8_t> bytes;
    Clock::time_point at;
    // The fader number is two ASCII digits in bytes 8 and 9: '6','4' gives 6 * 10 + 4 = 64.
    int fader() const { return (bytes[8] - '0') * 10 + (bytes[9] - '0'); }
    // The level is a signed 16-bit value, high byte first: 0xFF, 0xFB is 65531, which as int16_t
    // is -5, or -0.5 dB.
    int16_t code() const { return int16_t((bytes[11] << 8) | bytes[12]); }
};
// Guards g_sent, which the sink fills while the test thread reads it.
std::mutex g_sent_mutex;
std::condition_variable g_sent_cond;
std::vector<Sent> g_sent;

// Copies the bytes, so a Sent never depends on the caller's buffer, and stamps the arrival time
// that the repeat test measures.
void Sink(const uint8_t* bytes, size_t length) {
    std::lock_guard lock(g_sent_mutex);
    g_sent.push_back({std::vector<uint8_t>(bytes, bytes + length), Clock::now()});
    g_sent_cond.notify_all();
}

// The lowest int16_t, which is both the no-level code and the lower clamp.
constexpr int16_t kNoLevel = -32768;

class Fader : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(g_sent_mutex);
            g_sent.clear();
        }
        Recorder::Get().Clear();
        // Installed before the host starts, so that even the first message is recorded.
        Host_SetFaderSink(&Sink);
        HostHooks hooks;
        hooks.script_call = &Recorder::ScriptCall;
        ASSERT_TRUE(host_.Start(hooks));
    }
    void TearDown() override {
        // The host is stopped while the sink is still installed; only then is the sink taken away.
        EXPECT_EQ(host_.Stop(), 0);
        Host_SetFaderSink(nullptr);
    }

    // A failed ASSERT here leaves only Post, not the test that called it; the missing message then
    // shows up in the test's own counts.
    static void Post(uint16_t kind, uint16_t fader, double level = 0) {
        FaderEvent event;
        event.kind = kind;
        event.fader = fader;
        event.level = level;
        ASSERT_TRUE(Host_PostFaderEvent(event));
    }
    // The messages sent so far once there are at least n (fewer after the bound).
    static std::vector<Sent> WaitSent(size_t n, std::chrono::milliseconds limit = 5s) {
        // The predicate is checked before sleeping, so WaitSent(0) returns at once with a copy of
        // what has arrived so far.
        std::unique_lock lock(g_sent_mutex);
        g_sent_cond.wait_for(lock, limit, [&] { return g_sent.size() >= n; });
        return g_sent;
    }
    // Reduces each recorded script call to its name and first argument, the fader number; a call
    // without arguments would break the index.
    static std::vector<std::pair<std::string, int64_t>> FaderCalls() {
        std::vector<std::pair<std::string, int64_t>> out;
        for (const auto& call : Recorder::Get().Calls())
            out.emplace_back(call.function, call.args[0].number);
        return out;
    }

    HostRunner host_;
};

// 12.34 dB is 123.4 tenths, cut to 123 = 0x007B; -0.5 dB is -5 = 0xFFFB.
TEST_F(Fader, AScriptLevelGoesOutAsThe13ByteWrniMessage) {
    Post(kFaderScriptLevel, 7, 12.34);
    Post(kFaderScriptLevel, 64, -0.5);
    const auto sent = WaitSent(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{'W', 'R', 'N', 'I', 0x00, 0x01, 'F', 'A', '0',
                                                   '7', 0x08, 0x00, 0x7B}));
    EXPECT_EQ(sent[1].bytes, (std::vector<uint8_t>{'W', 'R', 'N', 'I', 0x00, 0x01, 'F', 'A', '6',
                                                   '4', 0x08, 0xFF, 0xFB}));
}

// The cut shows at -12.35 dB: -123.5 tenths become -123, not -124. The clamp shows at 3300 dB:
// 33000 tenths become 32767.
TEST_F(Fader, LevelsAreTenthsOfADbClampedAndCutTowardsZero) {
    const struct {
        double db;
        int16_t code;
    } cases[] = {
        {-1000000, kNoLevel},
        {3300, 32767},
        {-3276.8, kNoLevel},
        {-3276.75, -32767},
        {3276.75, 32767},
        {0.09, 0},
        {-0.09, 0},
        {-12.35, -123},
        {std::numeric_limits<double>::infinity(), 32767},
        {-std::numeric_limits<double>::infinity(), kNoLevel},
        {std::numeric_limits<double>::quiet_NaN(), kNoLevel},  // not a position: no level
    };
    // Each case gets its own fader, counting from 1, so sent[i] can be matched to cases[i]. The
    // table has to stay within 64 rows, as higher faders are ignored.
    uint16_t fader = 1;
    for (const auto& c : cases) Post(kFaderScriptLevel, fader++, c.db);
    const auto sent = WaitSent(std::size(cases));
    ASSERT_EQ(sent.size(), std::size(cases));
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].fader(), int(i + 1));
        EXPECT_EQ(sent[i].code(), cases[i].code) << cases[i].db << " dB";
    }
}

TEST_F(Fader, DroppingToNoLevelSendsItTwice100MsApartAndTellsTheScriptsOnce) {
    Post(kFaderModuleLevel, 5, 10);
    Post(kFaderModuleLevel, 5, -1000000);
    auto sent = WaitSent(3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].code(), 100);
    EXPECT_EQ(sent[1].code(), kNoLevel);
    EXPECT_EQ(sent[2].code(), kNoLevel);
    EXPECT_EQ(sent[2].fader(), 5);
    // The stamps are taken in the sink, so a late first stamp shortens the measured gap; 80 ms
    // leaves room for that.
    EXPECT_GE(sent[2].at - sent[1].at, 80ms) << "the repeat waits its 100 ms";
    // No third one, and the scripts heard up then down once each.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(WaitSent(0).size(), 3u);
    // Script calls come through the host loop, not the sink, so they need a wait of their own.
    ASSERT_TRUE(Recorder::Get().WaitFor(2));
    using Calls = std::vector<std::pair<std::string, int64_t>>;
    EXPECT_EQ(FaderCalls(), (Calls{{"onChnFaderUp", 5}, {"onChnFaderDown", 5}}));
}

TEST_F(Fader, MovedBackBeforeTheRepeatCancelsIt) {
    Post(kFaderModuleLevel, 6, 10);
    Post(kFaderModuleLevel, 6, -1000000);
    Post(kFaderModuleLevel, 6, 5);
    ASSERT_EQ(WaitSent(3).size(), 3u);
    // Well past the 100 ms of the repeat: one that was not cancelled would appear as a fourth
    // message.
    std::this_thread::sleep_for(300ms);
    const auto sent = WaitSent(0);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].code(), 100);
    EXPECT_EQ(sent[1].code(), kNoLevel);
    EXPECT_EQ(sent[2].code(), 50);
    ASSERT_TRUE(Recorder::Get().WaitFor(3));
    using Calls = std::vector<std::pair<std::string, int64_t>>;
    EXPECT_EQ(FaderCalls(),
              (Calls{{"onChnFaderUp", 6}, {"onChnFaderDown", 6}, {"onChnFaderUp", 6}}));
}

TEST_F(Fader, PassOffHoldsModuleLevelsButNotScriptLevels) {
    Post(kFaderPassOff, 9);
    Post(kFaderModuleLevel, 9, 10);  // held
    Post(kFaderScriptLevel, 9, 20);  // sent whatever the pass flag
    Post(kFaderModuleLevel, 9, 30);  // held, stored
    Post(kFaderPassOn, 9);           // sends the stored 30 dB
    Post(kFaderPassOn, 9);           // already on: nothing
    Post(kFaderModuleLevel, 9, 40);  // passes again
    const auto sent = WaitSent(3);
    // WaitSent(3) returns at the third message; the pause gives a wrongly released one time to
    // show up.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(WaitSent(0).size(), 3u);
    EXPECT_EQ(sent[0].code(), 200);
    EXPECT_EQ(sent[1].code(), 300);
    EXPECT_EQ(sent[2].code(), 400);
}

TEST_F(Fader, EventsForFaders0And65OrOfKind4AreIgnored) {
    Post(kFaderScriptLevel, 0, 10);
    Post(kFaderScriptLevel, 65, 10);
    // The fader number is valid here, so only the kind can cause the event to be ignored.
    Post(4, 1, 10);
    Post(kFaderScriptLevel, 2, 10);  // behind them in the queue: once it is out, they were seen
    const auto sent = WaitSent(1);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(WaitSent(0).size(), 1u);
    EXPECT_EQ(sent[0].fader(), 2);
    // Fader 2's move is the one script call expected; a second would mean an ignored event had
    // reached the scripts.
    ASSERT_TRUE(Recorder::Get().WaitFor(1));
    EXPECT_EQ(Recorder::Get().Calls().size(), 1u);
}

}  // namespace
