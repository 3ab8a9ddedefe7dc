// The simulated mixing engine checked from the console's side over loopback: the test plays the
// console's supervisor socket, its connector socket and one transaction's client socket with
// raw UDP, builds packets from the wire layout, and watches the simulator's output lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/peer_process.h"
#include "tools/peer_common/host_msg.h"

namespace {

using peertest::Bytes;
using peertest::Child;
using peertest::Datagram;
using peertest::Udp;

const std::string kBin = std::string(QUENDA_TEST_BIN_DIR) + "/fake_engine";
// Item -4 of the requests below: layer 2, node 0x0001, slot 5, sequence 1.
const std::string kAddr = "FFFFFFFC=0002000100050001";
const std::string kStamp = "FFFFFFFD=01," + kAddr + ",FFFFFFFF=0002000100000001";

Bytes Encode(const std::string& text) {
    fakehost::Msg msg;
    std::string err;
    EXPECT_TRUE(fakehost::ParseMsgText(text, &msg, &err)) << text << ": " << err;
    Bytes out;
    EXPECT_TRUE(fakehost::EncodeMsg(msg, &out, &err)) << err;
    return out;
}

std::string Payload(const Datagram& d) {
    fakehost::Msg msg;
    if (d.bytes.size() < 16 || !fakehost::DecodeMsg(d.bytes.data() + 16, d.bytes.size() - 16, &msg))
        return "<undecodable>";
    return fakehost::MsgToText(msg);
}

class FakeEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svsr_.ok() && conn_.ok() && client_.ok());
        engine_ = std::make_unique<Child>(std::vector<std::string>{
            kBin, "--bind", "127.0.0.1", "--svsr-port", "0", "--port", "0", "--console-svsr-port",
            std::to_string(svsr_.port()), "--reply-port", std::to_string(conn_.port())});
        ASSERT_TRUE(engine_->started());
        auto ready = engine_->WaitFor("ready ");
        ASSERT_TRUE(ready) << "no ready line";
        unsigned sp = 0, cp = 0;
        ASSERT_EQ(
            std::sscanf(ready->c_str(), "ready svsr 127.0.0.1:%u conn 127.0.0.1:%u", &sp, &cp), 2)
            << *ready;
        engine_svsr_ = uint16_t(sp);
        engine_conn_ = uint16_t(cp);
    }

    // Sends a request from the transaction client and checks its acknowledgement.
    void Request(const std::string& text, uint32_t tid, char expect = 'A') {
        const Bytes packet = peertest::Packet('M', tid, Encode(text));
        ASSERT_TRUE(client_.SendTo("127.0.0.1", engine_conn_, packet));
        if (expect == 0) return;
        auto ack = client_.Recv(2000);
        ASSERT_TRUE(ack) << "no answer to " << text;
        EXPECT_EQ(ack->bytes, peertest::AckOf(packet, expect));
    }

    // The next message on the console's connector socket, acknowledged when it asks for it. A
    // repeat of the last reply is the engine trying again because our acknowledgement was slow
    // (a busy machine): it is acknowledged again and skipped, unless the test looks for repeats.
    std::optional<std::string> Reply(int timeout_ms = 2000, bool ack = true,
                                     bool skip_repeats = true) {
        auto d = conn_.Recv(timeout_ms);
        while (d && ack && skip_repeats && !last_reply_.empty() && d->bytes == last_reply_) {
            conn_.Reply(d->from, peertest::AckOf(d->bytes));
            d = conn_.Recv(timeout_ms);
        }
        if (!d) return std::nullopt;
        EXPECT_GE(d->bytes.size(), 16u);
        if (d->bytes.size() < 16) return "<short>";
        EXPECT_EQ(d->bytes[0], 3);
        EXPECT_EQ(d->bytes[2], 2);
        EXPECT_EQ(d->bytes[3], 7);
        EXPECT_EQ(d->bytes[1], 'M');
        last_reply_ = d->bytes;
        if (ack) conn_.Reply(d->from, peertest::AckOf(d->bytes));
        return Payload(*d);
    }

    Udp svsr_, conn_, client_;
    std::unique_ptr<Child> engine_;
    uint16_t engine_svsr_ = 0, engine_conn_ = 0;
    Bytes last_reply_;
};

