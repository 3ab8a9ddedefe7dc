// Lock requests of transactions on the supervisor's real slots.
//
// The stress run: many transactions at once, each taking random simple and compound groups over
// a few shared attributes in random ways, some of them nested (re-locks, upgrades, groups
// overlapping what is already held), for a bounded time. What must hold: nobody shares an
// attribute with an exclusive holder (each transaction keeps the attributes' occupancy counters
// inside its critical sections, and checks them on entry); every failed request reports a
// deadline (-1), a stop (-2) or a refused cycle (-3), and try_lock_excl also "would wait" (-11);
// once no new requests come, everything drains by itself, so no cycle went unnoticed; and at the
// end every attribute is free, with no holders and empty queues.
//
// Also: a waiter cancelled through the supervisor gives up.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "common/platform/log.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/svsr.h"
#include "tests/engine/lock_support.h"

namespace {

using namespace lock_test;

constexpr int kTxns = 79;
constexpr int kAttrs = 10;
constexpr auto kRunTime = std::chrono::milliseconds(2500);

void quiet_sink(int, const char*) {}

class lock_layer : public c_layer {
public:
    lock_layer() : c_layer(kLayerAcl) {}
    bool open() override { return true; }
};

struct board {
    std::array<c_attrb_lock, kAttrs> attrs;
    std::array<std::atomic<int>, kAttrs> excl_in{};
    std::array<std::atomic<int>, kAttrs> shared_in{};
    std::atomic<int> overlaps{0};
    std::atomic<int> bad_status{0};
    std::atomic<int32_t> last_bad_status{0};
    std::atomic<long> grants{0};
    std::atomic<long> timeouts{0}, stops{0}, deadlocks{0}, try_refusals{0};
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
};

// wait_modified last: a nested request draws from the others only.
enum class way { excl, own, shared, shared_timed, try_excl, modified };

// One transaction's view: which attributes it holds how strongly (0 none, 1 shared, 2
// exclusive), through how many of its groups.
class worker {
public:
    worker(board& b, unsigned seed) : m_b(b), m_rng(seed) {}

    void run() {
        while (!m_b.stop.load()) one_group(/*may_wait_for_change=*/true, /*depth=*/0);
    }

private:
    struct pick {
        std::array<c_attrb_lock*, 4> locks{};
        std::array<int, 4> index{};
        std::array<uint8_t, 4> modes{};
        size_t n = 0;
    };

    int rnd(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }

    pick choose() {
        pick p;
        p.n = static_cast<size_t>(1 + rnd(4));
        std::array<int, kAttrs> order;
        for (int i = 0; i < kAttrs; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), m_rng);
        for (size_t i = 0; i < p.n; ++i) {
            p.index[i] = order[i];
            p.locks[i] = &m_b.attrs[order[i]];
            p.modes[i] = rnd(2) ? kLockExcl : kLockSharedKeep;
        }
        return p;
    }

    void one_group(bool may_wait_for_change, int depth) {
        pick p = choose();
        // A simple group half of the time when one attribute was picked; compound otherwise.
        std::unique_ptr<c_attrb_lock_grp> g;
        if (p.n == 1 && rnd(2)) {
            g = std::make_unique<c_attrb_lock_grp>(p.locks[0]);
            if (p.modes[0] == kLockExcl) g->set_own_mode(kLockExcl);
        } else {
            auto c = std::make_unique<test_compound>(p.locks.begin(), p.locks.begin() + p.n);
            for (size_t i = 0; i < p.n; ++i) {
                if (p.modes[i] == kLockExcl) c->member(i).set_own_mode(kLockExcl);
            }
            g = std::move(c);
        }

        // Waiting for a change while holding something could wait for ever on a change only the
        // holder would make; the engine never does that, and neither does this test.
        way w = static_cast<way>(rnd(may_wait_for_change ? 6 : 5));
        bool ok = false;
        deadline_rec d{};
        switch (w) {
            case way::excl:
                ok = g->lock_excl();
                break;
            case way::own:
                ok = g->lock();
                break;
            case way::shared:
                ok = g->lock_shared_timed(nullptr);
                break;
            case way::shared_timed:
                d.interval = {0, static_cast<uint32_t>(rnd(20)) * 1000};
                set_deadline(&d);
                ok = g->lock_shared_timed(&d);
                break;
            case way::modified:
                ok = g->wait_modified();
                break;
            case way::try_excl:
                ok = g->try_lock_excl();
                break;
        }
        if (!ok) {
            note_refusal(w, txn_current()->m_status);
            return;
        }
        ++m_b.grants;

        for (size_t i = 0; i < p.n; ++i) {
            int level = 1;
            if (w == way::excl || w == way::try_excl) level = 2;
            if (w == way::own && p.modes[i] == kLockExcl) level = 2;
            enter(p.index[i], level);
        }

        if (depth == 0 && rnd(3) == 0) one_group(false, 1);
        if (rnd(4) == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(rnd(200)));
        } else {
            std::this_thread::yield();
        }

