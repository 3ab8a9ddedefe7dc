// The engine's start-up end to end, in a private network namespace: rpl_engine (the engine with
// its interface layers and a probe layer in place of the console logic) started by fake_host on
// the console side, fake_engine as the mixing engine on 10.99.0.2. Each test drives both peers
// through their control lines and reads what they printed: the engine state reaching the host,
// the initialisation write, writes to the engine through the connector and their outcome, the
// connector turning away a stranger, and a logic-port input reaching the host link.
//
// Inside the namespace both addresses are local, so a packet to 10.99.0.2 would leave with
// 10.99.0.2 as its source and the engine would answer itself; the local route of 10.99.0.2 is
// given 10.99.0.1 as preferred source, so the console speaks from 10.99.0.1 as on a real net.
// For the same reason qveth1 is made a non-multicast link: the console takes the first
// broadcast+multicast interface on the engine's net as its own address.
//
// fake_host prints a message only when one of its commands reads it, so every check of the
// host's output is preceded by an `expect` (or `reply`) that reads up to that message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/console_rig.h"
#include "tests/support/scratch.h"
#include "tools/peer_common/host_msg.h"

namespace {

using namespace console_rig;

// One reliable-UDP data packet: type 3, mode, kind 2 (message), version 7, TID, then the message.
std::vector<uint8_t> Packet(const std::string& text, uint8_t mode, uint32_t tid) {
    fakehost::Msg msg;
    std::string error;
    std::vector<uint8_t> payload;
    EXPECT_TRUE(fakehost::ParseMsgText(text, &msg, &error)) << error;
    EXPECT_TRUE(fakehost::EncodeMsg(msg, &payload, &error)) << error;
    // Sized once and filled by index: growing a 16-byte vector by insert trips a GCC 12
    // -Warray-bounds false positive under -O3.
    constexpr size_t kHeader = 16;
    std::vector<uint8_t> packet(kHeader + payload.size(), 0);
    const uint8_t header[8] = {
        3, mode, 2, 7, uint8_t(tid >> 24), uint8_t(tid >> 16), uint8_t(tid >> 8), uint8_t(tid)};
    for (size_t i = 0; i < sizeof header; ++i) packet[i] = header[i];
    for (size_t i = 0; i < payload.size(); ++i) packet[kHeader + i] = payload[i];
    return packet;
}

int UdpFrom(const char* addr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
}

bool SendTo(int fd, const char* addr, uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, addr, &to.sin_addr);
    return ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == ssize_t(bytes.size());
}

class StartupTest : public ConsoleRigTest {
protected:
    StartupTest() : ConsoleRigTest("startup") {}

    void SetUp() override {
        ConsoleRigTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(
            StartEngine("ready svsr 10.99.0.2:4002 conn 10.99.0.2:5003 state 6"));
        ASSERT_NO_FATAL_FAILURE(StartHost("rpl_engine", {"--env", "RPL_ENGINE_ADDR=10.99.0.2"}));
    }

    // Configures the console (engine 10.99.0.2, channel 1) and waits for the engine to be ready.
    void Configure() { ConsoleRigTest::Configure("1"); }
    // Asks the probe to write NEST{CH01: WRIN{FAGN=0100}}; the text of the host's answer.
    std::string ProbeWrite(int n) {
        host_->Say("request RPLW{CH01=WRIN{FAGN=0100}}");
        host_->Say("reply");
        host_->Say("echo probe " + std::to_string(n));
        EXPECT_TRUE(host_->WaitFor("probe " + std::to_string(n) + "\n")) << host_->Output();
        const std::string out = host_->Output();
        const size_t end = out.find("probe " + std::to_string(n) + "\n");
        const size_t at = out.rfind("< RPLR{", end);
        if (at == std::string::npos) return "";
        return out.substr(at, out.find('\n', at) - at);
    }
};

