// The channel record without the engine: names and fresh values, the compound lock groups'
// members and modes, the change reports of the EQ and of the channel (order, item types, flags
// that stay set when the message refuses an item), and the channel state display computed from a
// CHST block.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/runtime/rudp_connector.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn_pool.h"
#include "mixlogic/runtime/uis.h"
#include "tests/logic/console_conf_support.h"

namespace {

using acl::c_channel;

// A console on a pool that is never opened, with the supervisor that owns its configuration.
class ConsoleRecord : public ::testing::Test {
protected:
    // The order of declaration matters: members are built from top to bottom and destroyed in
    // reverse. The supervisor, host and console take the pool by reference, and the console also
    // takes the connector and the host, so it must come last and go first.
    c_txn_pool pool_;
    c_svsr svsr_{pool_};
    c_uis host_{pool_};
    c_rudp_connector conn_;
    c_acl console_{pool_, conn_, host_};
};

// Turns a packed tag back into its four characters, highest byte first: the shifts are 24, 16, 8
// and 0. With text, a failed order check prints readable names instead of numbers.
std::string TagText(uint32_t tag) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(tag >> (24 - 8 * i));
    return s;
}

// Item tags of msg in order.
std::vector<std::string> Tags(CMsg2& msg) {
    std::vector<std::string> out;
    for (uint16_t i = 0; i < msg.Count(); ++i) out.push_back(TagText(msg.ItemAt(i)->tag));
    return out;
}

// A message that takes no further item.
std::unique_ptr<CMsg2> FullMsg() {
    // The numbers give each item a different tag, so that none can take the place of an earlier
    // one. They start with the byte 10 hex, below any letter, and so cannot match a tag that a
    // report would add. The loop ends at the first item refused or at the limit of 65535.
    auto msg = std::make_unique<CMsg2>(65535);
    for (uint32_t i = 0; i < 65535; ++i)
        if (!msg->AddItem(0x10000000u + i)) break;
    return msg;
}

TEST_F(ConsoleRecord, ChannelIndexAndTagFollowThePosition) {
    // The index counts from 0 and the tag from 1, with two digits: position 9 is CH10 and position
    // 63 is CH64.
    EXPECT_EQ(console_.m_channels[0].obj_tag, FCC("CH01"));
    EXPECT_EQ(console_.m_channels[9].obj_tag, FCC("CH10"));
    EXPECT_EQ(console_.m_channels[9].index, 9u);
    EXPECT_EQ(console_.m_channels[63].obj_tag, FCC("CH64"));
    EXPECT_EQ(console_.m_channels[63].index, 63u);
}

TEST(ChannelRecord, AFreshChannelHasNoSourceAndTheInitialValues) {
    auto ch = std::make_unique<c_channel>();
    EXPECT_EQ(ch->mute, 1);
    EXPECT_EQ(ch->onsw, 0);
    EXPECT_EQ(ch->srci, 0xFFFFFFFFu);
    EXPECT_EQ(ch->srct, 0);
    EXPECT_EQ(ch->fagn, -32768);
    EXPECT_EQ(ch->hptg, FCC("0000"));
    for (const auto& send : ch->aux) EXPECT_EQ(send.gn, -600);
    EXPECT_EQ(ch->eq.eqhf, 16000);
    EXPECT_EQ(ch->eq.eqmf, 1000);
    EXPECT_EQ(ch->eq.eqlf, 25);
    // These ids use all ones for none, not 0, just as SRCI does.
    for (uint32_t v :
         {ch->fsid[0], ch->fsid[1], ch->bsid[0], ch->bsid[1], ch->fspt[0], ch->fspt[1]})
        EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(ch->srcn[0], 0);
    // The source reset of the constructor marks SRCI, and nothing else.
    for (unsigned i = 0; i < acl::kChannelChangeFlags; ++i)
        EXPECT_EQ(ch->changed[i], i == acl::kChgSrci ? 1 : 0) << i;
    // The constructor's mark is on the channel only; the EQ starts without any change to report.
    for (uint8_t flag : ch->eq.changed) EXPECT_EQ(flag, 0);
    EXPECT_EQ(ch->attrb_lock.state().mode, kAttrbFree);
    EXPECT_EQ(ch->fader_lock.state().mode, kAttrbFree);
}

