// The channel's messages against the loopback engine: the accepted ranges of every ranged
// attribute, item types (no value borrowed from an earlier item), what is echoed and marked, the
// writes of a show load, PANO and HPTG forms, reads, and the seams of later code; and, attribute
// by attribute, that each read and each plain write reaches its own member and change flag.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mixlogic/logic/acl_tags.h"
#include "tests/logic/channel_support.h"

namespace {

using namespace channel_test;

// Prints the low 16 bits as four hex digits, the width that makes an item a short. The cut to
// uint16_t matters for negative values: -601 gives FDA7, where the plain int would print as the
// eight digits FFFFFDA7 and turn the item into a long.
std::string Hex4(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", unsigned(uint16_t(v)));
    return buf;
}

// Sets a member of the record from a test's value, cut to the member's width.
template <class T>
void Put(T& member, uint32_t v) {
    // The cast takes every test value through one uint32_t parameter into members of one, two or
    // four bytes, signed or not, so the setters in the read table can all have the same signature.
    member = T(v);
}

class ChannelMsgTest : public ChannelTest {};

// Every ranged tag: just outside, the edges, the special values.
TEST_F(ChannelMsgTest, RangedAttributesAcceptExactlyTheirRanges) {
    struct Case {
        const char* tag;
        int value;
        bool accepted;
    };
    std::vector<Case> cases;
    // Adds four cases for a closed range: one below, both ends, one above. CORT with 10 and 160
    // gives 9 refused, 10 and 160 accepted, 161 refused. It appends to the vector by reference, so
    // special values can be pushed between calls.
    auto range = [&](const char* tag, int lo, int hi) {
        cases.push_back({tag, lo - 1, false});
        cases.push_back({tag, lo, true});
        cases.push_back({tag, hi, true});
        cases.push_back({tag, hi + 1, false});
    };
    // The send gains take one value far below their range, -32768. Its neighbour -32767 must still
    // be refused, which shows that the exception is a single value and not a second range or a
    // missing lower bound.
    for (const char* tag : {"A1GN", "A2GN", "A3GN", "A4GN"}) {
        range(tag, -600, 100);
        cases.push_back({tag, -32768, true});
        cases.push_back({tag, -32767, false});
    }
    range("EQHF", 1250, 20000);
    range("EQMF", 125, 2000);
    range("EQLF", 20, 320);
    for (const char* tag : {"EQHG", "EQMG", "EQLG"}) range(tag, -250, 150);
    range("NGTH", -500, 0);
    range("NGGN", -300, 0);
    range("COTH", -300, 0);
    range("DETH", -200, 0);
    range("CORT", 10, 160);
    // FFFF is accepted on top of the range of 10 to 160, although as a signed short it is -1. FFFE
    // is refused, so the exception is again that one value; DERT has the same one.
    cases.push_back({"CORT", 0xFFFF, true});
    cases.push_back({"CORT", 0xFFFE, false});
    range("DERT", 10, 80);
    cases.push_back({"DERT", 0xFFFF, true});
    range("DYTG", -200, 200);
    range("FATG", -250, 250);

    // Each case is a WRIN of its own on channel 0. The recorded engine requests are cleared first
    // because the accepted branch compares the whole list with exactly one request; anything left
    // from the case before would fail it.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tag << " " << c.value);
        echo_.Clear();
        const std::string item = std::string(c.tag) + "=" + Hex4(c.value);
        const std::string answer = Wrin(0, item);
        if (c.accepted) {
            // An accepted item is seen twice: echoed to the sender under INDI and passed to the
            // engine under WRIN, both times with the digits that were sent.
            EXPECT_EQ(answer, "NEST{CH01=INDI{" + item + "}}");
            EXPECT_EQ(echo_.Requests(), std::vector<std::string>{"NEST{CH01=WRIN{" + item + "}}"});
        } else {
            // A refused value gives an empty answer and nothing at the engine, so the range is
            // checked before any request is made, not by the engine's reply.
            EXPECT_EQ(answer, "");
            EXPECT_TRUE(echo_.Requests().empty());
        }
    }
}

TEST_F(ChannelMsgTest, CompressorModeIsOneOrTwo) {
    // The neighbours on both sides of 1 and 2 are refused. Both accepted modes are then written in
    // turn, and the member must hold the later one.
    for (const char* v : {"00", "03"}) EXPECT_EQ(Wrin(0, std::string("COMO=") + v), "") << v;
    EXPECT_EQ(Wrin(0, "COMO=02"), "NEST{CH01=INDI{COMO=02}}");
    EXPECT_EQ(Wrin(0, "COMO=01"), "NEST{CH01=INDI{COMO=01}}");
    EXPECT_EQ(Ch(0).como, 1);
}