        for (size_t i = 0; i < p.n; ++i) leave(p.index[i]);
        g->unlock(rnd(2) == 0);
    }

    void note_refusal(way w, int32_t status) {
        switch (status) {
            case kTxnTimeout:
                ++m_b.timeouts;
                if (w == way::shared_timed) return;
                break;
            case kTxnStopped:
                ++m_b.stops;
                return;
            case kTxnDeadlock:
                ++m_b.deadlocks;
                return;
            case kTxnMustWait:
                ++m_b.try_refusals;
                if (w == way::try_excl) return;
                break;
            default:
                break;
        }
        ++m_b.bad_status;
        m_b.last_bad_status = status;
    }

    // Holds only ever grow stronger while any group of this transaction covers the attribute,
    // as they do in the lock manager.
    void enter(int a, int level) {
        ++m_cover[a];
        const int before = m_level[a];
        const int now = std::max(before, level);
        if (now != before) {
            if (before == 1) --m_b.shared_in[a];
            if (now == 1) ++m_b.shared_in[a];
            if (now == 2) ++m_b.excl_in[a];
            m_level[a] = now;
        }
        const int ex = m_b.excl_in[a].load();
        const int sh = m_b.shared_in[a].load();
        if ((now == 2 && (ex != 1 || sh != 0)) || (now == 1 && ex != 0)) ++m_b.overlaps;
    }

    void leave(int a) {
        if (--m_cover[a] > 0) return;
        if (m_level[a] == 1) --m_b.shared_in[a];
        if (m_level[a] == 2) --m_b.excl_in[a];
        m_level[a] = 0;
    }

    board& m_b;
    std::mt19937 m_rng;
    std::array<int, kAttrs> m_level{};
    std::array<int, kAttrs> m_cover{};
};

class worker_task : public c_txn_dscr::c_task_dscr {
public:
    worker_task(board& b, unsigned seed) : m_b(b), m_seed(seed) {}
    void run() override {
        txn_notify_started(txn_current());
        worker(m_b, m_seed).run();
        ++m_b.finished;
    }

private:
    board& m_b;
    unsigned m_seed;
};

class fn_task : public c_txn_dscr::c_task_dscr {
public:
    explicit fn_task(std::function<void()> fn) : m_fn(std::move(fn)) {}
    void run() override {
        txn_notify_started(txn_current());
        m_fn();
    }

private:
    std::function<void()> m_fn;
};

// Slots of pool sleeping in wait_modified.
int waiting_for_change(c_txn_pool& pool) {
    std::lock_guard mgr(g_lock_mgr_mutex);
    int n = 0;
    for (uint32_t i = 1; i <= kTxns; ++i) {
        c_txn_dscr* t = pool.get_txn_dscr(i);
        if (t && t->m_lock_wait.m_waited && t->m_lock_wait.m_when_changed) ++n;
    }
    return n;
}

