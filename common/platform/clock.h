// The program's clocks: milliseconds since start for timing, and the local wall-clock time for
// display and log stamps.
//
// `Sys_GetMs` counts whole milliseconds on CLOCK_MONOTONIC from a base taken once, by `Sys_Init`
// or by the first clock read before it, whichever comes first; it never goes backwards and is
// the same number in every module of a program. Wall-clock time (`Sys_GetLocalTime`) may jump
// when the machine's clock is set and is never used to measure intervals.
//
// State machines that must be tested without sleeping take a `SysClock&` instead of calling
// `Sys_GetMs` directly: production code passes `Sys_MonotonicClock()`, tests a `SysManualClock`
// that they move by hand. Both are safe to read from any thread.
#pragma once

#include <atomic>
#include <cstdint>

// Milliseconds since the clock base; cannot fail.
uint64_t Sys_GetMs();

// Local wall-clock time, field order and widths as the host's records keep them.
struct LocalTime {
    uint16_t year;
    uint8_t month;  // 1-12
    uint8_t day;    // 1-31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint16_t millisecond;
};

// Fills *out from the local wall clock; a null pointer does nothing.
void Sys_GetLocalTime(LocalTime* out);

// A source of "now" in milliseconds on a monotonic scale.
class SysClock {
public:
    virtual ~SysClock() = default;
    virtual uint64_t NowMs() const = 0;
};

// The real clock: NowMs() is Sys_GetMs().
const SysClock& Sys_MonotonicClock();

// A clock that only moves when told to. Starts at the given time.
class SysManualClock final : public SysClock {
public:
    explicit SysManualClock(uint64_t start_ms = 0) : now_ms_(start_ms) {}
    uint64_t NowMs() const override { return now_ms_.load(std::memory_order_acquire); }
    void Set(uint64_t ms) { now_ms_.store(ms, std::memory_order_release); }
    void Advance(uint64_t ms) { now_ms_.fetch_add(ms, std::memory_order_acq_rel); }

private:
    std::atomic<uint64_t> now_ms_;
};

namespace quenda::platform_detail {
// Fixes the clock base now if nothing has read the clock yet (called by Sys_Init).
void ClockStart();
}  // namespace quenda::platform_detail
