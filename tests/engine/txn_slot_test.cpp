// Transactions on the supervisor's slots: ids and the free list, the start handshake, stopping
// and cancelling by stored id, waits and sleeps, request sequence numbers, replies routed in from
// the network, running out of slots, and opening and closing the supervisor.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "mixlogic/runtime/trace.h"
#include "tests/engine/txn_support.h"

namespace txn_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using SlotTest = EngineTest;

TEST(TaskTypeName, NamesAndUnknown) {
    EXPECT_STREQ(task_type_name(kTaskTxn0), "txn0");
    EXPECT_STREQ(task_type_name(kTaskChnDeferredClear), "CHN deferred clear %d");
    EXPECT_STREQ(task_type_name(kTaskCrmoDeferred), "CRMO deferred");
    EXPECT_STREQ(task_type_name(kTaskChnWaitClearSrc), "CHN waiting to clear source %d");
    EXPECT_STREQ(task_type_name(0), "unknown");
    EXPECT_STREQ(task_type_name(29), "unknown");
}

TEST_F(SlotTest, OpenMakesTheCallerSlotZero) {
    c_txn_dscr* self = txn_current();
    ASSERT_EQ(self, pool_.get_txn_dscr(0));
    EXPECT_EQ(self->m_task_type, kTaskTxn0);
    EXPECT_EQ(self->m_id, 0u);
    EXPECT_EQ(pool_.busy_count(), 1u);
    EXPECT_EQ(pool_.get_txn_dscr(kTxnSlots), nullptr);
    // A second open is refused while open.
    EXPECT_FALSE(pool_.open());

    // Every slot but 0 sends through its own client: 3 growing tries within 400 ms.
    EXPECT_FALSE(self->m_rudp.IsOpen());
    for (uint32_t n : {1u, kTxnSlots - 1}) {
        c_txn_dscr* slot = pool_.get_txn_dscr(n);
        ASSERT_TRUE(slot);
        EXPECT_EQ(slot->m_id, n);
        EXPECT_TRUE(slot->m_rudp.IsOpen());
        const auto tries = slot->m_rudp.Retries();
        ASSERT_EQ(tries.size(), 3u);
        EXPECT_EQ(tries[0] + tries[1] + tries[2], 400u);
        EXPECT_LT(tries[0], tries[2]);
    }
}

// The first start after open takes slot 1 with id 1 + 1024; slot 1 comes back to the head of
// the free list, so the next start takes it again, one start count higher.
TEST_F(SlotTest, IdsAdvanceByOneStartPerSlot) {
    const uint32_t expected[] = {1025, 2049, 3073};
    for (uint32_t want : expected) {
        uint32_t id = 0;
        std::atomic<uint32_t> seen_id{0}, seen_slot{99};
        ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
            seen_id = txn->m_id;
            seen_slot = txn->m_slot;
        }),
                                    &id));
        EXPECT_EQ(id, want);
        EXPECT_EQ(seen_id, want);
        EXPECT_EQ(seen_slot, 1u);
        ASSERT_TRUE(AllIdle());
    }
}

// A started task may release its starter before it finishes; one that never says so releases
// it by ending. Either way the starter does not return before that point.
TEST_F(SlotTest, StartReturnsAfterNotifyOrEnd) {
    for (bool notifies : {true, false}) {
        std::atomic<bool> released{false}, ended{false}, let_go{false};
        ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
            std::this_thread::sleep_for(milliseconds(50));
            released = true;
            if (notifies) {
                txn_notify_started(txn);
                WaitFor([&] { return let_go.load(); });
            }
            ended = true;
        }),
                                    nullptr));
        EXPECT_TRUE(released);
        EXPECT_EQ(ended.load(), !notifies);
        let_go = true;
        ASSERT_TRUE(AllIdle());
    }
}

// A task that reported its start early must not release its starter a second time when it
// ends: by then the starter may be waiting for another start.
TEST_F(SlotTest, StarterIsReleasedOncePerStart) {
    std::atomic<bool> first_go{false}, second_done{false};
    c_txn_dscr* first_slot = nullptr;
    ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
        first_slot = txn;
        txn_notify_started(txn);
        WaitFor([&] { return first_go.load(); });
    }),
                                nullptr));
    ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr*) {
        first_go = true;
        // The first task ends now and its slot thread reports again.
        WaitFor([&] {
            std::lock_guard lock(first_slot->m_mutex);
            return !first_slot->m_busy;
        });
        std::this_thread::sleep_for(milliseconds(100));
        second_done = true;
    }),
                                nullptr));
    EXPECT_TRUE(second_done);
}