// A long item is numeric too, read as signed; a non-numeric item never borrows a value.
TEST_F(ChannelMsgTest, NumericItemsOnlyAndNoValueCarriedOver) {
    // This is one below the lower end of -600. The next line is the one that proves the sign
    // handling: FFFF8000 equals the special value -32768 only when the 32 bits are read as signed,
    // since unsigned it would be 4294934528 and out of range.
    EXPECT_EQ(Wrin(0, "A1GN=FFFFFDA7"), "");  // -601 as a long
    EXPECT_EQ(Wrin(0, "A1GN=FFFF8000"), "NEST{CH01=INDI{A1GN=FFFF8000}}");
    // The echo keeps the eight digits of the long that was sent, while the record holds the value
    // in its 16-bit gain member.
    EXPECT_EQ(Ch(0).aux[0].gn, -32768);
    echo_.Clear();
    // Only EQHG is a plain number here; the others are an array of bytes, a string and an array
    // with one short. They follow a valid 0032 on purpose: if the value of the last numeric item
    // leaked into them, EQMG would become 50 instead of staying at 0.
    EXPECT_EQ(Wrin(0, "EQHG=0032,EQMG=[00,32],NGAC=\"1\",EQLG=[0032]"),
              "NEST{CH01=INDI{EQHG=0032}}");
    // The list must hold this one request, so the three items that are not numeric were dropped
    // before the engine was asked. The Clear above removes what the A1GN writes left in it.
    EXPECT_EQ(echo_.Requests(), std::vector<std::string>{"NEST{CH01=WRIN{EQHG=0032}}"});
    EXPECT_EQ(Ch(0).eq.eqmg, 0);
    EXPECT_EQ(Ch(0).ngac, 0);
}

