// Requests to the mixing engine against a raw engine peer on loopback: the request forms, the
// echo as the truth, tries only after time-outs with one log line each, refusals and their
// status codes, the checked writes' mismatch log, the locked writes holding their lock across
// tries, the changed flag of a show load, and the indications to the host.
#include "mixlogic/logic/rpl_req.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "mixlogic/runtime/attrb_lock.h"
#include "tests/logic/rpl_support.h"

namespace {

using namespace rpl_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// In the text form used below, the number of hex digits shows an item's type: ONOF=01 is a byte,
// FAGN=0007 a short, TM01=12345678 a long. A change in width is therefore a change in type, even
// when the value stays the same.
constexpr uint32_t kCh01 = FCC("CH01");
constexpr uint32_t kCh02 = FCC("CH02");
constexpr uint32_t kFagn = FCC("FAGN");
constexpr uint32_t kOnof = FCC("ONOF");

// Adds nothing to the base fixture. Since gtest builds a new fixture object for each test, pool,
// peers and host link start afresh, and a request or log line left unread in one test cannot turn
// up in the next.
class RplReqTest : public RplTest {};

// The write runs on a pool transaction while the test thread plays the engine. The write blocks
// until it is answered, so Next and Reply must come before done.get(), or the test would sit out
// the write's time-outs.
TEST_F(RplReqTest, AnEchoedWriteIsNestedWrinStampedOnceTracedBothWaysAndTrue) {
    TraceCapture trace;
    std::atomic<bool> ok{false};
    // A plain variable is enough: the transaction writes it before it fulfils the promise, and the
    // test reads it only after done.get(), which orders the two threads.
    uint16_t echo = 0;
    auto done =
        Run([&](c_txn_dscr*) { ok = rpl_write_u16_echo(peers_, kCh01, kFagn, &echo, 0xFF38); });
    auto req = engine_.Next();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->body, "NEST{CH01=WRIN{FAGN=FF38}}");
    EXPECT_EQ(req->kind, 1u);
    // The top 16 bits of the stamped address hold the layer that sent the request. The engine's
    // answer carries the whole address back, as Peer::Reply does.
    EXPECT_EQ(req->address >> 48, kLayerAcl);
    EXPECT_EQ(req->packet.mode(), 'M');  // the reliable-UDP layer acknowledges it
    engine_.Reply(*req, "NEST{CH01=INDI{FAGN=FF38}}");
    done.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(echo, 0xFF38);
    const std::string text = trace.Text();
    EXPECT_EQ(CountOf(text, "acl->rpl: NEST{"), 1) << text;
    EXPECT_EQ(CountOf(text, "acl<-rpl: NEST{"), 1) << text;
    EXPECT_EQ(CountOf(text, "return false"), 0) << text;
}

