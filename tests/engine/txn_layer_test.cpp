// Layers talking through post_msg: a local request is served at once inside a new frame and its
// answer comes back to the requester's frame before post_msg returns; replies that do not belong
// to a waiting frame are deleted; the nested and STAT answer forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/engine/txn_support.h"

namespace txn_test {
namespace {

constexpr uint32_t kIndi = FCC("INDI");
constexpr uint32_t kRead = FCC("READ");
constexpr uint32_t kGain = FCC("GAIN");

TEST(LayerName, NamesByIdAndUnknownBeyond) {
    const struct {
        uint32_t id;
        const char* name;
    } cases[] = {{0, "svsr"},     {1, "uil"},     {2, "acl"},          {3, "rpl"},
                 {4, "shc"},      {5, "ssc"},     {6, "psc"},          {7, "rsc"},
                 {8, "gpio_svc"}, {9, "unknown"}, {0xFFFF, "unknown"}, {0x10002, "unknown"}};
    for (const auto& c : cases) EXPECT_STREQ(layer_name(c.id), c.name) << c.id;
}

using LayerTest = EngineTest;

// The answer to a local request is queued on the requesting frame by the time post_msg returns,
// so txn_request hands it back without waiting; the stamps route it there. Run both on slot 0
// (the test thread, whose base frame acts for the supervisor) and on a slot thread.
TEST_F(LayerTest, LocalRequestIsAnsweredBeforePostReturns) {
    uint64_t served_address = 0;
    c_layer* requester_layer = nullptr;
    acl_.handler = [&](c_txn_dscr* txn, CMsg2* msg) {
        served_address = msg->GetQuad(kTagStampAddr);
        requester_layer = txn->m_frame->outer->layer;
        EXPECT_EQ(txn->m_frame->layer, &acl_);
        auto reply = std::make_unique<CMsg2>();
        reply->SetTag(kIndi);
        reply->SetShort(kGain, 123);
        return txn_reply(std::move(reply));
    };

    auto exchange = [&](c_txn_dscr* txn, c_layer* expect_requester) {
        CMsg2 request;
        request.SetTag(kRead);
        std::unique_ptr<CMsg2> reply = txn_request(&request, &acl_);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Tag(), kIndi);
        EXPECT_EQ(reply->GetShort(kGain), 123);
        EXPECT_TRUE(txn_msg_is_reply(reply.get()));
        const uint64_t address = request.GetQuad(kTagStampAddr);
        EXPECT_EQ(reply->GetQuad(kTagStampAddr), address);
        EXPECT_EQ(served_address, address);
        EXPECT_EQ(requester_layer, expect_requester);
        EXPECT_EQ(request.GetByte(kTagStampKind), kStampRequest);
        EXPECT_EQ(txn_address_layer(address), expect_requester->m_layer_id);
        EXPECT_EQ(txn_address_slot(address), txn->m_slot);
        // Item -1 is the same address with the slot field 0.
        EXPECT_EQ(request.GetQuad(kTagStampFrom), address & ~0xFFFF0000ull);
        // The served frame was popped and nothing is left queued.
        EXPECT_EQ(txn_pop_reply(txn), nullptr);
    };