TEST_F(ChannelMsgTest, OnlyValidItemsAreEchoedAndAShowChangeIsRaised) {
    // ONSW goes to the switching code; this case looks at the EQ items around it.
    const std::string answer = Wrin(0, "ONSW=01,EQHG=01F4,EQHG=0032");
    // The answer is searched and not compared as a whole, so that what ONSW adds to it does not
    // matter here. The two EQHG items have the same tag: 01F4 is 500, above the limit of 150, and
    // is left out, while 0032 is 50 and goes through. A refused item must not stop a later one.
    EXPECT_NE(answer.find("EQHG=0032"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("EQHG=01F4"), std::string::npos) << answer;
    EXPECT_EQ(Ch(0).eq.eqhg, 50);
    // One accepted EQ write leaves three marks: the attribute's flag inside the EQ, the console's
    // flag for the channel, and the show change, which is also announced to the host as SCHG.
    EXPECT_EQ(Ch(0).eq.changed[acl::c_eq::kChgEqhg], 1);
    EXPECT_EQ(console_.m_channel_changed[0], 1);
    EXPECT_EQ(console_.m_schg, 1);
    // The indications are searched for SCHG without regard to its position or to what else was
    // sent, so other indications from the same request do not break the test.
    bool schg = false;
    for (const std::string& text : DrainIndications())
        if (text == "INDI{SCHG=01}") schg = true;
    EXPECT_TRUE(schg);
}

// Depends on the switching code: ONSW 1 is echoed and marks without a show change.
TEST_F(ChannelMsgTest, SwitchingOnMarksWithoutRaisingTheShowChange) {
    // The engine needs a CHST block to hand out. Its 324 bytes are the size that the state display
    // works on: 4 leading bytes and five tables with one byte for each of 64 channels.
    echo_.SetBlock("CHST", std::vector<uint8_t>(324, 0));
    EXPECT_EQ(Wrin(0, "ONSW=01"), "NEST{CH01=INDI{ONSW=01}}");
    EXPECT_EQ(console_.m_channel_changed[0], 1);
    // This is the difference from an EQ write: the channel is marked as changed, but m_schg stays
    // 0.
    EXPECT_EQ(console_.m_schg, 0);
}

TEST_F(ChannelMsgTest, PanTakesAPairOfShortsAndEchoesIt) {
    // PANO must be an array of exactly two shorts. Three elements, one element and a bare short
    // are each refused without an engine request, which the empty list after them checks for all
    // three together.
    EXPECT_EQ(Wrin(0, "PANO=[000A,000A,000A]"), "");
    EXPECT_EQ(Wrin(0, "PANO=[000A]"), "");
    EXPECT_EQ(Wrin(0, "PANO=000A"), "");
    EXPECT_TRUE(echo_.Requests().empty());
    EXPECT_EQ(Wrin(0, "PANO=[000A,FFF6]"), "NEST{CH01=INDI{PANO=[000A,FFF6]}}");
    EXPECT_EQ(echo_.Requests(), std::vector<std::string>{"NEST{CH01=WRIN{PANO=[000A,FFF6]}}"});
    // The elements are signed: 000A is 10 and FFF6 is -10. A pair that is taken sets the single
    // PANO flag, not one flag for each element.
    EXPECT_EQ(Ch(0).pano[0], 10);
    EXPECT_EQ(Ch(0).pano[1], -10);
    EXPECT_EQ(Ch(0).changed[acl::kChgPano], 1);
}

TEST_F(ChannelMsgTest, EngineRefusalDropsTheItemButNotTheOthers) {
    // The hook gives three outcomes. AUX2 gets a status instead of an echo, PHAS gets an echo with
    // another value than asked, and nullopt leaves the other items to the engine's normal reply.
    // It matches on the request body, which works only because each item goes to the engine in a
    // request of its own.
    echo_.SetHook([](const PeerRequest& r) -> std::optional<std::string> {
        if (r.body.find("AUX2") != std::string::npos) return "STAT{CODE=00000001}";
        if (r.body.find("PHAS") != std::string::npos) return "NEST{CH05=INDI{PHAS=01}}";
        return std::nullopt;
    });
    // Channel index 4 is CH05 on the wire. AUX2 is missing from the answer because it was refused,
    // and PHAS because the engine echoed 01 for the 03 that was asked; the items before and after
    // them still go through.
    EXPECT_EQ(Wrin(4, "AUX1=01,AUX2=01,PHAS=03,A3PF=01"), "NEST{CH05=INDI{AUX1=01,A3PF=01}}");
    EXPECT_EQ(Ch(4).aux[1].aux, 0);
    EXPECT_EQ(Ch(4).phas, 1);  // what the engine echoed
    // The flags of numbered attributes lie side by side, so an offset from the first selects one:
    // kChgAux1 + 1 is AUX2, which was refused and stays clear, and kChgA1pf + 2 is A3PF.
    EXPECT_EQ(Ch(4).changed[acl::kChgAux1 + 1], 0);
    EXPECT_EQ(Ch(4).changed[acl::kChgAux1], 1);
    EXPECT_EQ(Ch(4).changed[acl::kChgA1pf + 2], 1);
}

TEST_F(ChannelMsgTest, PlainWritesGoToTheEngineStoreTheEchoAndMark) {
    // Flags set before this request would make the checks below pass without the write, so they
    // are cleared first.
    Ch(5).clear_changed();
    // Five items of one request come back in one INDI, in the order sent. BFDG is a signed short,
    // FF38 being -200.
    EXPECT_EQ(Wrin(5, "PGM2=01,EQAC=01,EQTY=02,BFDG=FF38,DEAC=01"),
              "NEST{CH06=INDI{PGM2=01,EQAC=01,EQTY=02,BFDG=FF38,DEAC=01}}");
    EXPECT_EQ(Ch(5).pgm[1], 1);
    EXPECT_EQ(Ch(5).eq.eqac, 1);
    EXPECT_EQ(Ch(5).eq.eqty, 2);
    EXPECT_EQ(Ch(5).bfdg, -200);
    EXPECT_EQ(Ch(5).deac, 1);
    // Channel attributes and EQ attributes have separate flag arrays, so EQAC is looked up in
    // eq.changed while PGM2 and BFDG are in the channel's own. Either kind also marks the channel
    // at the console.
    EXPECT_EQ(Ch(5).changed[acl::kChgPgm1 + 1], 1);
    EXPECT_EQ(Ch(5).changed[acl::kChgBfdg], 1);
    EXPECT_EQ(Ch(5).eq.changed[acl::c_eq::kChgEqac], 1);
    EXPECT_EQ(console_.m_channel_changed[5], 1);
}

TEST_F(ChannelMsgTest, StoredAttributesNeedNoEngine) {
    // These three are answered and stored although no request reaches the engine. Their change
    // flags are set all the same, so a missing engine request does not mean a missing mark.
    EXPECT_EQ(Wrin(0, "MLCK=02,FATL=00,ATMR=01"), "NEST{CH01=INDI{MLCK=02,FATL=00,ATMR=01}}");
    EXPECT_TRUE(echo_.Requests().empty());
    EXPECT_EQ(Ch(0).mlck, 2);
    EXPECT_EQ(Ch(0).fatl, 0);
    EXPECT_EQ(Ch(0).atmr, 1);
    EXPECT_EQ(Ch(0).changed[acl::kChgMlck], 1);
    EXPECT_EQ(Ch(0).changed[acl::kChgAtmr], 1);
}

// A show load sets no change flags (MODE and FATG excepted) and marks nothing.
TEST_F(ChannelMsgTest, AShowLoadMarksNothingButModeAndTrim) {
    // The flags must start clear, as the loop below checks every one of them and only MODE and
    // FATG may be set afterwards.
    Ch(7).clear_changed();
    Ch(7).srct = acl::kSrcLine;
    // The same text serves as request and as expected answer, so the load must take every item and
    // echo it in the order given. It mixes engine writes, stored attributes, an array and EQ items
    // to cover the different write paths.
    const std::string items =
        "EQHG=000A,A1GN=FFCE,AUX3=01,PGM1=01,NGTH=FF9C,MLCK=01,ATMR=01,PANO=[0001,0002],"
        "MODE=02,FATG=0005";
    // The third argument names the sender as the show layer. It alone makes the difference to the
    // EQHG and ATMR writes further down, which leave it out and set their flags.
    EXPECT_EQ(Wrin(7, items, kLayerShc), "NEST{CH08=INDI{" + items + "}}");
    for (unsigned i = 0; i < acl::kChannelChangeFlags; ++i)
        EXPECT_EQ(Ch(7).changed[i], i == acl::kChgMode || i == acl::kChgFatg ? 1 : 0) << i;
    // The load contained EQHG, so a flag here would mean that the EQ path ignores who the sender
    // is.
    for (uint8_t flag : Ch(7).eq.changed) EXPECT_EQ(flag, 0);
    EXPECT_EQ(console_.m_channel_changed[7], 0);
    EXPECT_EQ(console_.m_schg, 0);
    // The same from anybody else marks everything it changed.
    EXPECT_EQ(Wrin(7, "EQHG=000B,ATMR=00"), "NEST{CH08=INDI{EQHG=000B,ATMR=00}}");
    EXPECT_EQ(Ch(7).eq.changed[acl::c_eq::kChgEqhg], 1);
    EXPECT_EQ(Ch(7).changed[acl::kChgAtmr], 1);
    EXPECT_EQ(console_.m_channel_changed[7], 1);
}

TEST_F(ChannelMsgTest, CommandsOtherThanSevenAreEchoedAndDoNothing) {
    // The command is echoed like an accepted item, but has no effect: no engine request and no
    // channel mark.
    EXPECT_EQ(Wrin(0, "CMND=05"), "NEST{CH01=INDI{CMND=05}}");
    EXPECT_TRUE(echo_.Requests().empty());
    EXPECT_EQ(console_.m_channel_changed[0], 0);
    // CMND 7 on a channel that is OFF: switched off already, echoed (switching code).
    EXPECT_EQ(Wrin(0, "CMND=07"), "NEST{CH01=INDI{CMND=07}}");
}

TEST_F(ChannelMsgTest, UnknownTagsAndAnAllFailedRequestGetNoAnswer) {
    // One tag is unknown and the other is out of range, as EQHF starts at 1250. When no item is
    // taken the answer is left out altogether; an INDI without items is not sent.
    EXPECT_EQ(Wrin(0, "XXXX=01,EQHF=0001"), "");
    EXPECT_TRUE(echo_.Requests().empty());
}

TEST_F(ChannelMsgTest, LaterCodeAttributesReachTheirSeams) {
    // The name is filled so that its clearing by the first source change can be seen.
    std::strcpy(Ch(0).nxtn, "NEXT");
    // The counters run on through all rows and are not reset between them, so each number in the
    // table is a total for its seam. A row that is added, removed or moved changes the numbers of
    // the later rows of the same seam.
    auto& seams = console_.m_seam_calls;
    // Served in order, each answered with nothing; the seam's count after the request.
    const struct {
        const char* request;
        std::atomic<uint32_t>* seam;
        uint32_t calls;
    } cases[] = {
        {"WRIN{SRCI=0005}", &seams.change_source, 0},  // a short is no source id
        {"WRIN{SRCI=00000005}", &seams.change_source, 1},
        {"WRIN{SRCI=FFFFFFFF}", &seams.change_source, 2},
        {"WRIN{PSID=07}", &seams.primary_source, 0},
        {"WRIN{PSID=00000007}", &seams.primary_source, 1},
        {"WRIN{TTCR=01,TTST=01,TTPV=00,TBCK=01}", &seams.talk, 4},
        // HPTG is 4 bytes exactly; HPP1/HPP2 nested; HPGN numeric (with WRIN and WRNI).
        {"WRIN{HPTG=[50,47,4D,31,00]}", &seams.hp_attr, 0},
        {"WRIN{HPTG=\"PGM1\"}", &seams.hp_attr, 0},
        {"WRIN{HPTG=[50,47,4D,31]}", &seams.hp_attr, 1},
        {"WRIN{HPP1=01,HPP2={HPRE=01}}", &seams.hp_attr, 2},
        {"WRIN{HPGN=FFF6}", &seams.hp_attr, 3},
        {"WRNI{HPGN=FFF6,HPGN=[01],ONSW=01}", &seams.hp_attr, 4},
    };
    // The steps between totals show which items got through. Four talk items in one request add 4.
    // HPP1=01 is not nested and adds nothing, so its row only goes from 1 to 2 through HPP2. In
    // the last row only the numeric HPGN counts, from 3 to 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(Request(0, c.request), "");
        EXPECT_EQ(c.seam->load(), c.calls);
        // The next name is cleared before the source changes.
        if (c.seam == &seams.change_source && c.calls == 1) {
            // This is checked only at the first SRCI that is accepted, which is the first request
            // that may clear the name.
            EXPECT_EQ(Ch(0).nxtn[0], 0);
        }
    }
    // None of the requests reached the engine or marked the channel, not even the ONSW in the
    // WRNI, which has no effect there.
    EXPECT_TRUE(echo_.Requests().empty());
    EXPECT_EQ(console_.m_channel_changed[0], 0);
}

