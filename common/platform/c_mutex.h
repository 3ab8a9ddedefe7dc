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
// being destroyed. The internal std::mutex guards the owner flag and the waiter queue and is held
// only for their update, never while the caller's critical section runs.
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
    // One blocked lock() call. Lives on the waiter's stack; linked into the queue below while it
    // waits. unlock() grants the head of the queue and wakes only that thread, so a hand-over
    // costs one wake-up however many threads wait, and a thread that arrives after the unlock
    // (the unlocker relocking) queues behind it.
    struct Waiter {
        std::condition_variable handed_over;
        bool granted = false;
        Waiter* next = nullptr;
    };

    mutable std::mutex guard_;
    bool owned_ = false;  // held, or granted to a waiter that has not woken yet
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    uint32_t waiting_ = 0;
};