TEST_F(FakeEngineTest, PollIsAnsweredWithState6UntilTheInitialisationWriteThen9) {
    const std::string poll = "NEST{SUPV=READ{QIDE=0100007F,STAT=01}}";
    ASSERT_TRUE(svsr_.SendTo("127.0.0.1", engine_svsr_, peertest::Packet(0, 10, Encode(poll))));
    auto st = svsr_.Recv(2000);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->bytes[1], 0) << "state reports are not acknowledged";
    EXPECT_EQ(Payload(*st), "NEST{SUPV=INDI{STAT=06,ENIP=0100007F}}");
    EXPECT_TRUE(engine_->WaitFor("rx svsr 127.0.0.1:" + std::to_string(svsr_.port()) +
                                 " tid=0000000A mode=0 " + poll));

    // The initialisation write claims the engine for the console named in SSIP (10.1.2.3).
    const std::string init =
        "NEST{SUPV=WRIN{CMND=04,SSIP=0302010A,QIDE=0100007F,APPT=0002,AMXM=0002,AMTM=0002}}";
    ASSERT_TRUE(svsr_.SendTo("127.0.0.1", engine_svsr_, peertest::Packet(0, 11, Encode(init))));
    st = svsr_.Recv(2000);
    ASSERT_TRUE(st);
    EXPECT_EQ(Payload(*st), "NEST{SUPV=INDI{STAT=09,ENIP=0100007F,SSIP=0302010A}}");
    EXPECT_TRUE(engine_->WaitFor("state 9 ssip 10.1.2.3"));

    ASSERT_TRUE(svsr_.SendTo("127.0.0.1", engine_svsr_, peertest::Packet(0, 12, Encode(poll))));
    st = svsr_.Recv(2000);
    ASSERT_TRUE(st);
    EXPECT_EQ(Payload(*st), "NEST{SUPV=INDI{STAT=09,ENIP=0100007F,SSIP=0302010A}}");
    EXPECT_FALSE(client_.Recv(100)) << "a packet without 'M' gets no ACK";
}

TEST_F(FakeEngineTest, StateCommandsReportToTheLastConsoleHeard) {
    ASSERT_TRUE(svsr_.SendTo("127.0.0.1", engine_svsr_,
                             peertest::Packet(0, 1, Encode("NEST{SUPV=READ{STAT=01}}"))));
    ASSERT_TRUE(svsr_.Recv(2000));
    engine_->Send("ssip 10.0.0.9");
    engine_->Send("state 9");
    auto st = svsr_.Recv(2000);
    ASSERT_TRUE(st);
    EXPECT_EQ(Payload(*st), "NEST{SUPV=INDI{STAT=09,ENIP=0100007F,SSIP=0900000A}}");
    engine_->Send("ssip none");
    engine_->Send("state 7 2");
    st = svsr_.Recv(2000);
    ASSERT_TRUE(st);
    EXPECT_EQ(Payload(*st), "NEST{SUPV=INDI{STAT=[07,02],ENIP=0100007F}}");
}

TEST_F(FakeEngineTest, WritesAreEchoedAsStampedRepliesAndReadBack) {
    Request("NEST{CH01=WRIN{FAGN=0100}," + kStamp + "}", 100);
    EXPECT_EQ(Reply(), "NEST{CH01=INDI{FAGN=0100},FFFFFFFD=02," + kAddr + "}");
    ASSERT_GE(last_reply_.size(), 8u);
    EXPECT_TRUE(engine_->WaitFor("rx-ack 127.0.0.1:" + std::to_string(conn_.port())));

    // A read answers the value now in force; an attribute never written reads 0.
    Request("NEST{CH01=READ{FAGN=00,ONSW=00}," + kStamp + "}", 101);
    EXPECT_EQ(Reply(), "NEST{CH01=INDI{FAGN=0100,ONSW=00},FFFFFFFD=02," + kAddr + "}");

    // Values stored by command read back with their own type.
    engine_->Send("set TTCR{GAIN=0123,MODE=00000002}");
    Request("NEST{TTCR=READ{GAIN=00,MODE=00}," + kStamp + "}", 110);
    EXPECT_EQ(Reply(), "NEST{TTCR=INDI{GAIN=0123,MODE=00000002},FFFFFFFD=02," + kAddr + "}");

    // Several objects in one request: one INDI under each.
    Request("NEST{CH02=WRIN{LABL=\"abc\"},M007=WRIN{TM01=00000005}," + kStamp + "}", 102);
    EXPECT_EQ(Reply(),
              "NEST{CH02=INDI{LABL=\"abc\"},M007=INDI{TM01=00000005},FFFFFFFD=02," + kAddr + "}");

    // Without item -4 the requester's address comes from item -1.
    Request("NEST{CH01=WRIN{ONSW=01},FFFFFFFD=01,FFFFFFFF=0002000100070009}", 103);
    EXPECT_EQ(Reply(), "NEST{CH01=INDI{ONSW=01},FFFFFFFD=02,FFFFFFFC=0002000100070009}");
}

