// The monitor rules (mute, dim, warning light), the operations that apply them, and the monitor
// display texts built from the engine's CRSR and STSR blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "mixlogic/logic/acl.h"
#include "tests/logic/mon_support.h"

namespace {

using namespace mon_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MonRulesTest : public MonTest {
protected:
    // MUTE of CR, preview, studio and the two warning-light rules, as a string "cps/cs".
    std::string Rules() {
        std::string s;
        s += char('0' + console_.m_cr_mon.calc_mute());
        s += char('0' + console_.m_preview.calc_mute());
        s += char('0' + console_.m_studio.calc_mute());
        s += '/';
        s += console_.m_cr_mon.mute_by_channels() ? '1' : '0';
        s += console_.m_studio.mute_by_channels() ? '1' : '0';
        return s;
    }
};

TEST_F(MonRulesTest, ChannelRules) {
    EXPECT_EQ(Rules(), "111/00");
    // An Operator channel ON mutes the CR monitor and the preview and lights the CR light.
    Ch(2).srct = acl::kSrcOperator;
    Ch(2).onsw = 1;
    EXPECT_EQ(Rules(), "001/10");
    // Not when the channel is not configured.
    std::array<uint8_t, 64> table{};
    table.fill(1);
    table[2] = 0;
    SetConsoleConf(svsr_, table, false);
    EXPECT_EQ(Rules(), "111/00");
    table[2] = 1;
    SetConsoleConf(svsr_, table, false);
    Ch(2).onsw = 0;
    // A studio guest ON mutes the studio only and lights the studio light.
    Ch(7).srct = acl::kSrcStudioGuest;
    Ch(7).onsw = 1;
    EXPECT_EQ(Rules(), "110/01");
    Ch(7).onsw = 0;
    // Phone bus: a CR microphone mutes the CR monitor only while it listens to PHONE; a studio
    // guest mutes the studio only while recording. Neither lights a light.
    Ch(2).pho1 = 1;
    Ch(7).pho1 = 1;
    EXPECT_EQ(Rules(), "111/00");
    console_.m_cr_mon.ssel = 4;
    EXPECT_EQ(Rules(), "011/00");
    console_.m_rcmo_stat = 1;
    EXPECT_EQ(Rules(), "010/00");
    Ch(2).pho1 = Ch(7).pho1 = 0;
    // Record bus while recording: CR microphone mutes CR and preview.
    Ch(2).rec1 = 1;
    EXPECT_EQ(Rules(), "001/00");
    Ch(2).rec1 = 0;
    console_.m_rcmo_stat = 0;
    // Preview of a CR microphone mutes CR and preview while no source is previewed directly.
    Ch(2).prev = 1;
    EXPECT_EQ(Rules(), "001/00");
    console_.m_preview.sron = 1;
    EXPECT_EQ(Rules(), "111/00");
    // ... unless the previewed source is itself a CR microphone.
    console_.m_preview.srct = acl::kSrcCrGuest;
    EXPECT_EQ(Rules(), "001/00");
}

TEST_F(MonRulesTest, MonitorSourcesAndManualMutes) {
    console_.m_cr_mon.srct = acl::kSrcCrProducer;
    console_.m_cr_mon.ssel = 21;
    EXPECT_EQ(Rules(), "011/00");
    console_.m_cr_mon.ssel = 22;
    EXPECT_EQ(Rules(), "111/00");
    console_.m_cr_hp.srct = acl::kSrcOperator;
    EXPECT_EQ(Rules(), "011/00");
    console_.m_cr_mon.ssel = 0;
    console_.m_studio.srct = acl::kSrcStudioGuest;
    console_.m_studio.ssel = 23;
    EXPECT_EQ(Rules(), "110/00");
    console_.m_studio.ssel = 0;
    // MUCM mutes the CR monitor and the preview, and lights the CR light.
    console_.m_cr_mon.mucm = 1;
    EXPECT_EQ(Rules(), "001/10");
    console_.m_cr_mon.mucm = 0;
    console_.m_studio.mucm = 1;
    EXPECT_EQ(Rules(), "110/01");
}

TEST_F(MonRulesTest, CrDimConditions) {
    auto& cr = console_.m_cr_mon;
    EXPECT_TRUE(cr.calc_undimmed());
    Ch(0).prev = 1;  // any channel previewed
    EXPECT_FALSE(cr.calc_undimmed());
    Ch(0).prev = 0;
    Ch(1).srct = acl::kSrcExtMic;
    Ch(1).ttcr = 1;
    EXPECT_FALSE(cr.calc_undimmed());
    Ch(1).srct = acl::kSrcOperator;  // an Operator talking to the CR does not dim it
    EXPECT_TRUE(cr.calc_undimmed());
    Ch(1).ttpv = 1;
    EXPECT_FALSE(cr.calc_undimmed());
    Ch(1).ttpv = 0;
    console_.m_preview.exon = 1;
    EXPECT_FALSE(cr.calc_undimmed());
}

// The MUCM request: MUTE of CR and preview written, the light on its logic port, the host told
// at once, the displays refreshed, and MUCM echoed.
TEST_F(MonRulesTest, CrMucmMutesCrAndPreviewAndLightsTheLight) {
    console_.m_cr_mon.lpid = 5;
    echo_.SetBlockByte("CRSR", 154, 0);  // the engine reports the CR monitor muted
    echo_.SetBlockByte("CRSR", 155, 1);
    echo_.SetBlockByte("CRSR", 149, 1);
    DrainIndications(100);
    EXPECT_EQ(Request(console_.m_cr_mon, "WRIN{MUCM=01}"), "NEST{CRMO=INDI{MUCM=01}}");
    EXPECT_THAT(echo_.TakeRequests(),
                ElementsAre("NEST{CRMO=WRIN{MUTE=00}}", "NEST{PREV=WRIN{MUTE=00}}",
                            "NEST{DATA=READ{CRSR=00}}"));
    EXPECT_EQ(console_.m_cr_mon.mute, 0);
    EXPECT_EQ(console_.m_preview.mute, 0);
    EXPECT_EQ(console_.m_cr_mon.wlgt, 1);
    EXPECT_THAT(pins_.Writes(1), ::testing::Contains(PinWrite{5, 8, 0xC0}));
    std::vector<std::string> host = DrainIndications();
    EXPECT_THAT(host, ElementsAre("NEST{CRMO=INDI{MUTE=00,WLGT=01}}", "NEST{PREV=INDI{MUTE=00}}",
                                  "NEST{CRMO=INDI{DISP=\"MUTED\"},CRHP=INDI{DISP=\"\"},"
                                  "PREV=INDI{DISP=\"\",STAT=00}}",
                                  "INDI{SCHG=01}"));
    EXPECT_EQ(console_.m_changed[c_acl::kFlagCrmo], 1);

    // MUCM 0 gives both monitors back.
    EXPECT_EQ(Request(console_.m_cr_mon, "WRIN{MUCM=00}"), "NEST{CRMO=INDI{MUCM=00}}");
    EXPECT_EQ(console_.m_cr_mon.mute, 1);
    EXPECT_EQ(console_.m_preview.mute, 1);
    EXPECT_EQ(console_.m_cr_mon.wlgt, 0);
}

TEST_F(MonRulesTest, StudioMucmAndAFailedMuteWrite) {
    echo_.SetBlockByte("STSR", 71, 0);
    EXPECT_EQ(Request(console_.m_studio, "WRIN{MUCM=01}"), "NEST{STMO=INDI{MUCM=01}}");
    EXPECT_THAT(echo_.TakeRequests(),
                ElementsAre("NEST{STMO=WRIN{MUTE=00}}", "NEST{DATA=READ{STSR=00}}"));
    EXPECT_EQ(console_.m_studio.wlgt, 1);
    EXPECT_EQ(console_.m_cr_mon.mute, 1);
    // An engine that keeps the studio muted: no echo, the member holds the engine's value.
    echo_.SetHook([](const PeerRequest& r) -> std::optional<std::string> {
        if (r.body == "NEST{STMO=WRIN{MUTE=01}}") return "NEST{STMO=INDI{MUTE=00}}";
        return std::nullopt;
    });
    EXPECT_EQ(Request(console_.m_studio, "WRIN{MUCM=00}"), "");
    EXPECT_EQ(console_.m_studio.mute, 0);
}

// DIMC dims: the gain in force is saved, DIMD written, the gain rewritten, the dim lamp lit;
// when the dim ends the saved gain comes back even after the gain was changed meanwhile.
TEST_F(MonRulesTest, DimRestoresTheSavedGain) {
    auto& cr = console_.m_cr_mon;
    cr.master_gain = -100;
    cr.lpid = 6;
    DrainIndications(100);
    EXPECT_EQ(Request(cr, "WRIN{DIMC=01}"), "NEST{CRMO=INDI{DIMC=01}}");
    EXPECT_EQ(cr.dimd, 0);
    EXPECT_EQ(cr.saved_gain, -100);
    EXPECT_THAT(pins_.Writes(1), ::testing::Contains(PinWrite{6, 7, 0xC0}));
    cr.master_gain = -200;  // changed while dimmed
    EXPECT_EQ(Request(cr, "WRIN{DIMC=00}"), "NEST{CRMO=INDI{DIMC=00}}");
    EXPECT_EQ(cr.dimd, 1);
    EXPECT_EQ(cr.master_gain, -100);
    EXPECT_THAT(echo_.TakeRequests(), ElementsAre("NEST{CRMO=WRIN{DIMD=00}}", "WRIN{CRMG=FF9C}",
                                                  "NEST{CRMO=WRIN{DIMD=01}}", "WRIN{CRMG=FF9C}"));
    std::vector<std::string> host = DrainIndications();
    EXPECT_THAT(host, ::testing::Contains("NEST{CRMO=INDI{DIMD=01}}"));
    EXPECT_THAT(host, ::testing::Contains("INDI{CRMG=FF9C}"));
    // Nothing to do when the state already holds.
    std::atomic<bool> ok{false};
    Run([&](c_txn_dscr*) { ok = cr.update_dim(); }).get();
    EXPECT_TRUE(ok);
    EXPECT_THAT(echo_.TakeRequests(), IsEmpty());
    // The studio dims with its own condition: a CR microphone talking to the studio.
    Ch(4).srct = acl::kSrcOperator;
    Ch(4).ttst = 1;
    Run([&](c_txn_dscr*) { ok = console_.m_studio.update_dim(); }).get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(console_.m_studio.dimd, 0);
    EXPECT_THAT(echo_.TakeRequests(), ElementsAre("NEST{STMO=WRIN{DIMD=00}}", "WRIN{STMG=8000}"));
}

// Unmuting with a hold waits for the hold's deadline, armed when the monitor was muted.
TEST_F(MonRulesTest, UnmuteWaitsForTheHold) {
    std::vector<std::chrono::steady_clock::time_point> at;
    std::mutex at_mutex;
    echo_.SetHook([&](const PeerRequest& r) -> std::optional<std::string> {
        std::lock_guard lock(at_mutex);
        at.push_back(r.at);
        return std::nullopt;
    });
    std::atomic<bool> muted{false}, unmuted{false};
    Run([&](c_txn_dscr*) {
        deadline_rec hold{{0, 150000}, {}};
        CMsg2 msg;
        muted = console_.m_preview.set_mute(0, &hold, &msg);
        unmuted = console_.m_preview.set_mute(1, &hold, &msg);
    }).get();
    EXPECT_TRUE(muted);
    EXPECT_TRUE(unmuted);
    echo_.SetHook(nullptr);
    std::lock_guard lock(at_mutex);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(140));
    EXPECT_THAT(echo_.TakeRequests(),
                ElementsAre("NEST{PREV=WRIN{MUTE=00}}", "NEST{PREV=WRIN{MUTE=01}}"));
}

