// The simulated logic-port devices checked from the console's side: the test plays the console's
// GPIO service with raw UDP on the GPIO multicast group, builds packets from the wire layout, and
// watches the simulator's output lines. Group traffic is only made inside a private network
// namespace (the cases run under tools/netns-run); run anywhere else, they skip themselves, so
// nothing ever joins a group on the machine's own network.
#include <gtest/gtest.h>
#include <net/if.h>

#include <memory>
#include <string>

#include "tests/support/peer_process.h"
#include "tools/peer_common/host_msg.h"

namespace {

using peertest::Bytes;
using peertest::Child;
using peertest::Datagram;
using peertest::Udp;

const std::string kBin = std::string(QUENDA_TEST_BIN_DIR) + "/fake_gpio";
const char* const kGroup = "239.192.255.4";
// The console's transaction address (item -4) on the requests below.
const std::string kAddr = "FFFFFFFC=0002000100050001";
const std::string kStamp = "FFFFFFFD=01," + kAddr;

bool InPrivateNetwork() {
    return if_nametoindex("qveth0") != 0;
}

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

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
}

size_t Count(const std::vector<std::string>& lines, const std::string& part) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
}

class FakeGpioTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!InPrivateNetwork()) GTEST_SKIP() << "runs under tools/netns-run only";
        ASSERT_TRUE(console_.ok());
        Start({});
    }
    void Start(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {kBin};
        argv.insert(argv.end(), extra.begin(), extra.end());
        gpio_ = std::make_unique<Child>(argv);
        ASSERT_TRUE(gpio_->started());
        ASSERT_TRUE(gpio_->WaitFor("ready ")) << "no ready line";
    }
    // Sends one data packet from the console to the devices on the group.
    void ToGroup(const std::string& text, uint32_t tid, uint8_t mode = 0) {
        ASSERT_TRUE(console_.SendTo(kGroup, 2060, peertest::Packet(mode, tid, Encode(text))));
    }

    Udp console_{"10.99.0.1", 0};  // one transaction's client socket of the console
    std::unique_ptr<Child> gpio_;
};

TEST_F(FakeGpioTest, EachPinWriteIsPrintedPerPacketAndPerItem) {
    // The console sends every write twice, unacknowledged: both copies are printed.
    const std::string write = "WRNI{00000307=C0," + kStamp + "}";
    ToGroup(write, 1);
    ToGroup(write, 2);
    // Several pins in one message, and the largest LPID.
    ToGroup("WRNI{00000308=80,7FFFFF04=CA}", 3);
    ToGroup("WRNI{00000309=0001}", 4);
    // Control lines are read before packets, so a marker could overtake them: wait for the last.
    ASSERT_TRUE(gpio_->WaitFor("write lpid=3 pin=9 bad type 8"));
    gpio_->Sync();
    const auto lines = gpio_->seen();
    const std::string all = Joined(lines);
    EXPECT_EQ(Count(lines, "write lpid=3 pin=7 value=0xC0"), 2u) << all;
    EXPECT_EQ(Count(lines, "tid=00000001 ack=no WRNI{00000307=C0," + kStamp + "} t="), 1u) << all;
    EXPECT_EQ(Count(lines, "tid=00000002 ack=no WRNI{00000307=C0,"), 1u) << all;
    EXPECT_EQ(Count(lines, "write lpid=3 pin=8 value=0x80"), 1u) << all;
    EXPECT_EQ(Count(lines, "write lpid=8388607 pin=4 value=0xCA"), 1u) << all;
    EXPECT_EQ(Count(lines, "write lpid=3 pin=9 bad type 8"), 1u) << all;
    // The rx lines come from the console's address and carry the receive time.
    EXPECT_EQ(Count(lines, "rx 10.99.0.1:" + std::to_string(console_.port()) + " tid="), 4u) << all;
    // A write is never answered.
    EXPECT_FALSE(console_.Recv(200));
}

TEST_F(FakeGpioTest, ReadIsAnsweredWithTheInputStates) {
    gpio_->Send("input 1 10 1");
    gpio_->Send("input 1 13 0x41");
    gpio_->Sync();
    // Pins 9 to 13 of logic port 1, as the console asks for them.
    ToGroup("READ{00000109=01,0000010A=01,0000010B=01,0000010C=01,0000010D=01," + kStamp + "}", 10);
    auto reply = console_.Recv(2000);
    ASSERT_TRUE(reply) << Joined(gpio_->Sync());
    ASSERT_GE(reply->bytes.size(), 16u);
    EXPECT_EQ(reply->bytes[0], 3);
    EXPECT_EQ(reply->bytes[1], 0) << "the answer asks for no ACK";
    EXPECT_EQ(reply->bytes[3], 7);
    EXPECT_EQ(Payload(*reply),
              "INDI{00000109=00,0000010A=01,0000010B=00,0000010C=00,0000010D=41,FFFFFFFD=02," +
                  kAddr + "}");
    // Unicast back to the requester.
    char from[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reply->from.sin_addr, from, sizeof from);
    EXPECT_NE(std::string(from), kGroup);
    EXPECT_EQ(ntohs(reply->from.sin_port), 2060);

    // silent: reads go unanswered; writes are still printed.
    gpio_->Send("silent on");
    ToGroup("READ{00000109=01," + kStamp + "}", 11);
    EXPECT_FALSE(console_.Recv(300));
    EXPECT_TRUE(gpio_->WaitFor("read not answered (silent)"));
    gpio_->Send("silent off");
    ToGroup("READ{00000109=01," + kStamp + "}", 12);
    reply = console_.Recv(2000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Payload(*reply), "INDI{00000109=00,FFFFFFFD=02," + kAddr + "}");
}