TEST_F(ChannelMsgTest, ReadAnswersKnownTagsInTheirTypes) {
    // The name is answered as its whole field of 10 bytes: the seven characters and then zeros,
    // not cut at the end of the text. The unknown XXXX between known tags is simply left out.
    std::strcpy(Ch(2).srcn, "GUEST 1");
    Ch(2).fagn = -100;
    EXPECT_EQ(Request(2, "READ{SRCN=00,FAGN=00,XXXX=00}"),
              "NEST{CH03=INDI{SRCN=[47,55,45,53,54,20,31,00,00,00],FAGN=FF9C}}");
    // Set and fresh values are mixed in this read. EQHF=3E80 is the fresh 16000 and A2GN=FDA8 the
    // fresh -600. RCMO slot 3 comes out as PGM4, with FF in the slots not set, and hpp[1] is the
    // record that HPP2 answers.
    Ch(2).srci = 0x42;
    Ch(2).pano[0] = -1;
    Ch(2).fsid[0] = 7;
    Ch(2).rcmo[3] = 1;
    Ch(2).hpp.hpre[1] = 1;
    EXPECT_EQ(Request(2, "READ{ONSW=00,EQHF=00,A2GN=00,SRCI=00,PANO=00,FSID=00,RCMO=00,HPP2=00}"),
              "NEST{CH03=INDI{ONSW=00,EQHF=3E80,A2GN=FDA8,SRCI=00000042,PANO=[FFFF,0000],"
              "FSID=[00000007,FFFFFFFF],RCMO={PGM1=FF,PGM2=FF,PGM3=FF,PGM4=01,ONSW=FF},"
              "HPP2={HPRE=01,HPSE=00,HPSI=FFFFFFFF}}}");
    // With no known tag at all there is no answer, the same as for a write.
    EXPECT_EQ(Request(2, "READ{XXXX=00}"), "");
}

