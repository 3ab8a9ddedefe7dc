// Engine time records and deadlines (see deadline.h).
#include "common/platform/deadline.h"

#include "common/platform/clock.h"

namespace {

constexpr uint64_t kUsecPerSec = 1'000'000;

// Widening sec before the multiply keeps the product in 64 bits; 5 s and 700000 us give 5700000.
uint64_t ToUsec(const time_rec& t) {
    return static_cast<uint64_t>(t.sec) * kUsecPerSec + t.usec;
}

time_rec FromUsec(uint64_t usec) {
    // Seconds are 32 bits in the record; the wrap after 136 years is explicit.
    return time_rec{static_cast<uint32_t>(usec / kUsecPerSec),
                    static_cast<uint32_t>(usec % kUsecPerSec)};
}

}  // namespace

bool time_now(time_rec* out) {
    if (!out) return false;
    *out = FromUsec(Sys_GetMs() * 1000);
    return true;
}

bool set_deadline(deadline_rec* d) {
    if (!d) return false;
    time_rec now{};
    time_now(&now);
    // Adding as plain microseconds does the carry: now 5 s 700000 plus interval 0 s 500000 is
    // 6200000, stored as 6 s 200000.
    d->deadline = FromUsec(ToUsec(now) + ToUsec(d->interval));
    return true;
}

bool is_deadline_passed(const deadline_rec* d) {
    if (!d) return false;
    time_rec now{};
    if (!time_now(&now)) return false;
    // Equality counts as passed, which agrees with time_to_deadline giving 0 and 0 at that same
    // instant.
    return ToUsec(now) >= ToUsec(d->deadline);
}

bool time_to_deadline(const deadline_rec* d, uint32_t* sec, uint32_t* usec) {
    if (!d || !sec || !usec) return false;
    time_rec now{};
    time_now(&now);
    uint64_t n = ToUsec(now);
    uint64_t end = ToUsec(d->deadline);
    // The comparison comes first because the unsigned difference would wrap to a huge wait once
    // now is beyond the deadline.
    time_rec left = end > n ? FromUsec(end - n) : time_rec{0, 0};
    *sec = left.sec;
    *usec = left.usec;
    return true;
}