template <class Cond>
bool bounded_wait(std::chrono::seconds limit, Cond cond) {
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class LockOnSlots : public ::testing::Test {
protected:
    void SetUp() override {
        Log_SetSink(quiet_sink);
        ASSERT_TRUE(pool_.open());
    }
    void TearDown() override {
        pool_.close();
        Log_SetSink(nullptr);
    }

    // The test's own engine: the slot pool and its supervisor (no network services).
    c_txn_pool pool_;
    c_svsr svsr_{pool_};
};

TEST_F(LockOnSlots, ManyTransactionsOverFewAttributesKeepExclusionAndNeverHang) {
    board b;
    lock_layer layer;
    const unsigned base_seed = std::random_device{}();
    std::printf("seed %u\n", base_seed);
    int started = 0;
    for (int i = 0; i < kTxns; ++i) {
        if (pool_.start_txn(&layer, std::make_unique<worker_task>(b, base_seed + i), nullptr)) {
            ++started;
        }
    }
    ASSERT_EQ(started, kTxns);

    std::this_thread::sleep_for(kRunTime);
    b.stop = true;

    // With no new requests everything drains by itself, except waits for a change that nobody
    // makes any more: those hold nothing and hold nobody up. A transaction still waiting for
    // anything else then sits in a cycle the manager missed.
    const bool drained = bounded_wait(std::chrono::seconds(20), [&] {
        return b.finished.load() + waiting_for_change(pool_) == started;
    });
    EXPECT_TRUE(drained) << started - b.finished.load() - waiting_for_change(pool_)
                         << " transactions never got what they waited for";

    // The waits for a change are stopped; a transaction that starts a wait after its stop is
    // stopped again next round.
    const bool ended = bounded_wait(std::chrono::seconds(30), [&] {
        for (uint32_t i = 1; i <= kTxns; ++i) {
            if (c_txn_dscr* t = pool_.get_txn_dscr(i)) t->stop();
        }
        return b.finished.load() == started;
    });
    if (!ended) {
        for (int a = 0; a < kAttrs; ++a) {
            const c_attrb_lock_state s = b.attrs[a].state();
            std::fprintf(stderr, "attr %d: mode %u holders %d queued %u/%u/%u\n", a, s.mode,
                         s.holders, s.queued[0], s.queued[1], s.queued[2]);
        }
        std::fprintf(stderr, "lock stress: %d of %d transactions never ended\n",
                     started - b.finished.load(), started);
        std::fflush(stderr);
        std::_Exit(1);  // the slots cannot be closed while their threads hang
    }
    ASSERT_TRUE(eventually([this] { return pool_.busy_count() == 1; }));

    std::printf("grants %ld, deadline %ld, stopped %ld, deadlock %ld, try refused %ld\n",
                b.grants.load(), b.timeouts.load(), b.stops.load(), b.deadlocks.load(),
                b.try_refusals.load());
    EXPECT_EQ(b.overlaps.load(), 0) << "an exclusive hold was shared";
    EXPECT_EQ(b.bad_status.load(), 0) << "last unexpected status " << b.last_bad_status.load();
    EXPECT_GT(b.grants.load(), kTxns);
    for (int a = 0; a < kAttrs; ++a) {
        SCOPED_TRACE(a);
        const c_attrb_lock_state s = b.attrs[a].state();
        EXPECT_EQ(s.mode, kAttrbFree);
        EXPECT_EQ(s.holders, 0);
        EXPECT_EQ(s.queued[0] + s.queued[1] + s.queued[2], 0u);
        EXPECT_EQ(b.excl_in[a].load(), 0);
        EXPECT_EQ(b.shared_in[a].load(), 0);
    }
}

// A transaction cancelled through the slot pool while it sleeps in a lock request gives up with
// -2, and its request leaves the queue.
TEST_F(LockOnSlots, CancelledWaiterGivesUp) {
    c_attrb_lock a;
    c_attrb_lock_grp mine(&a);
    ASSERT_TRUE(mine.lock_excl());  // the test thread is slot 0

    lock_layer layer;
    std::atomic<int> result{-1};
    std::atomic<int32_t> status{0};
    uint32_t id = 0;
    ASSERT_TRUE(pool_.start_txn(&layer, std::make_unique<fn_task>([&] {
        c_attrb_lock_grp g(&a);
        const bool ok = g.lock_excl();
        status = txn_current()->m_status;
        result = ok ? 1 : 0;
    }),
                                &id));
    ASSERT_TRUE(eventually([&] { return a.state().queued[0] == 1; }));

    uint32_t stored = id;
    EXPECT_TRUE(pool_.cancel_txn(&stored));
    ASSERT_TRUE(eventually([&] { return result.load() >= 0; }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(status.load(), kTxnStopped);
    EXPECT_EQ(a.state().queued[0], 0u);

    mine.unlock(false);
    const c_attrb_lock_state s = a.state();
    EXPECT_EQ(s.mode, kAttrbFree);
    EXPECT_EQ(s.holders, 0);
    ASSERT_TRUE(eventually([this] { return pool_.busy_count() == 1; }));
}

}  // namespace