// Each write carries its item type; the echo is compared at the width of the write.
TEST_F(RplReqTest, WriteFormsAndEchoWidths) {
    // One row is one write: the call, the exact request the engine must see, the answer it gives
    // and the result the caller must get.
    struct Case {
        const char* name;
        std::function<bool()> write;
        const char* request;
        const char* answer;
        bool result;
    };
    // These outlive the loop because two of the rows store their echo here; the values are checked
    // once after the loop.
    uint8_t e8 = 0;
    uint32_t e32 = 0;
    // The selector 803 is 0x0323, sent as a short. In the row answered as a short, 0x0105 is cut
    // to 0x05, which equals the 5 written, so that write is true although the answer had another
    // width.
    const Case cases[] = {
        {"byte", [this] { return rpl_write_attrb(peers_, kCh01, kOnof, 1); },
         "NEST{CH01=WRIN{ONOF=01}}", "NEST{CH01=INDI{ONOF=01}}", true},
        // A short answer to a byte write is cut to the byte.
        {"byte answered as short", [&] { return rpl_write_u8_n(peers_, 1, kCh01, kOnof, &e8, 5); },
         "NEST{CH01=WRIN{ONOF=05}}", "NEST{CH01=INDI{ONOF=0105}}", true},
        {"short", [this] { return rpl_write_u16(peers_, kCh01, kFagn, 7); },
         "NEST{CH01=WRIN{FAGN=0007}}", "NEST{CH01=INDI{FAGN=0007}}", true},
        {"long", [&] { return rpl_write_u32(peers_, FCC("M007"), FCC("TM01"), &e32, 0x12345678); },
         "NEST{M007=WRIN{TM01=12345678}}", "NEST{M007=INDI{TM01=12345678}}", true},
        {"selector", [this] { return rpl_write_nsel(peers_, FCC("M123"), nullptr, 803); },
         "NEST{M123=WRIN{NSEL=0323}}", "NEST{M123=INDI{NSEL=0323}}", true},
        // An echo of another type reads 0.
        {"bytes echo", [this] { return rpl_write_u16(peers_, kCh01, kFagn, 7); },
         "NEST{CH01=WRIN{FAGN=0007}}", "NEST{CH01=INDI{FAGN=[00,07]}}", false},
        // Anything but NEST{object: INDI{attribute}} is no answer and ends the write.
        {"other object", [this] { return rpl_write_u16(peers_, kCh01, kFagn, 7); },
         "NEST{CH01=WRIN{FAGN=0007}}", "NEST{CH02=INDI{FAGN=0007}}", false},
        {"refusal", [this] { return rpl_write_u16(peers_, kCh01, kFagn, 7); },
         "NEST{CH01=WRIN{FAGN=0007}}", "STAT{CODE=00000001}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected result, so a row whose write never stored its
        // result fails instead of passing by chance.
        std::atomic<bool> ok{!c.result};
        auto done = Run([&](c_txn_dscr*) { ok = c.write(); });
        auto req = engine_.Next();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->body, c.request);
        engine_.Reply(*req, c.answer);
        done.get();
        EXPECT_EQ(ok.load(), c.result);
        // Ended by the answer: no second try.
        EXPECT_FALSE(engine_.Next(100));
    }
    EXPECT_EQ(e8, 5);
    EXPECT_EQ(e32, 0x12345678u);
}

// The engine answers 00 to a written 1. The result tells whether the echo matched, while the echo
// itself and the changed flag are handed out either way, so a caller can take over what the engine
// really holds.
TEST_F(RplReqTest, ADifferingEchoIsFalseTracedOnceAndStillHandedOut) {
    TraceCapture trace;
    std::atomic<bool> ok{true};
    uint8_t echo = 0;
    uint8_t changed = 0;
    c_attrb_lock lock;
    auto done = Run([&](c_txn_dscr*) {
        ok = rpl_write_u8_locked(peers_, kCh01, kOnof, &echo, 1, &lock, &changed, 3, 500);
    });
    auto req = engine_.Next();
    ASSERT_TRUE(req);
    engine_.Reply(*req, "NEST{CH01=INDI{ONOF=00}}");
    done.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(echo, 0);
    EXPECT_EQ(changed, 1);
    // The engine answered: the lock is given back as modified.
    EXPECT_EQ(lock.state().mod_count, 1);
    EXPECT_EQ(lock.state().mode, kAttrbFree);
    // After done.get() the write has returned, so no further try can follow; an answer ends the
    // write even when its value differs.
    EXPECT_FALSE(engine_.Next(100));
    EXPECT_EQ(CountOf(trace.Text(), "return false\n"), 1);
}

// Slow (about 2 s): the time-out 0 stands for 2000 ms per try.
TEST_F(RplReqTest, AnEngineAnsweringTheSecondTryCostsOneTimeoutLineAndSucceeds) {
    std::atomic<bool> ok{false};
    uint8_t echo = 0;
    auto done = Run([&](c_txn_dscr*) {
        ok = rpl_write_u8_locked(peers_, kCh01, kOnof, &echo, 1, nullptr, nullptr, 3, 0);
    });
    // Next acknowledges the packet, which satisfies the reliable-UDP layer. What the write still
    // lacks is the engine's answer, and only that starts the next try.
    auto first = engine_.Next();
    ASSERT_TRUE(first);  // acknowledged, never answered
    // Waits 5000 ms because the second try is not due before the 2000 ms time-out of the first.
    // Next skips packets sent again with the same transfer id, so this is a new transfer and not a
    // repeat by the reliable-UDP layer.
    auto second = engine_.Next(5000);
    ASSERT_TRUE(second);
    // The times are taken where the peer reads the packets, so 1900 ms leaves 100 ms of slack
    // below the 2000 ms time-out.
    EXPECT_GE(second->at - first->at, milliseconds(1900));
    // With one address for both tries, an answer to either of them reaches the waiting write.
    EXPECT_EQ(second->address, first->address);  // the same request, stamped once
    EXPECT_EQ(second->body, first->body);
    engine_.Reply(*second, "NEST{CH01=INDI{ONOF=01}}");
    done.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(echo, 1);
    EXPECT_EQ(NextLog(), "SLOG{LOGW=\"acl timeout: WRIN(CH01.ONOF)\"}");
    EXPECT_EQ(NextLog(200), "");
}