TEST(ChannelRecord, SourceResetClearsIdentityAndMarksSrci) {
    auto ch = std::make_unique<c_channel>();
    // The constructor itself leaves SRCI marked, so without this the last check would pass even if
    // reset_source marked nothing.
    ch->clear_changed();
    ch->srct = acl::kSrcPhone;
    ch->srci = 17;
    ch->psid = 9;
    std::strcpy(ch->srcn, "HYBRID 1");
    std::strcpy(ch->nxtn, "NEXT");
    std::strcpy(ch->bfnm, "To: X");
    ch->fsid[0] = 5;
    ch->stream_modes[3] = 4;
    ch->reset_source();
    EXPECT_EQ(ch->srct, 0);
    EXPECT_EQ(ch->srci, 0xFFFFFFFFu);
    // PSID goes back to 0, while SRCI and FSID go back to all ones. The two kinds of empty id must
    // not be mixed up.
    EXPECT_EQ(ch->psid, 0u);
    EXPECT_EQ(ch->srcn[0], 0);
    EXPECT_EQ(ch->nxtn[0], 0);
    EXPECT_EQ(ch->bfnm[0], 0);
    EXPECT_EQ(ch->fsid[0], 0xFFFFFFFFu);
    EXPECT_EQ(ch->stream_modes[3], 0);
    EXPECT_EQ(ch->changed[acl::kChgSrci], 1);
}

// Members: 64 channels, then CR monitor, CR headphones, preview, studio, then the layer lock.
struct GroupCase {
    // The group is made by a function because its constructor needs the fixture's console and
    // should run only when its case is tested. It returns the base type, as the four groups are
    // different classes.
    const char* name;
    std::function<std::unique_ptr<c_attrb_lock_grp>()> make;
    uint32_t members;
    std::vector<unsigned> exclusive;  // member indices built exclusive
};

using ChannelLockGroups = ConsoleRecord;

TEST_F(ChannelLockGroups, MembersTargetsAndModesAsBuilt) {
    std::vector<unsigned> all_channels;
    for (unsigned i = 0; i < 64; ++i) all_channels.push_back(i);
    // The talk group takes only headphones and preview exclusively, its _ex form all 64 channels
    // instead. The source group is built for channel 3, yet that channel is shared like the
    // others; its exclusive members are the five after the channels. The preview group ends before
    // studio and layer lock, hence 67.
    const GroupCase cases[] = {
        {"talk",
         [this] { return std::make_unique<c_channel::c_talk_lock_grp>(console_); },
         69,
         {65, 66}},
        {"talk_ex", [this] { return std::make_unique<c_channel::c_talk_lock_grp_ex>(console_); },
         69, all_channels},
        {"src",
         [this] { return std::make_unique<c_channel::c_src_lock_grp>(&console_.m_channels[3]); },
         69,
         {64, 65, 66, 67, 68}},
        {"preview",
         [this] { return std::make_unique<c_channel::c_preview_lock_grp>(console_); },
         67,
         {64, 65, 66}},
    };
    // Holds members 64 to 68 in group order, so index i is found at i - 64. The preview group has
    // 67 members and uses only the first three.
    c_attrb_lock* extra[5] = {&console_.m_cr_mon.attrb_lock, &console_.m_cr_hp.attrb_lock,
                              &console_.m_preview.attrb_lock, &console_.m_studio.attrb_lock,
                              &console_.m_attrb_lock};
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto grp = c.make();
        ASSERT_EQ(grp->member_count(), c.members);
        // The two group sizes are separate template types without a shared way to reach a member,
        // so both casts are tried. One of them gives null, and the loop uses the other.
        auto* compound = dynamic_cast<c_acl_compound_grp<69>*>(grp.get());
        auto* compound67 = dynamic_cast<c_acl_compound_grp<67>*>(grp.get());
        ASSERT_TRUE(compound || compound67);
        for (unsigned i = 0; i < c.members; ++i) {
            c_attrb_lock_grp& member = compound ? compound->member(i) : compound67->member(i);
            c_attrb_lock* expected = i < 64 ? &console_.m_channels[i].attrb_lock : extra[i - 64];
            EXPECT_EQ(member.target(), expected) << i;
            const bool excl =
                std::find(c.exclusive.begin(), c.exclusive.end(), i) != c.exclusive.end();
            // A member not listed as exclusive must be in the shared mode that keeps its hold, not
            // merely in some mode other than exclusive.
            EXPECT_EQ(member.own_mode(), excl ? kLockExcl : kLockSharedKeep) << i;
        }
    }
}

