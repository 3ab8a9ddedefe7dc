// The dispatcher of the console logic: what each verb does with the console-wide attributes,
// the commands and the nested objects, what it answers (exactly the items that took effect), how
// the show-change state reaches the host once after a load, and what is refused until the code
// of later objects exists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "tests/logic/acl_support.h"

namespace {

using namespace acl_test;

constexpr uint32_t kHost = kLayerAcl;  // any requester but the show profile service

class AclDispatchTest : public AclTest {
protected:
    // The one reply of a request, or a failure.
    std::unique_ptr<CMsg2> OneReply(uint16_t from, CMsg2& msg) {
        auto replies = Dispatch(from, msg);
        EXPECT_EQ(replies.size(), 1u);
        if (replies.empty()) return nullptr;
        return std::move(replies[0]);
    }
};

uint32_t TagOf(const char* text) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

// The item of a reply as "type:value".
std::string ItemOf(CMsg2* msg, uint32_t tag) {
    if (!msg) return "no message";
    const CMsg2Item* item = msg->Find(tag);
    if (!item) return "absent";
    return std::to_string(item->type) + ":" + std::to_string(item->value.num);
}

TEST_F(AclDispatchTest, GeneralAttributesAreEchoedAndReadBack) {
    CMsg2 write = Msg(kTagWrin);
    write.SetLong(kTagEnbl, 5);
    write.SetByte(kTagTmrt, 2);
    auto echo = OneReply(kHost, write);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->Tag(), kTagIndi);
    EXPECT_EQ(ItemOf(echo.get(), kTagEnbl), "1:5");
    EXPECT_EQ(ItemOf(echo.get(), kTagTmrt), "7:2");
    EXPECT_TRUE(txn_msg_is_reply(echo.get()));

    CMsg2 read = Msg(kTagRead);
    read.SetLong(kTagEnbl, 0);
    read.SetByte(kTagTmrt, 0);
    auto values = OneReply(kHost, read);
    ASSERT_TRUE(values);
    EXPECT_EQ(values->Tag(), kTagIndi);
    EXPECT_EQ(ItemOf(values.get(), kTagEnbl), "1:5");
    EXPECT_EQ(ItemOf(values.get(), kTagTmrt), "7:2");
}

// TMRM is held in 16 bits but is a byte: a short write stores its low byte and is echoed as sent.
TEST_F(AclDispatchTest, TimerModeKeepsTheLowByteAndEchoesWhatWasSent) {
    CMsg2 write = Msg(kTagWrin);
    write.SetShort(kTagTmrm, 0x0102);
    auto echo = OneReply(kHost, write);
    ASSERT_TRUE(echo);
    EXPECT_EQ(ItemOf(echo.get(), kTagTmrm), "8:258");
    EXPECT_EQ(console_.m_tmrm, 2);

    CMsg2 read = Msg(kTagRead);
    read.SetShort(kTagTmrm, 0);
    auto value = OneReply(kHost, read);
    ASSERT_TRUE(value);
    EXPECT_EQ(ItemOf(value.get(), kTagTmrm), "7:2");
}

TEST_F(AclDispatchTest, MonitorGainIsReadUnderTheMonitorsLock) {
    console_.m_cr_mon.master_gain = -100;
    CMsg2 read = Msg(kTagRead);
    read.SetByte(kTagCrmg, 0);
    read.SetByte(FCC("ABCD"), 0);  // unknown: left out
    auto value = OneReply(kHost, read);
    ASSERT_TRUE(value);
    EXPECT_EQ(ItemOf(value.get(), kTagCrmg), "8:65436");
    EXPECT_EQ(ItemOf(value.get(), FCC("ABCD")), "absent");
}

