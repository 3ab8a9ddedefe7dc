// The simple channel operations against the loopback engine and logic-port device: the ready
// report and its lamp, the ON/ready lamps, the feed to a phone or codec source, the signal mode
// and its lock, the fader trim and its lock, the engine mute with its lamp and state display, and
// the state display read from the engine's CHST block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mixlogic/logic/acl_tags.h"
#include "tests/logic/channel_support.h"

namespace {

using namespace channel_test;
using acl::c_channel;

constexpr uint32_t kLp = 0x21;  // the channel's logic port

// Matches a whole frame, not a part of one, so the text passed in has to be the complete request
// with its NEST wrapper and value.
bool Contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

class ChannelAttrTest : public ChannelTest {};

// RDCM: indicated, pin 7 by the source type while OFF, then ONSW indicated.
TEST_F(ChannelAttrTest, ReadyReportLampByTypeAndHybridMode) {
    // The five bytes after the name go into the channel record before the call; value is the
    // argument of set_ready. The tag, pin 7 and both indications are then checked against the same
    // row.
    struct Case {
        const char* name;
        uint8_t srct, rden, hymo, prev, onsw;
        uint32_t value;
        int pin7;  // -1: not written
    };
    // A nonzero value gives 0xC0, and so does rden 0 whatever the value. With rden 1 and value 0
    // the source type decides: types 4 and 8 give 0x80 and the codec keeps 0xC0. A phone depends
    // on hymo: 1 gives 0xC0, 2 gives 0x80 even with prev 1, and 3 gives 0xC0 with prev 1 but 0x80
    // without it.
    const Case cases[] = {
        {"not ready handling", 4, 0, 1, 0, 0, 0, 0xC0},
        {"ready", 4, 1, 1, 0, 0, 5, 0xC0},
        {"line not ready", 4, 1, 1, 0, 0, 0, 0x80},
        {"player not ready", 8, 1, 1, 0, 0, 0, 0x80},
        {"phone hymo 2", 5, 1, 2, 1, 0, 0, 0x80},
        {"phone previewed", 5, 1, 3, 1, 0, 0, 0xC0},
        {"phone hymo 3", 5, 1, 3, 0, 0, 0, 0x80},
        {"phone hymo 1", 5, 1, 1, 0, 0, 0, 0xC0},
        {"codec not ready", 6, 1, 1, 0, 0, 0, 0xC0},
        {"ON: no lamp", 4, 1, 1, 0, 1, 0, -1},
    };
    // Each case on a channel of its own, fresh as the console built it.
    unsigned k = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c_channel& ch = Ch(k);
        const std::string tag = ChannelName(k);
        ch.lpid = kLp;
        ch.srct = c.srct;
        ch.rden = c.rden;
        ch.hymo = c.hymo;
        ch.prev = c.prev;
        ch.onsw = c.onsw;
        pins_.Clear();
        RunOn([&] { EXPECT_TRUE(ch.set_ready(c.value)); });
        // The record keeps a flag, not the number passed in: the value 5 in the case "ready" is
        // stored as 1 and indicated as RDCM=01.
        EXPECT_EQ(ch.rdcm, c.value ? 1 : 0);
        const auto pins = pins_.Writes(c.pin7 < 0 ? 0 : 1);
        if (c.pin7 < 0)
            EXPECT_TRUE(pins.empty());
        else
            EXPECT_EQ(pins, (std::vector<PinWrite>{{kLp, 7, uint8_t(c.pin7)}}));
        // The vectors compare in order, so RDCM has to be indicated before ONSW. ONSW is indicated
        // even when the channel is ON and no pin is written.
        EXPECT_EQ(
            DrainIndications(),
            (std::vector<std::string>{"NEST{" + tag + "=INDI{RDCM=0" + (c.value ? "1" : "0") + "}}",
                                      "NEST{" + tag + "=INDI{ONSW=0" + char('0' + c.onsw) + "}}"}));
        ++k;
    }
}

TEST_F(ChannelAttrTest, ReadyWithoutLogicPortWritesNoPin) {
    // Source type 4 with rden 1 is the setup that got a pin 7 write in the case "ready" above. The
    // difference here is that the test assigns no lpid.
    Ch(0).srct = 4;
    Ch(0).rden = 1;
    RunOn([&] { Ch(0).set_ready(1); });
    EXPECT_TRUE(pins_.Writes(0).empty());
    // Written over the host link: no echo to a requester.
    EXPECT_EQ(Wrin(0, "RDCM=00"), "");
    // The call above had set the flag with 1, so reading 0 here shows that the host's write was
    // carried out although its answer was empty.
    EXPECT_EQ(Ch(0).rdcm, 0);
}