TEST_F(ChannelLockGroups, SourceGroupWithoutChannelHoldsNothing) {
    {
        // The inner block ends the group's life before the locks are looked at, so its destructor
        // is tested as well: a group that was never built must release nothing.
        c_channel::c_src_lock_grp grp(nullptr);
        EXPECT_FALSE(grp.built());
        EXPECT_EQ(grp.member_count(), 0u);
        EXPECT_EQ(grp.hold_count(), 0);
    }
    EXPECT_EQ(console_.m_channels[0].attrb_lock.state().mode, kAttrbFree);
    EXPECT_EQ(console_.m_attrb_lock.state().mode, kAttrbFree);
}

TEST(EqRecord, ChangeReportInOrderWithItsTypesAndClearsTheFlags) {
    acl::c_eq eq;
    eq.eqhg = -120;
    eq.eqlf = 320;
    eq.eqac = 1;
    // With every flag set the report has to contain all ten attributes, which makes their order
    // visible.
    eq.changed.fill(1);
    CMsg2 msg;
    // This explains why EQHG leads the expected list, ahead of EQAC. The old item keeps its place
    // and only its value changes, from 7 to FF88, which is -120 as a 16-bit number.
    msg.SetShort(kTagEqhg, 7);  // an item of the same tag is replaced in place
    eq.add_changed_to_msg(&msg);
    EXPECT_EQ(Tags(msg), (std::vector<std::string>{"EQHG", "EQAC", "EQTY", "EQHM", "EQLM", "EQHF",
                                                   "EQMF", "EQLF", "EQMG", "EQLG"}));
    EXPECT_EQ(msg.Find(kTagEqac)->type, kMsgByte);
    EXPECT_EQ(msg.Find(kTagEqac)->value.num, 1u);
    EXPECT_EQ(msg.Find(kTagEqlf)->type, kMsgShort);
    EXPECT_EQ(msg.Find(kTagEqlf)->value.num, 320u);
    EXPECT_EQ(msg.Find(kTagEqhg)->value.num, 0xFF88u);
    for (uint8_t flag : eq.changed) EXPECT_EQ(flag, 0);
}

TEST(EqRecord, AFlagStaysSetWhileTheMessageRefusesItsItem) {
    acl::c_eq eq;
    eq.changed[acl::c_eq::kChgEqmf] = 1;
    auto full = FullMsg();
    // The full message cannot take the item, so the flag has to survive. If it were cleared
    // anyway, the change would be lost, as nothing else records that EQMF still has to be
    // reported.
    eq.add_changed_to_msg(full.get());
    EXPECT_EQ(eq.changed[acl::c_eq::kChgEqmf], 1);
    // The next pass of the watch task reports it.
    CMsg2 next;
    eq.add_changed_to_msg(&next);
    EXPECT_EQ(Tags(next), std::vector<std::string>{"EQMF"});
    EXPECT_EQ(eq.changed[acl::c_eq::kChgEqmf], 0);
}

