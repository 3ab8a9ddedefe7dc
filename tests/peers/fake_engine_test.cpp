// The simulated mixing engine checked from the console's side over loopback: the test plays the
// console's supervisor socket, its connector socket and one transaction's client socket with
// raw UDP, builds packets from the wire layout, and watches the simulator's output lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/peers/peer_process.h"
#include "tools/fake_host/host_msg.h"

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

    // The next message on the console's connector socket, acknowledged when it asks for it.
    std::optional<std::string> Reply(int timeout_ms = 2000, bool ack = true) {
        auto d = conn_.Recv(timeout_ms);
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
    const std::string write = "NEST{CH01=WRIN{FAGN=0100}," + kStamp + "}";
    const std::string echo = "NEST{CH01=INDI{FAGN=0100},FFFFFFFD=02," + kAddr + "}";
    uint32_t tid = 700;

    // silence: neither ACK nor answer, to the connector or to the supervisor.
    engine_->Send("silence on");
    Request(write, tid++, 0);
    EXPECT_FALSE(client_.Recv(300));
    EXPECT_FALSE(Reply(100));
    svsr_.SendTo("127.0.0.1", engine_svsr_,
                 peertest::Packet(0, tid++, Encode("NEST{SUPV=READ{STAT=01}}")));
    EXPECT_FALSE(svsr_.Recv(300));
    engine_->Send("reset");

    // nak: refused, nothing served.
    engine_->Send("nak on");
    Request(write, tid++, 'N');
    EXPECT_FALSE(Reply(300));
    engine_->Send("reset");

    // wrong-echo: the echo differs from the value written.
    engine_->Send("wrong-echo on");
    Request(write, tid++);
    EXPECT_EQ(Reply(), "NEST{CH01=INDI{FAGN=0101},FFFFFFFD=02," + kAddr + "}");
    engine_->Send("reset");

    // stat-code: a stamped STAT{CODE} in place of the echo.
    engine_->Send("stat-code 1");
    Request(write, tid++);
    EXPECT_EQ(Reply(), "STAT{CODE=01,FFFFFFFD=02," + kAddr + "}");
    engine_->Send("reset");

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
    Request(write, tid++);
    EXPECT_EQ(Reply(), echo);
    const Bytes one = last_reply_;
    EXPECT_EQ(Reply(), echo);
    EXPECT_EQ(last_reply_, one);
    engine_->Send("reset");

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