// Requests of which nothing took effect get no answer at all.
TEST_F(AclDispatchTest, NothingDoneNothingAnswered) {
    const std::vector<std::pair<const char*, std::function<void(CMsg2&)>>> cases = {
        {"CMND 7", [](CMsg2& m) { m.SetLong(kTagCmnd, 7); }},
        {"CMND 11", [](CMsg2& m) { m.SetLong(kTagCmnd, 11); }},
        {"CMND -1", [](CMsg2& m) { m.SetLong(kTagCmnd, uint32_t(-1)); }},
        {"unknown tag", [](CMsg2& m) { m.SetLong(FCC("ABCD"), 1); }},
        {"DATA only", [](CMsg2& m) { m.SetBytes(kTagData, 4, "abcd"); }},
        // A handled tag whose item is not a number is ignored, not taken as some other value.
        {"ENBL as text", [](CMsg2& m) { m.SetString(kTagEnbl, "5"); }},
        {"CMND as bytes", [](CMsg2& m) { m.SetBytes(kTagCmnd, 1, "\x06"); }},
    };
    for (const auto& [name, fill] : cases) {
        SCOPED_TRACE(name);
        CMsg2 write = Msg(kTagWrin);
        fill(write);
        EXPECT_TRUE(Dispatch(kHost, write).empty());
    }
    EXPECT_EQ(console_.m_enbl, 0u);
    // READ items that are not numbers name nothing.
    CMsg2 read = Msg(kTagRead);
    read.SetString(kTagEnbl, "x");
    EXPECT_TRUE(Dispatch(kHost, read).empty());
    // WRNI is never answered and does not serve the general attributes.
    CMsg2 wrni = Msg(kTagWrni);
    wrni.SetLong(kTagEnbl, 5);
    EXPECT_TRUE(Dispatch(kHost, wrni).empty());
    EXPECT_EQ(console_.m_enbl, 0u);
    // Other verbs are ignored.
    CMsg2 stat = Msg(kTagStat);
    stat.SetLong(kTagCmnd, 6);
    EXPECT_TRUE(Dispatch(kHost, stat).empty());
    EXPECT_FALSE(engine_.Next(200));
    EXPECT_EQ(NextIndication(200), "");
}

// The commands of later code say so once each and are not echoed.
TEST_F(AclDispatchTest, CommandsOfLaterCodeAreRefusedWithALogLine) {
    for (uint32_t n = 0; n <= 3; ++n) {
        SCOPED_TRACE(n);
        CMsg2 write = Msg(kTagWrin);
        write.SetLong(kTagCmnd, n);
        EXPECT_TRUE(Dispatch(kHost, write).empty());
        const std::string logs = LogsUntilNow();
        EXPECT_EQ(CountOf(logs, "acl: CMND " + std::to_string(n) + " not handled"), 1) << logs;
        EXPECT_EQ(CountOf(logs, "LOGI"), 1) << logs;  // level 6
    }
}

// CMND 4 takes the message's DATA item wherever it stands, but only bytes of exactly 6912.
TEST_F(AclDispatchTest, ChannelBlockNeedsExactly6912BytesOfData) {
    const std::vector<uint8_t> block(6912, 0x5A);
    const std::vector<uint8_t> short_block(6911, 0x5A);
    const struct {
        const char* name;
        bool data_first;
        const std::vector<uint8_t>* data;
        bool as_bytes;
        bool reaches_load;
    } cases[] = {
        {"DATA before", true, &block, true, true},
        {"DATA after", false, &block, true, true},
        {"6911 bytes before", true, &short_block, true, false},
        {"6911 bytes after", false, &short_block, true, false},
        {"no DATA", false, nullptr, true, false},
        {"DATA as text", false, &block, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMsg2 write = Msg(kTagWrin);
        auto put_data = [&] {
            if (!c.data) return;
            if (c.as_bytes) {
                write.SetBytes(kTagData, uint16_t(c.data->size()), c.data->data());
            } else {
                write.SetString(kTagData, "block");
            }
        };
        if (c.data_first) put_data();
        write.SetLong(kTagCmnd, 4);
        if (!c.data_first) put_data();
        // The load itself is later code: it refuses, so nothing is echoed either way.
        EXPECT_TRUE(Dispatch(kHost, write).empty());
        const std::string logs = LogsUntilNow();
        EXPECT_EQ(CountOf(logs, "acl: CMND 4 not handled"), c.reaches_load ? 1 : 0) << logs;
    }
}

// CMND 6 restores the engine and is always echoed; CMND 9 likewise; CMND 5 only when the state
// went out.
TEST_F(AclDispatchTest, CommandsEchoedAsTheirTableSays) {
    CMsg2 restore = Msg(kTagWrin);
    restore.SetLong(kTagCmnd, 6);
    auto echo = OneReply(kHost, restore);
    ASSERT_TRUE(echo);
    EXPECT_EQ(ItemOf(echo.get(), kTagCmnd), "1:6");
    EXPECT_NE(LogsUntilNow().find("restoring rpl"), std::string::npos);
    EXPECT_EQ(TakeShcRequests().size(), 1u);  // the active show asked for

    CMsg2 cancel = Msg(kTagWrin);
    cancel.SetByte(kTagCmnd, 9);
    echo = OneReply(kHost, cancel);
    ASSERT_TRUE(echo);
    EXPECT_EQ(ItemOf(echo.get(), kTagCmnd), "7:9");

    // CMND 5 whose engine read is refused: not echoed.
    CMsg2 state = Msg(kTagWrin);
    state.SetLong(kTagCmnd, 5);
    std::vector<std::unique_ptr<CMsg2>> replies;
    std::thread serve([&] { replies = Dispatch(kHost, state); });
    auto req = engine_.Next();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->body, "NEST{DATA=READ{CHST=00}}");
    engine_.Reply(*req, "STAT{CODE=00000001}");
    serve.join();
    EXPECT_TRUE(replies.empty());
}