// Slow (about 6 s): three tries of 2000 ms.
TEST_F(RplReqTest, ASilentEngineCostsThreeTimeoutLinesAndFalse) {
    TraceCapture trace;
    std::atomic<bool> ok{true};
    const auto start = steady_clock::now();
    auto done = Run([&](c_txn_dscr*) { ok = rpl_write_attrb(peers_, kCh02, kOnof, 1); });
    // The first request comes at once, the other two after a time-out each; 5000 ms covers the
    // 2000 ms wait between them.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine_.Next(5000)) << i;
    done.get();
    EXPECT_FALSE(ok);
    // Three time-outs of 2000 ms make 6000 ms; 200 ms are left as slack. The last try is waited
    // out in full too.
    EXPECT_GE(steady_clock::now() - start, milliseconds(5800));
    EXPECT_FALSE(engine_.Next(100));
    // One line for each try, the last included, whereas the trace below shows a single false for
    // the write as a whole.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NextLog(), "SLOG{LOGW=\"acl timeout: WRIN(CH02.ONOF)\"}");
    EXPECT_EQ(NextLog(200), "");
    EXPECT_EQ(CountOf(trace.Text(), "return false\n"), 1);
}

TEST_F(RplReqTest, AClosedConnectorFailsAtOnceWithoutTimeoutLines) {
    // Closed before the write starts, so the request cannot be handed over at all. That is a
    // failure and not a time-out: the status is kTxnFailed, and neither a retry nor a log line
    // follows.
    conn_.close();
    std::atomic<bool> ok{true};
    std::atomic<int32_t> status{0};
    Run([&](c_txn_dscr* txn) {
        ok = rpl_write_attrb(peers_, kCh01, kOnof, 1);
        status = StatusOf(txn);
    }).get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(status, kTxnFailed);
    EXPECT_FALSE(engine_.Next(100));
    EXPECT_EQ(NextLog(200), "");
}

// Two transactions compete for one lock. The writer must keep it from its first try until the
// answer, or another writer could slip in between two tries and the later try would overwrite its
// value.
TEST_F(RplReqTest, ALockedWriteHoldsItsLockAcrossTriesUntilTheEngineAnswers) {
    c_attrb_lock lock;
    std::atomic<bool> ok{false};
    auto writer = Run([&](c_txn_dscr*) {
        ok = rpl_write_u16_locked(peers_, kCh01, kFagn, nullptr, 5, &lock, nullptr);
    });
    auto first = engine_.Next();
    ASSERT_TRUE(first);
    std::atomic<bool> granted{false};
    // Started only after the first request has reached the engine, so the writer is already under
    // way and this transaction is the one that has to wait.
    auto other = Run([&](c_txn_dscr*) {
        c_attrb_lock_grp grp(&lock);
        if (grp.lock_excl()) granted = true;
    });
    auto second = engine_.Next(5000);  // the first try timed out
    ASSERT_TRUE(second);
    // By now the contender has had nearly a whole time-out to get in, so a lock given up between
    // the tries would show here as granted.
    EXPECT_FALSE(granted);
    engine_.Reply(*second, "NEST{CH01=INDI{FAGN=0005}}");
    writer.get();
    // Returns only once lock_excl has, so it would hang if the writer kept its lock after the
    // answer.
    other.get();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(granted);
}