// A starter that is stopped stops waiting for the handshake.
TEST_F(SlotTest, StoppedStarterStopsWaiting) {
    std::atomic<bool> let_go{false}, start_returned{false};
    uint32_t starter_id = 0;
    ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
        txn_notify_started(txn);
        pool_.start_txn(&acl_, Task([&](c_txn_dscr*) { WaitFor([&] { return let_go.load(); }); }),
                        nullptr);
        start_returned = true;
    }),
                                &starter_id));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(start_returned);
    EXPECT_TRUE(pool_.cancel_txn(&starter_id));
    EXPECT_TRUE(WaitFor([&] { return start_returned.load(); }));
    let_go = true;
    EXPECT_TRUE(AllIdle());  // the tasks use this test's locals
}

// Cancelling by stored id: only the transaction the id names, never a later one on the same
// slot, never the caller itself, never slot 0 (which is what an empty id names).
TEST_F(SlotTest, CancelOnlyTheTransactionTheIdNames) {
    uint32_t stale = 0;
    ASSERT_TRUE(pool_.start_txn(&acl_, Task([](c_txn_dscr*) {}), &stale));
    ASSERT_TRUE(AllIdle());

    std::promise<std::pair<bool, int32_t>> slept;
    uint32_t current = 0;
    ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
        txn_notify_started(txn);
        const deadline_rec d = DeadlineIn(60000);
        const bool r = txn_sleep_until(txn, &d);
        slept.set_value({r, txn->m_status});
    }),
                                &current));
    ASSERT_EQ(stale & kTxnSlotMask, current & kTxnSlotMask);
    ASSERT_NE(stale, current);

    const uint32_t stale_copy = stale;
    EXPECT_FALSE(pool_.cancel_txn(&stale));
    EXPECT_EQ(stale, stale_copy);
    uint32_t none = 0;
    EXPECT_FALSE(pool_.cancel_txn(&none));
    EXPECT_FALSE(txn_current()->m_stop);

    // The caller's own id: refused, nothing stopped.
    std::atomic<bool> own_refused{false}, own_stop_flag{true};
    ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
        uint32_t own = txn->m_id;
        own_refused = !pool_.cancel_txn(&own) && own == txn->m_id;
        own_stop_flag = txn->m_stop;
    }),
                                nullptr));
    EXPECT_TRUE(own_refused);
    EXPECT_FALSE(own_stop_flag);

    auto result = slept.get_future();
    EXPECT_EQ(result.wait_for(milliseconds(50)), std::future_status::timeout);
    EXPECT_TRUE(pool_.cancel_txn(&current));
    EXPECT_EQ(current, 0u);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), std::make_pair(false, int32_t(kTxnStopped)));
    EXPECT_TRUE(AllIdle());
}

TEST_F(SlotTest, ClearOwnTxnId) {
    struct Case {
        const char* name;
        bool stored_is_own;
    } cases[] = {{"own id", true}, {"newer owner", false}};
    for (const Case& c : cases) {
        uint32_t stored = 0;
        std::atomic<int32_t> status{1};
        std::atomic<uint16_t> type{99};
        ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
            txn->m_task_type = kTaskChnWaitInactive;
            txn->m_task_arg = 5;
            txn->m_status = kTxnOk;
            if (!c.stored_is_own) stored = 12345;
            pool_.clear_own_txn_id(&stored);
            status = txn->m_status;
            type = txn->m_task_type;
        }),
                                    &stored));
        EXPECT_EQ(stored, c.stored_is_own ? 0u : 12345u) << c.name;
        EXPECT_EQ(status, c.stored_is_own ? kTxnOk : kTxnStopped) << c.name;
        EXPECT_EQ(type, kTaskNone) << c.name;
    }
}

