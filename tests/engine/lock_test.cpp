// Lock groups and the lock manager, driven by transactions on threads of their own so that a test
// can hold a lock in one, watch another wait for it, and release it in a chosen order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tests/engine/lock_support.h"

namespace {

using namespace lock_test;

// The three requests that can wait without a deadline and end in a plain hold. take() maps each
// value to its call and name_of() labels it in a trace. Waiting for a change is left out, because
// a transaction that already holds the attribute is refused that request.
enum class how { excl, own, shared };

const char* name_of(how h) {
    switch (h) {
        case how::excl:
            return "lock_excl";
        case how::own:
            return "lock";
        case how::shared:
            return "lock_shared_timed";
    }
    return "?";
}

// Runs on the thread of the transaction that wants the lock, so callers wrap it in a step. The
// shared case passes a null deadline and can therefore wait without limit.
bool take(c_attrb_lock_grp& g, how h) {
    switch (h) {
        case how::excl:
            return g.lock_excl();
        case how::own:
            return g.lock();
        case how::shared:
            return g.lock_shared_timed(nullptr);
    }
    return false;
}

// Only builds the step; the unlock happens when a txn_thread runs it. It has to go to the
// transaction that holds the group, since an unlock by another transaction does nothing. The
// closure keeps a reference, so the group must outlive it, and it returns true because steps are
// packaged as functions returning bool.
auto release(c_attrb_lock_grp& g, bool modified = false) {
    return [&g, modified] {
        g.unlock(modified);
        return true;
    };
}

deadline_rec deadline_in_ms(uint32_t ms) {
    deadline_rec d{};
    // Splits the time into whole seconds and the remaining microseconds: 30 gives {0, 30000} and
    // 10'000 gives {10, 0}. With 0 the interval is empty, so the deadline has passed by the time a
    // request looks at it.
    d.interval = {ms / 1000, (ms % 1000) * 1000};
    set_deadline(&d);
    return d;
}

// Another transaction cannot get in, neither exclusively nor shared.
void expect_closed_to_others(c_attrb_lock& a) {
    // A fresh transaction holds nothing yet, so neither request can be granted as a re-lock by an
    // existing holder.
    txn_thread other;
    c_attrb_lock_grp g(&a);
    EXPECT_FALSE(other.call([&] { return g.try_lock_excl(); }));
    EXPECT_EQ(other.status(), kTxnMustWait);
    // The refused try_lock_excl proves little, because a shared hold would refuse it too. Only the
    // failing shared request shows that the hold is exclusive. It needs a deadline: the caller of
    // this helper is the one who would release the attribute, so an endless wait would hang the
    // test.
    EXPECT_FALSE(other.call([&] {
        deadline_rec d = deadline_in_ms(30);
        return g.lock_shared_timed(&d);
    }));
    EXPECT_EQ(other.status(), kTxnTimeout);
}

void expect_free(c_attrb_lock& a) {
    const c_attrb_lock_state s = a.state();
    EXPECT_EQ(s.mode, kAttrbFree);
    EXPECT_EQ(s.holders, 0);
    // The tests find lock_excl requests in queue 0, upgrades made through lock() in queue 1, and
    // waits for a change in queue 2. The counts are unsigned, so a zero sum means that all three
    // are empty.
    EXPECT_EQ(s.queued[0] + s.queued[1] + s.queued[2], 0u);
}

// ---- re-locking by the holder -----------------------------------------------------------------

TEST(LockRelock, ExclusiveHolderIsGrantedAgainAndCountsHolds) {
    // Each way gets a new attribute and group, so hold counts start from zero. The group's own
    // mode is left at its shared default, which makes both how::own and how::shared ask for less
    // than the exclusive hold already there.
    for (how again : {how::excl, how::own, how::shared}) {
        SCOPED_TRACE(name_of(again));
        c_attrb_lock a;
        c_attrb_lock_grp g(&a);
        txn_thread t;
        ASSERT_TRUE(t.call([&] { return g.lock_excl(); }));
        ASSERT_TRUE(t.call([&] { return take(g, again); }));
        EXPECT_EQ(g.hold_count(), 2);

        t.call(release(g));
        EXPECT_EQ(g.hold_count(), 1);
        EXPECT_EQ(a.state().mode, kAttrbExcl);
        EXPECT_EQ(a.state().holders, 1);
        // Whatever the second lock asked for, the first one's exclusion still stands.
        expect_closed_to_others(a);

        t.call(release(g));
        EXPECT_EQ(g.hold_count(), 0);
        expect_free(a);
    }
}

TEST(LockRelock, SharedLockOfASecondGroupKeepsTheAttributeExclusive) {
    c_attrb_lock a;
    c_attrb_lock_grp first(&a), second(&a);
    // Declared after the attribute and the groups, so it is destroyed first: its destructor joins
    // the thread while everything a step refers to still exists.
    txn_thread t;
    ASSERT_TRUE(t.call([&] { return first.lock_excl(); }));
    ASSERT_TRUE(t.call([&] { return second.lock_shared_timed(nullptr); }));
    // Two groups of the same transaction count as two holders of the attribute.
    EXPECT_EQ(a.state().holders, 2);
    EXPECT_EQ(a.state().mode, kAttrbExcl);
    expect_closed_to_others(a);

    // The shared group goes first on purpose: giving it back must not weaken the attribute to
    // shared while the exclusive group still holds it.
    t.call(release(second));
    expect_closed_to_others(a);
    t.call(release(first));
    expect_free(a);
}

TEST(LockRelock, WaitForChangeOfWhatTheCallerHoldsFailsAtOnce) {
    c_attrb_lock a, b;
    c_attrb_lock_grp g(&a), other_group(&a);
    test_compound c({&a, &b});
    txn_thread t;

    ASSERT_TRUE(t.call([&] { return g.lock_excl(); }));
    // The change would have to come from another transaction's exclusive hold, which cannot be
    // granted while this one holds the attribute. The wait could not end, so it is refused as a
    // cycle of one transaction.
    EXPECT_FALSE(t.call([&] { return g.wait_modified(); }));
    EXPECT_EQ(t.status(), kTxnDeadlock);
    // m_blocking names the caller's own hold that closes the cycle, not the group that made the
    // request. That is why it is still &g when other_group asks.
    EXPECT_EQ(t.txn().m_lock_wait.m_blocking, &g);
    // Through another group, or a compound one that covers the attribute, it is the same wait.
    EXPECT_FALSE(t.call([&] { return other_group.wait_modified(); }));
    EXPECT_EQ(t.status(), kTxnDeadlock);
    EXPECT_EQ(t.txn().m_lock_wait.m_blocking, &g);
    EXPECT_FALSE(t.call([&] { return c.wait_modified(); }));
    EXPECT_EQ(t.status(), kTxnDeadlock);
    t.call(release(g));

    ASSERT_TRUE(t.call([&] { return c.lock(); }));
    EXPECT_FALSE(t.call([&] { return c.wait_modified(); }));
    EXPECT_EQ(t.status(), kTxnDeadlock);
    // The hold was taken through the compound group, so the group itself is reported and not its
    // member on a. The hold is only shared this time, which is enough to refuse the wait.
    EXPECT_EQ(t.txn().m_lock_wait.m_blocking, &c);
    t.call(release(c));
    expect_free(a);
    expect_free(b);
}

// ---- deadlocks --------------------------------------------------------------------------------

TEST(LockDeadlock, CrossingExclusiveRequestsRefuseTheSecond) {
    c_attrb_lock a, b;
    c_attrb_lock_grp a1(&a), b1(&b), a2(&a), b2(&b);
    txn_thread t1, t2;
    ASSERT_TRUE(t1.call([&] { return a1.lock_excl(); }));
    ASSERT_TRUE(t2.call([&] { return b2.lock_excl(); }));

    // Started with run() because the step blocks; call() would block the test thread as well and
    // t2 could not go on.
    auto first = t1.run([&] { return b1.lock_excl(); });
    // Without this wait t2 might ask first. It would then be the one to sleep, t1 would be
    // refused, and the call below would not return.
    ASSERT_TRUE(eventually([&] { return t1.waits_for_lock(); }));
    EXPECT_FALSE(t2.call([&] { return a2.lock_excl(); }));
    EXPECT_EQ(t2.status(), kTxnDeadlock);
    EXPECT_EQ(t2.txn().m_lock_wait.m_blocking, &b2);
    EXPECT_EQ(a.state().queued[0], 0u) << "the refused request is not left queued";
    EXPECT_TRUE(still_waiting(first));

    // A refusal costs t2 only the request. Its hold on b stays until it is released here, which is
    // what lets t1 through.
    t2.call(release(b2));
    ASSERT_TRUE(settled(first));
    EXPECT_TRUE(first.get());
    EXPECT_EQ(b.state().mode, kAttrbExcl);
    t1.call(release(b1));
    t1.call(release(a1));
    expect_free(a);
    expect_free(b);
}

TEST(LockDeadlock, CycleThroughThreeTransactionsIsFound) {
    c_attrb_lock a, b, c;
    c_attrb_lock_grp a1(&a), b1(&b), b2(&b), c2(&c), c3(&c), a3(&a);
    txn_thread t1, t2, t3;
    ASSERT_TRUE(t1.call([&] { return a1.lock_excl(); }));
    ASSERT_TRUE(t2.call([&] { return b2.lock(); }));  // shared holds block exclusive requests too
    ASSERT_TRUE(t3.call([&] { return c3.lock_excl(); }));

    auto w1 = t1.run([&] { return b1.lock_excl(); });
    ASSERT_TRUE(eventually([&] { return t1.waits_for_lock(); }));
    // By now t1 waits for t2's shared hold of b, and this makes t2 wait for t3's hold of c. The
    // request of t3 for a, held by t1, then closes t3 -> t1 -> t2 -> t3. Each sleep is confirmed
    // before the next step, so t3 is certain to be the last and the one refused.
    auto w2 = t2.run([&] { return c2.lock_shared_timed(nullptr); });
    ASSERT_TRUE(eventually([&] { return t2.waits_for_lock(); }));

    EXPECT_FALSE(t3.call([&] { return a3.lock(); }));
    EXPECT_EQ(t3.status(), kTxnDeadlock);
    EXPECT_EQ(t3.txn().m_lock_wait.m_blocking, &c3);

    t3.call(release(c3));
    ASSERT_TRUE(settled(w2));
    EXPECT_TRUE(w2.get());
    t2.call(release(c2));
    t2.call(release(b2));
    ASSERT_TRUE(settled(w1));
    EXPECT_TRUE(w1.get());
    t1.call(release(b1));
    t1.call(release(a1));
    for (c_attrb_lock* l : {&a, &b, &c}) expect_free(*l);
}

// p holds A and waits to share B behind s's exclusive request; s's request waits for q's shared
// hold of B. When q now asks for A, the cycle q -> p -> s -> q passes B twice (p's wait and s's
// wait are both on B) and must still be found.
TEST(LockDeadlock, CycleThroughTwoWaitsOnTheSameAttributeIsFound) {
    c_attrb_lock a, b;
    c_attrb_lock_grp pa(&a), pb(&b), qb(&b), qa(&a), sb(&b);
    txn_thread p, q, s;
    ASSERT_TRUE(p.call([&] { return pa.lock_excl(); }));
    ASSERT_TRUE(q.call([&] { return qb.lock(); }));
    // s has to be queued before p asks. q's hold of b is shared, so p's shared request would be
    // granted at once if no exclusive request stood ahead of it, and there would be no cycle.
    auto fs = s.run([&] { return sb.lock_excl(); });
    ASSERT_TRUE(eventually([&] { return s.waits_for_lock(); }));
    auto fp = p.run([&] { return pb.lock_shared_timed(nullptr); });
    ASSERT_TRUE(eventually([&] { return p.waits_for_lock(); }));

    auto fq = q.run([&] { return qa.lock_excl(); });
    const bool refused = settled(fq);
    EXPECT_TRUE(refused) << "the request closing the cycle waits";
    // If the cycle goes unnoticed, q sleeps for good and fq.get() would hang. Stopping q ends its
    // wait, so the test fails with a message instead.
    if (!refused) q.request_stop(true);
    EXPECT_FALSE(fq.get());
    EXPECT_EQ(q.status(), kTxnDeadlock);
    EXPECT_EQ(q.txn().m_lock_wait.m_blocking, &qb);

    // The rest unwinds in queue order: q's release gives b to s, and only the release by s lets p
    // share it.
    q.call(release(qb));
    ASSERT_TRUE(settled(fs));
    EXPECT_TRUE(fs.get());
    s.call(release(sb));
    ASSERT_TRUE(settled(fp));
    EXPECT_TRUE(fp.get());
    p.call(release(pb));
    p.call(release(pa));
    expect_free(a);
    expect_free(b);
}

// z and y share A; y waits in queue 1 to raise its own hold to exclusive (held back by z). An
// exclusive request of r then queues ahead of y: r waits for y's hold and y for r's request, so
// y, the lower priority, is refused. When y's request is compound, all of it leaves the queues.
TEST(LockDeadlock, QueuedRequestRefusesLowerPriorityWaiterInItsCycle) {
    for (bool compound : {false, true}) {
        SCOPED_TRACE(compound ? "compound request" : "simple request");
        c_attrb_lock a, b;
        c_attrb_lock_grp gz(&a), gy(&a), gy_excl(&a), gr(&a);
        // A group of its own, apart from gy which has the shared hold, so that m_blocking can show
        // which of the two is reported. Its exclusive own mode makes lock() an upgrade in queue 1,
        // while lock_excl would put it in queue 0 level with r.
        gy_excl.set_own_mode(kLockExcl);
        test_compound gy_both({&a, &b}, {kLockExcl, kLockExcl});
        c_attrb_lock_grp& request = compound ? static_cast<c_attrb_lock_grp&>(gy_both) : gy_excl;
        txn_thread z, y, r;
        ASSERT_TRUE(z.call([&] { return gz.lock(); }));
        ASSERT_TRUE(y.call([&] { return gy.lock(); }));
        auto fy = y.run([&] { return request.lock(); });
        ASSERT_TRUE(eventually([&] { return y.waits_for_lock(); }));
        EXPECT_EQ(a.state().queued[1], 1u);

        auto fr = r.run([&] { return gr.lock_excl(); });
        // Nothing has been released at this point. y's request ends because r's arrival in queue 0
        // created the cycle, so a sleeping transaction can be refused by what another one asks
        // for.
        ASSERT_TRUE(settled(fy));
        EXPECT_FALSE(fy.get());
        EXPECT_EQ(y.status(), kTxnDeadlock);
        EXPECT_EQ(y.txn().m_lock_wait.m_blocking, &gy);
        EXPECT_EQ(a.state().queued[1], 0u);
        EXPECT_EQ(a.state().queued[0], 1u);
        // Matters for the compound round, where b was part of the refused request: it must be
        // neither held nor queued for, although nobody else ever wanted it.
        expect_free(b);

        // r is still held back by y's shared hold, which survived the refusal of y's upgrade. Only
        // the release of gy clears the way.
        z.call(release(gz));
        EXPECT_TRUE(still_waiting(fr));
        y.call(release(gy));
        ASSERT_TRUE(settled(fr));
        EXPECT_TRUE(fr.get());
        r.call(release(gr));
        expect_free(a);
    }
}

// ---- compound groups --------------------------------------------------------------------------

TEST(LockCompound, WaitsHoldingNothingThenGetsEveryMemberAtOnce) {
    c_attrb_lock a, b;
    c_attrb_lock_grp other_b(&b);
    test_compound c({&a, &b});
    txn_thread t, other;
    ASSERT_TRUE(other.call([&] { return other_b.lock_excl(); }));

    auto f = t.run([&] { return c.lock_excl(); });
    ASSERT_TRUE(eventually([&] { return t.waits_for_lock(); }));
    // a is free all along, yet the group does not take it while b is missing. A waiting compound
    // request keeps no partial holds that could block others.
    EXPECT_EQ(a.state().holders, 0);
    EXPECT_EQ(b.state().holders, 1);
    EXPECT_EQ(c.hold_count(), 0);
    EXPECT_EQ(c.member(0).hold_count(), 0);

    other.call(release(other_b));
    ASSERT_TRUE(settled(f));
    EXPECT_TRUE(f.get());
    EXPECT_EQ(c.hold_count(), 1);
    for (c_attrb_lock* l : {&a, &b}) {
        EXPECT_EQ(l->state().mode, kAttrbExcl);
        EXPECT_EQ(l->state().holders, 1);
    }
    t.call(release(c));
    expect_free(a);
    expect_free(b);
}

TEST(LockCompound, OwnModeTakesEachMemberInItsMode) {
    c_attrb_lock a, b;
    test_compound c({&a, &b}, {kLockSharedKeep, kLockExcl});
    txn_thread t;
    ASSERT_TRUE(t.call([&] { return c.lock(); }));
    // The modes given to the constructor follow the order of the attributes: shared for a,
    // exclusive for b. A reader can therefore join on a but not on b.
    EXPECT_EQ(a.state().mode, kAttrbShared);
    EXPECT_EQ(b.state().mode, kAttrbExcl);

    txn_thread reader;
    c_attrb_lock_grp ra(&a), rb(&b);
    EXPECT_TRUE(reader.call([&] { return ra.lock_shared_timed(nullptr); }));
    EXPECT_FALSE(reader.call([&] { return rb.try_lock_excl(); }));
    reader.call(release(ra));
    t.call(release(c));
    expect_free(a);
    expect_free(b);
}

TEST(LockCompound, MemberUnlockUnderItsOwnerChangesNothingAndDestroyingItReleasesTheOwner) {
    c_attrb_lock a, b;
    test_compound c({&a, &b});
    txn_thread t;
    ASSERT_TRUE(t.call([&] { return c.lock_excl(); }));

    // The member's only hold came from its owner, so it cannot be given back through the member.
    // The modified flag is set here to show that the refused unlock leaves mod_count alone as
    // well.
    t.call(release(c.member(0), true));
    EXPECT_EQ(c.hold_count(), 1);
    EXPECT_EQ(c.member(0).hold_count(), 1);
    EXPECT_EQ(a.state().holders, 1);
    EXPECT_EQ(a.state().mod_count, 0) << "a refused unlock marks nothing";

    t.call([&] {
        // Runs as a step of t because destruction gives back the holds of the calling transaction.
        // The owner cannot keep a hold with one member gone, so the whole group is released and b
        // becomes free along with a.
        c.destroy_member(0);
        return true;
    });
    EXPECT_EQ(c.hold_count(), 0);
    expect_free(a);
    expect_free(b);
}

// A member taken alone, then raised to exclusive and taken again through its owner together with
// the rest; the single-member hold is then given back while the owner keeps the attribute.
TEST(LockCompound, HeldMemberRaisedToExclusiveThroughItsOwner) {
    c_attrb_lock a, b;
    c_attrb_lock_grp other_a(&a);
    test_compound c({&a, &b}, {kLockSharedKeep, kLockExcl});
    txn_thread t, other;
    ASSERT_TRUE(other.call([&] { return other_a.lock(); }));
    ASSERT_TRUE(t.call([&] { return c.member(0).lock(); }));

    // Changes what the next request asks for, not the hold in place: a still has its two shared
    // holders while the upgrade waits.
    c.member(0).set_own_mode(kLockExcl);
    auto f = t.run([&] { return c.lock(); });
    ASSERT_TRUE(eventually([&] { return t.waits_for_lock(); }));
    EXPECT_EQ(a.state().queued[1], 1u) << "the held member waits as an upgrade";
    EXPECT_EQ(a.state().holders, 2);
    EXPECT_EQ(b.state().holders, 0);

    other.call(release(other_a));
    ASSERT_TRUE(settled(f));
    EXPECT_TRUE(f.get());
    // One hold from the member's own lock() and one through the owner. The member can give back
    // the first, leaving 1; the second belongs to c and goes with it.
    EXPECT_EQ(c.member(0).hold_count(), 2);
    t.call(release(c.member(0)));
    EXPECT_EQ(c.member(0).hold_count(), 1);
    EXPECT_EQ(a.state().mode, kAttrbExcl);
    expect_closed_to_others(a);
    expect_closed_to_others(b);

    t.call(release(c));
    expect_free(a);
    expect_free(b);
}

TEST(LockCompound, NestedCompoundGroupsCarryHoldsDown) {
    struct outer : c_attrb_lock_grp {
        // attach() calls build_members(), so it belongs in this constructor's body: a virtual call
        // from the base constructor would not reach this override, and inner would not be set yet.
        explicit outer(test_compound* in) : inner(in) { attach(nullptr, nullptr); }
        bool build_members() override {
            inner->attach(nullptr, this);
            // The field itself serves as the array of one member pointer, so the array lives as
            // long as the group that uses it.
            set_members({&inner, 1});
            return true;
        }
        c_attrb_lock_grp* inner;
    };
    c_attrb_lock a, b;
    test_compound in({&a, &b});
    std::optional<outer> out(std::in_place, &in);
    txn_thread t;
    ASSERT_TRUE(t.call([&] { return out->lock_excl(); }));
    EXPECT_EQ(in.hold_count(), 1);
    EXPECT_EQ(in.member(1).hold_count(), 1);
    t.call(release(in.member(1)));
    t.call(release(in));
    EXPECT_EQ(b.state().holders, 1) << "holds taken through the owner stay";

    t.call([&] {
        in.destroy_member(1);  // releases the topmost held owner
        return true;
    });
    EXPECT_EQ(out->hold_count(), 0);
    expect_free(a);
    expect_free(b);
}

// ---- waiting for a change ---------------------------------------------------------------------

TEST(LockModified, ReturnsAtOnceWhenChangedElseWaitsForTheNextModifiedUnlock) {
    c_attrb_lock a;
    c_attrb_lock_grp watch(&a), writer(&a);
    txn_thread t, w;

    ASSERT_TRUE(w.call([&] { return writer.lock_excl(); }));
    w.call(release(writer, true));
    ASSERT_TRUE(t.call([&] { return watch.wait_modified(); })) << "changed since never held";
    EXPECT_EQ(watch.hold_count(), 1);
    EXPECT_EQ(a.state().mode, kAttrbShared);
    t.call(release(watch));

    // The hold just given back brought watch up to date with the first change, so this time there
    // is nothing new to return for. mod_count stays 1 through the unflagged unlock and reaches 2
    // with the flagged one, which ends the wait.
    auto f = t.run([&] { return watch.wait_modified(); });
    ASSERT_TRUE(eventually([&] { return t.waits_for_lock(); }));
    EXPECT_EQ(a.state().queued[2], 1u);

    ASSERT_TRUE(w.call([&] { return writer.lock_excl(); }))
        << "a waiter for a change holds nothing";
    w.call(release(writer, false));
    EXPECT_TRUE(still_waiting(f)) << "an unlock without the modified flag is no change";

    ASSERT_TRUE(w.call([&] { return writer.lock_excl(); }));
    EXPECT_TRUE(still_waiting(f)) << "held exclusively";
    w.call(release(writer, true));
    ASSERT_TRUE(settled(f));
    EXPECT_TRUE(f.get());
    t.call(release(watch));
    expect_free(a);
    EXPECT_EQ(a.state().mod_count, 2);
}

TEST(LockModified, CompoundGroupWakesOnAChangeOfAnyMember) {
    c_attrb_lock a, b;
    c_attrb_lock_grp writer(&b);
    test_compound c({&a, &b});
    txn_thread t, w;
    // Holding the group once and giving it back without the modified flag leaves it no change to
    // find, so the wait that follows has to sleep.
    ASSERT_TRUE(t.call([&] { return c.lock(); }));
    t.call(release(c));

    auto f = t.run([&] { return c.wait_modified(); });
    ASSERT_TRUE(eventually([&] { return t.waits_for_lock(); }));
    ASSERT_TRUE(w.call([&] { return writer.lock_excl(); }));
    w.call(release(writer, true));
    ASSERT_TRUE(settled(f));
    EXPECT_TRUE(f.get());
    // Only b changed, but the wait ends with the whole group held shared, a included.
    EXPECT_EQ(a.state().mode, kAttrbShared);
    EXPECT_EQ(b.state().mode, kAttrbShared);
    t.call(release(c));
    expect_free(a);
    expect_free(b);
}

// ---- deadlines --------------------------------------------------------------------------------

TEST(LockTimed, PassedDeadlineOnABlockedAttributeFailsWithoutQueueing) {
    c_attrb_lock a;
    c_attrb_lock_grp holder(&a), g(&a);
    txn_thread t, other;
    ASSERT_TRUE(other.call([&] { return holder.lock_excl(); }));

    // Set before the request is made, so it has run out when the lock manager has to decide
    // whether to queue. The same record serves again once the attribute is free, where it no
    // longer matters.
    deadline_rec passed = deadline_in_ms(0);
    EXPECT_FALSE(t.call([&] { return g.lock_shared_timed(&passed); }));
    EXPECT_EQ(t.status(), kTxnTimeout);
    EXPECT_EQ(a.state().queued[2], 0u);
    EXPECT_EQ(g.hold_count(), 0);

    // Run out while queued: no earlier than the deadline, and the request leaves the queue.
    const auto start = Clock::now();
    EXPECT_FALSE(t.call([&] {
        deadline_rec d = deadline_in_ms(100);
        return g.lock_shared_timed(&d);
    }));
    // Allows 20 ms of slack under the 100 ms deadline. There is no upper bound, as a busy machine
    // can wake the thread late.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(80));
    EXPECT_EQ(t.status(), kTxnTimeout);
    EXPECT_EQ(a.state().queued[2], 0u);

    other.call(release(holder));
    EXPECT_TRUE(t.call([&] { return g.lock_shared_timed(&passed); }))
        << "a deadline matters only when the request would wait";
    t.call(release(g));
    expect_free(a);
}

TEST(LockTimed, GrantedBeforeTheDeadline) {
    c_attrb_lock a;
    c_attrb_lock_grp holder(&a), g(&a);
    txn_thread t, other;
    ASSERT_TRUE(other.call([&] { return holder.lock_excl(); }));
    auto f = t.run([&] {
        // Local to the step, which stays inside the lock request for the whole wait, so the record
        // outlives its use.
        deadline_rec d = deadline_in_ms(10'000);
        return g.lock_shared_timed(&d);
    });
    ASSERT_TRUE(eventually([&] { return t.waits_for_lock(); }));
    other.call(release(holder));
    ASSERT_TRUE(settled(f));
    EXPECT_TRUE(f.get());
    t.call(release(g));
    expect_free(a);
}

// ---- shared requests and upgrades -------------------------------------------------------------

TEST(LockShared, HolderIsGrantedAgainPastQueuedExclusiveRequests) {
    c_attrb_lock a;
    c_attrb_lock_grp held(&a), again(&a), excl(&a), late(&a);
    txn_thread t, x, newcomer;
    ASSERT_TRUE(t.call([&] { return held.lock(); }));
    auto fx = x.run([&] { return excl.lock_excl(); });
    ASSERT_TRUE(eventually([&] { return x.waits_for_lock(); }));

    // Queueing this behind x would be a deadlock, as x waits for t's hold and t would wait for x.
    // A transaction that already shares the attribute is therefore let past the queue.
    EXPECT_TRUE(t.call([&] { return again.lock_shared_timed(nullptr); }));
    EXPECT_TRUE(t.call([&] { return held.lock(); }));
    // A reader that holds nothing yet waits behind the exclusive request.
    EXPECT_FALSE(newcomer.call([&] {
        deadline_rec d = deadline_in_ms(30);
        return late.lock_shared_timed(&d);
    }));
    EXPECT_EQ(newcomer.status(), kTxnTimeout);

    t.call(release(held));
    t.call(release(again));
    // held was locked twice and again once, so three unlocks are needed. After two of them one
    // hold of held remains and x must go on waiting.
    EXPECT_TRUE(still_waiting(fx));
    t.call(release(held));
    ASSERT_TRUE(settled(fx));
    EXPECT_TRUE(fx.get());
    x.call(release(excl));
    expect_free(a);
}

TEST(LockUpgrade, SharedHolderWaitsForOtherReadersAndHoldsBackNewOnes) {
    c_attrb_lock a;
    c_attrb_lock_grp g1(&a), g2(&a), g3(&a);
    txn_thread t1, t2, t3;
    ASSERT_TRUE(t1.call([&] { return g1.lock(); }));
    ASSERT_TRUE(t2.call([&] { return g2.lock(); }));

    auto up = t1.run([&] { return g1.lock_excl(); });
    ASSERT_TRUE(eventually([&] { return t1.waits_for_lock(); }));
    EXPECT_EQ(a.state().queued[0], 1u);
    EXPECT_EQ(a.state().holders, 2) << "the upgrading group still counts as a holder";

    // The attribute is still only shared, so the wait comes from the queued upgrade. Letting new
    // readers in could put the upgrade off for ever.
    auto reader = t3.run([&] { return g3.lock(); });
    ASSERT_TRUE(eventually([&] { return t3.waits_for_lock(); }));

    t2.call(release(g2));
    ASSERT_TRUE(settled(up));
    EXPECT_TRUE(up.get());
    // The upgrade adds a hold to the shared one instead of replacing it. The first unlock leaves 1
    // and the attribute exclusive, so the reader gets in only after the second.
    EXPECT_EQ(g1.hold_count(), 2);
    EXPECT_EQ(a.state().mode, kAttrbExcl);
    EXPECT_TRUE(still_waiting(reader));

    t1.call(release(g1));
    EXPECT_TRUE(still_waiting(reader)) << "one of two holds given back";
    t1.call(release(g1));
    ASSERT_TRUE(settled(reader));
    EXPECT_TRUE(reader.get());
    t3.call(release(g3));
    expect_free(a);
}

TEST(LockUpgrade, TwoReadersUpgradingAtOnceRefuseTheSecond) {
    c_attrb_lock a;
    c_attrb_lock_grp g1(&a), g2(&a);
    txn_thread t1, t2;
    ASSERT_TRUE(t1.call([&] { return g1.lock(); }));
    ASSERT_TRUE(t2.call([&] { return g2.lock(); }));
    auto up = t1.run([&] { return g1.lock_excl(); });
    ASSERT_TRUE(eventually([&] { return t1.waits_for_lock(); }));
    // Each reader would wait for the other to drop its shared hold. The second is refused but
    // still shares the attribute, so t1 moves on only once g2 is released.
    EXPECT_FALSE(t2.call([&] { return g2.lock_excl(); }));
    EXPECT_EQ(t2.status(), kTxnDeadlock);
    t2.call(release(g2));
    ASSERT_TRUE(settled(up));
    EXPECT_TRUE(up.get());
    t1.call(release(g1));
    t1.call(release(g1));
    expect_free(a);
}

// ---- stop -------------------------------------------------------------------------------------

TEST(LockStop, StoppedWaiterGivesUpAndTheRequestsBehindItAreGranted) {
    struct row {
        bool stoppable;
        int32_t status;
    };
    // The same stop is reported in two ways: a stoppable transaction ends with kTxnStopped, one
    // that is not with kTxnFailed. Both give up the wait.
    for (row r : {row{true, kTxnStopped}, row{false, kTxnFailed}}) {
        SCOPED_TRACE(r.stoppable ? "stoppable" : "not stoppable");
        c_attrb_lock a;
        c_attrb_lock_grp reader(&a), writer(&a), behind(&a);
        txn_thread t1, t2, t3;
        ASSERT_TRUE(t1.call([&] { return reader.lock(); }));
        auto f2 = t2.run([&] { return writer.lock_excl(); });
        ASSERT_TRUE(eventually([&] { return t2.waits_for_lock(); }));
        auto f3 = t3.run([&] { return behind.lock_shared_timed(nullptr); });
        ASSERT_TRUE(eventually([&] { return t3.waits_for_lock(); }));

        t2.request_stop(r.stoppable);
        ASSERT_TRUE(settled(f2));
        EXPECT_FALSE(f2.get());
        EXPECT_EQ(t2.status(), r.status);
        // behind is compatible with reader and was held back only by the queued writer. It has to
        // be granted when that request leaves the queue, since no unlock follows to trigger it.
        ASSERT_TRUE(settled(f3));
        EXPECT_TRUE(f3.get());
        EXPECT_EQ(a.state().holders, 2);
        EXPECT_EQ(a.state().queued[0], 0u);

        t1.call(release(reader));
        t3.call(release(behind));
        expect_free(a);
    }
}

TEST(LockStop, AStopThatCameBeforeTheRequestIsNotLost) {
    // The stop found no wait to end; the request that would have to wait must not start one.
    c_attrb_lock a;
    c_attrb_lock_grp holder(&a), late(&a);
    txn_thread t1, t2;
    ASSERT_TRUE(t1.call([&] { return holder.lock_excl(); }));
    // No step is running, so there is no sleeper to wake and only the flag is set. The next
    // request has to look at that flag before it sleeps, otherwise nothing would end the wait.
    t2.request_stop(true);
    EXPECT_FALSE(t2.call([&] { return late.lock(); }));
    EXPECT_EQ(t2.status(), kTxnStopped);
    EXPECT_EQ(a.state().queued[1], 0u);
    t1.call(release(holder));
    expect_free(a);
}

// ---- misuse -----------------------------------------------------------------------------------

TEST(LockMisuse, RefusedWithTheirStatus) {
    c_attrb_lock a, b;
    txn_thread t, other;

    c_attrb_lock_grp unattached;
    EXPECT_FALSE(t.call([&] { return unattached.lock_excl(); }));
    EXPECT_EQ(t.status(), kTxnFailed);

    c_attrb_lock_grp simple_as_compound(&a);
    // This own mode has meaning only for a compound group. Nothing is checked here; the lock()
    // that follows refuses it and takes no hold.
    simple_as_compound.set_own_mode(kLockOwnMode);
    EXPECT_FALSE(t.call([&] { return simple_as_compound.lock(); }));
    EXPECT_EQ(t.status(), kTxnCompound);
    expect_free(a);

    c_attrb_lock_grp g(&a);
    ASSERT_TRUE(t.call([&] { return g.lock(); }));
    // A second transaction on a group in use fails at once instead of queueing; to compete for the
    // attribute it needs a group of its own. Moving the group to another attribute is likewise
    // refused while it is held and works after the release.
    EXPECT_FALSE(other.call([&] { return g.lock(); })) << "one group cannot hold for two";
    EXPECT_EQ(other.status(), kTxnFailed);
    EXPECT_FALSE(t.call([&] { return g.attach(&b, nullptr); }));
    EXPECT_EQ(t.status(), kTxnFailed);
    other.call(release(g));
    EXPECT_EQ(g.hold_count(), 1) << "an unlock by another transaction does nothing";
    t.call(release(g));

    // No transaction on the calling thread: nothing happens.
    EXPECT_FALSE(g.lock_excl());
    expect_free(a);
    EXPECT_TRUE(t.call([&] { return g.attach(&b, nullptr); }));
    EXPECT_EQ(g.target(), &b);

    struct failing : c_attrb_lock_grp {
        bool build_members() override { return false; }
    } f;
    // attach() passes on the failure of build_members(). It is called as a step so that there is a
    // transaction to carry the status.
    EXPECT_FALSE(t.call([&] { return f.attach(nullptr, nullptr); }));
    EXPECT_EQ(t.status(), kTxnFailed);
}

TEST(LockTry, NeverWaits) {
    c_attrb_lock a;
    c_attrb_lock_grp mine(&a), theirs(&a);
    txn_thread t, other;
    ASSERT_TRUE(other.call([&] { return theirs.lock(); }));
    EXPECT_FALSE(t.call([&] { return mine.try_lock_excl(); }));
    EXPECT_EQ(t.status(), kTxnMustWait);
    EXPECT_EQ(a.state().queued[0], 0u);
    other.call(release(theirs));
    EXPECT_TRUE(t.call([&] { return mine.try_lock_excl(); }));
    t.call(release(mine));
    expect_free(a);
}

// ---- hooks and destruction --------------------------------------------------------------------

TEST(LockHooks, TellWhetherARequestWaitedAndInWhichMode) {
    struct hooked : c_attrb_lock_grp {
        using c_attrb_lock_grp::c_attrb_lock_grp;
        void on_wait(uint8_t mode) override {
            std::lock_guard l(mx);
            // The offset keeps waits apart from grants in one list: an exclusive request gives 10
            // when it waits and 0 when it is granted at once.
            calls.push_back(10 + mode);
        }
        void on_granted(uint8_t mode) override {
            std::lock_guard l(mx);
            calls.push_back(mode);
        }
        std::vector<int> take() {
            std::lock_guard l(mx);
            // Empties the list while reading it, so each check sees only the calls since the
            // previous one. The mutex is needed because the test thread reads while requests are
            // made on t's thread.
            return std::exchange(calls, {});
        }
        std::mutex mx;
        std::vector<int> calls;
    };
    c_attrb_lock a;
    hooked g(&a);
    c_attrb_lock_grp holder(&a);
    txn_thread t, other;

    ASSERT_TRUE(t.call([&] { return g.lock_excl(); }));
    ASSERT_TRUE(t.call([&] { return g.lock(); }));
    ASSERT_TRUE(t.call([&] { return g.lock_shared_timed(nullptr); }));
    // The modes follow the three calls: 0 for lock_excl, 2 for lock and 1 for the shared request.
    // lock() is reported as own mode, not as the shared mode it stands for here.
    EXPECT_EQ(g.take(), (std::vector<int>{0, 2, 1}));
    // Three holds need three unlocks. The first carries the modified flag, which leaves a change
    // for wait_modified to find, so it is granted without waiting and reports mode 1.
    for (int i = 0; i < 3; ++i) t.call(release(g, i == 0));
    ASSERT_TRUE(t.call([&] { return g.wait_modified(); }));
    EXPECT_EQ(g.take(), (std::vector<int>{1}));
    t.call(release(g));

    ASSERT_TRUE(other.call([&] { return holder.lock_excl(); }));
    auto f = t.run([&] { return g.lock_excl(); });
    ASSERT_TRUE(eventually([&] { return t.waits_for_lock(); }));
    other.call(release(holder));
    ASSERT_TRUE(settled(f));
    EXPECT_TRUE(f.get());
    EXPECT_EQ(g.take(), (std::vector<int>{10})) << "a grant after waiting is not reported";
    t.call(release(g));
}

TEST(LockDestroy, ReleasesEveryHoldOfTheCallerAndGrantsWaiters) {
    c_attrb_lock a;
    std::optional<c_attrb_lock_grp> g(std::in_place, &a);
    c_attrb_lock_grp next(&a);
    txn_thread t, other;
    ASSERT_TRUE(t.call([&] { return g->lock_excl(); }));
    ASSERT_TRUE(t.call([&] { return g->lock(); }));
    auto f = other.run([&] { return next.lock_excl(); });
    ASSERT_TRUE(eventually([&] { return other.waits_for_lock(); }));

    t.call([&] {
        // Must run on t's thread, as the holds given back are the calling transaction's. g was
        // locked twice, so the waiter is granted only if both holds go at once.
        g.reset();
        return true;
    });
    ASSERT_TRUE(settled(f));
    EXPECT_TRUE(f.get());
    other.call(release(next));
    expect_free(a);
}

}  // namespace