TEST(ChannelChangeReport, OrderTypesAndTheFlagsItNeverReports) {
    auto ch = std::make_unique<c_channel>();
    // Setting every flag also sets the three that this report leaves out, so the test can tell
    // them from those it clears.
    ch->changed.fill(1);
    ch->pano[0] = -5;
    ch->pano[1] = 7;
    ch->srci = 0x1234;
    ch->como = 2;
    ch->fatg = 30;
    CMsg2 msg;
    EXPECT_TRUE(ch->add_changed_to_msg(&msg));
    EXPECT_EQ(Tags(msg),
              (std::vector<std::string>{
                  "PANO", "A1GN", "A2GN", "A3GN", "A4GN", "AUX1", "AUX2", "AUX3", "AUX4", "A1PF",
                  "A2PF", "A3PF", "A4PF", "SRCI", "PGM1", "PGM2", "PGM3", "PGM4", "REC1", "PHO1",
                  "ONSW", "PREV", "FSMO", "MODE", "MLCK", "PHAS", "ATMR", "NGAC", "COAC", "DEAC",
                  "NGTH", "COTH", "DETH", "CORT", "DERT", "NGGN", "COMO", "DYTG", "BFDG"}));
    const CMsg2Item* pano = msg.Find(kTagPano);
    ASSERT_EQ(pano->type, kMsgShortArray);
    ASSERT_EQ(pano->length, 2);
    // Array elements are kept as unsigned 16-bit values, so -5 is found as FFFB.
    EXPECT_EQ(pano->value.shorts[0], 0xFFFB);
    EXPECT_EQ(msg.Find(kTagSrci)->type, kMsgLong);
    EXPECT_EQ(msg.Find(kTagSrci)->value.num, 0x1234u);
    EXPECT_EQ(msg.Find(kTagA1gn)->type, kMsgShort);
    EXPECT_EQ(msg.Find(kTagA1gn)->value.num, 0xFDA8u);  // -600
    EXPECT_EQ(msg.Find(kTagComo)->type, kMsgByte);
    // FATG, FATL and HPGN do not appear in the list above and keep their flags. Clearing a flag is
    // tied to having reported it.
    for (unsigned i = 0; i < acl::kChannelChangeFlags; ++i) {
        const bool unreported = i == acl::kChgFatg || i == acl::kChgFatl || i == acl::kChgHpgn;
        EXPECT_EQ(ch->changed[i], unreported ? 1 : 0) << i;
    }
    // Nothing changed since: an empty report.
    ch->changed.fill(0);
    // The result says whether anything was added, so a caller can tell an empty report without
    // counting items.
    CMsg2 empty;
    EXPECT_FALSE(ch->add_changed_to_msg(&empty));
}

TEST(ChannelChangeReport, RefusedItemsKeepTheirFlags) {
    auto ch = std::make_unique<c_channel>();
    ch->clear_changed();
    // One plain short and one array are tried, because the two are added to a message in different
    // ways and each has to keep its flag when refused.
    ch->changed[acl::kChgNgth] = 1;
    ch->changed[acl::kChgPano] = 1;
    auto full = FullMsg();
    ch->add_changed_to_msg(full.get());
    EXPECT_EQ(ch->changed[acl::kChgNgth], 1);
    EXPECT_EQ(ch->changed[acl::kChgPano], 1);
}

// ---- the channel state display ----