// CMND 10 writes the configured channels' ON switches into the active show profile copy.
TEST_F(AclDispatchTest, SwitchesGoToTheActiveShowCopy) {
    ConfigureChannels({1, 3});
    console_.m_channels[2].onsw = 1;
    console_.m_channels[1].onsw = 1;  // not configured
    CMsg2 write = Msg(kTagWrin);
    write.SetLong(kTagCmnd, 10);
    auto echo = OneReply(kHost, write);
    ASSERT_TRUE(echo);
    EXPECT_EQ(ItemOf(echo.get(), kTagCmnd), "1:10");
    auto sent = TakeShcRequests();
    ASSERT_EQ(sent.size(), 1u);
    CMsg2* shtb = sent[0]->GetMsg(kTagShtb);
    ASSERT_NE(shtb, nullptr);
    EXPECT_EQ(shtb->Tag(), kTagNest);
    EXPECT_EQ(shtb->GetLong(kTagQide), uint32_t(-4));
    CMsg2* wrni = shtb->GetMsg(FCC("xxxx"));
    ASSERT_NE(wrni, nullptr);
    EXPECT_EQ(wrni->Tag(), kTagWrni);
    CMsg2* shwd = wrni->GetMsg(kTagShwd);
    ASSERT_NE(shwd, nullptr);
    ASSERT_EQ(shwd->Count(), 2);
    EXPECT_EQ(ItemOf(shwd->GetMsg(FCC("CH01")), kTagOnsw), "7:0");
    EXPECT_EQ(ItemOf(shwd->GetMsg(FCC("CH03")), kTagOnsw), "7:1");
    EXPECT_EQ(shwd->GetMsg(FCC("CH02")), nullptr);
}

// No configured channel: nothing to write, still echoed.
TEST_F(AclDispatchTest, SwitchesWithoutChannelsSendNothing) {
    CMsg2 write = Msg(kTagWrin);
    write.SetLong(kTagCmnd, 10);
    auto echo = OneReply(kHost, write);
    ASSERT_TRUE(echo);
    EXPECT_TRUE(TakeShcRequests().empty());
}

// SCHG: the show profile service marks a load; the first change by anybody else afterwards is
// indicated to the host once; changes by the show profile service are no changes of the show.
TEST_F(AclDispatchTest, ShowChangeIsIndicatedOnceAfterALoad) {
    CMsg2 schg = Msg(kTagWrin);
    schg.SetByte(kTagSchg, 0);
    auto echo = OneReply(kLayerShc, schg);
    ASSERT_TRUE(echo);
    EXPECT_EQ(ItemOf(echo.get(), kTagSchg), "7:0");

    CMsg2 enbl = Msg(kTagWrin);
    enbl.SetLong(kTagEnbl, 3);
    ASSERT_TRUE(OneReply(kLayerShc, enbl));
    EXPECT_EQ(NextIndication(300), "");  // a load's own write
    EXPECT_EQ(console_.m_changed[c_acl::kFlagGeneral], 0);
    EXPECT_EQ(console_.m_schg, 0);

    ASSERT_TRUE(OneReply(kHost, enbl));
    EXPECT_EQ(NextIndication(), "INDI{SCHG=01}");
    EXPECT_EQ(console_.m_schg, 1);
    EXPECT_EQ(console_.m_changed[c_acl::kFlagGeneral], 1);

    ASSERT_TRUE(OneReply(kHost, enbl));
    EXPECT_EQ(NextIndication(300), "");

    // While a load runs (SCHG 2) changes set their flag but tell the host nothing.
    schg.SetByte(kTagSchg, 2);
    ASSERT_TRUE(OneReply(kLayerShc, schg));
    console_.m_changed.fill(0);
    ASSERT_TRUE(OneReply(kHost, enbl));
    EXPECT_EQ(NextIndication(300), "");
    EXPECT_EQ(console_.m_changed[c_acl::kFlagGeneral], 1);
    EXPECT_EQ(console_.m_schg, 2);
}