// A stop reaches a transaction in any of its waits at once, whatever the deadline.
TEST_F(SlotTest, StopEndsWaitsAtOnce) {
    enum Wait { kSleep, kReply, kSleepNotStoppable };
    enum How { kCancel, kStopCall };
    // cancel_txn wakes only a stoppable waiter, so the task that cleared its stoppable flag is
    // stopped directly: sleeps and reply waits honour the stop flag either way.
    const std::pair<Wait, How> cases[] = {{kSleep, kCancel},
                                          {kSleep, kStopCall},
                                          {kReply, kCancel},
                                          {kReply, kStopCall},
                                          {kSleepNotStoppable, kStopCall}};
    for (auto [wait, how] : cases) {
        std::promise<std::pair<bool, int32_t>> done;
        uint32_t id = 0;
        ASSERT_TRUE(pool_.start_txn(&acl_, Task([&, wait = wait](c_txn_dscr* txn) {
            if (wait == kSleepNotStoppable) txn->m_stoppable = 0;
            txn_notify_started(txn);
            const deadline_rec d = DeadlineIn(60000);
            bool r;
            if (wait == kReply)
                r = txn_wait_reply(txn, &d) != nullptr;
            else
                r = txn_sleep_until(txn, &d);
            done.set_value({r, txn->m_status});
        }),
                                    &id));
        auto result = done.get_future();
        // Let the task get into its wait first (a stop before it is honoured too).
        std::this_thread::sleep_for(milliseconds(20));
        if (how == kCancel)
            EXPECT_TRUE(pool_.cancel_txn(&id));
        else
            EXPECT_TRUE(pool_.get_txn_dscr(id & kTxnSlotMask)->stop());
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(result.get(), std::make_pair(false, int32_t(kTxnStopped))) << wait << " " << how;
        ASSERT_TRUE(AllIdle());
    }
}

// A deadline already passed: nothing queued gives null with -1 at once; a queued reply is still
// handed out (the status stays at the wait's default -5). Sleeping to it returns true.
TEST_F(SlotTest, WaitWithPassedDeadline) {
    ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
        const deadline_rec passed = DeadlineIn(0);
        const auto t0 = Clock::now();
        EXPECT_EQ(txn_wait_reply(txn, &passed), nullptr);
        EXPECT_EQ(txn->m_status, kTxnTimeout);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));

        const uint64_t address = txn_address(kLayerAcl, 0, txn->m_slot, 9);
        {
            std::lock_guard lock(txn->m_mutex);
            txn->m_frame->address = address;
        }
        std::unique_ptr<CMsg2> reply = ReplyTo(address);
        ASSERT_TRUE(txn_post_reply(reply, txn, &acl_));
        std::unique_ptr<CMsg2> got = txn_wait_reply(txn, &passed);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Tag(), FCC("INDI"));
        EXPECT_EQ(txn->m_status, kTxnFailed);

        EXPECT_TRUE(txn_sleep_until(txn, &passed));
    }),
                                nullptr));
}

// A timed wait that nobody answers ends by its deadline, not before.
TEST_F(SlotTest, WaitReplyTimesOut) {
    ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
        const deadline_rec d = DeadlineIn(80);
        const auto t0 = Clock::now();
        EXPECT_EQ(txn_wait_reply(txn, &d), nullptr);
        EXPECT_EQ(txn->m_status, kTxnTimeout);
        EXPECT_GE(Clock::now() - t0, milliseconds(79));
    }),
                                nullptr));
}

// The request sequence is the slot's, not the transaction's: it wraps from 65535 to 0 and goes
// on counting in the next transaction on the same slot.
TEST_F(SlotTest, SequenceWrapsAndSurvivesStarts) {
    auto stamp_seq = [](c_txn_dscr* txn) {
        CMsg2 msg;
        msg.SetTag(FCC("READ"));
        txn_stamp_request(txn, &msg);
        return uint16_t(msg.GetQuad(kTagStampAddr));
    };
    std::vector<uint16_t> seqs;
    ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
        txn->m_seq = 65534;
        seqs.push_back(stamp_seq(txn));
        seqs.push_back(stamp_seq(txn));
    }),
                                nullptr));
    ASSERT_TRUE(AllIdle());
    ASSERT_TRUE(pool_.start_txn(
        &acl_, Task([&](c_txn_dscr* txn) { seqs.push_back(stamp_seq(txn)); }), nullptr));
    EXPECT_EQ(seqs, (std::vector<uint16_t>{65535, 0, 1}));
}