TEST_F(FakeEngineTest, WrniIsEchoedOnlyWhenItCarriesAReturnAddress) {
    Request("WRNI{FA01=0123}", 200);
    EXPECT_FALSE(Reply(300)) << "a fader write without return address is not answered";
    Request("WRNI{FA02=0042," + kStamp + "}", 201);
    EXPECT_EQ(Reply(), "INDI{FA02=0042,FFFFFFFD=02," + kAddr + "}");
    engine_->Send("wrni-echo off");
    Request("WRNI{FA02=0043," + kStamp + "}", 202);
    EXPECT_FALSE(Reply(300));
    // The unanswered write still took effect.
    Request("READ{FA01=00," + kStamp + "}", 203);
    EXPECT_EQ(Reply(), "INDI{FA01=0123,FFFFFFFD=02," + kAddr + "}");
}

TEST_F(FakeEngineTest, DataBlocksHaveTheEngineSizes) {
    struct Case {
        const char* tag;
        size_t size;
    } cases[] = {{"CHST", 324}, {"CRSR", 156}, {"STSR", 72}, {"MXMO", 32},
                 {"CROP", 12},  {"STOP", 12},  {"HPOP", 10}, {"HPEQ", 20}};
    uint32_t tid = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        Request(std::string("NEST{DATA=READ{") + c.tag + "=00}," + kStamp + "}", tid++);
        auto reply = Reply();
        ASSERT_TRUE(reply);
        fakehost::Msg msg;
        std::string err;
        ASSERT_TRUE(fakehost::ParseMsgText(*reply, &msg, &err)) << err;
        const fakehost::Item* data = fakehost::FindItem(msg, fakehost::Tag("DATA"));
        ASSERT_TRUE(data && data->type == 6);
        ASSERT_EQ(data->nested[0].tag, fakehost::Tag("INDI"));
        ASSERT_EQ(data->nested[0].items.size(), 1u);
        EXPECT_EQ(data->nested[0].items[0].type, 3);
        EXPECT_EQ(data->nested[0].items[0].entries.size(), c.size);
    }

    // A block written (or set by command) is what later reads give, whatever its size.
    Request("NEST{DATA=WRIN{HPOP=[01,00,00,00,12,34,01,01,00,02]}," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(),
              "NEST{DATA=INDI{HPOP=[01,00,00,00,12,34,01,01,00,02]},FFFFFFFD=02," + kAddr + "}");
    engine_->Send("block CRSR 0102");
    Request("NEST{DATA=READ{HPOP=00,CRSR=00,XXXX=00}," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(),
              std::string("NEST{DATA=INDI{HPOP=[01,00,00,00,12,34,01,01,00,02],CRSR=[01,02]},") +
                  "FFFFFFFD=02," + kAddr + "}");
}

TEST_F(FakeEngineTest, RepeatedPacketIsAcknowledgedAgainButServedOnce) {
    Request("NEST{CH01=WRIN{FAGN=0001}," + kStamp + "}", 400);
    EXPECT_TRUE(Reply());
    Request("NEST{CH01=WRIN{FAGN=0001}," + kStamp + "}", 400);
    EXPECT_FALSE(Reply(300));
    EXPECT_TRUE(engine_->WaitFor("tid=00000190 mode=M repeat"));
}

TEST_F(FakeEngineTest, UnacknowledgedReplyIsTriedThreeTimesWithOneTid) {
    Request("NEST{CH01=WRIN{FAGN=0002}," + kStamp + "}", 500);
    auto first = Reply(2000, false);
    ASSERT_TRUE(first);
    const Bytes sent = last_reply_;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Reply(2000, false), first);
        EXPECT_EQ(last_reply_, sent) << "a retry is the same packet";
    }
    EXPECT_FALSE(Reply(400, false));
    EXPECT_TRUE(engine_->WaitFor("tx-timeout 127.0.0.1:" + std::to_string(conn_.port())));
}