TEST_F(RplReqTest, AWriteStoppedWhileWaitingForItsLockSendsNothing) {
    c_attrb_lock lock;
    std::atomic<bool> ok{true};
    // Another transaction holds the lock; the write waits for it and is stopped meanwhile.
    std::promise<void> release;
    std::atomic<bool> held{false};
    auto holder = Run([&](c_txn_dscr*) {
        c_attrb_lock_grp grp(&lock);
        ASSERT_TRUE(grp.lock_excl());
        held = true;
        // Keeps the transaction, and with it the lock group, alive until the test fulfils the
        // promise.
        release.get_future().wait();
    });
    // The writer may start only when the lock is surely taken; otherwise it could get the lock
    // itself and send its request.
    ASSERT_TRUE(WaitFor([&] { return held.load(); }));
    uint32_t id = 0;
    auto done = std::make_shared<std::promise<void>>();
    // Started by hand and not through Run, because the test needs the transaction's id to cancel
    // it and must mark it stoppable first.
    ASSERT_TRUE(pool_.start_txn(&acl_, txn_test::Task([&, done](c_txn_dscr* txn) {
        {
            // The transaction's mutex guards this field, which other threads may look at. It is
            // set before the start is reported, so the transaction is stoppable from then on.
            std::lock_guard slot(txn->m_mutex);
            txn->m_stoppable = 1;
        }
        txn_notify_started(txn);
        ok = rpl_write_u16_locked(peers_, kCh01, kFagn, nullptr, 5, &lock, nullptr);
        done->set_value();
    }),
                                &id));
    // A queue count of 1 shows that the writer is waiting for the lock. Cancelling earlier could
    // stop it before it got there, and the test would miss the case it is meant for.
    ASSERT_TRUE(WaitFor([&] { return lock.state().queued[0] == 1; }));
    ASSERT_TRUE(pool_.cancel_txn(&id));
    // This must come before the release: the writer returns while the lock is still held, which
    // proves that the stop ended the wait and not a grant.
    done->get_future().get();
    release.set_value();
    holder.get();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(engine_.Next(100));
}

// The changed flag says whether somebody but the show profile service made the change.
TEST_F(RplReqTest, TheChangedFlagIsLeftAloneForAShowLoad) {
    const struct {
        const char* name;
        int from;  // -1: the transaction serves no request
        uint8_t expected;
    } cases[] = {
        {"own task", -1, 1},
        {"request from the console logic", kLayerAcl, 1},
        {"request from the show profiles", kLayerShc, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t changed = 0;
        uint32_t echo = 0;
        std::atomic<bool> ok{false};
        auto body = [&](c_txn_dscr*) {
            ok = rpl_write_u32_locked(peers_, kCh01, FCC("SRCI"), &echo, 9, nullptr, &changed);
        };
        // Run gives a transaction that serves no request, so nobody asked for the change. Serve
        // runs the same body inside a request stamped by the given layer, and the write tells the
        // cases apart by that sender.
        auto done = c.from < 0 ? Run(body) : Serve(uint16_t(c.from), body);
        auto req = engine_.Next();
        ASSERT_TRUE(req);
        engine_.Reply(*req, "NEST{CH01=INDI{SRCI=00000009}}");
        done.get();
        EXPECT_TRUE(ok);
        EXPECT_EQ(changed, c.expected);
    }
}

// The status is compared only for failed rows, so the kTxnFailed in the "equal" row is never
// looked at. A differing echo and a refusal share the status kTxnRefused and differ in the echo: 1
// and 3 are handed out in the first case, 0 and 0 stay in the second.
TEST_F(RplReqTest, APairedWriteEndsAtARefusalAndMarksADifferingEcho) {
    const struct {
        const char* name;
        const char* answer;
        bool result;
        int32_t status;
        uint16_t echo0, echo1;
        int32_t mod_count;
    } cases[] = {
        {"equal", "NEST{CH01=INDI{FSID=[0001,0002]}}", true, kTxnFailed, 1, 2, 1},
        {"differs", "NEST{CH01=INDI{FSID=[0001,0003]}}", false, kTxnRefused, 1, 3, 1},
        {"refused", "STAT{CODE=05}", false, kTxnRefused, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c_attrb_lock lock;
        uint16_t echo[2] = {0, 0};
        uint8_t changed = 0;
        std::atomic<bool> ok{!c.result};
        std::atomic<int32_t> status{0};
        auto done = Run([&](c_txn_dscr* txn) {
            const uint16_t pair[2] = {1, 2};
            ok =
                rpl_write_u16_pair_locked(peers_, kCh01, FCC("FSID"), &echo, pair, &lock, &changed);
            status = StatusOf(txn);
        });
        auto req = engine_.Next();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->body, "NEST{CH01=WRIN{FSID=[0001,0002]}}");
        engine_.Reply(*req, c.answer);
        done.get();
        EXPECT_EQ(ok.load(), c.result);
        if (!c.result) {
            EXPECT_EQ(status.load(), c.status);
        }
        EXPECT_EQ(echo[0], c.echo0);
        EXPECT_EQ(echo[1], c.echo1);
        // The count is 1 in all rows, the refusal included: what matters to the lock is that the
        // engine answered, not what it said.
        EXPECT_EQ(lock.state().mod_count, c.mod_count);
        EXPECT_EQ(lock.state().mode, kAttrbFree);
        EXPECT_FALSE(engine_.Next(100));
    }
}

// Two longs are sent, 8 bytes, and one comes back, 4 bytes, hence the "size 8/4" in the first
// line. The first long is equal, so it is the missing second one that makes the echo differ.
TEST_F(RplReqTest, ACheckedWriteWithAnotherEchoLogsThreeLinesAndDoesNotRetry) {
    TraceCapture trace;
    std::atomic<bool> ok{true};
    auto done = Run([&](c_txn_dscr*) {
        const uint32_t pair[2] = {0x01020304, 0x0A0B0C0D};
        ok = rpl_write_u32_checked(peers_, pair, FCC("VM01"), FCC("LPID"));
    });
    auto req = engine_.Next();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->body, "NEST{VM01=WRIN{LPID=[01020304,0A0B0C0D]}}");
    engine_.Reply(*req, "NEST{VM01=INDI{LPID=[01020304]}}");
    done.get();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(engine_.Next(300));
    // The values as they lie in memory.
    EXPECT_EQ(NextLog(), "SLOG{LOGW=\"rx INDI with corrupt data, (size 8/4): VM01.LPID\"}");
    // On a little-endian machine 0x01020304 lies in memory as 04 03 02 01, so the dump reads
    // backwards compared with the request text.
    EXPECT_EQ(NextLog(), "SLOG{LOGW=\"sent:  04 03 02 01 0d 0c 0b 0a\"}");
    EXPECT_EQ(NextLog(), "SLOG{LOGW=\"received:  04 03 02 01\"}");
    EXPECT_EQ(CountOf(trace.Text(), "return false\n"), 1);
}