TEST_F(FakeGpioTest, InputIsReportedToTheGroupOnTheConsolePort) {
    // The console's GPIO service: port 2055 on every address, a member of the group.
    Udp service("0.0.0.0", 2055);
    ASSERT_TRUE(service.ok());
    ip_mreq mreq{};
    inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(setsockopt(service.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);

    gpio_->Send("input 3 9 1");
    auto indi = service.Recv(2000);
    ASSERT_TRUE(indi);
    ASSERT_GE(indi->bytes.size(), 16u);
    EXPECT_EQ(indi->bytes[1], 0) << "a report to the group asks for no ACK";
    EXPECT_EQ(Payload(*indi), "INDI{00000309=01}");
    EXPECT_TRUE(gpio_->WaitFor("tx group 239.192.255.4:2055 tid="));
    // The state is kept for later reads.
    ToGroup("READ{00000309=01," + kStamp + "}", 20);
    auto reply = console_.Recv(2000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Payload(*reply), "INDI{00000309=01,FFFFFFFD=02," + kAddr + "}");
}

TEST_F(FakeGpioTest, UnicastRequestAskingForAnAckIsAcknowledged) {
    gpio_.reset();
    Start({"--bind", "10.99.0.2", "--port", "2070"});
    const Bytes packet = peertest::Packet('M', 30, Encode("WRNI{00000507=C0}"));
    ASSERT_TRUE(console_.SendTo("10.99.0.2", 2070, packet));
    auto ack = console_.Recv(2000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->bytes, peertest::AckOf(packet));
    EXPECT_TRUE(gpio_->WaitFor("tid=0000001E ack=yes WRNI{00000507=C0} t="));
    EXPECT_TRUE(gpio_->WaitFor("write lpid=5 pin=7 value=0xC0"));
}

TEST_F(FakeGpioTest, BadPacketsAndControlLinesAreReported) {
    ASSERT_TRUE(console_.SendTo(kGroup, 2060, Bytes{3, 0, 2, 7}));
    ASSERT_TRUE(console_.SendTo(kGroup, 2060, peertest::Packet(0, 40, Bytes{1, 2, 3})));
    ASSERT_TRUE(
        console_.SendTo(kGroup, 2060, peertest::Packet(0, 41, Encode("WRNI{00000307=C0}"), 3, 6)));
    for (const char* wrong :
         {"input 1 10", "input 8388608 1 1", "input 1 256 1", "silent maybe", "frobnicate"})
        gpio_->Send(wrong);
    ASSERT_TRUE(gpio_->WaitFor("tid=00000029"));
    gpio_->Sync();
    const auto lines = gpio_->seen();
    const std::string all = Joined(lines);
    EXPECT_EQ(Count(lines, "short 4 bytes 03000207 t="), 1u) << all;
    EXPECT_EQ(Count(lines, "tid=00000028 ack=no undecodable 010203 t="), 1u) << all;
    EXPECT_EQ(Count(lines, "tid=00000029 ack=no dropped: type 3 version 6 t="), 1u) << all;
    EXPECT_EQ(Count(lines, "write lpid="), 0u) << all;
    EXPECT_EQ(Count(lines, "error: cannot understand: "), 5u) << all;
}

TEST(FakeGpioProgram, HelpAndBadOptions) {
    {
        Child c({kBin, "--help"});
        std::string out;
        while (auto line = c.ReadLine(3000)) out += *line + "\n";
        EXPECT_EQ(c.Wait(3000), 0);
        EXPECT_NE(out.find("usage: fake_gpio"), std::string::npos) << out;
        EXPECT_NE(out.find("input LPID PIN STATE"), std::string::npos) << out;
    }
    for (const char* opt : {"--port", "--group", "--console-port", "--bind"}) {
        Child c({kBin, opt, opt == std::string("--port") ? "70000" : "10.0.0.1"});
        EXPECT_EQ(c.Wait(3000), 2) << opt;
    }
}

TEST(FakeGpioProgram, QuitsOnQuitOrEndOfInput) {
    if (!InPrivateNetwork()) GTEST_SKIP() << "runs under tools/netns-run only";
    {
        Child c({kBin});
        ASSERT_TRUE(
            c.WaitFor("ready bind 0.0.0.0 port 2060 group 239.192.255.4 console-port 2055"));
        c.Send("quit");
        EXPECT_TRUE(c.WaitFor("bye"));
        EXPECT_EQ(c.Wait(3000), 0);
    }
    {
        Child c({kBin, "--port", "0"});
        ASSERT_TRUE(c.WaitFor("ready"));
        c.CloseInput();
        EXPECT_EQ(c.Wait(3000), 0);
    }
}

}  // namespace