TEST_F(ChannelAttrTest, LampsFollowOnAndReady) {
    struct Case {
        const char* name;
        uint8_t srct, onsw, rden, rdcm;
        std::vector<PinWrite> pins;
    };
    // Pin 8 is written before pin 7, and the comparison depends on that order. While OFF, pin 7
    // gets 0x80 only if rden is 1 and rdcm is 0; with rden 0 the same rdcm gives 0xC0. Source type
    // 8 gets no pin 8 write in either state, so that a lamp update cannot disturb its start line.
    const Case cases[] = {
        {"ON", 4, 1, 1, 0, {{kLp, 8, 0xC0}, {kLp, 7, 0x80}}},
        {"OFF, no ready handling", 4, 0, 0, 0, {{kLp, 8, 0x80}, {kLp, 7, 0xC0}}},
        {"OFF, ready", 5, 0, 1, 1, {{kLp, 8, 0x80}, {kLp, 7, 0xC0}}},
        {"OFF, not ready", 5, 0, 1, 0, {{kLp, 8, 0x80}, {kLp, 7, 0x80}}},
        {"player ON: pin 8 is its start line", 8, 1, 0, 0, {{kLp, 7, 0x80}}},
        {"player OFF", 8, 0, 0, 0, {{kLp, 7, 0xC0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c_channel& ch = Ch(4);
        ch.lpid = kLp;
        ch.srct = c.srct;
        ch.onsw = c.onsw;
        ch.rden = c.rden;
        ch.rdcm = c.rdcm;
        pins_.Clear();
        RunOn([&] { ch.update_lamps(); });
        EXPECT_EQ(pins_.Writes(c.pins.size()), c.pins);
    }
    // The channel still has the values of the last case, which wrote pin 7. Clearing lpid alone is
    // enough to stop the write.
    Ch(4).lpid = 0;
    pins_.Clear();
    RunOn([&] { Ch(4).update_lamps(); });
    EXPECT_TRUE(pins_.Writes(0).empty());
}

TEST_F(ChannelAttrTest, FeedSelectByFeedModeForPhoneAndCodec) {
    struct Case {
        uint8_t srct, fsmo, onsw;
        const char* fsse;
    };
    // Only types 5 and 6 get a feed; types 4 and 2 get 00 whatever the mode. Mode 3 stays at 0B
    // even while ON, whereas mode 4 gives 0B while OFF and 01 while ON. Modes 7 to 10 run from 15
    // to 18 in hex, and modes 0 and 11 give 00.
    const Case cases[] = {
        {5, 1, 0, "01"},  {5, 2, 0, "02"},  {5, 3, 1, "0B"}, {5, 4, 0, "0B"}, {5, 4, 1, "01"},
        {6, 5, 0, "03"},  {6, 6, 0, "04"},  {6, 7, 0, "15"}, {5, 8, 0, "16"}, {5, 9, 0, "17"},
        {6, 10, 0, "18"}, {5, 11, 0, "00"}, {5, 0, 0, "00"}, {4, 1, 0, "00"}, {2, 4, 1, "00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "SRCT " << int(c.srct) << " FSMO " << int(c.fsmo)
                                        << " ONSW " << int(c.onsw));
        c_channel& ch = Ch(6);
        ch.srct = c.srct;
        ch.fsmo = c.fsmo;
        ch.onsw = c.onsw;
        echo_.Clear();
        // The counter keeps running through the loop, so each case compares the difference from
        // this value and not the total.
        const uint32_t seam_before = console_.m_seam_calls.aux_master_gain;
        bool ok = false;
        RunOn([&] { ok = ch.write_feed_to_source(); });
        EXPECT_TRUE(ok);
        // Exactly two writes are expected, the feed select first and then FSTG with zero. Both go
        // out even when the selected feed is 00.
        EXPECT_EQ(echo_.Requests(),
                  (std::vector<std::string>{std::string("NEST{CH07=WRIN{FSSE=") + c.fsse + "}}",
                                            "NEST{CH07=WRIN{FSTG=0000}}"}));
        // The aux sends' master gain is asked for exactly for the aux feeds.
        const bool aux_feed = (c.srct == 5 || c.srct == 6) && c.fsmo >= 7 && c.fsmo <= 10;
        EXPECT_EQ(console_.m_seam_calls.aux_master_gain - seam_before, aux_feed ? 1u : 0u);
    }
}

TEST_F(ChannelAttrTest, FeedModeFourFollowsTheChannelOnState) {
    c_channel& ch = Ch(0);
    ch.srct = acl::kSrcPhone;
    EXPECT_EQ(Wrin(0, "FSMO=04"), "NEST{CH01=INDI{FSMO=04}}");
    EXPECT_EQ(ch.fsse, 11);
    // This changes the record only, so the feed has to be written again by hand for mode 4 to be
    // worked out anew. fsse then moves from 11, sent as 0B, to 1.
    ch.onsw = 1;
    RunOn([&] { EXPECT_TRUE(ch.write_feed_to_source()); });
    EXPECT_EQ(ch.fsse, 1);
}

TEST_F(ChannelAttrTest, FeedModeTakesOnlyByteItemsAndOnlyFeedSources) {
    Ch(0).srct = acl::kSrcLine;
    EXPECT_EQ(Wrin(0, "FSMO=01"), "");
    // 4 is the mode the channel was built with. A write that is not taken leaves it there, gives
    // an empty answer and sets no changed flag.
    EXPECT_EQ(Ch(0).fsmo, 4);
    EXPECT_EQ(Ch(0).changed[acl::kChgFsmo], 0);
    Ch(0).srct = acl::kSrcCodec;
    EXPECT_EQ(Wrin(0, "FSMO=0002"), "");  // a short is not taken
    EXPECT_EQ(Ch(0).fsmo, 4);
    EXPECT_EQ(Wrin(0, "FSMO=02"), "NEST{CH01=INDI{FSMO=02}}");
    EXPECT_EQ(Ch(0).fsmo, 2);
    EXPECT_EQ(Ch(0).fsse, 2);
    EXPECT_EQ(Ch(0).changed[acl::kChgFsmo], 1);
    // The state display follows in every case (line above: one CHST read each time).
    const auto requests = echo_.Requests();
    // The recorded requests are not cleared in this test, so the count runs over all three FSMO
    // writes above: two CHST reads are expected for them.
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(),
                      [](const std::string& r) { return r.find("CHST") != std::string::npos; }),
        2);
}

TEST_F(ChannelAttrTest, FeedWriteFailsWhenTheEngineRefuses) {
    Ch(0).srct = acl::kSrcPhone;
    // Only the second of the two feed writes is refused. FSSE has gone out by then, and the result
    // must still be false, so a caller can't take false to mean that the engine received nothing.
    echo_.SetHook([](const PeerRequest& r) -> std::optional<std::string> {
        if (r.body.find("FSTG") != std::string::npos) return "STAT{CODE=00000002}";
        return std::nullopt;
    });
    bool ok = true;
    RunOn([&] { ok = Ch(0).write_feed_to_source(); });
    EXPECT_FALSE(ok);
    // Set with FSMO, the mode stays but is neither echoed nor marked.
    EXPECT_EQ(Wrin(0, "FSMO=01"), "");
    EXPECT_EQ(Ch(0).changed[acl::kChgFsmo], 0);
}

TEST_F(ChannelAttrTest, SignalModeThreeOnlyForLinePlayerCodecAndOnlyUnlocked) {
    struct Case {
        const char* name;
        uint8_t srct, mlck;
        const char* value;
        bool written;
    };
    // Modes 3 and 4 need source type 4, 6 or 8, while mode 2 is also taken on a phone.
    // Independently of that, mlck has to be 1: both 0 and 2 block the write, even for a mode the
    // source type allows.
    const Case cases[] = {
        {"3 on a phone", 5, 1, "03", false},     {"3 on a line", 4, 1, "03", true},
        {"4 on a player", 8, 1, "04", true},     {"4 on a codec", 6, 1, "04", true},
        {"4 on an operator", 1, 1, "04", false}, {"2 on a phone", 5, 1, "02", true},
        {"2 while locked", 5, 0, "02", false},   {"3 on a line, locked", 4, 2, "03", false},
    };
    // Each case on a channel of its own, fresh as the console built it.
    unsigned k = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = ChannelName(k);
        // The flags are cleared first so that a mark found afterwards can only come from this
        // case's MODE write.
        Ch(k).clear_changed();
        Ch(k).srct = c.srct;
        Ch(k).mlck = c.mlck;
        echo_.Clear();
        const std::string answer = Wrin(k, std::string("MODE=") + c.value);
        if (c.written) {
            EXPECT_EQ(answer, "NEST{" + tag + "=INDI{MODE=" + c.value + "}}");
            EXPECT_EQ(echo_.Requests(),
                      std::vector<std::string>{"NEST{" + tag + "=WRIN{MODE=" + c.value + "}}"});
            EXPECT_EQ(Ch(k).changed[acl::kChgMode], 1);
        } else {
            EXPECT_EQ(answer, "");
            // The refusal is made in the console, before any request goes to the engine. The mode
            // is then still 1, the value of a fresh channel, which is why the cases don't share
            // one.
            EXPECT_TRUE(echo_.Requests().empty());
            EXPECT_EQ(Ch(k).mode, 1);
            EXPECT_EQ(Ch(k).changed[acl::kChgMode], 0);
        }
        ++k;
    }
}