TEST_F(RplReqTest, CheckedDataWrites) {
    const uint8_t block[3] = {0xAA, 0xBB, 0xCC};
    // The second row has the right size and fails on its last byte, CD for CC. The third answers
    // with the long 0x00AABBCC, which counts as 4 bytes against the 3 sent, hence 3/4.
    const struct {
        const char* name;
        const char* answer;
        bool result;
        const char* log;
    } cases[] = {
        {"equal", "NEST{MXMO=INDI{DATA=[AA,BB,CC]}}", true, ""},
        {"other bytes", "NEST{MXMO=INDI{DATA=[AA,BB,CD]}}", false,
         "SLOG{LOGW=\"rx INDI with corrupt data, (size 3/3): MXMO.DATA\"}"},
        {"other kind", "NEST{MXMO=INDI{DATA=00AABBCC}}", false,
         "SLOG{LOGW=\"rx INDI with corrupt data, (size 3/4): MXMO.DATA\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> ok{!c.result};
        auto done = Run([&](c_txn_dscr*) {
            ok = rpl_write_data_checked(peers_, block, FCC("MXMO"), FCC("DATA"), sizeof block);
        });
        auto req = engine_.Next();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->body, "NEST{MXMO=WRIN{DATA=[AA,BB,CC]}}");
        engine_.Reply(*req, c.answer);
        done.get();
        EXPECT_EQ(ok.load(), c.result);
        if (*c.log) {
            EXPECT_EQ(NextLog(), c.log);
            // Only the start of both dump lines is checked here; their order matters, since each
            // NextLog call takes the next line off the host link.
            EXPECT_EQ(NextLog().rfind("SLOG{LOGW=\"sent: ", 0), 0u);
            EXPECT_EQ(NextLog().rfind("SLOG{LOGW=\"received: ", 0), 0u);
        }
        EXPECT_EQ(NextLog(100), "");
    }
}