// Every attribute a READ answers, each set to a value of its own through its member: one READ
// of all of them answers each tag with its own member at its width, in the order asked.
TEST_F(ChannelMsgTest, ReadAnswersEveryAttributeFromItsOwnMember) {
    using acl::c_channel;
    // The lambdas capture nothing, so they convert to plain function pointers. The width drives
    // both the test value and the number of hex digits expected, and so must match the type that
    // the READ answers with.
    const struct {
        const char* tag;
        int width;  // bytes on the wire: 1, 2 or 4
        void (*set)(c_channel& c, uint32_t v);
    } cases[] = {
        {"ONSW", 1, [](c_channel& c, uint32_t v) { Put(c.onsw, v); }},
        {"MUTE", 1, [](c_channel& c, uint32_t v) { Put(c.mute, v); }},
        {"PREV", 1, [](c_channel& c, uint32_t v) { Put(c.prev, v); }},
        {"PGM1", 1, [](c_channel& c, uint32_t v) { Put(c.pgm[0], v); }},
        {"PGM2", 1, [](c_channel& c, uint32_t v) { Put(c.pgm[1], v); }},
        {"PGM3", 1, [](c_channel& c, uint32_t v) { Put(c.pgm[2], v); }},
        {"PGM4", 1, [](c_channel& c, uint32_t v) { Put(c.pgm[3], v); }},
        {"REC1", 1, [](c_channel& c, uint32_t v) { Put(c.rec1, v); }},
        {"PHO1", 1, [](c_channel& c, uint32_t v) { Put(c.pho1, v); }},
        {"TTOX", 1, [](c_channel& c, uint32_t v) { Put(c.ttox, v); }},
        {"TTCR", 1, [](c_channel& c, uint32_t v) { Put(c.ttcr, v); }},
        {"TTST", 1, [](c_channel& c, uint32_t v) { Put(c.ttst, v); }},
        {"TTPV", 1, [](c_channel& c, uint32_t v) { Put(c.ttpv, v); }},
        {"SDSP", 1, [](c_channel& c, uint32_t v) { Put(c.sdsp, v); }},
        {"SRCT", 1, [](c_channel& c, uint32_t v) { Put(c.srct, v); }},
        {"MODE", 1, [](c_channel& c, uint32_t v) { Put(c.mode, v); }},
        {"MLCK", 1, [](c_channel& c, uint32_t v) { Put(c.mlck, v); }},
        {"PHAS", 1, [](c_channel& c, uint32_t v) { Put(c.phas, v); }},
        {"FSMO", 1, [](c_channel& c, uint32_t v) { Put(c.fsmo, v); }},
        {"FSSE", 1, [](c_channel& c, uint32_t v) { Put(c.fsse, v); }},
        {"FSTT", 1, [](c_channel& c, uint32_t v) { Put(c.fstt, v); }},
        {"ATMR", 1, [](c_channel& c, uint32_t v) { Put(c.atmr, v); }},
        {"FATL", 1, [](c_channel& c, uint32_t v) { Put(c.fatl, v); }},
        {"BFEN", 1, [](c_channel& c, uint32_t v) { Put(c.bfen, v); }},
        {"GRPS", 1, [](c_channel& c, uint32_t v) { Put(c.grps, v); }},
        {"HPTT", 1, [](c_channel& c, uint32_t v) { Put(c.hptt, v); }},
        {"HPRE", 1, [](c_channel& c, uint32_t v) { Put(c.hpre, v); }},
        {"HPSE", 1, [](c_channel& c, uint32_t v) { Put(c.hpse, v); }},
        {"AUX1", 1, [](c_channel& c, uint32_t v) { Put(c.aux[0].aux, v); }},
        {"AUX2", 1, [](c_channel& c, uint32_t v) { Put(c.aux[1].aux, v); }},
        {"AUX3", 1, [](c_channel& c, uint32_t v) { Put(c.aux[2].aux, v); }},
        {"AUX4", 1, [](c_channel& c, uint32_t v) { Put(c.aux[3].aux, v); }},
        {"A1PF", 1, [](c_channel& c, uint32_t v) { Put(c.aux[0].pf, v); }},
        {"A2PF", 1, [](c_channel& c, uint32_t v) { Put(c.aux[1].pf, v); }},
        {"A3PF", 1, [](c_channel& c, uint32_t v) { Put(c.aux[2].pf, v); }},
        {"A4PF", 1, [](c_channel& c, uint32_t v) { Put(c.aux[3].pf, v); }},
        {"NGAC", 1, [](c_channel& c, uint32_t v) { Put(c.ngac, v); }},
        {"COAC", 1, [](c_channel& c, uint32_t v) { Put(c.coac, v); }},
        {"DEAC", 1, [](c_channel& c, uint32_t v) { Put(c.deac, v); }},
        {"COMO", 1, [](c_channel& c, uint32_t v) { Put(c.como, v); }},
        {"EQTY", 1, [](c_channel& c, uint32_t v) { Put(c.eq.eqty, v); }},
        {"EQAC", 1, [](c_channel& c, uint32_t v) { Put(c.eq.eqac, v); }},
        {"EQHM", 1, [](c_channel& c, uint32_t v) { Put(c.eq.eqhm, v); }},
        {"EQLM", 1, [](c_channel& c, uint32_t v) { Put(c.eq.eqlm, v); }},
        {"A1GN", 2, [](c_channel& c, uint32_t v) { Put(c.aux[0].gn, v); }},
        {"A2GN", 2, [](c_channel& c, uint32_t v) { Put(c.aux[1].gn, v); }},
        {"A3GN", 2, [](c_channel& c, uint32_t v) { Put(c.aux[2].gn, v); }},
        {"A4GN", 2, [](c_channel& c, uint32_t v) { Put(c.aux[3].gn, v); }},
        {"NGTH", 2, [](c_channel& c, uint32_t v) { Put(c.ngth, v); }},
        {"NGGN", 2, [](c_channel& c, uint32_t v) { Put(c.nggn, v); }},
        {"COTH", 2, [](c_channel& c, uint32_t v) { Put(c.coth, v); }},
        {"CORT", 2, [](c_channel& c, uint32_t v) { Put(c.cort, v); }},
        {"DETH", 2, [](c_channel& c, uint32_t v) { Put(c.deth, v); }},
        {"DERT", 2, [](c_channel& c, uint32_t v) { Put(c.dert, v); }},
        {"DYTG", 2, [](c_channel& c, uint32_t v) { Put(c.dytg, v); }},
        {"BFDG", 2, [](c_channel& c, uint32_t v) { Put(c.bfdg, v); }},
        {"FAGN", 2, [](c_channel& c, uint32_t v) { Put(c.fagn, v); }},
        {"FATG", 2, [](c_channel& c, uint32_t v) { Put(c.fatg, v); }},
        {"HPGN", 2, [](c_channel& c, uint32_t v) { Put(c.hpgn, v); }},
        {"TBVO", 2, [](c_channel& c, uint32_t v) { Put(c.tbvo, v); }},
        {"ENBL", 2, [](c_channel& c, uint32_t v) { Put(c.enbl, v); }},
        {"EQHF", 2, [](c_channel& c, uint32_t v) { Put(c.eq.eqhf, v); }},
        {"EQMF", 2, [](c_channel& c, uint32_t v) { Put(c.eq.eqmf, v); }},
        {"EQLF", 2, [](c_channel& c, uint32_t v) { Put(c.eq.eqlf, v); }},
        {"EQHG", 2, [](c_channel& c, uint32_t v) { Put(c.eq.eqhg, v); }},
        {"EQMG", 2, [](c_channel& c, uint32_t v) { Put(c.eq.eqmg, v); }},
        {"EQLG", 2, [](c_channel& c, uint32_t v) { Put(c.eq.eqlg, v); }},
        {"SRCI", 4, [](c_channel& c, uint32_t v) { Put(c.srci, v); }},
        {"PSID", 4, [](c_channel& c, uint32_t v) { Put(c.psid, v); }},
        {"LPID", 4, [](c_channel& c, uint32_t v) { Put(c.lpid, v); }},
        {"HPSI", 4, [](c_channel& c, uint32_t v) { Put(c.hpsi, v); }},
    };
    // Request and expected answer grow side by side in the loop, so that one READ covers the whole
    // table and its order is checked along with the values.
    std::string read = "READ{";
    std::string expected = "NEST{CH03=INDI{";
    uint32_t k = 0;
    for (const auto& c : cases) {
        // A value no other case has, at any width: k in the low byte, the width above it.
        ++k;
        // ONSW is first and gets 01. A1GN is row 45 and gets 012D, SRCI is row 68 and gets
        // 01000044. The table has to stay below 256 rows, or k would no longer fit in the low byte
        // and values could repeat.
        const uint32_t value = c.width == 1 ? k : c.width == 2 ? 0x0100 + k : 0x01000000 + k;
        // All members are set before the single READ, so two tags that share a member by mistake
        // show up: the later row overwrites the earlier one's value.
        c.set(Ch(2), value);
        char item[24];
        // The star takes the digit count from the argument 2 * c.width, so a byte prints as two
        // digits, a short as four and a long as eight, with leading zeros. The longest item has 13
        // characters and fits the buffer.
        std::snprintf(item, sizeof item, "%s=%0*X", c.tag, 2 * c.width, unsigned(value));
        const std::string sep = k > 1 ? "," : "";
        read += sep + c.tag + "=00";
        expected += sep + item;
    }
    EXPECT_EQ(Request(2, read + "}"), expected + "}}");
}

