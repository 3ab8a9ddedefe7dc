// The engine's two program mutexes: the hand-over `c_mutex` and the plain `c_fast_mutex`
// (below), which says where each one is used.
//
// c_mutex is not recursive: a thread that locks a mutex it already holds waits forever. It is
// fair to waiters in one specific way: `unlock` with threads waiting does not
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

#include <pthread.h>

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

// The engine's plain mutex, for the short critical sections that no ordering rule ties to the
// order of arrival: the lock manager's mutex (attrb_lock.h) and the slot pool's mutex
// (txn_pool.h). An unlock releases it and wakes one sleeper, and a thread that
// is running may take it before the woken one gets a core (barging); a contended lock spins a
// little before it sleeps. So a section of a few microseconds that many transactions pass
// through costs no wake-up most of the time, and the mutex is never held by a thread that is
// waiting for a CPU. Use it with std::lock_guard / std::unique_lock / std::condition_variable_any.
//
// It is not recursive, and it needs no start-up: a static one is ready before any constructor
// runs and stays usable during static destruction (its destructor does nothing), which matters
// for the lock-manager mutex that slot threads may still take while the process ends.
//
// c_mutex (above) stays where a thread that unlocks and at once locks again must not overtake a
// waiter: the layer mutexes, and the console logic's table mutex, whose holder writes a whole
// table to the mixing engine while table writers queue behind it; and the slot mutexes (txn.h).
// A start holds two slot mutexes, the idle started slot's and then the busy starter's; that can
// form no cycle, but over time each slot is on either side, which a lock-order checker (the
// ThreadSanitizer build) would take for one on a plain mutex.
class c_fast_mutex {
public:
    constexpr c_fast_mutex() noexcept = default;
    ~c_fast_mutex() = default;
    c_fast_mutex(const c_fast_mutex&) = delete;
    c_fast_mutex& operator=(const c_fast_mutex&) = delete;

    void lock() noexcept { pthread_mutex_lock(&m_); }
    bool try_lock() noexcept { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};
