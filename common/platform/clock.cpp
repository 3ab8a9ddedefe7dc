// Monotonic millisecond clock and local time (see clock.h).
#include "common/platform/clock.h"

#include <ctime>

namespace {

int64_t MonotonicNs() {
    timespec ts{};
    // CLOCK_MONOTONIC cannot fail with a valid timespec on Linux.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The base is a function-local static so that a clock read from another module's static
// initialiser still finds it set; thread-safe by the language's rules for local statics.
int64_t BaseNs() {
    static const int64_t base = MonotonicNs();
    return base;
}

class MonotonicClock final : public SysClock {
public:
    uint64_t NowMs() const override { return Sys_GetMs(); }
};

}  // namespace

void quenda::platform_detail::ClockStart() {
    (void)BaseNs();
}

uint64_t Sys_GetMs() {
    int64_t base = BaseNs();
    return static_cast<uint64_t>((MonotonicNs() - base) / 1'000'000);
}

const SysClock& Sys_MonotonicClock() {
    static const MonotonicClock clock;
    return clock;
}

void Sys_GetLocalTime(LocalTime* out) {
    if (!out) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t secs = ts.tv_sec;
    tm local{};
    if (!localtime_r(&secs, &local)) {
        *out = LocalTime{};
        return;
    }
    out->year = static_cast<uint16_t>(local.tm_year + 1900);
    out->month = static_cast<uint8_t>(local.tm_mon + 1);
    out->day = static_cast<uint8_t>(local.tm_mday);
    out->hour = static_cast<uint8_t>(local.tm_hour);
    out->minute = static_cast<uint8_t>(local.tm_min);
    out->second = static_cast<uint8_t>(local.tm_sec);
    out->millisecond = static_cast<uint16_t>(ts.tv_nsec / 1'000'000);
}