TEST_F(MonRulesTest, SetMuteAndWarnLightDetails) {
    std::atomic<bool> same{false};
    CMsg2 msg;
    Run([&](c_txn_dscr*) {
        same = console_.m_cr_mon.set_mute(1, nullptr, &msg);  // already audible: nothing sent
        Ch(3).srct = acl::kSrcCrGuest;
        Ch(3).onsw = 1;
        console_.m_cr_mon.update_warn_light(-1, &msg);  // may only switch off
    }).get();
    EXPECT_TRUE(same);
    EXPECT_EQ(console_.m_cr_mon.wlgt, 0);
    EXPECT_EQ(msg.Count(), 0);
    Run([&](c_txn_dscr*) { console_.m_cr_mon.update_warn_light(+1, &msg); }).get();
    EXPECT_EQ(console_.m_cr_mon.wlgt, 1);
    EXPECT_EQ(TextOfMsg(&msg), "{WLGT=01}");
    EXPECT_THAT(echo_.TakeRequests(), IsEmpty());
}

TEST_F(MonRulesTest, SendMonIndisNestsOnlyMessagesWithItems) {
    CMsg2 cr, pv, st;
    cr.SetByte(FCC("MUTE"), 0);
    st.SetByte(FCC("WLGT"), 1);
    DrainIndications(100);
    Run([&](c_txn_dscr*) {
        console_.send_mon_indis(&cr, &pv, &st);
        CMsg2 empty;
        console_.send_mon_indis(&empty, nullptr, nullptr);
    }).get();
    EXPECT_THAT(DrainIndications(), ElementsAre("NEST{CRMO=INDI{MUTE=00},STMO=INDI{WLGT=01}}"));
}