class StateDisplay : public ConsoleRecord {
protected:
    // Every channel is configured except 40, and no channel has a source. It also runs between the
    // cases of one test, so it has to set everything again that a case may have changed in the
    // block or in srct.
    void SetUp() override {
        std::array<uint8_t, 64> table{};
        table.fill(1);
        table[40] = 0;  // an unconfigured operator channel counts for nothing
        SetConsoleConf(svsr_, table, false);
        for (auto& ch : console_.m_channels) ch.srct = 0;
        block_.fill(0);
    }
    // Undoes what the cases do to the channels' source, talk bits and mute. Mute goes back to 1,
    // its fresh value, because 0 is the state that the display treats as muted.
    void TearDown() override {
        for (auto& ch : console_.m_channels) {
            ch.srct = 0;
            ch.ttcr = ch.ttox = ch.ttst = ch.ttpv = 0;
            ch.mute = 1;
        }
        SetConsoleConf(svsr_, {}, false);
    }
    // The block is 4 leading bytes and then five tables of 64 bytes, one byte for each channel,
    // starting at 4, 68, 132, 196 and 260. A(5) is byte 9, and E(63) is byte 323, the last of the
    // 324.
    uint8_t& A(unsigned k) { return block_[4 + k]; }
    uint8_t& B(unsigned k) { return block_[68 + k]; }
    uint8_t& C(unsigned k) { return block_[132 + k]; }
    uint8_t& D(unsigned k) { return block_[196 + k]; }
    uint8_t& E(unsigned k) { return block_[260 + k]; }

    std::array<uint8_t, 324> block_{};
};