TEST_F(ChannelAttrTest, FaderTrimOnlyWhileUnlocked) {
    Ch(0).fatl = 0;
    EXPECT_EQ(Wrin(0, "FATG=0064"), "");
    EXPECT_TRUE(echo_.Requests().empty());
    EXPECT_EQ(Ch(0).fatg, 0);
    EXPECT_EQ(Wrin(0, "FATL=01"), "NEST{CH01=INDI{FATL=01}}");
    EXPECT_EQ(Wrin(0, "FATG=0064"), "NEST{CH01=INDI{FATG=0064}}");
    // FATL was written just before but does not appear here: the lock stays in the console, and
    // only the trim itself goes to the engine. 0064 is hex for 100.
    EXPECT_EQ(echo_.Requests(), std::vector<std::string>{"NEST{CH01=WRIN{FATG=0064}}"});
    EXPECT_EQ(Ch(0).fatg, 100);
    EXPECT_EQ(Ch(0).changed[acl::kChgFatg], 1);
    // -250 and 250 are the edges.
    EXPECT_EQ(Wrin(0, "FATG=FF06"), "NEST{CH01=INDI{FATG=FF06}}");
    // FF05 is -251 as a signed short and 00FB is 251, each one step past its edge. Such a value is
    // refused with an empty answer, not clamped to the edge.
    EXPECT_EQ(Wrin(0, "FATG=FF05"), "");
    EXPECT_EQ(Wrin(0, "FATG=00FA"), "NEST{CH01=INDI{FATG=00FA}}");
    EXPECT_EQ(Wrin(0, "FATG=00FB"), "");
    EXPECT_EQ(Ch(0).fatg, 250);
}