TEST_F(FakeEngineTest, MalformedPacketsAreRefusedOrDropped) {
    const Bytes msg = Encode("NEST{CH01=WRIN{FAGN=0001}}");
    // Packet types 0 to 2 and replies ('T') are refused with a NAK, never served.
    for (uint8_t type : {0, 1, 2}) {
        const Bytes p = peertest::Packet('M', 600 + type, msg, type);
        client_.SendTo("127.0.0.1", engine_conn_, p);
        auto a = client_.Recv(2000);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->bytes, peertest::AckOf(p, 'N'));
    }
    const Bytes t = peertest::Packet('T', 610, msg);
    client_.SendTo("127.0.0.1", engine_conn_, t);
    auto a = client_.Recv(2000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bytes, peertest::AckOf(t, 'N'));
    // Another version: no answer at all. A short datagram and an undecodable payload are
    // reported on the output.
    client_.SendTo("127.0.0.1", engine_conn_, peertest::Packet('M', 611, msg, 3, 6));
    EXPECT_FALSE(client_.Recv(200));
    client_.SendTo("127.0.0.1", engine_conn_, Bytes{3, 'M', 2, 7});
    client_.SendTo("127.0.0.1", engine_conn_, peertest::Packet(0, 612, Bytes{1, 2, 3}));
    EXPECT_FALSE(Reply(200));
    auto lines = engine_->Sync();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(all.find("dropped: version 6"), std::string::npos) << all;
    EXPECT_NE(all.find("short 4 bytes 034D0207"), std::string::npos) << all;
    EXPECT_NE(all.find("undecodable 010203"), std::string::npos) << all;
}

TEST_F(FakeEngineTest, FaultSwitches) {
    // Each switch is in force before the next packet: control lines and packets come on
    // different descriptors, so the test waits for the engine to have read the line.
    const std::string write = "NEST{CH01=WRIN{FAGN=0100}," + kStamp + "}";
    const std::string echo = "NEST{CH01=INDI{FAGN=0100},FFFFFFFD=02," + kAddr + "}";
    uint32_t tid = 700;

    // silence: neither ACK nor answer, to the connector or to the supervisor.
    engine_->Send("silence on");
    engine_->Sync();
    Request(write, tid++, 0);
    EXPECT_FALSE(client_.Recv(300));
    EXPECT_FALSE(Reply(100));
    svsr_.SendTo("127.0.0.1", engine_svsr_,
                 peertest::Packet(0, tid++, Encode("NEST{SUPV=READ{STAT=01}}")));
    EXPECT_FALSE(svsr_.Recv(300));
    engine_->Send("reset");
    engine_->Sync();

    // nak: refused, nothing served.
    engine_->Send("nak on");
    engine_->Sync();
    Request(write, tid++, 'N');
    EXPECT_FALSE(Reply(300));
    engine_->Send("reset");
    engine_->Sync();

    // wrong-echo: the echo differs from the value written.
    engine_->Send("wrong-echo on");
    engine_->Sync();
    Request(write, tid++);
    EXPECT_EQ(Reply(), "NEST{CH01=INDI{FAGN=0101},FFFFFFFD=02," + kAddr + "}");
    engine_->Send("reset");
    engine_->Sync();

    // stat-code: a stamped STAT{CODE} in place of the echo.
    engine_->Send("stat-code 1");
    engine_->Sync();
    Request(write, tid++);
    EXPECT_EQ(Reply(), "STAT{CODE=01,FFFFFFFD=02," + kAddr + "}");
    engine_->Send("reset");
    engine_->Sync();

    // drop-acks: the first packet is served but not acknowledged; its retry is acknowledged
    // and not served again.
    engine_->Send("drop-acks 1");
    engine_->Sync();
    const Bytes p = peertest::Packet('M', tid++, Encode(write));
    client_.SendTo("127.0.0.1", engine_conn_, p);
    EXPECT_EQ(Reply(), echo);
    EXPECT_FALSE(client_.Recv(100));
    client_.SendTo("127.0.0.1", engine_conn_, p);
    auto a = client_.Recv(2000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bytes, peertest::AckOf(p));
    EXPECT_FALSE(Reply(200));

    // dup: the answer comes twice with one TID.
    engine_->Send("dup on");
    engine_->Sync();
    Request(write, tid++);
    EXPECT_EQ(Reply(), echo);
    const Bytes one = last_reply_;
    EXPECT_EQ(Reply(2000, true, false), echo);
    EXPECT_EQ(last_reply_, one);
    engine_->Send("reset");
    engine_->Sync();

    // delay: the answer is held back; the ACK is not.
    engine_->Send("delay 300");
    engine_->Sync();
    const auto start = peertest::Clock::now();
    Request(write, tid++);
    EXPECT_EQ(Reply(3000), echo);
    EXPECT_GE(peertest::Clock::now() - start, std::chrono::milliseconds(250));
}