TEST_F(StartupTest, TheEngineIsInitialisedOnceConfiguredAndBecomesReady) {
    // The first poll goes out at once and is answered with state 6; with no console
    // configuration yet the answer is ignored: no initialisation, no state for the host.
    ASSERT_TRUE(engine_->WaitFor("tx svsr 10.99.0.1:4002")) << engine_->Output();
    host_->Say("none 1000 NEST{SUPV=INDI{STAT=06");
    host_->Say("echo quiet");
    ASSERT_TRUE(host_->WaitFor("quiet\n")) << host_->Output();
    EXPECT_EQ(host_->Output().find("FAIL"), std::string::npos) << host_->Output();
    EXPECT_EQ(engine_->Output().find("SUPV=WRIN"), std::string::npos) << engine_->Output();

    Configure();
    const std::string host = host_->Output();
    const size_t six = host.find("< NEST{SUPV=INDI{STAT=06}}");
    ASSERT_NE(six, std::string::npos) << host;
    EXPECT_LT(six, host.find("< NEST{SUPV=INDI{STAT=09}}")) << host;
    // The initialisation write names the console as the engine sees it, and the engine
    // registered that console.
    const std::string engine = engine_->Output();
    EXPECT_NE(engine.find("rx svsr 10.99.0.1:4002 tid="), std::string::npos) << engine;
    EXPECT_NE(engine.find("NEST{SUPV=WRIN{CMND=04,SSIP="), std::string::npos) << engine;
    const size_t ssip = engine.find("SSIP=", engine.find("SUPV=WRIN"));
    const std::string value = engine.substr(ssip + 5, 8);
    EXPECT_NE(engine.find("state 9 ssip"), std::string::npos) << engine;
    // The engine prints its answer once it has sent it, so the console may pass the state on
    // before the line is there.
    EXPECT_TRUE(engine_->WaitFor("INDI{STAT=09,ENIP=0200630A,SSIP=" + value)) << engine_->Output();
}

TEST_F(StartupTest, AWriteThroughTheConnectorGetsTheEngineEchoAlsoAfterALostAck) {
    // The first ACK the engine sends is the one for the first write.
    engine_->Say("drop-acks 1");
    Configure();
    EXPECT_EQ(ProbeWrite(1).rfind("< RPLR{STAT=00000000,ECHO=INDI{FAGN=0100}", 0), 0u)
        << host_->Output() << engine_->Output();
    EXPECT_GE(Count(engine_->Output(), "repeat"), 1u) << engine_->Output();
    EXPECT_EQ(ProbeWrite(2).rfind("< RPLR{STAT=00000000,ECHO=INDI{FAGN=0100}", 0), 0u)
        << host_->Output();
}

TEST_F(StartupTest, ASilentEngineFailsTheWriteAndIsReportedGoneAfterTenSeconds) {
    Configure();
    engine_->Say("silence on");
    engine_->Say("echo silent");
    ASSERT_TRUE(engine_->WaitFor("silent"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ProbeWrite(1).rfind("< RPLR{STAT=FFFFFFFF", 0), 0u) << host_->Output();
    host_->Say("expect NEST{SUPV=INDI{STAT=00}}");
    host_->Say("echo gone");
    ASSERT_TRUE(host_->WaitFor("gone\n", 30000)) << host_->Output();
    EXPECT_EQ(host_->Output().find("FAIL"), std::string::npos) << host_->Output();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(StartupTest, APacketFromAnotherSenderIsNotServed) {
    Configure();
    const int stranger = UdpFrom("10.99.0.1");
    ASSERT_TRUE(SendTo(stranger, "10.99.0.1", 6003, Packet("RPLW{CH01=WRIN{FAGN=0100}}", 'M', 7)));
    pollfd pfd{stranger, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 500), 0) << "the stranger got an answer";
    ::close(stranger);
    // The engine itself is still served: its request is acknowledged and answered.
    engine_->Say("send conn WRIN{CH09=01}");
    EXPECT_TRUE(engine_->WaitFor("rx-ack 10.99.0.1:6003")) << engine_->Output();
    // The answer goes out on the serving transaction's own socket, not from port 6003.
    EXPECT_TRUE(engine_->WaitFor("mode=M INDI{FFFFFFFD=02")) << engine_->Output();
}

TEST_F(StartupTest, ALogicPortInputReachesTheHostLink) {
    const int device = UdpFrom("10.99.0.1");
    // Logic port 1, pin 10, state 1: virtual mixer 1 (given port 1 by rpl_engine), input 4.
    ASSERT_TRUE(SendTo(device, "239.192.255.4", 2055, Packet("INDI{0000010A=01}", 0, 1)));
    ::close(device);
    host_->Say("expect NEST{VMIX=");
    EXPECT_TRUE(host_->WaitFor("< NEST{VMIX=NEST{VM01=NEST{IN04=INDI{RAMP=01}}}}", 10000))
        << host_->Output();
}

}  // namespace
