// The engine's program mutex, embedded in every layer, every transaction slot and the lock
// manager.
//
// It is not recursive: a thread that locks a mutex it already holds waits forever. It is fair to
// waiters in one specific way the engine relies on: `unlock` with threads waiting does not
// release the mutex but hands ownership straight to the longest-waiting one, so a thread that
// unlocks and at once locks again cannot overtake a waiter. Waiting is a condition-variable
// sleep, never a spin.
//
// `destroy` (also run by the destructor) waits until it holds the mutex, lets every thread still
// waiting have its turn, and leaves the mutex free; nothing may lock it afterwards while it is
// being destroyed. The internal std::mutex guards the three counters below and is held only for
// their update, never while the caller's critical section runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class c_mutex {
public:
    c_mutex() = default;
    ~c_mutex() { destroy(); }
    c_mutex(const c_mutex&) = delete;
    c_mutex& operator=(const c_mutex&) = delete;

    void lock();
    void unlock();
    void destroy();

    // Threads blocked in lock() that have not been handed the mutex yet (diagnostics, tests).
    uint32_t waiters() const;

private:
    // Waiters queue by ticket: lock() takes the next ticket, unlock() grants the oldest one. A
    // grant is therefore tied to a thread that was already waiting, and a thread that arrives
    // after the unlock (the unlocker relocking) queues behind it.
    mutable std::mutex guard_;
    std::condition_variable handed_over_;
    bool owned_ = false;        // held, or granted to a waiter that has not woken yet
    uint64_t next_ticket_ = 0;  // tickets handed out to waiters so far
    uint64_t granted_ = 0;      // tickets below this own (or owned) the mutex
};
