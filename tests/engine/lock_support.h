// Test support for the lock manager: a compound group over any attributes, and transactions
// that run on threads of their own so that a test can interleave their steps.
//
// `test_compound` builds one member per attribute given, each with its owner set to the group
// and in the own mode given (shared unless said otherwise). Its members are kept in optionals so
// a test can destroy one while the group lives; the pointer array is declared before them so it
// outlives them, as the lock manager requires.
//
// `txn_thread` binds a fresh c_txn_dscr to a thread and runs the steps handed to it one after
// the other. `run` returns a future, so the test can tell a step that waits from one that has
// returned; `call` runs a step to completion. The transaction's fields may be read by the test
// while no step runs (the future hands them over) or under their own locks.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>

#include "mixlogic/runtime/attrb_lock.h"
#include "mixlogic/runtime/txn.h"

namespace lock_test {

using Clock = std::chrono::steady_clock;

class test_compound : public c_attrb_lock_grp {
public:
    static constexpr size_t kMaxMembers = 64;

    test_compound(std::initializer_list<c_attrb_lock*> locks,
                  std::initializer_list<uint8_t> modes = {}) {
        for (c_attrb_lock* l : locks) m_locks[m_count++] = l;
        size_t i = 0;
        for (uint8_t m : modes) m_modes[i++] = m;
        attach(nullptr, nullptr);
    }
    template <class It>
    test_compound(It first, It last) {
        for (; first != last && m_count < kMaxMembers; ++first) m_locks[m_count++] = *first;
        attach(nullptr, nullptr);
    }
    ~test_compound() override = default;

    c_attrb_lock_grp& member(size_t i) { return *m_members[i]; }
    void destroy_member(size_t i) { m_members[i].reset(); }
    size_t size() const { return m_count; }

protected:
    bool build_members() override {
        for (size_t i = 0; i < m_count; ++i) {
            m_members[i].emplace();
            m_members[i]->attach(m_locks[i], this);
            if (m_modes[i] != kLockSharedKeep) m_members[i]->set_own_mode(m_modes[i]);
            m_ptrs[i] = &*m_members[i];
        }
        set_members({m_ptrs.data(), m_count});
        return true;
    }

private:
    std::array<c_attrb_lock*, kMaxMembers> m_locks{};
    std::array<uint8_t, kMaxMembers> m_modes = filled(kLockSharedKeep);
    size_t m_count = 0;
    std::array<c_attrb_lock_grp*, kMaxMembers> m_ptrs{};
    std::array<std::optional<c_attrb_lock_grp>, kMaxMembers> m_members;

    static std::array<uint8_t, kMaxMembers> filled(uint8_t v) {
        std::array<uint8_t, kMaxMembers> a;
        a.fill(v);
        return a;
    }
};

class txn_thread {
public:
    txn_thread() : m_thread([this] { loop(); }) {}
    ~txn_thread() {
        {
            std::lock_guard l(m_mx);
            m_quit = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    txn_thread(const txn_thread&) = delete;
    txn_thread& operator=(const txn_thread&) = delete;

    template <class F>
    std::future<bool> run(F f) {
        std::packaged_task<bool()> task(std::move(f));
        std::future<bool> result = task.get_future();
        {
            std::lock_guard l(m_mx);
            m_steps.push_back(std::move(task));
        }
        m_cv.notify_all();
        return result;
    }
    template <class F>
    bool call(F f) {
        return run(std::move(f)).get();
    }

    c_txn_dscr& txn() { return m_txn; }
    // Only while no step runs.
    int32_t status() const { return m_txn.m_status; }

    // The transaction sleeps in a lock request.
    bool waits_for_lock() {
        std::lock_guard slot(m_txn.m_mutex);
        return m_txn.m_waiting && m_txn.m_wait_kind == kWaitLock;
    }

    // What a stop of the transaction does: set the flag and wake it if it sleeps.
    void request_stop(bool stoppable) {
        std::lock_guard slot(m_txn.m_mutex);
        m_txn.m_stoppable = stoppable ? 1 : 0;
        m_txn.m_stop = 1;
        if (m_txn.m_waiting) {
            m_txn.m_waiting = 0;
            m_txn.m_event.Set();
        }
    }

private:
    void loop() {
        txn_set_current(&m_txn);
        std::unique_lock l(m_mx);
        for (;;) {
            m_cv.wait(l, [&] { return m_quit || !m_steps.empty(); });
            if (m_steps.empty()) break;
            std::packaged_task<bool()> task = std::move(m_steps.front());
            m_steps.pop_front();
            l.unlock();
            task();
            l.lock();
        }
        txn_set_current(nullptr);
    }

    c_txn_dscr m_txn;
    std::mutex m_mx;
    std::condition_variable m_cv;
    std::deque<std::packaged_task<bool()>> m_steps;
    bool m_quit = false;
    std::thread m_thread;
};

// Polls cond for up to 10 s.
template <class Cond>
bool eventually(Cond cond) {
    const auto start = Clock::now();
    while (!cond()) {
        if (Clock::now() - start > std::chrono::seconds(10)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The step has not returned within a short while.
inline bool still_waiting(std::future<bool>& f) {
    return f.wait_for(std::chrono::milliseconds(60)) == std::future_status::timeout;
}

inline bool settled(std::future<bool>& f) {
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

}  // namespace lock_test