TEST_F(FakeEngineTest, SendCommandsReachTheConsole) {
    engine_->Send("send conn NEST{CH01=INDI{FAGN=0001}}");
    EXPECT_TRUE(engine_->WaitFor("error: no console known yet"));
    Request("NEST{CH01=WRIN{FAGN=0100}," + kStamp + "}", 800);
    ASSERT_TRUE(Reply());
    engine_->Send("send conn NEST{CH01=INDI{FAGN=0001}}");
    EXPECT_EQ(Reply(), "NEST{CH01=INDI{FAGN=0001}}");
    engine_->Send("send svsr NEST{SUPV=INDI{STAT=00}}");
    auto st = svsr_.Recv(2000);
    ASSERT_TRUE(st);
    EXPECT_EQ(Payload(*st), "NEST{SUPV=INDI{STAT=00}}");
}

// The object model: what a write puts in force is what its echo and later reads report.
TEST_F(FakeEngineTest, EchoAndReadGiveTheValueInForce) {
    uint32_t tid = 900;
    Request("NEST{CH01=WRIN{ONSW=01}," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "NEST{CH01=INDI{ONSW=01},FFFFFFFD=02," + kAddr + "}");

    // An engine that puts another value in force echoes that value, and reads agree with it;
    // the counter covers one write, and other attributes are not touched.
    engine_->Send("wrong-echo-next CH01 ONSW 1");
    Request("NEST{CH01=WRIN{ONSW=00},CH02=WRIN{ONSW=00}," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "NEST{CH01=INDI{ONSW=01},CH02=INDI{ONSW=00},FFFFFFFD=02," + kAddr + "}");
    Request("NEST{CH01=READ{ONSW=00}," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "NEST{CH01=INDI{ONSW=01},FFFFFFFD=02," + kAddr + "}");
    Request("NEST{CH01=WRIN{ONSW=00}," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "NEST{CH01=INDI{ONSW=00},FFFFFFFD=02," + kAddr + "}");

    // value+1 keeps the width of the item: a short at its top wraps, a pair changes its first.
    engine_->Send("wrong-echo-next M007 TM01 1");
    engine_->Send("wrong-echo-next CH03 FAGN 1");
    Request("NEST{M007=WRIN{TM01=FFFFFFFF},CH03=WRIN{FAGN=FFFF}," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(),
              "NEST{M007=INDI{TM01=00000000},CH03=INDI{FAGN=0000},FFFFFFFD=02," + kAddr + "}");
}

TEST_F(FakeEngineTest, FaderLevelsAndTopLevelGainsShareTheModel) {
    uint32_t tid = 1000;
    // The console's unanswered fader write is the channel's FAGN.
    Request("WRNI{FA05=0123}", tid++);
    Request("WRNI{FA05=0456}", tid++);
    EXPECT_FALSE(Reply(200));
    Request("NEST{CH05=READ{FAGN=00}," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "NEST{CH05=INDI{FAGN=0456},FFFFFFFD=02," + kAddr + "}");

    // A confirmed fader write is echoed under its own tag, and sets the same level.
    Request("WRIN{FA05=0200," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "INDI{FA05=0200,FFFFFFFD=02," + kAddr + "}");
    Request("NEST{CH05=READ{FAGN=00}," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "NEST{CH05=INDI{FAGN=0200},FFFFFFFD=02," + kAddr + "}");

    // An unanswered fader write is no echo: it leaves a wrong-echo-next counter for the next
    // confirmed one.
    engine_->Send("wrong-echo-next - FA06 1");
    Request("WRNI{FA06=0010}", tid++);
    Request("NEST{CH06=READ{FAGN=00}," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "NEST{CH06=INDI{FAGN=0010},FFFFFFFD=02," + kAddr + "}");
    Request("WRIN{FA06=0020," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "INDI{FA06=0021,FFFFFFFD=02," + kAddr + "}");

    // Master gains not nested: WRIN is answered with the value, WRNI stores without a word.
    Request("WRIN{CRMG=0300," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "INDI{CRMG=0300,FFFFFFFD=02," + kAddr + "}");
    Request("WRNI{STMG=0044}", tid++);
    EXPECT_FALSE(Reply(200));
    Request("READ{STMG=00,CRMG=00," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "INDI{STMG=0044,CRMG=0300,FFFFFFFD=02," + kAddr + "}");
}