// A reply that arrives from the network is routed by its address to the slot and the frame of
// the layer that sent the request, and wakes the transaction waiting there.
TEST_F(SlotTest, RoutedReplyReachesTheWaitingTransaction) {
    std::promise<uint64_t> sent;
    std::promise<std::unique_ptr<CMsg2>> received;
    ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
        CMsg2 request;
        request.SetTag(FCC("WRIN"));
        txn_stamp_request(txn, &request);
        // What a network layer does before it sends.
        txn_record_request_addr(txn, &request);
        sent.set_value(request.GetQuad(kTagStampAddr));
        txn_notify_started(txn);
        const deadline_rec d = DeadlineIn(10000);
        received.set_value(txn_wait_reply(txn, &d));
    }),
                                nullptr));
    const uint64_t address = sent.get_future().get();
    EXPECT_EQ(txn_address_layer(address), kLayerAcl);
    EXPECT_EQ(txn_address_slot(address), 1);

    // Wrong layer for that frame first: refused, and the message stays with the caller.
    std::unique_ptr<CMsg2> wrong =
        ReplyTo((address & 0x0000FFFFFFFFFFFFull) | (uint64_t(kLayerShc) << 48));
    EXPECT_FALSE(pool_.route_reply(wrong));
    EXPECT_TRUE(wrong);

    std::unique_ptr<CMsg2> reply = ReplyTo(address, FCC("INDI"));
    reply->SetByte(FCC("MUTE"), 1);
    EXPECT_TRUE(pool_.route_reply(reply));
    EXPECT_FALSE(reply);
    auto result = received.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::unique_ptr<CMsg2> got = result.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->GetByte(FCC("MUTE")), 1);
    EXPECT_TRUE(AllIdle());
}

// Replies from the network that cannot be routed are refused and left to the receiver.
TEST_F(SlotTest, UnroutableRepliesAreRefused) {
    c_txn_dscr* self = txn_current();
    const uint64_t waited = txn_address(kLayerSvsr, 0, 0, 42);
    {
        std::lock_guard lock(self->m_mutex);
        self->m_frame->address = waited;
    }
    struct Case {
        const char* name;
        uint64_t address;
        int kind;   // item -3 value
        bool quad;  // item -4 is a quad
    } cases[] = {
        {"layer 9", waited | (9ull << 48), 2, true},
        {"layer 0xFFFF", waited | (0xFFFFull << 48), 2, true},
        {"layer 7 has no object", txn_address(kLayerRsc, 0, 0, 42), 2, true},
        {"slot 80", txn_address(kLayerSvsr, 0, 80, 42), 2, true},
        {"idle slot", txn_address(kLayerSvsr, 0, 5, 42), 2, true},
        {"no frame waits", txn_address(kLayerSvsr, 0, 0, 43), 2, true},
        {"a request", waited, 1, true},
        {"address not a quad", waited, 2, false},
    };
    for (const Case& c : cases) {
        auto msg = std::make_unique<CMsg2>();
        msg->SetTag(FCC("INDI"));
        msg->SetByte(kTagStampKind, uint8_t(c.kind));
        if (c.quad)
            msg->SetQuad(kTagStampAddr, c.address);
        else
            msg->SetLong(kTagStampAddr, uint32_t(c.address));
        EXPECT_FALSE(pool_.route_reply(msg)) << c.name;
        EXPECT_TRUE(msg) << c.name;
    }
    std::unique_ptr<CMsg2> good = ReplyTo(waited);
    EXPECT_TRUE(pool_.route_reply(good));
    EXPECT_TRUE(txn_pop_reply(self));
}

// With every slot busy a start fails: status -7 on the caller and "!\n" on the console. Closing
// still stops every one of the sleeping transactions.
TEST_F(SlotTest, NoFreeSlot) {
    std::atomic<int> ended{0};
    for (unsigned n = 1; n < kTxnSlots; ++n) {
        ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
            txn_notify_started(txn);
            txn_sleep_until(txn, nullptr);
            ++ended;
        }),
                                    nullptr));
    }
    EXPECT_EQ(pool_.busy_count(), kTxnSlots);
    c_txn_dscr* self = txn_current();
    self->m_status = kTxnOk;
    bool ran = false;
    engine_trace_flush();  // earlier traces must not land in the capture
    testing::internal::CaptureStdout();
    const bool started = pool_.start_txn(&acl_, Task([&](c_txn_dscr*) { ran = true; }), nullptr);
    engine_trace_flush();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(started);
    EXPECT_FALSE(ran);
    EXPECT_EQ(self->m_status, kTxnNoSlot);
    EXPECT_EQ(out, "!\n");

    pool_.close();
    EXPECT_EQ(ended, int(kTxnSlots) - 1);
    EXPECT_EQ(txn_current(), nullptr);
}

