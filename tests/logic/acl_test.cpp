// The console object: its construction, open and close with the watch task, the console-wide
// lock groups, the meter switch and its display, the channel state display, channel previews,
// the talk indication, cancelling deferred loads, and restoring the mixing engine (fader levels
// of the configured channels, the active show, the engine tables).
#include "mixlogic/logic/acl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "mixlogic/logic/acl_tags.h"
#include "tests/logic/acl_support.h"

namespace {

using namespace acl_test;

using AclObject = AclTest;

TEST_F(AclObject, ConstructionNamesTheChannelsAndTakesLayerTwo) {
    EXPECT_EQ(console_.m_layer_id, kLayerAcl);
    EXPECT_EQ(console_.m_channels[0].index, 0u);
    EXPECT_EQ(console_.m_channels[0].obj_tag, FCC("CH01"));
    EXPECT_EQ(console_.m_channels[9].obj_tag, FCC("CH10"));
    EXPECT_EQ(console_.m_channels[63].index, 63u);
    EXPECT_EQ(console_.m_channels[63].obj_tag, FCC("CH64"));
    EXPECT_EQ(console_.channel(64), nullptr);
    EXPECT_EQ(console_.m_tmrm, 1);
    EXPECT_EQ(console_.m_tmrt, 3);
    EXPECT_EQ(console_.m_met2_srsw, 1);
    EXPECT_EQ(console_.m_mtrx_nsel[6], 803);
    EXPECT_FALSE(console_.m_open.load());
}

class AclObjectTest : public AclTest {
protected:
    // The task type of the transaction named by id, or -1 when that transaction has ended.
    int TaskTypeOf(uint32_t id) {
        c_txn_dscr* slot = pool_.get_txn_dscr(id & kTxnSlotMask);
        if (!slot) return -1;
        std::lock_guard lock(slot->m_mutex);
        if (!slot->m_busy || slot->m_id != id) return -1;
        return slot->m_task_type;
    }
};

TEST_F(AclObjectTest, OpenStartsOneWatchTaskAndCloseStopsIt) {
    bool first = false, second = false;
    const uint32_t idle = pool_.busy_count();  // the receivers of the links
    RunOn([&](c_txn_dscr*) { first = console_.open(); });
    ASSERT_TRUE(first);
    EXPECT_TRUE(console_.m_open.load());
    const uint32_t watch = console_.m_watch_txn_id;
    ASSERT_NE(watch, 0u);
    // The watch task says what it is ("Watch changes") and sleeps until it is stopped.
    EXPECT_TRUE(WaitFor([&] { return TaskTypeOf(watch) == kTaskWatchChanges; }));

    RunOn([&](c_txn_dscr*) { second = console_.open(); });
    EXPECT_FALSE(second);
    EXPECT_EQ(console_.m_watch_txn_id, watch);
    // One transaction more than before the first open: the one watch task.
    EXPECT_TRUE(WaitFor([&] { return pool_.busy_count() == idle + 1; }));
    EXPECT_EQ(TaskTypeOf(watch), kTaskWatchChanges);

    RunOn([this](c_txn_dscr*) { console_.close(); });
    EXPECT_FALSE(console_.m_open.load());
    EXPECT_EQ(console_.m_watch_txn_id, 0u);
    EXPECT_TRUE(WaitFor([&] { return TaskTypeOf(watch) == -1; }));

    // Closing a closed layer changes nothing; it can be opened again.
    RunOn([this](c_txn_dscr*) { console_.close(); });
    EXPECT_FALSE(console_.m_open.load());
    RunOn([&](c_txn_dscr*) { first = console_.open(); });
    EXPECT_TRUE(first);
    RunOn([this](c_txn_dscr*) { console_.close(); });
    EXPECT_EQ(console_.m_channels[0].attrb_lock.state().mode, kAttrbFree);
    EXPECT_EQ(console_.m_attrb_lock.state().mode, kAttrbFree);
}

TEST_F(AclObjectTest, PathGroupHoldsChannelsSharedAndMonitorsExclusive) {
    RunOn([this](c_txn_dscr*) {
        c_acl::c_path_lock_grp path(console_);
        ASSERT_TRUE(path.lock());
        EXPECT_EQ(console_.m_channels[0].attrb_lock.state().mode, kAttrbShared);
        EXPECT_EQ(console_.m_channels[63].attrb_lock.state().mode, kAttrbShared);
        EXPECT_EQ(console_.m_cr_mon.attrb_lock.state().mode, kAttrbExcl);
        EXPECT_EQ(console_.m_cr_hp.attrb_lock.state().mode, kAttrbExcl);
        EXPECT_EQ(console_.m_preview.attrb_lock.state().mode, kAttrbExcl);
        EXPECT_EQ(console_.m_studio.attrb_lock.state().mode, kAttrbExcl);
        path.unlock(false);
        c_acl::c_channel_lock_grp channels(console_);
        ASSERT_TRUE(channels.lock_excl());
        EXPECT_EQ(console_.m_channels[31].attrb_lock.state().mode, kAttrbExcl);
        EXPECT_EQ(console_.m_cr_mon.attrb_lock.state().mode, kAttrbFree);
        channels.unlock(false);
    });
    EXPECT_EQ(console_.m_channels[31].attrb_lock.state().mode, kAttrbFree);
}

// The meter object follows the surround setting at the moment of the write.
TEST_F(AclObjectTest, MonitorSwitchGoesToTheMeterOfTheSurroundSetting) {
    const struct {
        bool surround;
        bool on;
        const char* request;
        const char* indication;
    } cases[] = {
        {true, true, "NEST{MET2=WRIN{MOSW=02}}", "NEST{MET2=INDI{MOSW=02}}"},
        {false, true, "NEST{MET4=WRIN{MOSW=02}}", "NEST{MET4=INDI{MOSW=02}}"},
        {false, false, "NEST{MET4=WRIN{MOSW=01}}", "NEST{MET4=INDI{MOSW=01}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ConfigureChannels({}, c.surround);
        std::atomic<bool> ok{false};
        auto done = Run([&](c_txn_dscr*) { ok = console_.set_mon_switch(c.on); });
        auto req = engine_.Next();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->body, c.request);
        std::string answer = c.request;
        answer.replace(answer.find("WRIN"), 4, "INDI");
        engine_.Reply(*req, answer);
        done.get();
        EXPECT_TRUE(ok);
        EXPECT_EQ(NextIndication(), c.indication);
    }
    // An echo of another value: no indication, false.
    std::atomic<bool> ok{true};
    auto done = Run([&](c_txn_dscr*) { ok = console_.set_mon_switch(true); });
    auto req = engine_.Next();
    ASSERT_TRUE(req);
    engine_.Reply(*req, "NEST{MET2=INDI{MOSW=01}}");
    done.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(NextIndication(300), "");
}

TEST_F(AclObjectTest, MonitorSwitchDisplayText) {
    const struct {
        bool surround;
        const char* srsw;
        const char* mosw;
        const char* text;
    } cases[] = {
        {true, "03", "02", "RECORD"}, {false, "00", "00", ""},        {true, "01", "01", "PGM2"},
        {false, "01", "02", "PGM4"},  {false, "02", "01", "MONITOR"}, {true, "00", "02", "PREVIEW"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ConfigureChannels({}, c.surround);
        const std::string meter = c.surround ? "MET2" : "MET4";
        std::atomic<bool> ok{false};
        auto done = Run([&](c_txn_dscr*) { ok = console_.update_mon_switch_display(); });
        auto srsw = engine_.Next();
        ASSERT_TRUE(srsw);
        EXPECT_EQ(srsw->body, "NEST{" + meter + "=READ{SRSW=00}}");
        engine_.Reply(*srsw, "NEST{" + meter + "=INDI{SRSW=" + c.srsw + "}}");
        auto mosw = engine_.Next();
        ASSERT_TRUE(mosw);
        EXPECT_EQ(mosw->body, "NEST{" + meter + "=READ{MOSW=00}}");
        engine_.Reply(*mosw, "NEST{" + meter + "=INDI{MOSW=" + c.mosw + "}}");
        done.get();
        EXPECT_TRUE(ok);
        // Ten bytes, the text and zeros after it.
        std::string bytes;
        for (size_t i = 0; i < 10; ++i) {
            char hex[4];
            const unsigned b = i < std::strlen(c.text) ? uint8_t(c.text[i]) : 0;
            std::snprintf(hex, sizeof hex, "%02X", b);
            if (i) bytes += ',';
            bytes += hex;
        }
        EXPECT_EQ(NextIndication(), "NEST{" + meter + "=INDI{DISP=[" + bytes + "]}}");
    }
    // A failed read shows nothing.
    ConfigureChannels({}, false);
    std::atomic<bool> ok{true};
    auto done = Run([&](c_txn_dscr*) { ok = console_.update_mon_switch_display(); });
    auto req = engine_.Next();
    ASSERT_TRUE(req);
    engine_.Reply(*req, "STAT{CODE=00000002}");
    done.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(NextIndication(300), "");
}

// The CHST block as the engine sends it: 324 zero bytes.
std::string ChstAnswer() {
    std::string bytes;
    for (int i = 0; i < 324; ++i) bytes += i ? ",00" : "00";
    return "NEST{DATA=INDI{CHST=[" + bytes + "]}}";
}

TEST_F(AclObjectTest, ChannelStateDisplayCoversTheConfiguredChannels) {
    std::atomic<bool> ok{false};
    auto done = Run([&](c_txn_dscr*) { ok = console_.send_channel_state(); });
    auto req = engine_.Next();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->body, "NEST{DATA=READ{CHST=00}}");
    engine_.Reply(*req, ChstAnswer());
    done.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(NextIndication(), "NEST{}");  // no configured channel: an empty NEST

    ConfigureChannels({1, 3});
    done = Run([&](c_txn_dscr*) { ok = console_.send_channel_state(); });
    req = engine_.Next();
    ASSERT_TRUE(req);
    engine_.Reply(*req, ChstAnswer());
    done.get();
    EXPECT_TRUE(ok);
    const std::string state = NextIndication();
    EXPECT_EQ(state.rfind("NEST{CH01=INDI{SDSP=", 0), 0u) << state;
    EXPECT_NE(state.find(",CH03=INDI{SDSP="), std::string::npos) << state;
    EXPECT_EQ(CountOf(state, "SDSP"), 2) << state;

    // A block of another size is a failed read: nothing goes to the host.
    done = Run([&](c_txn_dscr*) { ok = console_.send_channel_state(); });
    req = engine_.Next();
    ASSERT_TRUE(req);
    engine_.Reply(*req, "NEST{DATA=INDI{CHST=[00,00]}}");
    done.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(NextIndication(300), "");
}

// Every configured channel's preview state goes to the engine again; the first failure ends it.
TEST_F(AclObjectTest, PreviewOffAllChannelsSendsEveryChannelsStateAndStopsAtAFailure) {
    ConfigureChannels({1, 3, 5});
    console_.m_channels[2].prev = 1;
    std::atomic<bool> ok{false};
    auto done = Run([&](c_txn_dscr*) { ok = console_.preview_off_all_channels(); });
    for (const char* channel : {"CH01", "CH03", "CH05"}) {
        auto req = engine_.Next();
        ASSERT_TRUE(req);
        const std::string value = std::string(channel) == "CH03" ? "01" : "00";
        EXPECT_EQ(req->body, std::string("NEST{") + channel + "=WRIN{PREV=" + value + "}}");
        engine_.Reply(*req, std::string("NEST{") + channel + "=INDI{PREV=" + value + "}}");
    }
    done.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(console_.m_preview.preview_kind, 1);

    console_.m_channels[2].prev = 0;
    console_.m_preview.preview_kind = 0;
    done = Run([&](c_txn_dscr*) { ok = console_.preview_off_all_channels(); });
    auto req = engine_.Next();
    ASSERT_TRUE(req);
    engine_.Reply(*req, "STAT{CODE=00000002}");
    done.get();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(engine_.Next(300));
    EXPECT_EQ(console_.m_preview.preview_kind, 0);
}

// Only channels whose source loading ended in SRCS 21..25 with the preview flag set qualify;
// nothing else is touched and the result is true.
TEST_F(AclObjectTest, RestoreChannelPreviewsLeavesChannelsThatDoNotQualify) {
    ConfigureChannels({1, 2, 3});
    console_.m_channels[0].srcs = 20;
    console_.m_channels[0].prev = 1;
    console_.m_channels[1].srcs = 26;
    console_.m_channels[1].prev = 1;
    console_.m_channels[2].srcs = 22;  // qualifies by state, but its preview flag is off
    console_.m_channels[3].srcs = 22;  // not configured
    console_.m_channels[3].prev = 1;
    bool ok = false;
    RunOn([&](c_txn_dscr*) { ok = console_.restore_channel_previews(); });
    EXPECT_TRUE(ok);
    EXPECT_FALSE(engine_.Next(300));
}

TEST_F(AclObjectTest, TalkIndicationNeedsAConfiguredOperatorTalkingToExternal) {
    const struct {
        const char* name;
        bool configured;
        uint8_t srct;
        uint8_t ttox;
        const char* indication;
    } cases[] = {
        {"operator talking", true, acl::kSrcOperator, 1, "NEST{TALK=INDI{TALK=01}}"},
        {"operator silent", true, acl::kSrcOperator, 0, "NEST{TALK=INDI{TALK=00}}"},
        {"guest talking", true, acl::kSrcCrGuest, 1, "NEST{TALK=INDI{TALK=00}}"},
        {"not configured", false, acl::kSrcOperator, 1, "NEST{TALK=INDI{TALK=00}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.configured) {
            ConfigureChannels({2});
        } else {
            ConfigureChannels({});
        }
        console_.m_channels[1].srct = c.srct;
        console_.m_channels[1].ttox = c.ttox;
        RunOn([this](c_txn_dscr*) { console_.send_talk_indi(); });
        EXPECT_EQ(NextIndication(), c.indication);
    }
}

// Restore: one WRNI per configured channel with its last confirmed level, in channel order, the
// channels forget their ON switch and sources, and the active show is asked for again.
TEST_F(AclObjectTest, RestoreSendsTheFaderLevelsOfConfiguredChannelsOnly) {
    ConfigureChannels({1, 3});
    console_.m_channels[0].fagn = 5;
    console_.m_channels[1].fagn = 7;  // not configured
    console_.m_channels[2].fagn = -200;
    for (unsigned k : {0u, 2u}) {
        c_acl::c_channel& ch = console_.m_channels[k];
        ch.onsw = 1;
        ch.srci = 42;
        ch.fsid[0] = ch.fsid[1] = 9;
        ch.psid = 11;
    }
    console_.m_channels[1].onsw = 1;
    RunOn([this](c_txn_dscr*) { console_.restore_rpl(); });
    auto first = engine_.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "WRNI{FA01=0005}");
    auto second = engine_.Next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "WRNI{FA03=FF38}");
    EXPECT_FALSE(engine_.Next(300));  // no table entries: nothing else
    for (unsigned k : {0u, 2u}) {
        const c_acl::c_channel& ch = console_.m_channels[k];
        EXPECT_EQ(ch.onsw, 0);
        EXPECT_EQ(ch.srci, 0u);
        EXPECT_EQ(ch.fsid[0], 0u);
        EXPECT_EQ(ch.fsid[1], 0u);
        EXPECT_EQ(ch.psid, 0u);
    }
    EXPECT_EQ(console_.m_channels[1].onsw, 1);
    const auto shows = TakeShcRequests();
    ASSERT_EQ(shows.size(), 1u);
    CMsg2* show = shows[0]->GetMsg(FCC("SHOW"));
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(show->Tag(), kTagWrin);
    EXPECT_EQ(show->GetLong(FCC("SHWI")), uint32_t(-4));
    EXPECT_NE(LogsUntilNow().find("restoring rpl"), std::string::npos);
    EXPECT_EQ(console_.m_channels[0].attrb_lock.state().mode, kAttrbFree);
}