// Indications (the engine's, relayed by its connector) go to the host as they are.
TEST_F(AclDispatchTest, IndicationsGoToTheHostUnchanged) {
    RunOn([this](c_txn_dscr* txn) {
        CMsg2 indi = Msg(kTagIndi);
        indi.SetByte(kTagOnsw, 1);
        indi.SetShort(kTagFagn, 0xFF38);
        EXPECT_TRUE(console_.handle_msg(txn, &indi));
    });
    EXPECT_EQ(NextIndication(), "INDI{ONSW=01,FAGN=FF38}");
}

// A channel object is served only for CH01..CH64 of a configured channel; here the WRNI's ENBL,
// which the dispatcher itself applies before the channel's handler runs, shows which were served.
TEST_F(AclDispatchTest, NestedChannelsOutOfRangeOrUnconfiguredAreIgnored) {
    ConfigureChannels({3, 4, 5});
    CMsg2 nest = Msg(kTagNest);
    auto wrni_enbl = [](uint16_t value) {
        CMsg2 m = Msg(kTagWrni);
        m.SetShort(kTagEnbl, value);
        return m;
    };
    for (const char* tag : {"CH00", "CH65", "CH07", "CH0A", "CHxx"}) {
        CMsg2 m = wrni_enbl(1);
        nest.SetMsg(TagOf(tag), &m);
    }
    CMsg2 m3 = wrni_enbl(33);
    nest.SetMsg(FCC("CH03"), &m3);
    EXPECT_TRUE(Dispatch(kHost, nest).empty());
    for (unsigned k = 0; k < 64; ++k) {
        EXPECT_EQ(console_.m_channels[k].enbl, k == 2 ? 33 : 0xFFFF) << k;
    }

    // An ENBL that is not a short sets 0.
    CMsg2 bad = Msg(kTagNest);
    CMsg2 long_enbl = Msg(kTagWrni);
    long_enbl.SetLong(kTagEnbl, 7);
    bad.SetMsg(FCC("CH04"), &long_enbl);
    Dispatch(kHost, bad);
    EXPECT_EQ(console_.m_channels[3].enbl, 0);
}

// A plain item is skipped; a nested item whose tag finds a plain one ends the message.
TEST_F(AclDispatchTest, NestStopsWhereATagFindsNoNestedMessage) {
    ConfigureChannels({3, 4, 5});
    CMsg2 nest = Msg(kTagNest);
    CMsg2 two = Msg(kTagWrni);
    two.SetShort(kTagEnbl, 2);
    nest.SetMsg(FCC("CH04"), &two);
    nest.SetByte(FCC("CH03"), 1);  // CH03 as a byte
    CMsg2 one = Msg(kTagWrni);
    one.SetShort(kTagEnbl, 1);
    CMsg2Item* dup = nest.AddItem(FCC("CH03"));  // a second CH03, nested
    ASSERT_NE(dup, nullptr);
    dup->type = kMsgNested;
    dup->value.msg = std::make_unique<CMsg2>(one).release();  // the message owns it now
    CMsg2 five = Msg(kTagWrni);
    five.SetShort(kTagEnbl, 5);
    nest.SetMsg(FCC("CH05"), &five);
    ASSERT_EQ(nest.Count(), 4);
    Dispatch(kHost, nest);
    EXPECT_EQ(console_.m_channels[3].enbl, 2);       // served before the stop
    EXPECT_EQ(console_.m_channels[2].enbl, 0xFFFF);  // the byte is not a channel message
    EXPECT_EQ(console_.m_channels[4].enbl, 0xFFFF);  // after the stop
}

// The objects of later code are refused with one log line each; unknown objects are ignored.
TEST_F(AclDispatchTest, ObjectsOfLaterCodeAreRefusedWithALogLine) {
    CMsg2 nest = Msg(kTagNest);
    CMsg2 wrin = Msg(kTagWrin);
    wrin.SetShort(kTagNsel, 1);
    CMsg2 read = Msg(kTagRead);
    read.SetByte(kTagNsel, 0);
    nest.SetMsg(FCC("SND1"), &wrin);
    nest.SetMsg(FCC("M000"), &wrin);
    nest.SetMsg(FCC("M123"), &read);
    nest.SetMsg(FCC("MET2"), &read);
    nest.SetMsg(FCC("ABCD"), &wrin);
    EXPECT_TRUE(Dispatch(kHost, nest).empty());
    const std::string logs = LogsUntilNow();
    for (const char* object : {"SND1", "M000", "M123", "MET2"})
        EXPECT_EQ(CountOf(logs, std::string("acl: ") + object + " not handled"), 1) << logs;
    EXPECT_EQ(CountOf(logs, "not handled"), 4) << logs;
    EXPECT_FALSE(engine_.Next(200));
    EXPECT_TRUE(console_.m_nsel_tbl.empty());
}

}  // namespace