// The display records and the channel-state block are built from the model at each read.
TEST_F(FakeEngineTest, DisplayRecordsAndChannelStateFollowTheModel) {
    uint32_t tid = 1100;
    auto block = [&](const char* tag) {
        Request(std::string("NEST{DATA=READ{") + tag + "=00}," + kStamp + "}", tid++);
        std::vector<uint8_t> bytes;
        auto reply = Reply();
        fakehost::Msg msg;
        std::string err;
        if (!reply || !fakehost::ParseMsgText(*reply, &msg, &err)) return bytes;
        const fakehost::Item* data = fakehost::FindItem(msg, fakehost::Tag("DATA"));
        if (!data || data->type != 6 || data->nested[0].items.empty()) return bytes;
        for (uint64_t e : data->nested[0].items[0].entries) bytes.push_back(uint8_t(e));
        return bytes;
    };

    // Nothing written: word 1 at the front, the monitors audible and in their normal modes.
    auto crsr = block("CRSR");
    ASSERT_EQ(crsr.size(), 156u);
    EXPECT_EQ(std::vector<uint8_t>(crsr.begin(), crsr.begin() + 4),
              (std::vector<uint8_t>{1, 0, 0, 0}));
    for (size_t i = 4; i < 144; ++i) ASSERT_EQ(crsr[i], 0) << "byte " << i;
    EXPECT_EQ(crsr[144], 0);
    EXPECT_EQ(crsr[145], 0);
    for (size_t i : {146, 147, 148, 149, 154, 155}) EXPECT_EQ(crsr[i], 1) << "byte " << i;
    auto stsr = block("STSR");
    ASSERT_EQ(stsr.size(), 72u);
    EXPECT_EQ(stsr[0], 1);
    EXPECT_EQ(stsr[68], 0);
    EXPECT_EQ(stsr[69], 1);
    EXPECT_EQ(stsr[71], 1);

    // Writes from the console and values put in by control lines.
    Request("NEST{CH02=WRIN{PREV=01},CH05=WRIN{TTCR=01},CH64=WRIN{TTST=01},CRMO=WRIN{MUTE=00}," +
                kStamp + "}",
            tid++);
    ASSERT_TRUE(Reply());
    engine_->Send("set CRMO SSEL byte 3");
    engine_->Send("set CRHP SSEL byte 22");
    engine_->Send("set CRHP TALK byte 2");
    engine_->Send("set PREV MUTE byte 0");
    engine_->Send("set STMO SSEL byte 0x07");
    engine_->Send("set STMO MUTE byte 0");
    engine_->Send("set CH09 TTCR byte 2");  // only 1 counts as talking
    crsr = block("CRSR");
    ASSERT_EQ(crsr.size(), 156u);
    for (size_t k = 0; k < 64; ++k) {
        EXPECT_EQ(crsr[4 + k], k == 1 ? 1 : 0) << "preview of channel " << k + 1;
        EXPECT_EQ(crsr[68 + k], k == 4 || k == 63 ? 1 : 0) << "talk of channel " << k + 1;
    }
    EXPECT_EQ(crsr[144], 3);
    EXPECT_EQ(crsr[145], 22);
    EXPECT_EQ(crsr[146], 1);
    EXPECT_EQ(crsr[147], 1);
    EXPECT_EQ(crsr[148], 2);
    EXPECT_EQ(crsr[149], 1);
    EXPECT_EQ(crsr[154], 0);
    EXPECT_EQ(crsr[155], 0);
    stsr = block("STSR");
    ASSERT_EQ(stsr.size(), 72u);
    for (size_t k = 0; k < 64; ++k)
        EXPECT_EQ(stsr[4 + k], k == 4 || k == 63 ? 1 : 0) << "talk of channel " << k + 1;
    EXPECT_EQ(stsr[68], 7);
    EXPECT_EQ(stsr[69], 1);
    EXPECT_EQ(stsr[71], 0);

    // CHST: the five arrays by channel index, set per channel.
    engine_->Send("chst 1 1 0 2 0 0");
    engine_->Send("chst CH64 255 3 4 5 6");
    auto chst = block("CHST");
    ASSERT_EQ(chst.size(), 324u);
    EXPECT_EQ(std::vector<uint8_t>(chst.begin(), chst.begin() + 4),
              (std::vector<uint8_t>{1, 0, 0, 0}));
    const uint8_t first[5] = {1, 0, 2, 0, 0}, last[5] = {255, 3, 4, 5, 6};
    for (size_t a = 0; a < 5; ++a) {
        EXPECT_EQ(chst[4 + 64 * a], first[a]) << "array " << a;
        EXPECT_EQ(chst[4 + 64 * a + 63], last[a]) << "array " << a;
        for (size_t k = 1; k < 63; ++k) ASSERT_EQ(chst[4 + 64 * a + k], 0);
    }

    // A stored block wins over the model.
    engine_->Send("block STSR 0203");
    EXPECT_EQ(block("STSR"), (std::vector<uint8_t>{2, 3}));
    auto lines = engine_->Sync();
    for (const auto& l : lines) EXPECT_EQ(l.find("error"), std::string::npos) << l;
}