// The tables go out in table order and key order, each to the object M followed by the key's
// three digits.
TEST_F(AclObjectTest, RestoreMapsWritesEveryTableInKeyOrder) {
    console_.m_nsel_tbl = {{12, 803}, {7, 1}};
    console_.m_inde_tbl = {{7, 2}};
    console_.m_tm01_tbl = {{1234, 0x12345678}};
    console_.m_tm02_tbl = {{999, 9}};
    auto done = Run([this](c_txn_dscr*) { console_.restore_rpl_maps(); });
    const struct {
        const char* request;
        const char* answer;
    } expected[] = {
        {"NEST{M007=WRIN{NSEL=0001}}", "NEST{M007=INDI{NSEL=0001}}"},
        {"NEST{M012=WRIN{NSEL=0323}}", "NEST{M012=INDI{NSEL=0323}}"},
        {"NEST{M007=WRIN{INDE=02}}", "NEST{M007=INDI{INDE=02}}"},
        {"NEST{M234=WRIN{TM01=12345678}}", "NEST{M234=INDI{TM01=12345678}}"},
        // A refusal is not checked: the next one follows.
        {"NEST{M999=WRIN{TM02=00000009}}", "STAT{CODE=00000002}"},
    };
    for (const auto& e : expected) {
        auto req = engine_.Next();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->body, e.request);
        engine_.Reply(*req, e.answer);
    }
    done.get();
    EXPECT_FALSE(engine_.Next(300));
}