// Every attribute written to the engine or stored in the record alone, each with a value of its
// range other than its fresh one: the write reaches the engine as asked (or, for those stored,
// not at all), is echoed, lands in its own member and sets its own change flag and no other.
TEST_F(ChannelMsgTest, WritesLandInTheirOwnMemberAndFlag) {
    using acl::c_channel;
    using acl::c_eq;
    // Both flag arrays count from 0, so one number could mean a flag in either. The offset keeps
    // them apart in a single field, as long as the channel has no more than 256 flags.
    constexpr int kEq = 0x100;  // flag numbers from here are the EQ's
    // The getters widen to int32_t, so signed gains and unsigned bytes compare with the same value
    // column. The engine column is false only for MLCK, FATL and ATMR, which are stored without a
    // request.
    const struct {
        const char* item;
        bool engine;
        int32_t value;
        int32_t (*get)(c_channel& c);
        int flag;
    } cases[] = {
        {"PGM1=01", true, 1, [](c_channel& c) -> int32_t { return c.pgm[0]; }, acl::kChgPgm1},
        {"PGM2=01", true, 1, [](c_channel& c) -> int32_t { return c.pgm[1]; }, acl::kChgPgm1 + 1},
        {"PGM3=01", true, 1, [](c_channel& c) -> int32_t { return c.pgm[2]; }, acl::kChgPgm1 + 2},
        {"AUX1=01", true, 1, [](c_channel& c) -> int32_t { return c.aux[0].aux; }, acl::kChgAux1},
        {"AUX2=01", true, 1, [](c_channel& c) -> int32_t { return c.aux[1].aux; },
         acl::kChgAux1 + 1},
        {"AUX3=01", true, 1, [](c_channel& c) -> int32_t { return c.aux[2].aux; },
         acl::kChgAux1 + 2},
        {"AUX4=01", true, 1, [](c_channel& c) -> int32_t { return c.aux[3].aux; },
         acl::kChgAux1 + 3},
        {"A1PF=01", true, 1, [](c_channel& c) -> int32_t { return c.aux[0].pf; }, acl::kChgA1pf},
        {"A2PF=01", true, 1, [](c_channel& c) -> int32_t { return c.aux[1].pf; },
         acl::kChgA1pf + 1},
        {"A3PF=01", true, 1, [](c_channel& c) -> int32_t { return c.aux[2].pf; },
         acl::kChgA1pf + 2},
        {"A4PF=01", true, 1, [](c_channel& c) -> int32_t { return c.aux[3].pf; },
         acl::kChgA1pf + 3},
        {"A1GN=FFCE", true, -50, [](c_channel& c) -> int32_t { return c.aux[0].gn; },
         acl::kChgA1gn},
        {"A2GN=FFCE", true, -50, [](c_channel& c) -> int32_t { return c.aux[1].gn; },
         acl::kChgA1gn + 1},
        {"A3GN=FFCE", true, -50, [](c_channel& c) -> int32_t { return c.aux[2].gn; },
         acl::kChgA1gn + 2},
        {"A4GN=FFCE", true, -50, [](c_channel& c) -> int32_t { return c.aux[3].gn; },
         acl::kChgA1gn + 3},
        {"EQTY=02", true, 2, [](c_channel& c) -> int32_t { return c.eq.eqty; },
         kEq + c_eq::kChgEqty},
        {"EQAC=01", true, 1, [](c_channel& c) -> int32_t { return c.eq.eqac; },
         kEq + c_eq::kChgEqac},
        {"EQHM=02", true, 2, [](c_channel& c) -> int32_t { return c.eq.eqhm; },
         kEq + c_eq::kChgEqhm},
        {"EQLM=02", true, 2, [](c_channel& c) -> int32_t { return c.eq.eqlm; },
         kEq + c_eq::kChgEqlm},
        {"EQHF=2710", true, 10000, [](c_channel& c) -> int32_t { return c.eq.eqhf; },
         kEq + c_eq::kChgEqhf},
        {"EQMF=01F4", true, 500, [](c_channel& c) -> int32_t { return c.eq.eqmf; },
         kEq + c_eq::kChgEqmf},
        {"EQLF=0064", true, 100, [](c_channel& c) -> int32_t { return c.eq.eqlf; },
         kEq + c_eq::kChgEqlf},
        {"EQHG=0032", true, 50, [](c_channel& c) -> int32_t { return c.eq.eqhg; },
         kEq + c_eq::kChgEqhg},
        {"EQMG=FFCE", true, -50, [](c_channel& c) -> int32_t { return c.eq.eqmg; },
         kEq + c_eq::kChgEqmg},
        {"EQLG=0014", true, 20, [](c_channel& c) -> int32_t { return c.eq.eqlg; },
         kEq + c_eq::kChgEqlg},
        {"NGAC=01", true, 1, [](c_channel& c) -> int32_t { return c.ngac; }, acl::kChgNgac},
        {"COAC=01", true, 1, [](c_channel& c) -> int32_t { return c.coac; }, acl::kChgCoac},
        {"DEAC=01", true, 1, [](c_channel& c) -> int32_t { return c.deac; }, acl::kChgDeac},
        {"NGTH=FF9C", true, -100, [](c_channel& c) -> int32_t { return c.ngth; }, acl::kChgNgth},
        {"NGGN=FFCE", true, -50, [](c_channel& c) -> int32_t { return c.nggn; }, acl::kChgNggn},
        {"COTH=FFEC", true, -20, [](c_channel& c) -> int32_t { return c.coth; }, acl::kChgCoth},
        {"DETH=FFF6", true, -10, [](c_channel& c) -> int32_t { return c.deth; }, acl::kChgDeth},
        {"CORT=0014", true, 20, [](c_channel& c) -> int32_t { return c.cort; }, acl::kChgCort},
        {"DERT=001E", true, 30, [](c_channel& c) -> int32_t { return c.dert; }, acl::kChgDert},
        {"DYTG=0064", true, 100, [](c_channel& c) -> int32_t { return c.dytg; }, acl::kChgDytg},
        {"COMO=02", true, 2, [](c_channel& c) -> int32_t { return c.como; }, acl::kChgComo},
        {"BFDG=FF38", true, -200, [](c_channel& c) -> int32_t { return c.bfdg; }, acl::kChgBfdg},
        {"PHAS=02", true, 2, [](c_channel& c) -> int32_t { return c.phas; }, acl::kChgPhas},
        {"MLCK=02", false, 2, [](c_channel& c) -> int32_t { return c.mlck; }, acl::kChgMlck},
        {"FATL=00", false, 0, [](c_channel& c) -> int32_t { return c.fatl; }, acl::kChgFatl},
        {"ATMR=01", false, 1, [](c_channel& c) -> int32_t { return c.atmr; }, acl::kChgAtmr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        // All flags of both arrays are emptied before each row, because the loops below demand
        // that exactly one is set. Values written by earlier rows may stay, as each row looks only
        // at its own member.
        Ch(0).clear_changed();
        Ch(0).eq.changed.fill(0);
        echo_.Clear();
        EXPECT_EQ(Wrin(0, c.item), std::string("NEST{CH01=INDI{") + c.item + "}}");
        if (c.engine)
            EXPECT_EQ(echo_.Requests(),
                      std::vector<std::string>{std::string("NEST{CH01=WRIN{") + c.item + "}}"});
        else
            EXPECT_TRUE(echo_.Requests().empty());
        EXPECT_EQ(c.get(Ch(0)), c.value);
        // Each flag of both arrays is checked, not just the expected one, so a write that marks a
        // neighbour fails too. For an EQ row no i in this loop equals c.flag; for a channel row
        // none in the EQ loop does.
        for (int i = 0; i < int(acl::kChannelChangeFlags); ++i)
            EXPECT_EQ(Ch(0).changed[size_t(i)], i == c.flag ? 1 : 0) << "channel flag " << i;
        for (int i = 0; i < int(c_eq::kChanges); ++i)
            EXPECT_EQ(Ch(0).eq.changed[size_t(i)], kEq + i == c.flag ? 1 : 0) << "EQ flag " << i;
    }
}

}  // namespace