TEST_F(FakeEngineTest, SilenceNextHoldsBackOneAttributeOnly) {
    uint32_t tid = 1200;
    engine_->Send("silence-next CRMO MUTE 2");
    // Acknowledged, but neither answered nor put in force.
    Request("NEST{CRMO=WRIN{MUTE=00}," + kStamp + "}", tid++);
    EXPECT_FALSE(Reply(300));
    EXPECT_TRUE(engine_->WaitFor("silenced CRMO.MUTE left 1"));
    // Other attributes of the same object are served meanwhile.
    Request("NEST{CRMO=WRIN{SSEL=02}," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "NEST{CRMO=INDI{SSEL=02},FFFFFFFD=02," + kAddr + "}");
    // A read naming it counts too.
    Request("NEST{CRMO=READ{MUTE=00}," + kStamp + "}", tid++);
    EXPECT_FALSE(Reply(300));
    EXPECT_TRUE(engine_->WaitFor("silenced CRMO.MUTE left 0"));
    // Used up: served again, and the silenced write never took effect.
    Request("NEST{CRMO=READ{MUTE=00}," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "NEST{CRMO=INDI{MUTE=00},FFFFFFFD=02," + kAddr + "}");
    Request("NEST{CRMO=WRIN{MUTE=01}," + kStamp + "}", tid++);
    EXPECT_EQ(Reply(), "NEST{CRMO=INDI{MUTE=01},FFFFFFFD=02," + kAddr + "}");

    // DATA blocks are named under DATA.
    engine_->Send("silence-next DATA CRSR 1");
    Request("NEST{DATA=READ{CRSR=00}," + kStamp + "}", tid++);
    EXPECT_FALSE(Reply(300));
    Request("NEST{DATA=READ{CRSR=00}," + kStamp + "}", tid++);
    EXPECT_TRUE(Reply());
}

TEST_F(FakeEngineTest, ReceivedLinesCarryIncreasingMonotonicTimes) {
    auto time_of = [](const std::string& line) {
        const size_t p = line.rfind(" t=");
        EXPECT_NE(p, std::string::npos) << line;
        return p == std::string::npos ? -1.0 : std::strtod(line.c_str() + p + 3, nullptr);
    };
    Request("NEST{CH01=WRIN{MUTE=00}," + kStamp + "}", 1300);
    ASSERT_TRUE(Reply());
    auto first = engine_->WaitFor("tid=00000514 mode=M NEST{CH01=WRIN{MUTE=00}");
    ASSERT_TRUE(first);
    usleep(50000);
    Request("NEST{CH01=WRIN{ONSW=01}," + kStamp + "}", 1301);
    ASSERT_TRUE(Reply());
    auto second = engine_->WaitFor("tid=00000515 mode=M NEST{CH01=WRIN{ONSW=01}");
    ASSERT_TRUE(second);
    EXPECT_GE(time_of(*second) - time_of(*first), 0.045) << *first << "\n" << *second;
    // Six digits of microseconds.
    const std::string t = second->substr(second->rfind(" t=") + 3);
    EXPECT_EQ(t.size() - t.find('.'), 7u) << t;
    // The acknowledgement of our answer is a received packet too.
    auto ack = engine_->WaitFor("rx-ack ");
    ASSERT_TRUE(ack);
    EXPECT_GE(time_of(*ack), time_of(*second));
}