// Shutting a slot down while its task sleeps wakes the task instead of waiting for it forever.
TEST_F(SlotTest, ShutdownWakesASleepingTask) {
    std::promise<int32_t> status;
    uint32_t id = 0;
    ASSERT_TRUE(pool_.start_txn(&acl_, Task([&](c_txn_dscr* txn) {
        txn_notify_started(txn);
        txn->m_stoppable = 0;
        const deadline_rec d = DeadlineIn(3600 * 1000);
        txn_sleep_until(txn, &d);
        status.set_value(txn->m_status);
    }),
                                &id));
    c_txn_dscr* slot = pool_.get_txn_dscr(id & kTxnSlotMask);
    ASSERT_TRUE(slot);
    slot->shutdown();
    auto result = status.get_future();
    ASSERT_EQ(result.wait_for(milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(result.get(), kTxnStopped);
    EXPECT_FALSE(slot->m_initialised);
    // The slot is out of service; the busy count still came down.
    EXPECT_TRUE(AllIdle());
}

// Opening stops at the first layer that fails: the layers opened before it are closed (in
// reverse order), later ones are never opened, and no transaction is left running.
TEST(SvsrOpen, FailingLayerUndoesTheOpen) {
    Log_SetSink(QuietSink);
    c_txn_pool pool;
    c_svsr svsr(pool);
    TestLayer uil(kLayerUil), acl(kLayerAcl), shc(kLayerShc);
    std::atomic<bool> receiver_ended{false};
    uil.body = [&](c_txn_dscr* txn) {
        txn_sleep_until(txn, nullptr);
        receiver_ended = true;
    };
    uil.on_open = [&pool](TestLayer* self) { EXPECT_TRUE(pool.start_txn(self, nullptr, nullptr)); };
    acl.fail_open = true;
    for (TestLayer* l : {&uil, &acl, &shc}) ASSERT_TRUE(pool.set_layer(l));

    EXPECT_FALSE(pool.open());
    EXPECT_EQ(uil.opens, 1);
    EXPECT_EQ(uil.closes, 1);
    EXPECT_EQ(acl.opens, 1);
    EXPECT_EQ(acl.closes, 0);
    EXPECT_EQ(shc.opens, 0);
    EXPECT_TRUE(receiver_ended);
    EXPECT_EQ(pool.get_txn_dscr(1), nullptr);
    EXPECT_EQ(txn_current(), nullptr);

    // Nothing is left behind: the supervisor opens again once the layer can.
    acl.fail_open = false;
    ASSERT_TRUE(pool.open());
    EXPECT_EQ(shc.opens, 1);
    pool.close();
    EXPECT_EQ(shc.closes, 1);
    for (uint16_t id : {kLayerUil, kLayerAcl, kLayerShc}) pool.clear_layer(id);
    Log_SetSink(nullptr);
}

TEST(SvsrOpen, LayerTableRegistration) {
    c_txn_pool pool;
    c_svsr svsr(pool);
    TestLayer rsc(kLayerRsc), svsr_entry(kLayerSvsr), acl(kLayerAcl);
    EXPECT_FALSE(pool.set_layer(&rsc));
    EXPECT_FALSE(pool.set_layer(&svsr_entry));
    EXPECT_FALSE(pool.set_layer(nullptr));
    EXPECT_EQ(pool.get_layer(kLayerSvsr), &svsr);
    ASSERT_TRUE(pool.set_layer(&acl));
    EXPECT_EQ(pool.get_layer(kLayerAcl), &acl);
    EXPECT_EQ(pool.get_layer(9), nullptr);
    EXPECT_TRUE(pool.clear_layer(kLayerAcl));
    EXPECT_EQ(pool.get_layer(kLayerAcl), nullptr);
}

// Without a socket to be had, a slot's init fails and leaves it unusable; slot 0 needs none. The
// supervisor then fails to open and gives back what it had made.
TEST(SvsrOpen, SlotInitNeedsItsSocket) {
    Log_SetSink(QuietSink);
    c_txn_pool pool;
    c_svsr svsr(pool);
    // The sanitizers check an object's type against its vtable the first time they meet it,
    // which takes a descriptor; meet every type of the path now, with descriptors to spare.
    ASSERT_TRUE(pool.open());
    pool.close();

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int next_fd = dup(0);
    ASSERT_GE(next_fd, 0);
    close(next_fd);
    // The lowest free descriptor is next_fd: allow nothing at or above it.
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(next_fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    bool slot_init = true, slot0_init = false, opened = true;
    uint8_t slot_flag = 1;
    {
        c_txn_dscr slot, slot0;
        slot_init = slot.init(3);
        slot_flag = slot.m_initialised;
        slot0_init = slot0.init(0);
        opened = pool.open();
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(slot_init);
    EXPECT_EQ(slot_flag, 0);
    EXPECT_TRUE(slot0_init);
    EXPECT_FALSE(opened);
    EXPECT_EQ(txn_current(), nullptr);

    ASSERT_TRUE(pool.open());
    pool.close();
    Log_SetSink(nullptr);
}

}  // namespace
}  // namespace txn_test
