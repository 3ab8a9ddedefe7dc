// The monitors' request and read handlers, change reports, gain writes and debug cells, against
// an engine peer on loopback that echoes writes (mon_support.h).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mixlogic/logic/acl.h"
#include "mixlogic/web/km_http_svc.h"
#include "tests/logic/mon_support.h"

namespace {

using namespace mon_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test drives one handler or write routine and then checks three things that must agree: the
// answer to the asker, the requests that reached the echoing peer, and the members with their
// changed flags. Request sends an item list to one monitor and returns the answer text, which is
// empty when no item was accepted. TakeRequests also empties the peer's list, so a test that skips
// it carries earlier requests into its next check. Run and Serve execute a routine as a
// transaction, Serve under a given layer, and get() waits for it before members are read.
class MonHandlerTest : public MonTest {};

// MUGN is clamped to -850..0 (-32768 stays), written, echoed with the value written, and marks
// nothing.
TEST_F(MonHandlerTest, MugnIsClampedWrittenAndEchoedWithoutMarks) {
    // The items carry 16-bit two's complement in hex: -900 is 65536 - 900 = 64636 = FC7C, and the
    // limit -850 is 64686 = FCAE. The member column repeats the written value as a signed number.
    struct Case {
        const char* given;
        const char* written;
        int16_t member;
    };
    const Case cases[] = {{"FC7C", "FCAE", -850},    // -900
                          {"0005", "0000", 0},       // 5
                          {"8000", "8000", -32768},  // none
                          {"FE70", "FE70", -400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const std::string answer =
            Request(console_.m_cr_mon, std::string("WRIN{MUGN=") + c.given + "}");
        // The echo must show the clamped value, not the one asked for, so that the asker learns
        // what is in force: FC7C goes in and FCAE comes back.
        EXPECT_EQ(answer, std::string("NEST{CRMO=INDI{MUGN=") + c.written + "}}");
        EXPECT_THAT(echo_.TakeRequests(),
                    ElementsAre(std::string("NEST{CRMO=WRIN{MUGN=") + c.written + "}}"));
        EXPECT_EQ(console_.m_cr_mon.mugn, c.member);
    }
    // Checked once after the loop, because a mark left by any of the four writes would still stand
    // here.
    EXPECT_EQ(console_.m_changed[c_acl::kFlagCrmo], 0);
    EXPECT_EQ(console_.m_schg, 0);
    // The preview and the studio clamp the same way.
    EXPECT_EQ(Request(console_.m_preview, "WRIN{MUGN=FC7C}"), "NEST{PREV=INDI{MUGN=FCAE}}");
    EXPECT_EQ(Request(console_.m_studio, "WRIN{MUGN=0005}"), "NEST{STMO=INDI{MUGN=0000}}");
}

// DIGN outside -300..0 (and not -32768) is ignored without answer; an accepted one sets its
// changed flag and marks the show as changed, unless it came from the show profile service.
TEST_F(MonHandlerTest, DignRangeAndWhoAsked) {
    // One step below the lower limit: -301 is FED3 and -300 is FED4, the value accepted further
    // down. Unlike MUGN, an out-of-range DIGN is dropped rather than clamped.
    EXPECT_EQ(Request(console_.m_cr_mon, "WRIN{DIGN=FED3}"), "");  // -301
    // A single byte would be 1 if it were widened. The item is refused for its length, before the
    // engine is asked.
    EXPECT_EQ(Request(console_.m_cr_mon, "WRIN{DIGN=01}"), "");    // not a short
    EXPECT_THAT(echo_.TakeRequests(), IsEmpty());

    // The show profile service's write is sent and stored like any other; only the marks are left
    // out. This case has to run before the next one, which raises the flags that are checked for 0
    // here.
    EXPECT_EQ(Request(console_.m_cr_mon, "WRIN{DIGN=8000}", kLayerShc),
              "NEST{CRMO=INDI{DIGN=8000}}");
    EXPECT_EQ(console_.m_cr_mon.dign, -32768);
    EXPECT_EQ(console_.m_cr_mon.dign_changed, 0);
    EXPECT_EQ(console_.m_changed[c_acl::kFlagCrmo], 0);
    EXPECT_EQ(console_.m_schg, 0);

    // No layer is given here, so the same kind of write now counts as a change by somebody else
    // and raises all three marks.
    EXPECT_EQ(Request(console_.m_cr_mon, "WRIN{DIGN=FED4}"), "NEST{CRMO=INDI{DIGN=FED4}}");  // -300
    EXPECT_EQ(console_.m_cr_mon.dign, -300);
    EXPECT_EQ(console_.m_cr_mon.dign_changed, 1);
    EXPECT_EQ(console_.m_changed[c_acl::kFlagCrmo], 1);
    EXPECT_EQ(console_.m_schg, 1);
    EXPECT_THAT(echo_.TakeRequests(),
                ElementsAre("NEST{CRMO=WRIN{DIGN=8000}}", "NEST{CRMO=WRIN{DIGN=FED4}}"));
}

// A write the engine answers with another value is not echoed and marks nothing; the member
// keeps the engine's value.
TEST_F(MonHandlerTest, AnEngineThatKeepsAnotherValueGetsNoEcho) {
    // Returning nullopt leaves a request to the peer's normal echo, so only this one DIGN write
    // gets a different value: -100 (FF9C) is asked and -200 (FF38) is answered.
    echo_.SetHook([](const PeerRequest& r) -> std::optional<std::string> {
        if (r.body == "NEST{STMO=WRIN{DIGN=FF9C}}") return "NEST{STMO=INDI{DIGN=FF38}}";
        return std::nullopt;
    });
    // Items of one request succeed or fail on their own. DIGN drops out of the answer, while LPID
    // behind it is still handled, stored and marked.
    EXPECT_EQ(Request(console_.m_studio, "WRIN{DIGN=FF9C,LPID=00000007}"),
              "NEST{STMO=INDI{LPID=00000007}}");
    EXPECT_EQ(console_.m_studio.dign, -200);
    EXPECT_EQ(console_.m_studio.lpid, 7u);
    EXPECT_EQ(console_.m_studio.lpid_changed, 1);
}

// Both ends of the frequency and gain limits are tried from either side: EQHF accepts 1250 (04E2)
// and 20000 (4E20) but not 1249 or 20001, EQHG accepts -250 (FF06) but not -251, and EQLF accepts
// 20 (0014) but not 19. EQTY must be exactly one byte, so 0002 is refused although its value is
// the accepted 2.
TEST_F(MonHandlerTest, HeadphoneEqRanges) {
    struct Case {
        const char* item;
        bool written;
    };
    const Case cases[] = {{"EQHF=04E1", false}, {"EQHF=4E21", false}, {"EQHF=04E2", true},
                          {"EQHF=4E20", true},  {"EQHG=FF05", false},  // -251
                          {"EQHG=FF06", true},  {"EQLF=0014", true},  {"EQLF=0013", false},
                          {"EQTY=02", true},    {"EQTY=0002", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        const std::string answer = Request(console_.m_cr_hp, std::string("WRIN{") + c.item + "}");
        if (c.written) {
            EXPECT_EQ(answer, std::string("NEST{CRHP=INDI{") + c.item + "}}");
            EXPECT_THAT(echo_.TakeRequests(),
                        ElementsAre(std::string("NEST{CRHP=WRIN{") + c.item + "}}"));
        } else {
            EXPECT_EQ(answer, "");
            // A refused item must not reach the engine at all; an empty answer alone would not
            // prove that.
            EXPECT_THAT(echo_.TakeRequests(), IsEmpty());
        }
    }
    // The state carries over between cases, so these are the last accepted values. The flags are
    // set to 1 and not counted up: five accepted writes still leave 1.
    EXPECT_EQ(console_.m_cr_hp.eq.eqhf, 20000);
    EXPECT_EQ(console_.m_cr_hp.eq.eqhg, -250);
    EXPECT_EQ(console_.m_cr_hp.eq.changed[acl::c_eq::kChgEqhf], 1);
    EXPECT_EQ(console_.m_changed[c_acl::kFlagCrhp], 1);
}

// Reads are answered from the members, without asking the engine, as the empty request list at the
// end proves. The value after each tag in a READ is only a filler. An unknown tag is skipped
// without spoiling the rest, and a request with nothing but unknown tags gets no answer.
TEST_F(MonHandlerTest, ReadAnswersOnlyKnownTags) {
    console_.m_cr_mon.srci = 0x1234;
    // The answer has the member's full width: 0x1234 comes back as eight hex digits, although the
    // request gave only 00.
    EXPECT_EQ(Request(console_.m_cr_mon, "READ{XXXX=00,SRCI=00}"),
              "NEST{CRMO=INDI{SRCI=00001234}}");
    EXPECT_EQ(Request(console_.m_cr_mon, "READ{XXXX=00,YYYY=00}"), "");
    console_.m_studio.src_tag = FCC("PGM3");
    // The tag is sent as its four character codes, 50 47 4D 33 for PGM3. The two stream ids are
    // still at their unset value, all bits one.
    EXPECT_EQ(Request(console_.m_studio, "READ{STAG=00,MUTE=00,FSID=00}"),
              "NEST{STMO=INDI{STAG=[50,47,4D,33],MUTE=01,FSID=[FFFFFFFF,FFFFFFFF]}}");
    EXPECT_EQ(Request(console_.m_preview, "READ{EXON=00,SRON=00,TALK=00}"),
              "NEST{PREV=INDI{EXON=00,SRON=00,TALK=01}}");
    EXPECT_EQ(Request(console_.m_cr_hp, "READ{EQHF=00,PVMO=00}"),
              "NEST{CRHP=INDI{EQHF=3E80,PVMO=02}}");
    EXPECT_THAT(echo_.TakeRequests(), IsEmpty());
}

// Source selection and the preview operations come later: their items reach the stand-ins,
// which say so in the log, and are not echoed.
TEST_F(MonHandlerTest, SourceAndPreviewItemsReachTheirStandIns) {
    // Empties the log first, so that the lines searched below come from these requests.
    DrainLogs(100);
    EXPECT_EQ(Request(console_.m_cr_mon, "WRIN{SSEL=01,SRCI=00000005}"), "");
    EXPECT_EQ(Request(console_.m_cr_hp, "WRIN{PVMO=03}"), "");
    EXPECT_EQ(Request(console_.m_preview, "WRIN{EXON=01,EXID=00000002,SRCI=FFFFFFFF}"), "");
    EXPECT_EQ(Request(console_.m_studio, "WRIN{STAG=[50,47,4D,33],SSEL=01}"), "");
    const std::vector<std::string> logs = DrainLogs();
    // The lines are joined so that the search depends neither on their order nor on how they are
    // split.
    std::string all;
    for (const auto& l : logs) all += l + "\n";
    for (const char* what : {"CRMO SSEL", "CRMO SRCI", "CRHP PVMO", "PREV EXON 1", "PREV EXID",
                             "PREV SRCI -1", "STMO STAG", "STMO SSEL"}) {
        EXPECT_NE(all.find(std::string("acl: ") + what + " not handled"), std::string::npos)
            << what << "\n"
            << all;
    }
    EXPECT_EQ(console_.m_cr_mon.ssel_changed, 0);
    EXPECT_EQ(console_.m_changed[c_acl::kFlagCrmo], 0);
    EXPECT_THAT(echo_.TakeRequests(), IsEmpty());
    // The preview routing of the headphones reports success until it is built.
    std::atomic<bool> routed{false};
    // The result is stored from inside the transaction, hence the atomic; get() holds the test
    // until the lambda has finished with the captured local.
    Run([&](c_txn_dscr*) { routed = console_.m_cr_hp.switch_to_preview(true); }).get();
    EXPECT_TRUE(routed);
}

// EXNM is written as the bytes given and echoed with them.
TEST_F(MonHandlerTest, PreviewExternalName) {
    EXPECT_EQ(Request(console_.m_preview, "WRIN{EXNM=[41,42,43]}"),
              "NEST{PREV=INDI{EXNM=[41,42,43]}}");
    EXPECT_THAT(echo_.TakeRequests(), ElementsAre("NEST{PREV=WRIN{EXNM=[41,42,43]}}"));
    // An empty name is not accepted and gets no answer. The flag check after it covers both
    // requests: even the accepted name leaves the preview unmarked.
    EXPECT_EQ(Request(console_.m_preview, "WRIN{EXNM=[]}"), "");
    EXPECT_EQ(console_.m_changed[c_acl::kFlagPrev], 0);
}

TEST_F(MonHandlerTest, HeadphoneModeAndIndependence) {
    EXPECT_EQ(Request(console_.m_cr_hp, "WRIN{MODE=02}"), "NEST{CRHP=INDI{MODE=02}}");
    EXPECT_EQ(console_.m_cr_hp.mode_changed, 1);
    EXPECT_EQ(console_.m_schg, 1);
    // INDP refreshes the monitor displays (a CRSR read) and counts as handled only.
    console_.m_schg = 0;
    // MODE above has raised the same marks and left its own write at the peer. Without this reset
    // the checks for INDP would see those leftovers.
    console_.m_changed.fill(0);
    echo_.TakeRequests();
    EXPECT_EQ(Request(console_.m_cr_hp, "WRIN{INDP=01}"), "NEST{CRHP=INDI{INDP=01}}");
    // The order matters: the engine gets the new INDP first and is read for the displays
    // afterwards.
    EXPECT_THAT(echo_.TakeRequests(),
                ElementsAre("NEST{CRHP=WRIN{INDP=01}}", "NEST{DATA=READ{CRSR=00}}"));
    EXPECT_EQ(console_.m_cr_hp.indp_changed, 1);
    EXPECT_EQ(console_.m_changed[c_acl::kFlagCrhp], 1);
    EXPECT_EQ(console_.m_schg, 0);
}

// A report clears the message, adds the items whose flag is set, clears those flags and returns
// whether anything was added. The items come in a fixed order per monitor, whatever the order in
// which the flags were set.
TEST_F(MonHandlerTest, ChangeReportsPerMonitor) {
    auto& cr = console_.m_cr_mon;
    cr.srci = 9;
    cr.srci_changed = cr.lpid_changed = cr.gain_changed = cr.mode_changed = 1;
    cr.master_gain = -100;
    cr.lpid = 3;
    cr.mode = 2;
    CMsg2 msg;
    msg.SetByte(FCC("XXXX"), 1);  // cleared first
    ASSERT_TRUE(cr.add_changed_to_msg(&msg));
    EXPECT_EQ(TextOfMsg(&msg), "{SRCI=00000009,LPID=00000003,MSGN=FF9C,MODE=02}");
    EXPECT_EQ(cr.srci_changed + cr.lpid_changed + cr.gain_changed + cr.mode_changed, 0);
    // With the flags used up, the second call returns false and still empties the message, so a
    // caller cannot send the previous report twice.
    EXPECT_FALSE(cr.add_changed_to_msg(&msg));
    EXPECT_EQ(msg.Count(), 0);

    auto& hp = console_.m_cr_hp;
    hp.pvmo_changed = hp.ssel_changed = 1;
    // The equalizer keeps its own flag array, and its items follow those of the headphones in the
    // same report.
    hp.eq.changed[acl::c_eq::kChgEqty] = 1;
    ASSERT_TRUE(hp.add_changed_to_msg(&msg));
    EXPECT_EQ(TextOfMsg(&msg), "{SSEL=00,PVMO=02,EQTY=01}");

    auto& pv = console_.m_preview;
    pv.gain_changed = 1;
    pv.master_gain = 0;
    ASSERT_TRUE(pv.add_changed_to_msg(&msg));
    EXPECT_EQ(TextOfMsg(&msg), "{MSGN=0000}");

    auto& st = console_.m_studio;
    st.src_tag = FCC("PHO1");
    st.tag_changed = st.dign_changed = 1;
    st.dign = -300;
    ASSERT_TRUE(st.add_changed_to_msg(&msg));
    EXPECT_EQ(TextOfMsg(&msg), "{STAG=[50,48,4F,31],DIGN=FED4}");
    EXPECT_EQ(st.tag_changed, 0);
}

// The gain write with answer: WRIN{gain} not nested; the answer's value is taken; the change
// flag only for somebody else than the show profile service.
TEST_F(MonHandlerTest, WriteGainTakesTheAnsweredValue) {
    // The engine corrects -100 (FF9C) to -110 (FF92). The write still counts as a success, because
    // the answer is taken over and not compared.
    echo_.SetHook([](const PeerRequest& r) -> std::optional<std::string> {
        if (r.body == "WRIN{CRMG=FF9C}") return "INDI{CRMG=FF92}";
        return std::nullopt;
    });
    std::atomic<bool> ok{false};
    Serve(kLayerShc, [&](c_txn_dscr*) { ok = console_.m_cr_mon.write_gain(-100); }).get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(console_.m_cr_mon.master_gain, -110);
    EXPECT_EQ(console_.m_cr_mon.gain_changed, 0);
    // A write under another layer raises the flag. The hook does not cover STMG, so the peer
    // echoes -50 (FFCE) unchanged.
    Serve(kLayerAcl, [&](c_txn_dscr*) { ok = console_.m_studio.write_gain(-50); }).get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(console_.m_studio.master_gain, -50);
    EXPECT_EQ(console_.m_studio.gain_changed, 1);
    EXPECT_THAT(echo_.TakeRequests(), ElementsAre("WRIN{CRMG=FF9C}", "WRIN{STMG=FFCE}"));
}

TEST_F(MonHandlerTest, WriteGainWithoutAnswerLogsEachTry) {
    // An empty string makes the peer stay silent, whereas nullopt would make it echo.
    echo_.SetHook([](const PeerRequest&) -> std::optional<std::string> { return ""; });
    DrainLogs(100);
    std::atomic<bool> ok{true};
    const auto start = std::chrono::steady_clock::now();
    Run([&](c_txn_dscr*) { ok = console_.m_preview.write_gain(-10); }).get();
    EXPECT_FALSE(ok);
    // The same request goes out three times and each try waits for its own timeout, so the three
    // waits together last at least 5.9 seconds, nearly two seconds per try.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5900));
    // After the failure the member keeps its initial value; the -10 that was asked for must not
    // look as if it were in force.
    EXPECT_EQ(console_.m_preview.master_gain, -32768);
    EXPECT_THAT(echo_.TakeRequests(),
                ElementsAre("WRIN{PVWG=FFF6}", "WRIN{PVWG=FFF6}", "WRIN{PVWG=FFF6}"));
    int lines = 0;
    for (const auto& l : DrainLogs()) lines += CountOf(l, "acl timeout: WRIN(PVWG)");
    EXPECT_EQ(lines, 3);
}

// Without an answer to wait for, the member takes the value asked for at once, here -60 (FFC4),
// and the flag stays clear.
TEST_F(MonHandlerTest, WriteGainNoReplyPostsWrniAndTakesTheValue) {
    std::atomic<bool> ok{false};
    Run([&](c_txn_dscr*) { ok = console_.m_cr_hp.write_gain_no_reply(-60); }).get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(console_.m_cr_hp.master_gain, -60);
    EXPECT_EQ(console_.m_cr_hp.gain_changed, 0);
    std::vector<std::string> got;
    // The routine returns without waiting for the peer, so the request may arrive only later. Each
    // poll empties the peer's list, so the finds are collected in got.
    EXPECT_TRUE(WaitFor(
        [&] {
            for (auto& r : echo_.TakeRequests()) got.push_back(r);
            return !got.empty();
        },
        std::chrono::seconds(3)));
    EXPECT_THAT(got, ElementsAre("WRNI{CRHG=FFC4}"));
}

// This variant works on a tag alone, without a monitor's members, and returns true only when the
// answer equals the value sent: 5 is echoed as 5, but 1 is answered with 2.
TEST_F(MonHandlerTest, PlainGainWriteComparesTheAnswer) {
    echo_.SetHook([](const PeerRequest& r) -> std::optional<std::string> {
        if (r.body == "WRIN{STMG=0001}") return "INDI{STMG=0002}";
        return std::nullopt;
    });
    std::atomic<bool> same{false}, differs{true};
    Run([&](c_txn_dscr*) {
        same = acl::rpl_write_gain(console_.peers(), FCC("STMG"), 5);
        differs = acl::rpl_write_gain(console_.peers(), FCC("STMG"), 1);
    }).get();
    EXPECT_TRUE(same);
    EXPECT_FALSE(differs);
    EXPECT_THAT(echo_.TakeRequests(), ElementsAre("WRIN{STMG=0005}", "WRIN{STMG=0001}"));
}

// One column of the debug view: a stream id of -1 is "-", numbers in the formats of each line,
// the source tag as four characters.
TEST_F(MonHandlerTest, DebugCells) {
    auto& cr = console_.m_cr_mon;
    cr.srci = 0xAB;
    cr.lpid = 0x1F;
    cr.master_gain = -120;
    cr.dign = -300;
    cr.src_tag = FCC("PGM1");
    auto& pv = console_.m_preview;
    pv.fsid[0] = 0x10;
    // Characters that cannot be shown become dots, so this tag prints as "A...". The '<' is
    // replaced as well, since it would open a tag in the HTML cell.
    pv.src_tag = 0x41000A3C;  // 'A', NUL, LF, '<'
    std::string cr_text, pv_text, hp_text;
    Run([&](c_txn_dscr*) {
        c_output_strm out;
        cr.debug_cells(&out);
        cr_text = out.text();
        c_output_strm out2;
        pv.debug_cells(&out2);
        pv_text = out2.text();
        c_output_strm out3;
        console_.m_cr_hp.debug_cells(&out3);
        hp_text = out3.text();
    }).get();
    // Rows that a monitor does not have stay as empty lines, which keeps shared values level
    // across the columns: the gain is the seventh line in all three.
    const std::string br15 = "<br><br><br><br><br><br><br><br><br><br><br><br><br><br><br>";
    EXPECT_EQ(cr_text,
              "<td align=center>CRMO<br>PGM1<br>ab<br>-<br><br>1f<br>-120<br>0<br>0<br>1<br>"
              "-300<br>1<br>" +
                  br15 + "1<br></td>");
    // The preview shows its stream ids in pairs. Only the first one is set, so the first pair
    // reads "10,-" and the second "-,-".
    EXPECT_EQ(pv_text,
              "<td align=center>PREV<br>A...<br>ffffffff<br>10,-<br>-,-<br><br>-32768<br>"
              "0<br>0<br><br><br>1<br><br><br><br><br><br><br><br><br><br><br><br><br>"
              "1<br>0<br>0<br><br><br><br></td>");
    EXPECT_TRUE(
        hp_text.starts_with("<td align=center>CRHP<br>0000<br>ffffffff<br>-<br><br><br>"
                            "-32768<br>0<br>0<br>1<br><br><br>2<br>2<br>1<br>0<br>1<br>1<br>"
                            "0<br>0<br>0<br>16000<br>1000<br>25<br>1<br>"))
        << hp_text;
    // Only the beginning and the end of the headphone column are compared; the lines between them
    // are left open, and the full text is printed on a mismatch.
    EXPECT_TRUE(hp_text.ends_with("<br><br><br><br><br><br><br></td>")) << hp_text;
}

}  // namespace