// The lines about a request are printed after its acknowledgement and reply were sent, in their
// usual order, so a round trip through the engine does not include the writing of its trace:
// once the line that the request was received is read, both packets are waiting already (loopback
// delivers a datagram before sendto returns, so no wait is needed to see them).
TEST_F(FakeEngineTest, AnswersAreSentBeforeTheirLinesArePrinted) {
    const Bytes packet =
        peertest::Packet('M', 1400, Encode("NEST{CH01=READ{FAGN=00}," + kStamp + "}"));
    ASSERT_TRUE(client_.SendTo("127.0.0.1", engine_conn_, packet));
    const std::string client = "127.0.0.1:" + std::to_string(client_.port());
    ASSERT_TRUE(engine_->WaitFor("ack " + client + " tid=00000578"));
    ASSERT_TRUE(engine_->WaitFor("rx conn " + client + " tid=00000578 mode=M NEST{CH01=READ"));
    auto ack = client_.Recv(0);
    ASSERT_TRUE(ack) << "the acknowledgement was not sent before the line";
    EXPECT_EQ(ack->bytes, peertest::AckOf(packet, 'A'));
    EXPECT_EQ(Reply(0), "NEST{CH01=INDI{FAGN=00},FFFFFFFD=02," + kAddr + "}")
        << "the reply was not sent before the line";
    EXPECT_TRUE(engine_->WaitFor("tx conn 127.0.0.1:" + std::to_string(conn_.port())));
}

TEST_F(FakeEngineTest, SetAndDumpControlLines) {
    engine_->Send("set CRMO SSEL byte 3");
    engine_->Send("set CH01 LABL text \"Mic 1\"");
    engine_->Send("set M007 TM01 long 0x10");
    engine_->Send("set CH01 NAME bytes 0102");
    engine_->Send("set - FA01 short 256");  // the fader level of channel 1
    engine_->Send("dump CRMO");
    EXPECT_TRUE(engine_->WaitFor("dump CRMO {SSEL=03}"));
    engine_->Send("dump CH01");
    EXPECT_TRUE(engine_->WaitFor("dump CH01 {FAGN=0100,LABL=\"Mic 1\",NAME=[01,02]}"));
    engine_->Send("dump M007");
    EXPECT_TRUE(engine_->WaitFor("dump M007 {TM01=00000010}"));
    engine_->Send("dump CH02");
    EXPECT_TRUE(engine_->WaitFor("dump CH02 {}"));
    for (const char* wrong :
         {"set CRMO SSEL byte 256", "set CRMO SSEL word 1", "set CRMO SS byte 1",
          "chst 65 0 0 0 0 0", "chst 1 0 0 0 0", "silence-next CRMO MUTE x"}) {
        engine_->Send(wrong);
        EXPECT_TRUE(engine_->WaitFor(std::string("error: cannot understand: ") + wrong)) << wrong;
    }
}

// On one host the console's supervisor socket is bound to every address; the engine binds the
// same port on 127.0.0.2 alone and still gets what is sent to it, while its reports reach the
// console.
TEST(FakeEngineProgram, SharesTheSupervisorPortWithAWildcardConsoleSocket) {
    Udp console("0.0.0.0", 0);
    ASSERT_TRUE(console.ok());
    const std::string port = std::to_string(console.port());
    Child engine({kBin, "--bind", "127.0.0.2", "--svsr-port", port, "--console-svsr-port", port,
                  "--port", "0"});
    ASSERT_TRUE(engine.WaitFor("ready svsr 127.0.0.2:" + port)) << "cannot share the port";
    ASSERT_TRUE(console.SendTo("127.0.0.2", console.port(),
                               peertest::Packet(0, 1, Encode("NEST{SUPV=READ{STAT=01}}"))));
    auto st = console.Recv(2000);
    ASSERT_TRUE(st);
    EXPECT_EQ(Payload(*st), "NEST{SUPV=INDI{STAT=06,ENIP=0200007F}}");
    EXPECT_TRUE(engine.WaitFor("rx svsr 127.0.0.1:" + port));
}

TEST(FakeEngineProgram, QuitsOnQuitOrEndOfInputAndRefusesBadOptions) {
    {
        Child c({kBin, "--bind", "127.0.0.1", "--svsr-port", "0", "--port", "0"});
        ASSERT_TRUE(c.WaitFor("ready"));
        c.Send("quit");
        EXPECT_EQ(c.Wait(3000), 0);
    }
    {
        Child c({kBin, "--bind", "127.0.0.1", "--svsr-port", "0", "--port", "0"});
        ASSERT_TRUE(c.WaitFor("ready"));
        c.CloseInput();
        EXPECT_EQ(c.Wait(3000), 0);
    }
    {
        Child c({kBin, "--port", "70000"});
        EXPECT_EQ(c.Wait(3000), 2);
    }
}

}  // namespace