// A task that stands for a deferred load: registers its id where asked and sleeps until stopped.
class DeferredLoads : public AclObjectTest {
protected:
    std::future<void> Park(uint32_t* where, std::atomic<bool>* stopped) {
        std::atomic<bool> registered{false};
        auto done = Run([&registered, where, stopped](c_txn_dscr* txn) {
            {
                std::lock_guard lock(txn->m_mutex);
                *where = txn->m_id;
            }
            registered = true;
            deadline_rec limit = txn_test::DeadlineIn(20000);
            *stopped = !txn_sleep_until(txn, &limit);
        });
        EXPECT_TRUE(WaitFor([&] { return registered.load(); }));
        return done;
    }
};

TEST_F(DeferredLoads, CancelStopsMonitorAndConfiguredChannelLoadsOnly) {
    ConfigureChannels({3});
    std::atomic<bool> stopped[6] = {};
    std::future<void> tasks[6];
    uint32_t* ids[6] = {&console_.m_cr_mon.loading_task_id,  &console_.m_studio.loading_task_id,
                        &console_.m_preview.loading_task_id, &console_.m_channels[2].src_task_txn,
                        &console_.m_channels[2].hp_task_txn, &console_.m_channels[3].src_task_txn};
    for (int i = 0; i < 6; ++i) tasks[i] = Park(ids[i], &stopped[i]);
    const uint32_t unconfigured = *ids[5];

    RunOn([this](c_txn_dscr*) { console_.cancel_deferred_loads(); });
    for (int i = 0; i < 5; ++i) {
        tasks[i].get();
        EXPECT_TRUE(stopped[i]) << i;
        EXPECT_EQ(*ids[i], 0u) << i;
    }
    // Channel 4 is not configured: its task runs on.
    EXPECT_EQ(*ids[5], unconfigured);
    EXPECT_EQ(tasks[5].wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    RunOn([&](c_txn_dscr*) { pool_.cancel_txn(ids[5]); });
    tasks[5].get();
    // The aux returns are not built yet: their seam says so.
    EXPECT_NE(LogsUntilNow().find("acl: aux return loads not handled"), std::string::npos);
}

}  // namespace