TEST_F(StateDisplay, RulesInTheirOrder) {
    // The channel under test. Cases that depend on another channel's B use 0, 7, 40 or 63, so the
    // two never fall together.
    constexpr unsigned k = 5;
    struct Case {
        const char* name;
        std::function<void(c_channel&)> setup;
        uint8_t expected;
    };
    const Case cases[] = {
        {"talk to CR wins over everything",
         [&](c_channel& ch) {
             // Conditions of several lower rules are set as well: talk out alone would give 4,
             // mute 0 would give 5 and C of 1 would give 7. Only the order of the rules leads to
             // 6.
             ch.srct = 2;
             ch.ttcr = 1;
             ch.ttox = 1;
             ch.mute = 0;
             A(k) = 1;
             C(k) = 1;
         },
         6},
        {"talk out",
         [&](c_channel& ch) {
             ch.srct = 2;
             ch.ttox = 1;
             ch.mute = 0;
         },
         4},
        {"talk to studio", [&](c_channel& ch) { ch.ttst = 1; }, 4},
        {"talk to preview", [&](c_channel& ch) { ch.ttpv = 1; }, 4},
        {"muted",
         [&](c_channel& ch) {
             // Mute 0 means muted. A and D are set as for a phone with a connection, so the 5
             // shows that mute is decided before the source type is looked at.
             ch.srct = 5;
             ch.mute = 0;
             A(k) = 1;
             D(k) = 1;
         },
         5},
        {"guest C 1",
         [&](c_channel& ch) {
             ch.srct = 3;
             A(k) = 1;
             C(k) = 1;
         },
         7},
        {"guest C 2 without a live CR mic",
         [&](c_channel& ch) {
             ch.srct = 9;
             A(k) = 1;
             C(k) = 2;
         },
         0},
        {"guest C 2 with an operator's B",
         [&](c_channel& ch) {
             // C of 2 alone gives 0, as the case before shows. It becomes 8 when some other
             // channel of source type 1 or 7 has a B that is not 0, here channel 7.
             ch.srct = 2;
             A(k) = 1;
             C(k) = 2;
             console_.m_channels[7].srct = 1;
             B(7) = 1;
         },
         8},
        {"guest C 2 with a producer's B",
         [&](c_channel& ch) {
             // The last channel is used here and channel 0 in a later case, so a search that stops
             // short at either end is noticed. B is 3, so values other than 1 count too.
             ch.srct = 2;
             A(k) = 1;
             C(k) = 2;
             console_.m_channels[63].srct = 7;
             B(63) = 3;
         },
         8},
        {"guest C 2, B of a CR guest does not count",
         [&](c_channel& ch) {
             ch.srct = 2;
             A(k) = 1;
             C(k) = 2;
             console_.m_channels[7].srct = 2;
             B(7) = 1;
         },
         0},
        {"guest C 2, B of an unconfigured operator",
         [&](c_channel& ch) {
             // The same as the operator case that gives 8, except that channel 40 is not
             // configured. That alone turns the result into 0.
             ch.srct = 2;
             A(k) = 1;
             C(k) = 2;
             console_.m_channels[40].srct = 1;
             B(40) = 1;
         },
         0},
        {"guest other C",
         [&](c_channel& ch) {
             ch.srct = 3;
             A(k) = 1;
             C(k) = 3;
         },
         128},
        {"phone D 2 as the C 2 row",
         [&](c_channel& ch) {
             // Source types 5 and 6 read D where the guests read C, but the value 2 follows the
             // same rule about another channel's B.
             ch.srct = 5;
             A(k) = 1;
             D(k) = 2;
             console_.m_channels[0].srct = 1;
             B(0) = 1;
         },
         8},
        {"codec D 2 without",
         [&](c_channel& ch) {
             ch.srct = 6;
             A(k) = 1;
             D(k) = 2;
         },
         0},
        {"phone other D",
         [&](c_channel& ch) {
             ch.srct = 5;
             A(k) = 1;
             D(k) = 0;
         },
         128},
        {"guest absent",
         [&](c_channel& ch) {
             // With A at 255 the result is 129 whatever C holds, while any other A that is not 1
             // gives 128, as the codec case with 0 shows.
             ch.srct = 9;
             A(k) = 255;
         },
         129},
        {"phone absent",
         [&](c_channel& ch) {
             ch.srct = 5;
             A(k) = 255;
         },
         129},
        {"codec other A",
         [&](c_channel& ch) {
             ch.srct = 6;
             A(k) = 0;
         },
         128},
        {"operator",
         [&](c_channel& ch) {
             // Source types 1 and 4 and a channel without a source give 0 whatever A says, so 255
             // must not lead to 129 here.
             ch.srct = 1;
             A(k) = 255;
         },
         0},
        {"line",
         [&](c_channel& ch) {
             ch.srct = 4;
             A(k) = 1;
         },
         0},
        {"no source",
         [&](c_channel& ch) {
             ch.srct = 0;
             A(k) = 255;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework runs these two only once for each test, so they are called by hand to give
        // every case a clean start. Without this a B or a source left on channel 7 would turn a
        // later 0 into 8.
        TearDown();
        SetUp();
        c_channel& ch = console_.m_channels[k];
        c.setup(ch);
        EXPECT_EQ(ch.compute_state_display(block_.data()), c.expected);
    }
}

TEST_F(StateDisplay, PhoneCodesMapThroughE) {
    constexpr unsigned k = 12;
    // Each pair is a value of E and the display expected for it. The numbers are not passed
    // through in general: 3 becomes 13, 4 becomes 14 and 11 becomes 3. The last four are samples
    // without a meaning of their own, such as 25 just past the last listed code, and fall back to
    // 128.
    const std::pair<uint8_t, uint8_t> codes[] = {
        {0, 0},   {1, 1},   {2, 2},   {3, 13},  {4, 14},   {11, 3},   {21, 21},
        {22, 22}, {23, 23}, {24, 24}, {5, 128}, {12, 128}, {25, 128}, {255, 128},
    };
    c_channel& ch = console_.m_channels[k];
    // Both source types share one mapping. E is reached only with A and D at 1; with D at 2 or 0
    // the rules tested above would answer first.
    for (uint8_t type : {uint8_t(5), uint8_t(6)}) {
        ch.srct = type;
        A(k) = 1;
        D(k) = 1;
        for (auto [e, sdsp] : codes) {
            E(k) = e;
            EXPECT_EQ(ch.compute_state_display(block_.data()), sdsp)
                << "SRCT " << int(type) << " E " << int(e);
        }
    }
}

}  // namespace