TEST_F(ChannelAttrTest, ModeAndTrimMarkTheirFlagsEvenForAShowLoad) {
    Ch(3).clear_changed();
    Ch(3).srct = acl::kSrcLine;
    // All four attributes travel in one request and come back in one indication, in the order
    // sent. Coming from kLayerShc, MODE and FATG set their changed flags while MLCK and NGAC do
    // not.
    EXPECT_EQ(Wrin(3, "MODE=02,FATG=000A,MLCK=01,NGAC=01", kLayerShc),
              "NEST{CH04=INDI{MODE=02,FATG=000A,MLCK=01,NGAC=01}}");
    EXPECT_EQ(Ch(3).changed[acl::kChgMode], 1);
    EXPECT_EQ(Ch(3).changed[acl::kChgFatg], 1);
    EXPECT_EQ(Ch(3).changed[acl::kChgMlck], 0);
    EXPECT_EQ(Ch(3).changed[acl::kChgNgac], 0);
}

TEST_F(ChannelAttrTest, StateDisplayFromTheEngineBlock) {
    std::vector<uint8_t> block(324, 0);
    // Each of these areas holds one byte per channel, indexed from 0, so CH09 is entry 8: byte 12
    // in the area at 4 and byte 140 in the area at 132. With both set, a studio guest shows state
    // 7.
    block[4 + 8] = 1;    // A
    block[132 + 8] = 1;  // C
    echo_.SetBlock("CHST", block);
    Ch(8).srct = acl::kSrcStudioGuest;
    RunOn([&] { Ch(8).update_state_display(); });
    EXPECT_EQ(Ch(8).sdsp, 7);
    EXPECT_EQ(DrainIndications(), std::vector<std::string>{"NEST{CH09=INDI{SDSP=07}}"});
    EXPECT_TRUE(Contains(echo_.Requests(), "NEST{DATA=READ{CHST=00}}"));
    // A block the engine refuses shows as unknown.
    echo_.SetBlock("CHST", {});
    RunOn([&] { Ch(8).update_state_display(); });
    // 128 is the 80 in the indication below. The failed read is reported to the host as a state of
    // its own and does not leave the earlier 7 standing.
    EXPECT_EQ(Ch(8).sdsp, 128);
    EXPECT_EQ(DrainIndications(), std::vector<std::string>{"NEST{CH09=INDI{SDSP=80}}"});
    // So does a block of another size.
    echo_.SetBlock("CHST", std::vector<uint8_t>(100, 1));
    RunOn([&] { Ch(8).update_state_display(); });
    EXPECT_EQ(Ch(8).sdsp, 128);
}