// ---------------------------------------------------------------------------------------------
// Display texts

class MonDisplayTest : public MonTest {
protected:
    void Block(std::initializer_list<std::pair<size_t, uint8_t>> bytes, bool studio = false) {
        std::vector<uint8_t> b(studio ? 72 : 156, 0);
        for (auto [at, v] : bytes) b.at(at) = v;
        echo_.SetBlock(studio ? "STSR" : "CRSR", std::move(b));
    }
    std::string Displays() {
        DrainIndications(50);
        std::atomic<bool> ok{false};
        Run([&](c_txn_dscr*) { ok = console_.update_mon_displays(); }).get();
        if (!ok) return "false";
        return NextIndication();
    }
    std::string StudioDisplay() {
        DrainIndications(50);
        std::atomic<bool> ok{false};
        Run([&](c_txn_dscr*) { ok = console_.update_studio_display(); }).get();
        if (!ok) return "false";
        return NextIndication();
    }
    static std::string Disp(const char* cr, const char* hp, const char* pv, int stat) {
        return std::string("NEST{CRMO=INDI{DISP=\"") + cr + "\"},CRHP=INDI{DISP=\"" + hp +
               "\"},PREV=INDI{DISP=\"" + pv + "\",STAT=0" + char('0' + stat) + "}}";
    }
};

