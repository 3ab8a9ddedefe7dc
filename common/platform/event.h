// An auto-reset event: a single "something happened" flag that one waiter consumes.
//
// `Set` raises the flag and wakes one waiter. `Wait` returns true at once when the flag is up,
// clearing it, or waits for a `Set` up to the time-out and clears the flag it was woken by; a
// time-out returns false with the flag unchanged (down). Several `Set`s before a `Wait` collapse
// into one: the flag is a bool, not a count. So one Set wakes exactly one Wait, and after it the
// event is clear again.
//
// Time-outs run on the steady clock, so a change of the wall clock neither shortens nor lengthens
// a wait. Any thread may Set or Wait; the event's own mutex guards the flag and is never held
// while the caller's code runs. The event must outlive every thread that uses it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class SysEvent {
public:
    // Waits without a time limit.
    static constexpr int64_t kForever = -1;

    SysEvent() = default;
    SysEvent(const SysEvent&) = delete;
    SysEvent& operator=(const SysEvent&) = delete;

    void Set();
    // timeout_ms: 0 polls, kForever (any negative value) waits without limit.
    bool Wait(int64_t timeout_ms);

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool signalled_ = false;
};
