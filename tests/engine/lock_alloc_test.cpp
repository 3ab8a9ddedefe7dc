// The lock paths allocate nothing: the groups themselves are the list nodes. This program
// replaces the global operator new with one that counts while a flag is on, builds every group
// and thread first, and then runs the lock operations, uncontended and contended (waiting,
// granting, a deadline running out, a stop, a refused cycle, a lower-priority waiter refused),
// with the flag on.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "tests/engine/lock_support.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void* counted_alloc(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return std::malloc(n ? n : 1);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return counted_alloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return counted_alloc(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

using lock_test::test_compound;

template <size_t N>
std::array<c_attrb_lock*, N> pointers(std::array<c_attrb_lock, N>& locks) {
    std::array<c_attrb_lock*, N> p{};
    for (size_t i = 0; i < N; ++i) p[i] = &locks[i];
    return p;
}

// Everything the steps touch, built before counting starts.
struct world {
    std::array<c_attrb_lock, 64> many;
    c_attrb_lock a, b;
    c_attrb_lock_grp a1{&a}, a2{&a}, a3{&a}, b1{&b}, b2{&b};
    c_attrb_lock_grp a_excl{&a};  // own mode exclusive
    test_compound ab{&a, &b};
    std::array<c_attrb_lock*, 64> many_ptrs = pointers(many);
    test_compound all{many_ptrs.begin(), many_ptrs.end()};
    deadline_rec soon{};
};

using step_fn = bool (*)(world&);

// A transaction on a thread that runs one step at a time, handed over without allocating.
class stepper {
public:
    explicit stepper(world& w) : m_w(w), m_thread([this] { loop(); }) {}
    ~stepper() {
        m_quit = true;
        m_thread.join();
    }

    void start(step_fn f) {
        // Each step is new work for the transaction, as a start is for a slot: an earlier stop
        // does not carry over.
        m_txn.m_stop = 0;
        m_done.store(false);
        m_fn = f;
        m_go.store(true, std::memory_order_release);
    }
    bool finish() {
        while (!m_done.load(std::memory_order_acquire)) std::this_thread::yield();
        return m_result;
    }
    bool call(step_fn f) {
        start(f);
        return finish();
    }
    bool waits_for_lock() {
        std::lock_guard slot(m_txn.m_mutex);
        return m_txn.m_waiting && m_txn.m_wait_kind == kWaitLock;
    }
    void until_waiting() {
        while (!waits_for_lock()) std::this_thread::yield();
    }
    void stop() {
        std::lock_guard slot(m_txn.m_mutex);
        m_txn.m_stoppable = 1;
        m_txn.m_stop = 1;
        if (m_txn.m_waiting) {
            m_txn.m_waiting = 0;
            m_txn.m_event.Set();
        }
    }
    int32_t status() const { return m_txn.m_status; }

private:
    void loop() {
        txn_set_current(&m_txn);
        while (!m_quit.load()) {
            if (m_go.exchange(false, std::memory_order_acquire)) {
                m_result = m_fn(m_w);
                m_done.store(true, std::memory_order_release);
            } else {
                std::this_thread::yield();
            }
        }
        txn_set_current(nullptr);
    }

    world& m_w;
    c_txn_dscr m_txn;
    step_fn m_fn = nullptr;
    bool m_result = false;
    std::atomic<bool> m_go{false}, m_done{false}, m_quit{false};
    std::thread m_thread;
};

bool release_step(world& w, c_attrb_lock_grp& g) {
    (void)w;
    g.unlock(false);
    return true;
}

TEST(LockAlloc, LockPathsAllocateNothing) {
    world w;
    stepper s1(w), s2(w), s3(w);

    g_allocations = 0;
    g_counting = true;

    // Uncontended, every way of locking, simple and compound.
    EXPECT_TRUE(s1.call([](world& w) {
        bool ok = w.a1.lock_excl() && w.a1.lock() && w.a1.lock_shared_timed(nullptr);
        w.a1.unlock(true);
        w.a1.unlock(false);
        w.a1.unlock(false);
        ok = ok && w.a1.try_lock_excl();
        w.a1.unlock(false);
        ok = ok && w.a2.wait_modified();
        w.a2.unlock(false);
        w.soon.interval = {1, 0};
        set_deadline(&w.soon);
        ok = ok && w.a1.lock_shared_timed(&w.soon);
        w.a1.unlock(false);
        ok = ok && w.all.lock_excl() && w.all.lock();
        w.all.unlock(true);
        w.all.unlock(false);
        return ok;
    }));

    // Contended: a waiter granted on release, simple and compound.
    ASSERT_TRUE(s1.call([](world& w) { return w.b1.lock_excl(); }));
    s2.start([](world& w) { return w.ab.lock_excl(); });
    s2.until_waiting();
    s1.call([](world& w) { return release_step(w, w.b1); });
    EXPECT_TRUE(s2.finish());
    s3.start([](world& w) { return w.a3.wait_modified(); });
    s3.until_waiting();
    s2.call([](world& w) {
        w.ab.unlock(true);
        return true;
    });
    EXPECT_TRUE(s3.finish());
    s3.call([](world& w) { return release_step(w, w.a3); });

    // A deadline running out while queued; a stopped waiter.
    ASSERT_TRUE(s1.call([](world& w) { return w.a1.lock_excl(); }));
    EXPECT_FALSE(s2.call([](world& w) {
        w.soon.interval = {0, 20'000};
        set_deadline(&w.soon);
        return w.a2.lock_shared_timed(&w.soon);
    }));
    EXPECT_EQ(s2.status(), kTxnTimeout);
    s2.start([](world& w) { return w.a2.lock_excl(); });
    s2.until_waiting();
    s2.stop();
    EXPECT_FALSE(s2.finish());
    EXPECT_EQ(s2.status(), kTxnStopped);

    // A cycle refused at request time.
    ASSERT_TRUE(s3.call([](world& w) { return w.b2.lock_excl(); }));
    s3.start([](world& w) { return w.a3.lock_excl(); });
    s3.until_waiting();
    EXPECT_FALSE(s1.call([](world& w) { return w.b1.lock_excl(); }));
    EXPECT_EQ(s1.status(), kTxnDeadlock);
    s1.call([](world& w) { return release_step(w, w.a1); });
    EXPECT_TRUE(s3.finish());
    s3.call([](world& w) {
        w.a3.unlock(false);
        w.b2.unlock(false);
        return true;
    });

    // A lower-priority waiter refused when an exclusive request queues ahead of it.
    ASSERT_TRUE(s1.call([](world& w) { return w.a1.lock(); }));
    ASSERT_TRUE(s2.call([](world& w) { return w.a2.lock(); }));
    s2.start([](world& w) {
        w.a_excl.set_own_mode(kLockExcl);
        return w.a_excl.lock();
    });
    s2.until_waiting();
    s3.start([](world& w) { return w.a3.lock_excl(); });
    EXPECT_FALSE(s2.finish());
    EXPECT_EQ(s2.status(), kTxnDeadlock);
    s1.call([](world& w) { return release_step(w, w.a1); });
    s2.call([](world& w) { return release_step(w, w.a2); });
    EXPECT_TRUE(s3.finish());
    s3.call([](world& w) { return release_step(w, w.a3); });

    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_EQ(w.a.state().holders, 0);
    EXPECT_EQ(w.b.state().holders, 0);
    EXPECT_EQ(w.many[63].state().holders, 0);
}

}  // namespace
