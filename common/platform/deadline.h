// The engine's time records and deadlines.
//
// Every wait in mixlogic is expressed against `time_now`: whole milliseconds since the clock
// base of clock.h (the same scale as Sys_GetMs), carried as seconds and microseconds. Because the
// clock counts whole milliseconds, `usec` is always a multiple of 1000 and below 1 000 000 in every
// record these routines produce. A deadline is armed by `set_deadline` (deadline = now +
// interval) and then only read; the records are plain values owned by whoever embeds them and
// guarded by that owner's lock.
#pragma once

#include <cstdint>

struct time_rec {
    uint32_t sec;
    uint32_t usec;  // below 1 000 000
};

struct deadline_rec {
    time_rec interval;
    time_rec deadline;  // absolute, on the time_now scale
};

// Now since the clock base; always true.
bool time_now(time_rec* out);
// deadline := now + interval, microseconds carried into seconds.
bool set_deadline(deadline_rec* d);
// True when now is at or after the deadline.
[[nodiscard]] bool is_deadline_passed(const deadline_rec* d);
// The time left, or 0 and 0 when the deadline has passed; always true for a valid record.
bool time_to_deadline(const deadline_rec* d, uint32_t* sec, uint32_t* usec);

// Waits take the time left in whole milliseconds: sec * 1000 + usec / 1000.
inline uint64_t time_rec_to_ms(uint32_t sec, uint32_t usec) {
    return static_cast<uint64_t>(sec) * 1000 + usec / 1000;
}