TEST_F(MonDisplayTest, MonitorTexts) {
    std::memcpy(console_.m_cr_mon.src_name, "CR SOURCE!", 10);  // ten characters, no NUL
    std::memcpy(console_.m_cr_hp.src_name, "HP SRC", 6);
    std::memcpy(Ch(9).srcn, "GUEST", 5);
    Ch(9).srct = acl::kSrcCrGuest;
    struct Case {
        const char* name;
        std::initializer_list<std::pair<size_t, uint8_t>> block;
        std::string expect;
    };
    const Case cases[] = {
        {"bus",
         {{144, 1}, {154, 1}, {145, 13}, {148, 1}, {147, 1}, {146, 2}},
         Disp("PROGRAM 1", "AUXILIARY C", "MUTED", 0)},
        {"muted", {{144, 1}, {155, 0}}, Disp("MUTED", "", "MUTED", 0)},
        {"CR external",
         {{144, 21}, {154, 1}, {148, 1}, {147, 1}, {146, 1}},
         Disp("CR SOURCE!", "CR SOURCE!", "MUTED", 0)},
        {"HP own", {{145, 7}, {148, 1}, {147, 1}, {146, 2}}, Disp("MUTED", "HP SRC", "MUTED", 0)},
        {"HP preview",
         {{144, 22}, {154, 1}, {148, 1}, {147, 2}},
         Disp("HP SRC", "PREVIEW", "MUTED", 0)},
        {"two channels",
         {{155, 1}, {149, 1}, {4 + 0, 1}, {4 + 3, 1}},
         Disp("MUTED", "", "MULTIPLE", 1)},
        {"channel and aux",
         {{155, 1}, {149, 1}, {4 + 0, 1}, {132, 1}},
         Disp("MUTED", "", "MULTIPLE", 1)},
        {"channel 5 without source",
         {{155, 1}, {149, 1}, {4 + 4, 1}},
         Disp("MUTED", "", "CH_05", 1)},
        {"channel with source", {{155, 1}, {149, 1}, {4 + 9, 1}}, Disp("MUTED", "", "GUEST", 1)},
        {"aux return", {{155, 1}, {149, 1}, {137, 1}}, Disp("MUTED", "", "AUXRET2", 1)},
        {"external", {{155, 1}, {149, 1}, {140, 1}}, Disp("MUTED", "", "EXTERNAL", 1)},
        {"talk", {{155, 1}, {149, 2}, {148, 2}, {68 + 20, 1}}, Disp("MUTED", "TALK", "TALK", 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block(c.block);
        EXPECT_EQ(Displays(), c.expect);
    }
    // Unconfigured channels count for nothing.
    std::array<uint8_t, 64> table{};
    table.fill(1);
    table[4] = table[20] = 0;
    SetConsoleConf(svsr_, table, false);
    Block({{155, 1}, {149, 1}, {4 + 4, 1}});
    EXPECT_EQ(Displays(), Disp("MUTED", "", "", 0));
    Block({{155, 1}, {149, 2}, {68 + 20, 1}});
    EXPECT_EQ(Displays(), Disp("MUTED", "", "", 0));
}

TEST_F(MonDisplayTest, AFailedReadSendsNothing) {
    echo_.SetHook([](const PeerRequest& r) -> std::optional<std::string> {
        if (r.body == "NEST{DATA=READ{CRSR=00}}") return "NEST{DATA=INDI{CRSR=[01,02]}}";
        return std::nullopt;
    });
    EXPECT_EQ(Displays(), "false");
    EXPECT_EQ(NextIndication(200), "");
}

TEST_F(MonDisplayTest, StudioTexts) {
    std::memcpy(console_.m_studio.src_name, "STUDIO IN", 9);
    Block({{68, 4}, {69, 1}, {71, 1}}, true);
    EXPECT_EQ(StudioDisplay(), "NEST{STMO=INDI{DISP=\"PHONE\"}}");
    Block({{68, 23}, {69, 1}, {71, 1}}, true);
    EXPECT_EQ(StudioDisplay(), "NEST{STMO=INDI{DISP=\"STUDIO IN\"}}");
    Block({{68, 4}, {69, 2}, {71, 1}, {4 + 1, 1}}, true);
    EXPECT_EQ(StudioDisplay(), "NEST{STMO=INDI{DISP=\"TALK\"}}");
    Block({{68, 4}, {69, 1}, {71, 0}}, true);
    EXPECT_EQ(StudioDisplay(), "NEST{STMO=INDI{DISP=\"MUTED\"}}");
    EXPECT_THAT(echo_.TakeRequests(), ::testing::Each("NEST{DATA=READ{STSR=00}}"));
}

}  // namespace