TEST_F(ChannelAttrTest, MuteWritesTheEngineThenDisplayAndMuteLamp) {
    echo_.SetBlock("CHST", std::vector<uint8_t>(324, 0));
    struct Case {
        uint8_t srct;
        bool lamp;
    };
    unsigned k = 1;
    for (const Case c : {Case{1, true}, Case{2, true}, Case{3, true}, Case{6, true}, Case{7, true},
                         Case{9, true}, Case{4, false}, Case{5, false}, Case{8, false}}) {
        SCOPED_TRACE(testing::Message() << "SRCT " << int(c.srct));
        // Each case on a channel of its own, fresh as the console built it; the last one (CH11)
        // is used on below.
        ++k;
        const std::string tag = ChannelName(k);
        Ch(k).srct = c.srct;
        // Every case gets a logic port, so a missing pin write in the cases with lamp false can
        // only be due to the source type.
        Ch(k).lpid = kLp;
        pins_.Clear();
        echo_.Clear();
        EXPECT_EQ(Wrin(k, "MUTE=00"), "NEST{" + tag + "=INDI{MUTE=00}}");
        EXPECT_EQ(Ch(k).mute, 0);
        EXPECT_EQ(Ch(k).sdsp, 5);
        const auto requests = echo_.Requests();
        // Stops the test before the two index accesses below if fewer requests came. The mute has
        // to be written before CHST is read, because the display is built from the engine's state;
        // further requests are allowed.
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0], "NEST{" + tag + "=WRIN{MUTE=00}}");
        EXPECT_EQ(requests[1], "NEST{DATA=READ{CHST=00}}");
        if (c.lamp)
            EXPECT_EQ(pins_.Writes(1), (std::vector<PinWrite>{{kLp, 5, 0xC0}}));
        else
            EXPECT_TRUE(pins_.Writes(0).empty());
        // MUTE is no show attribute: nothing marked.
        EXPECT_EQ(console_.m_channel_changed[k], 0);
    }
    // Nine cases starting at index 2 end at index 10, which the lines below use as a fixed number
    // together with the tag CH11.
    ASSERT_EQ(k, 10u);
    pins_.Clear();
    EXPECT_EQ(Wrin(10, "MUTE=01"), "NEST{CH11=INDI{MUTE=01}}");
    Ch(10).srct = 1;
    pins_.Clear();
    // The channel is already muted here, yet the repeated MUTE=01 still writes the lamp. That is
    // how the lamp follows after the source type was changed to 1; pin 5 gets 0x80 when muted and
    // 0xC0 when not.
    EXPECT_EQ(Wrin(10, "MUTE=01"), "NEST{CH11=INDI{MUTE=01}}");
    EXPECT_EQ(pins_.Writes(1), (std::vector<PinWrite>{{kLp, 5, 0x80}}));
}

TEST_F(ChannelAttrTest, MuteRefusedByTheEngineChangesNothing) {
    // The answer is a well-formed indication, but its value 01 differs from the 00 requested. That
    // mismatch alone makes the write fail, without a STAT from the engine.
    echo_.SetHook([](const PeerRequest& r) -> std::optional<std::string> {
        if (r.body.find("MUTE") != std::string::npos) return "NEST{CH01=INDI{MUTE=01}}";
        return std::nullopt;
    });
    // Source type 1 with a logic port would get a pin 5 write if the mute succeeded, so the empty
    // pin list below shows that the failure ends the sequence before the lamp.
    Ch(0).srct = 1;
    Ch(0).lpid = kLp;
    EXPECT_EQ(Wrin(0, "MUTE=00"), "");
    EXPECT_EQ(Ch(0).mute, 1);  // the engine's echo is what the record keeps
    EXPECT_TRUE(pins_.Writes(0).empty());
}

}  // namespace