TEST_F(RplReqTest, ADataBlockTooLargeForAMessageIsNotSent) {
    std::vector<uint8_t> block(70000, 1);
    std::atomic<bool> ok{true};
    // Waited for at once, without playing the engine: the write has to return by itself, and a
    // request that did go out would still be found by the Next below.
    Run([&](c_txn_dscr*) {
        ok = rpl_write_data_checked(peers_, block.data(), FCC("MXMO"), FCC("DATA"),
                                    uint32_t(block.size()));
    }).get();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(engine_.Next(100));
}

// The item type decides what is read: a byte read takes a byte or cuts a short (0x0103 gives 3)
// but reads 0 from a long, while a short read cuts a long (0x00010203 gives 0x0203). A reading of
// 0 counts as success, so callers cannot tell it from a real 0.
TEST_F(RplReqTest, ReadsTakeTheValueOfTheirTypesAndMapRefusalsToStatus) {
    const struct {
        const char* name;
        bool wide;  // rpl_read_u16 instead of rpl_read_u8
        const char* answer;
        bool result;
        uint16_t value;
        int32_t status;  // checked on failure
    } cases[] = {
        {"byte", false, "NEST{MET2=INDI{SRSW=03}}", true, 3, 0},
        {"short into byte", false, "NEST{MET2=INDI{SRSW=0103}}", true, 3, 0},
        {"long into byte reads 0", false, "NEST{MET2=INDI{SRSW=00000003}}", true, 0, 0},
        {"long into short", true, "NEST{MET2=INDI{SRSW=00010203}}", true, 0x0203, 0},
        {"text into short reads 0", true, "NEST{MET2=INDI{SRSW=\"x\"}}", true, 0, 0},
        {"refused with code 1", false, "STAT{CODE=00000001}", false, 0, kTxnRefusedCode1},
        {"refused with code 1 as short", true, "STAT{CODE=0001}", false, 0, kTxnRefusedCode1},
        {"refused with another code", false, "STAT{CODE=02}", false, 0, kTxnRefused},
        {"no answer item", false, "NEST{MET2=INDI{MOSW=01}}", false, 0, kTxnFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> ok{!c.result};
        std::atomic<uint16_t> value{0xEEEE};
        std::atomic<int32_t> status{0};
        auto done = Run([&](c_txn_dscr* txn) {
            if (c.wide) {
                uint16_t v = 0;
                ok = rpl_read_u16(peers_, FCC("MET2"), FCC("SRSW"), &v);
                value = v;
            } else {
                uint8_t v = 0;
                ok = rpl_read_u8(peers_, FCC("MET2"), FCC("SRSW"), &v);
                value = v;
            }
            status = StatusOf(txn);
        });
        auto req = engine_.Next();
        ASSERT_TRUE(req);
        // The request is the same for both widths: the READ names the attribute with a byte 0 as
        // its value, and the width matters only when the answer is unpacked.
        EXPECT_EQ(req->body, "NEST{MET2=READ{SRSW=00}}");
        engine_.Reply(*req, c.answer);
        done.get();
        EXPECT_EQ(ok.load(), c.result);
        if (c.result) {
            EXPECT_EQ(value.load(), c.value);
        } else {
            // A refusal is told apart by the value of its CODE and not by its width, so 0001 and
            // 00000001 give the same status. An INDI without the attribute asked for is no refusal
            // but kTxnFailed.
            EXPECT_EQ(status.load(), c.status);
        }
        EXPECT_FALSE(engine_.Next(100));  // any answer ends the read
    }
}

TEST_F(RplReqTest, ADataBlockOfAnotherSizeIsRefusedWithMinus10) {
    const struct {
        const char* name;
        size_t answered;
        bool result;
    } cases[] = {{"exact", 24, true}, {"short", 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = "NEST{DATA=INDI{CHST=[";
        for (size_t i = 0; i < c.answered; ++i) {
            char hex[4];
            // The first element is "01", later ones ",02" and so on: at most three characters and
            // the terminating zero, which fills hex exactly. Element i holds i + 1, so the last of
            // 24 is 24.
            std::snprintf(hex, sizeof hex, "%s%02X", i ? "," : "", unsigned(i + 1));
            answer += hex;
        }
        answer += "]}}";
        uint8_t buffer[24];
        // 0xEE is not among the answered values 1 to 24, so any byte copied from a short answer
        // would show.
        std::memset(buffer, 0xEE, sizeof buffer);
        std::atomic<bool> ok{!c.result};
        std::atomic<int32_t> status{0};
        auto done = Run([&](c_txn_dscr* txn) {
            ok = rpl_read_data(peers_, FCC("CHST"), buffer, sizeof buffer);
            status = StatusOf(txn);
        });
        auto req = engine_.Next();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->body, "NEST{DATA=READ{CHST=00}}");
        engine_.Reply(*req, answer);
        done.get();
        EXPECT_EQ(ok.load(), c.result);
        if (c.result) {
            EXPECT_EQ(buffer[0], 1);
            EXPECT_EQ(buffer[23], 24);
        } else {
            // A wrong size gives the same status as an engine refusal with code 1, so the status
            // alone does not tell a caller which of the two happened.
            EXPECT_EQ(status.load(), kTxnRefusedCode1);
            EXPECT_EQ(buffer[0], 0xEE);  // untouched
        }
    }
}

// An engine that answered both tries of a write leaves a second answer on the frame; it is not
// the answer to the transaction's next request.
TEST_F(RplReqTest, ALateDuplicateAnswerIsNotTakenForTheNextRequestsAnswer) {
    std::atomic<bool> first_ok{false}, second_ok{false};
    std::promise<void> duplicate_sent;
    auto duplicate_future = duplicate_sent.get_future().share();
    // Both writes run on one transaction, since the duplicate is addressed to the transaction that
    // sent the first one.
    auto done = Run([&](c_txn_dscr* txn) {
        first_ok = rpl_write_u16(peers_, kCh01, kFagn, 5);
        duplicate_future.wait();
        // Let the duplicate be received and queued.
        deadline_rec d = txn_test::DeadlineIn(200);
        txn_sleep_until(txn, &d);
        second_ok = rpl_write_u16(peers_, kCh02, kFagn, 6);
    });
    auto req = engine_.Next();
    ASSERT_TRUE(req);
    engine_.Reply(*req, "NEST{CH01=INDI{FAGN=0005}}");
    // Carries the same address as the first answer, just as if the engine had answered two tries
    // of one request.
    engine_.Reply(*req, "NEST{CH01=INDI{FAGN=0005}}");
    // The second write is held back until this is set, so it has to come before the next call of
    // Next.
    duplicate_sent.set_value();
    auto next = engine_.Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "NEST{CH02=WRIN{FAGN=0006}}");
    engine_.Reply(*next, "NEST{CH02=INDI{FAGN=0006}}");
    done.get();
    EXPECT_TRUE(first_ok);
    // Had the second write taken the duplicate, it would have seen CH01 where it asked for CH02
    // and returned false, as in the "other object" row of WriteFormsAndEchoWidths.
    EXPECT_TRUE(second_ok);
}