    exchange(txn_current(), &svsr_);
    ASSERT_TRUE(
        pool_.start_txn(&shc_, Task([&](c_txn_dscr* txn) { exchange(txn, &shc_); }), nullptr));
    EXPECT_EQ(acl_.handled, 2);
}

// A handler that answers nothing: null with status 0, except that a time-out already recorded
// stays.
TEST_F(LayerTest, RequestWithoutAnswerGivesNullAndStatusZero) {
    acl_.handler = [](c_txn_dscr*, CMsg2*) { return true; };
    for (int32_t before : {kTxnFailed, kTxnOk, kTxnTimeout}) {
        ASSERT_TRUE(pool_.start_txn(&shc_, Task([&](c_txn_dscr* txn) {
            txn->m_status = before;
            CMsg2 request;
            request.SetTag(kRead);
            EXPECT_EQ(txn_request(&request, &acl_), nullptr);
            EXPECT_EQ(txn->m_status, before == kTxnTimeout ? kTxnTimeout : kTxnOk);
        }),
                                    nullptr));
    }
    // A handler that refuses the request: post_msg passes the false on.
    acl_.handler = [](c_txn_dscr*, CMsg2*) { return false; };
    CMsg2 request;
    request.SetTag(kRead);
    EXPECT_EQ(txn_request(&request, &acl_), nullptr);
}

// Only item -3 == 2 makes a reply: a request stamp, even with an address a frame waits for, is
// served, never queued.
TEST_F(LayerTest, RequestStampIsServedNotQueued) {
    c_txn_dscr* txn = txn_current();
    const uint64_t address = txn_address(kLayerAcl, 0, 0, 77);
    {
        std::lock_guard lock(txn->m_mutex);
        txn->m_frame->address = address;
    }
    int seen = 0;
    acl_.handler = [&](c_txn_dscr*, CMsg2*) {
        ++seen;
        return false;
    };
    // Posted to the layer of the waiting frame (the supervisor, on slot 0) and to another.
    for (c_layer* layer : {static_cast<c_layer*>(&svsr_), static_cast<c_layer*>(&acl_)}) {
        CMsg2 msg;
        msg.SetTag(kIndi);
        msg.SetByte(kTagStampKind, kStampRequest);
        msg.SetQuad(kTagStampAddr, address);
        layer->post_msg(&msg);
        std::lock_guard lock(txn->m_mutex);
        EXPECT_TRUE(txn->m_base_frame.replies.empty());
    }
    EXPECT_EQ(seen, 1);  // the supervisor's own handle_msg accepts and ignores
    EXPECT_FALSE(acl_.post_msg(nullptr));
}

// A reply posted to a layer other than the one the waiting frame acts for, or carrying another
// address, or no address at all, is refused and deleted; the requester then gets nothing.
TEST_F(LayerTest, MisdirectedReplyIsDeletedAndRefused) {
    enum Kind { kOtherLayer, kOtherAddress, kNoQuad };
    for (Kind kind : {kOtherLayer, kOtherAddress, kNoQuad}) {
        g_counted_deleted = 0;
        bool posted = true;
        acl_.handler = [&](c_txn_dscr* txn, CMsg2*) {
            auto* reply = new CountedMsg(kIndi);
            txn_stamp_reply(txn, reply);
            if (kind == kOtherAddress) reply->SetQuad(kTagStampAddr, 0x0004000000010001ull);
            if (kind == kNoQuad) reply->SetLong(kTagStampAddr, 1);
            posted =
                (kind == kOtherLayer ? static_cast<c_layer&>(ssc_) : static_cast<c_layer&>(shc_))
                    .post_msg(reply);
            return true;
        };
        ASSERT_TRUE(pool_.start_txn(&shc_, Task([&](c_txn_dscr* txn) {
            CMsg2 request;
            request.SetTag(kRead);
            EXPECT_EQ(txn_request(&request, &acl_), nullptr);
            EXPECT_EQ(txn->m_status, kTxnOk);
        }),
                                    nullptr));
        EXPECT_FALSE(posted) << kind;
        EXPECT_EQ(g_counted_deleted, 1) << kind;
    }
}

// Answering outside a served request has nobody to answer: dropped, false.
TEST_F(LayerTest, ReplyOutsideARequestIsDropped) {
    g_counted_deleted = 0;
    ASSERT_TRUE(pool_.start_txn(&shc_, Task([](c_txn_dscr*) {
        EXPECT_FALSE(txn_reply(std::make_unique<CountedMsg>(kIndi)));
    }),
                                nullptr));
    EXPECT_EQ(g_counted_deleted, 1);
}

// txn_request_nested returns a copy of the nested answer under the asked tag; an answer nested
// under another tag, or not nested at all, gives null, and the reply is freed either way.
TEST_F(LayerTest, NestedRequestTakesTheNestedAnswer) {
    constexpr uint32_t kCh01 = FCC("CH01");
    struct Case {
        const char* name;
        uint32_t reply_tag;  // the tag the handler nests its INDI under
        bool as_nested;
        bool expect;
    } cases[] = {{"same tag", kCh01, true, true},
                 {"other tag", FCC("CH02"), true, false},
                 {"not nested", kCh01, false, false}};
    for (const Case& c : cases) {
        g_counted_deleted = 0;
        uint32_t asked_tag = 0;
        acl_.handler = [&](c_txn_dscr*, CMsg2* msg) {
            EXPECT_EQ(msg->Tag(), FCC("NEST"));
            CMsg2* inner = msg->GetMsg(kCh01);
            asked_tag = inner ? inner->Tag() : 0;
            auto reply = std::make_unique<CountedMsg>(FCC("NEST"));
            CMsg2 indi;
            indi.SetTag(kIndi);
            indi.SetShort(kGain, 7);
            if (c.as_nested)
                reply->SetMsg(c.reply_tag, &indi);
            else
                reply->SetLong(c.reply_tag, 7);
            return txn_reply(std::move(reply));
        };
        CMsg2 read;
        read.SetTag(kRead);
        read.SetShort(kGain, 0);
        std::unique_ptr<CMsg2> answer = txn_request_nested(&acl_, kCh01, &read);
        EXPECT_EQ(asked_tag, kRead) << c.name;
        EXPECT_EQ(g_counted_deleted, 1) << c.name;
        ASSERT_EQ(answer != nullptr, c.expect) << c.name;
        if (answer) {
            EXPECT_EQ(answer->Tag(), kIndi);
            EXPECT_EQ(answer->GetShort(kGain), 7);
        }
    }
}

TEST_F(LayerTest, NestedAndStatAnswers) {
    acl_.handler = [&](c_txn_dscr*, CMsg2* msg) {
        if (msg->Tag() == FCC("STAT")) return txn_reply_stat(&acl_);
        CMsg2 indi;
        indi.SetTag(kIndi);
        indi.SetByte(FCC("MUTE"), 1);
        return txn_reply_nested(FCC("CRMO"), &indi);
    };
    CMsg2 ask_stat;
    ask_stat.SetTag(FCC("STAT"));
    std::unique_ptr<CMsg2> stat = txn_request(&ask_stat, &acl_);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->Tag(), FCC("STAT"));
    const CMsg2Item* code = stat->Find(FCC("CODE"));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->type, kMsgLong);
    EXPECT_EQ(code->value.num, (uint32_t(kLayerAcl) << 16) + 2);

    CMsg2 read;
    read.SetTag(kRead);
    std::unique_ptr<CMsg2> nest = txn_request(&read, &acl_);
    ASSERT_TRUE(nest);
    EXPECT_EQ(nest->Tag(), FCC("NEST"));
    CMsg2* crmo = nest->GetMsg(FCC("CRMO"));
    ASSERT_TRUE(crmo);
    EXPECT_EQ(crmo->GetByte(FCC("MUTE")), 1);
}

// Serving a request for a layer that discards pending replies drops what the caller's frame
// still holds; the supervisor (and the network layers) keep it.
TEST_F(LayerTest, PendingRepliesDroppedOnlyByDiscardingLayers) {
    for (bool discards : {true, false}) {
        acl_.discards = discards;
        ASSERT_TRUE(pool_.start_txn(&shc_, Task([&](c_txn_dscr* txn) {
            const uint64_t address = txn_address(kLayerShc, 0, txn->m_slot, 500);
            {
                std::lock_guard lock(txn->m_mutex);
                txn->m_frame->address = address;
            }
            std::unique_ptr<CMsg2> early = ReplyTo(address);
            ASSERT_TRUE(txn_post_reply(early, txn, &shc_));
            CMsg2 request;
            request.SetTag(kRead);
            acl_.handler = [](c_txn_dscr*, CMsg2*) { return true; };
            acl_.post_msg(&request);
            std::lock_guard lock(txn->m_mutex);
            EXPECT_EQ(txn->m_frame->replies.size(), discards ? 0u : 1u);
        }),
                                    nullptr));
    }
}

}  // namespace
}  // namespace txn_test
