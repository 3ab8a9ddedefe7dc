// tools/netns-run: the private network it makes, and multicast and the fixed ports inside it.
//
// The checks that need the namespace run this same test program again under netns-run with a
// filter for the NetnsInside cases and QUENDA_INSIDE_NETNS=1 in the environment; outside such a
// run those cases skip themselves. Where namespaces cannot be made here (netns-run exits 77)
// everything skips.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/support/peer_process.h"
#include "tools/peer_common/host_msg.h"

namespace {

using peertest::Bytes;
using peertest::Child;
using peertest::Udp;

const std::string kNetnsRun = std::string(QUENDA_SOURCE_DIR) + "/tools/netns-run";
const std::string kFakeEngine = std::string(QUENDA_TEST_BIN_DIR) + "/fake_engine";
constexpr int kSkip = 77;

std::string SelfPath() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Runs argv to the end; its exit status and everything it printed.
int RunAll(const std::vector<std::string>& argv, std::string* out, int timeout_ms = 60000) {
    Child c(argv);
    while (auto line = c.ReadLine(timeout_ms)) *out += *line + "\n";
    return c.Wait(timeout_ms);
}

bool Inside() {
    const char* v = getenv("QUENDA_INSIDE_NETNS");
    return v && std::string(v) == "1";
}

TEST(NetnsRun, MakesLoopbackAndAVethPairWithAMulticastRoute) {
    std::string out;
    const int rc =
        RunAll({kNetnsRun, "/bin/sh", "-c",
                "ip -4 -o addr; ip -o link; ip route; echo \"default:$(ip route show default)\""},
               &out);
    if (rc == kSkip) GTEST_SKIP() << "no network namespaces here";
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("lo    inet 127.0.0.1/8"), std::string::npos) << out;
    EXPECT_NE(out.find("qveth0    inet 10.99.0.1/24 brd 10.99.0.255"), std::string::npos) << out;
    EXPECT_NE(out.find("qveth1    inet 10.99.0.2/24 brd 10.99.0.255"), std::string::npos) << out;
    EXPECT_NE(out.find("qveth0@qveth1: <BROADCAST,MULTICAST,UP,LOWER_UP>"), std::string::npos)
        << out;
    EXPECT_NE(out.find("224.0.0.0/4 dev qveth0"), std::string::npos) << out;
    // Nothing but the namespace's own three interfaces: no way out to the host's networks.
    size_t links = 0;
    for (size_t p = out.find(": <"); p != std::string::npos; p = out.find(": <", p + 1)) ++links;
    EXPECT_EQ(links, 3u) << out;
    EXPECT_NE(out.find("\ndefault:\n"), std::string::npos) << "no default route: " << out;
}

TEST(NetnsRun, PassesTheCommandsExitStatusAndRefusesNoCommand) {
    std::string out;
    int rc = RunAll({kNetnsRun, "/bin/sh", "-c", "exit 5"}, &out);
    if (rc == kSkip) GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(RunAll({kNetnsRun}, &out), 2);
    out.clear();
    EXPECT_EQ(RunAll({kNetnsRun, "--help"}, &out), 0);
    EXPECT_NE(out.find("usage: tools/netns-run COMMAND"), std::string::npos) << out;
}

TEST(NetnsRun, InsideCases) {
    std::string out;
    setenv("QUENDA_INSIDE_NETNS", "1", 1);
    const int rc = RunAll({kNetnsRun, SelfPath(), "--gtest_filter=NetnsInside.*"}, &out);
    unsetenv("QUENDA_INSIDE_NETNS");
    if (rc == kSkip) GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << out;
}

// ---- run only inside the namespace ----

TEST(NetnsInside, MulticastGroupSendComesBackToAMember) {
    if (!Inside()) GTEST_SKIP() << "runs under netns-run only";
    Udp member("0.0.0.0", 4002);
    ASSERT_TRUE(member.ok());
    ip_mreq mreq{};
    inet_pton(AF_INET, "239.192.255.3", &mreq.imr_multiaddr);
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(setsockopt(member.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0)
        << strerror(errno);
    Udp sender("0.0.0.0", 0);
    ASSERT_TRUE(sender.ok());
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(sender.SendTo("239.192.255.3", 4002, hello)) << strerror(errno);
    auto got = member.Recv(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, hello);
    // The group is reached through the namespace's veth end, which carries the group route.
    char from[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &got->from.sin_addr, from, sizeof from);
    EXPECT_EQ(std::string(from), "10.99.0.1");
}

TEST(NetnsInside, FakeEngineOnTheFixedPorts) {
    if (!Inside()) GTEST_SKIP() << "runs under netns-run only";
    // The console at 10.99.0.1 on its fixed ports, the engine at 10.99.0.2 on its own.
    Udp svsr("10.99.0.1", 4002), conn("10.99.0.1", 6003), client("10.99.0.1", 0);
    ASSERT_TRUE(svsr.ok() && conn.ok() && client.ok());
    Child engine({kFakeEngine, "--bind", "10.99.0.2"});
    ASSERT_TRUE(engine.WaitFor("ready svsr 10.99.0.2:4002 conn 10.99.0.2:5003 state 6"));

    auto encode = [](const std::string& text) {
        fakehost::Msg m;
        std::string err;
        Bytes out;
        EXPECT_TRUE(fakehost::ParseMsgText(text, &m, &err) && fakehost::EncodeMsg(m, &out, &err));
        return out;
    };
    auto text = [](const peertest::Datagram& d) {
        fakehost::Msg m;
        return fakehost::DecodeMsg(d.bytes.data() + 16, d.bytes.size() - 16, &m)
                   ? fakehost::MsgToText(m)
                   : std::string("<undecodable>");
    };
    ASSERT_TRUE(
        svsr.SendTo("10.99.0.2", 4002,
                    peertest::Packet(0, 1, encode("NEST{SUPV=READ{QIDE=0200630A,STAT=01}}"))));
    auto st = svsr.Recv(2000);
    ASSERT_TRUE(st);
    EXPECT_EQ(text(*st), "NEST{SUPV=INDI{STAT=06,ENIP=0200630A}}");

    const Bytes req = peertest::Packet(
        'M', 2, encode("NEST{CH01=WRIN{FAGN=0100},FFFFFFFD=01,FFFFFFFC=0002000100050001}"));
    ASSERT_TRUE(client.SendTo("10.99.0.2", 5003, req));
    auto ack = client.Recv(2000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->bytes, peertest::AckOf(req));
    auto reply = conn.Recv(2000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(text(*reply), "NEST{CH01=INDI{FAGN=0100},FFFFFFFD=02,FFFFFFFC=0002000100050001}");
}

}  // namespace