TEST_F(RplReqTest, AWrniIsPostedStampedWithoutWaiting) {
    std::atomic<bool> ok{false};
    auto done = Run([&](c_txn_dscr*) {
        CMsg2 wrni;
        wrni.SetTag(FCC("WRNI"));
        wrni.SetShort(FCC("FA03"), 0xFF9C);
        ok = rpl_post_wrni(peers_, &wrni);
    });
    auto req = engine_.Next();  // acknowledged, never answered
    ASSERT_TRUE(req);
    EXPECT_EQ(req->body, "WRNI{FA03=FF9C}");
    EXPECT_EQ(req->kind, 1u);
    // Nothing has been answered, yet the call returns true: for a post, true means that the
    // message was sent, not that the engine accepted it.
    done.get();
    EXPECT_TRUE(ok);
}

TEST_F(RplReqTest, TimeoutLinesNameTheTagsMostSignificantByteFirst) {
    Run([](c_txn_dscr*) {
        rpl_log_timeout(FCC("READ"), FCC("DATA"), FCC("CHST"));
        // An attribute of 0 leaves out the dot and the second tag, so the line names the object
        // alone.
        rpl_log_timeout(FCC("WRIN"), FCC("M007"), 0);
    }).get();
    EXPECT_EQ(NextLog(), "SLOG{LOGW=\"acl timeout: READ(DATA.CHST)\"}");
    EXPECT_EQ(NextLog(), "SLOG{LOGW=\"acl timeout: WRIN(M007)\"}");
}

TEST_F(RplReqTest, IndicationsReachTheHostInTheirForms) {
    // The indication calls take the attribute before the object, the reverse of the write calls:
    // MOSW, MET2 comes out as NEST{MET2=INDI{MOSW=02}}.
    const struct {
        const char* name;
        std::function<void()> send;
        const char* expected;
    } cases[] = {
        {"byte", [this] { send_indi_byte(peers_, FCC("MOSW"), FCC("MET2"), 2); },
         "NEST{MET2=INDI{MOSW=02}}"},
        {"short", [this] { send_indi_u16(peers_, FCC("FAGN"), kCh01, 0xFF38); },
         "NEST{CH01=INDI{FAGN=FF38}}"},
        {"long", [this] { send_indi_u32(peers_, FCC("SRCI"), kCh02, 7); },
         "NEST{CH02=INDI{SRCI=00000007}}"},
        {"bytes",
         [this] {
             const uint8_t disp[3] = {'P', 'G', 0};
             // The length counts the closing zero, so three bytes go out: 50, 47 and 00.
             send_indi_bytes(peers_, 3, FCC("DISP"), FCC("MET4"), disp);
         },
         "NEST{MET4=INDI{DISP=[50,47,00]}}"},
        {"label", [this] { send_indi_label(peers_, "Mic 1", kCh01); },
         "NEST{CH01=INDI{LABL=\"Mic 1\"}}"},
        {"top byte", [this] { send_top_indi_byte(peers_, FCC("SCHG"), 1); }, "INDI{SCHG=01}"},
        {"top short", [this] { send_top_indi_u16(peers_, FCC("CRMG"), 0xFFEC); },
         "INDI{CRMG=FFEC}"},
        {"up",
         [this] {
             CMsg2 msg;
             msg.SetTag(FCC("WRIN"));
             msg.SetByte(FCC("TALK"), 1);
             // The tag given here becomes the name of the outer item, with the message nested
             // under it. The message is changed in place, so a caller that uses it afterwards
             // finds an INDI and no longer a WRIN.
             send_indi_up(peers_, &msg, FCC("TALK"));
             EXPECT_EQ(msg.Tag(), FCC("INDI"));  // retagged, still the caller's
         },
         "NEST{TALK=INDI{TALK=01}}"},
        {"as it is",
         [this] {
             CMsg2 msg;
             msg.SetTag(FCC("NEST"));
             send_host(peers_, &msg);
         },
         "NEST{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Run([&](c_txn_dscr*) { c.send(); }).get();
        EXPECT_EQ(NextIndication(), c.expected);
    }
}

// Needs no fixture, as the function works on a message alone. 0x12345678 keeps its low bits: 0x78
// as a byte and 0x5678 as a short.
TEST(RplMsgPutItem, TypesOneSevenAndEightCutToTheirWidth) {
    const struct {
        uint8_t type;
        bool result;
        uint8_t stored_type;
        uint32_t stored;
    } cases[] = {
        {kMsgLong, true, kMsgLong, 0x12345678},
        {kMsgByte, true, kMsgByte, 0x78},
        {kMsgShort, true, kMsgShort, 0x5678},
        {kMsgString, false, 0, 0},
        {kMsgBytes, false, 0, 0},
        {kMsgQuad, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.type));
        CMsg2 msg;
        // Being there beforehand, this item shows both outcomes: an accepted type replaces it and
        // the count stays 1, a refused type leaves it as the byte it was.
        msg.SetByte(FCC("XXXX"), 1);  // replaced in place when the type is taken
        EXPECT_EQ(msg_put_item(c.type, &msg, 0x12345678, FCC("XXXX")), c.result);
        const CMsg2Item* item = msg.Find(FCC("XXXX"));
        ASSERT_NE(item, nullptr);
        if (c.result) {
            EXPECT_EQ(item->type, c.stored_type);
            EXPECT_EQ(item->value.num, c.stored);
            EXPECT_EQ(msg.Count(), 1);
        } else {
            EXPECT_EQ(item->type, kMsgByte);
        }
    }
    // A null message is refused with false even for a type that is otherwise accepted.
    EXPECT_FALSE(msg_put_item(kMsgByte, nullptr, 1, FCC("XXXX")));
}

}  // namespace
