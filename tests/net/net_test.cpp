// Tests of the socket helpers (common/net/net.h) over loopback only: address parsing, TCP
// connect/listen/accept, complete sends and receives with their time-outs, and UDP datagrams
// including the refusal of truncated ones.
#include "common/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/net/net_parse.h"
#include "common/net/udp_endpoint.h"
#include "common/platform/clock.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t Ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

NetAddr Loopback(uint16_t port) {
    return NetAddr{Ip("127.0.0.1"), port};
}

// Asks the kernel which port the socket really has, which is how a test learns the number after
// binding to port 0. If getsockname fails, sa stays zeroed and the result is 0, so a check against
// 0 also covers that case.
uint16_t LocalPort(int sock) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Needs an open descriptor. On a bad one fcntl returns -1, which has every bit set and would read
// as true, so callers check the descriptor for >= 0 first.
bool IsCloexec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Rounds down to whole milliseconds. The steady clock keeps a change of the system time from
// upsetting the time-out checks.
long MsSince(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A connected loopback TCP pair made through the helpers under test.
struct TcpPair {
    // -1 means not opened. The destructor hands all three to Net_Close whatever happened, and
    // Net_Close ignores -1.
    int listener = -1, client = -1, server = -1;
    TcpPair() {
        listener = Net_ListenTcp(0);
        // A constructor can't use the ASSERT macros, so a failure only leaves -1 behind. Tests
        // check t.server, the last one set: it can't be valid unless the listener and the
        // connection worked.
        if (listener < 0) return;
        const NetAddr to = Loopback(LocalPort(listener));
        // Connecting before accepting works on one thread because the kernel completes the
        // handshake and queues the connection on the listener.
        client = Net_ConnectTcp(&to, true);
        server = Net_Accept(2000, listener, nullptr, false);
    }
    ~TcpPair() {
        Net_Close(client);
        Net_Close(server);
        Net_Close(listener);
    }
};

// ---- address parsing ----

TEST(NetParseAddr, Table) {
    struct Case {
        const char* text;
        bool ok;
        const char* addr;
        uint16_t port;
    } cases[] = {
        {"10.0.0.5", true, "10.0.0.5", 514},
        {"10.0.0.5:1514", true, "10.0.0.5", 1514},
        {"10.0.0.5:", true, "10.0.0.5", 0},  // a missing number reads as "not given"
        {"10.0.0.5:0", true, "10.0.0.5", 0},
        {"10.0.0.5:65535", true, "10.0.0.5", 65535},
        {"10.0.0.5:0080", true, "10.0.0.5", 80},
        {"10.0.0.5:65536", false, "0.0.0.0", 0},
        {"10.0.0.5:70000", false, "0.0.0.0", 0},
        {"10.0.0.5:99999999999999999999", false, "0.0.0.0", 0},
        {"10.0.0.5:12ab", false, "0.0.0.0", 0},
        {"10.0.0.5:-1", false, "0.0.0.0", 0},
        {"10.0.0.5: 80", false, "0.0.0.0", 0},
        {"10.0.0.5:80:90", false, "0.0.0.0", 0},
        {"", false, "0.0.0.0", 0},
        {":80", false, "0.0.0.0", 0},
        {"255.255.255.255", true, "255.255.255.255", 514},
        {"127.0.0.1:6003", true, "127.0.0.1", 6003},
    };
    for (const auto& c : cases) {
        // Starts from junk values so that a failed parse has to be seen clearing both fields, not
        // just leaving them alone.
        NetAddr out{0x12345678, 999};
        NetAddr* r = Net_ParseAddr(c.text, &out, 514);
        EXPECT_EQ(r != nullptr, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r, &out) << c.text;
        }
        EXPECT_EQ(out.addr, Ip(c.addr)) << c.text;
        EXPECT_EQ(out.port, c.port) << c.text;
    }
}

// The longest host name allowed is 255 characters. 256 is refused, also when a port follows it.
TEST(NetParseAddr, HostLengthLimits) {
    NetAddr out;
    // 300 characters fail before any lookup is tried.
    EXPECT_EQ(Net_ParseAddr(std::string(300, 'h').c_str(), &out, 1), nullptr);
    EXPECT_EQ(out.addr, 0u);
    EXPECT_EQ(out.port, 0u);
    EXPECT_EQ(Net_ParseAddr((std::string(256, 'h') + ":5").c_str(), &out, 1), nullptr);
    // 255 characters are allowed as a length; without lookups such a name simply fails.
    EXPECT_EQ(quenda::net_detail::ParseAddr(std::string(255, 'h').c_str(), &out, 1, false),
              nullptr);
    // A numeric address needs no lookup, so it still parses with lookups turned off by the last
    // argument.
    EXPECT_NE(quenda::net_detail::ParseAddr("1.2.3.4", &out, 1, false), nullptr);
    EXPECT_EQ(Net_ParseAddr(nullptr, &out, 1), nullptr);
}

// Relies on this machine resolving localhost to the IPv4 loopback address. The port in the text,
// 8080, wins over the default of 1.
TEST(NetParseAddr, ResolvesLocalhost) {
    NetAddr out;
    ASSERT_NE(Net_ParseAddr("localhost:8080", &out, 1), nullptr);
    EXPECT_EQ(out.addr, Ip("127.0.0.1"));
    EXPECT_EQ(out.port, 8080);
}

TEST(NetPutLe32, LittleEndian) {
    uint8_t b[4];
    Net_PutLe32(b, 0x11223344);
    EXPECT_EQ(b[0], 0x44);
    EXPECT_EQ(b[1], 0x33);
    EXPECT_EQ(b[2], 0x22);
    EXPECT_EQ(b[3], 0x11);
}

// ---- TCP ----

TEST(NetTcp, ConnectAcceptReportsPeerAndSetsOptions) {
    const int listener = Net_ListenTcp(0);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(IsCloexec(listener));
    const NetAddr to = Loopback(LocalPort(listener));
    const int client = Net_ConnectTcp(&to, true);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(IsCloexec(client));
    NetAddr peer{};
    const int server = Net_Accept(2000, listener, &peer, true);
    ASSERT_GE(server, 0);
    EXPECT_TRUE(IsCloexec(server));
    EXPECT_EQ(peer.addr, Ip("127.0.0.1"));
    // The peer port comes back in host order, so it can be compared directly with the client's own
    // local port.
    EXPECT_EQ(peer.port, LocalPort(client));
    for (int s : {client, server}) {
        // Starts at 0 so that a failed getsockopt can't pass for the option being on. Both ends
        // asked for it with the true passed as their last argument.
        int on = 0;
        socklen_t len = sizeof on;
        getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &len);
        EXPECT_NE(on, 0);
    }
    EXPECT_TRUE(Net_SendStr("ping", client, 1000));
    char buf[4];
    EXPECT_EQ(Net_RecvAll(4, buf, server), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    Net_Close(client);
    Net_Close(server);
    Net_Close(listener);
    Net_Close(-1);  // ignored
}

TEST(NetTcp, AcceptTimesOut) {
    const int listener = Net_ListenTcp(0);
    ASSERT_GE(listener, 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(Net_Accept(100, listener, nullptr, false), -1);
    // The bound is 80 for a wait of 100 ms, which leaves room for timer granularity and for
    // MsSince rounding down.
    EXPECT_GE(MsSince(t0), 80);
    Net_Close(listener);
    EXPECT_EQ(Net_Accept(0, -1, nullptr, false), -1);
}

TEST(NetTcp, ConnectToAClosedPortFails) {
    // Opening and closing a listener yields a port number that was free a moment ago, so nothing
    // should be listening there when the connect is tried.
    const int listener = Net_ListenTcp(0);
    ASSERT_GE(listener, 0);
    const NetAddr to = Loopback(LocalPort(listener));
    Net_Close(listener);
    EXPECT_EQ(Net_ConnectTcp(&to, false), -1);
}

TEST(NetTcp, AsyncConnectCompletes) {
    const int listener = Net_ListenTcp(0);
    ASSERT_GE(listener, 0);
    const NetAddr to = Loopback(LocalPort(listener));
    // -7 is neither of the accepted results, so the check below proves that the helper wrote the
    // value. Both 0 and 1 pass because a loopback connect may finish at once or still be under
    // way.
    int connected = -7;
    const int sock = Net_ConnectTcpAsync(&to, &connected);
    ASSERT_GE(sock, 0);
    EXPECT_TRUE(connected == 0 || connected == 1);
    EXPECT_TRUE(fcntl(sock, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(IsCloexec(sock));
    // A non-blocking connect reports its end by making the socket writable, whether it succeeded
    // or not. SO_ERROR then tells which: 0 means connected. err starts at -1 so that a failed
    // getsockopt shows.
    pollfd p{sock, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    int err = -1;
    socklen_t len = sizeof err;
    getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, 0);
    const int server = Net_Accept(2000, listener, nullptr, false);
    EXPECT_GE(server, 0);
    // The helpers also send completely over the non-blocking socket.
    EXPECT_TRUE(Net_SendStr("hello", sock, -1));
    char buf[5];
    EXPECT_EQ(Net_RecvAll(5, buf, server), 5);
    Net_Close(server);
    Net_Close(sock);
    Net_Close(listener);
}

// ---- sends and receives ----

// Fills the send direction of a until nothing more fits.
void FillSendBuffer(int a) {
    // The peer must not be reading meanwhile. A partial send still returns more than 0 and the
    // loop goes on. Once nothing fits, MSG_DONTWAIT makes send return -1 instead of blocking,
    // which ends it.
    std::vector<char> chunk(65536, 'f');
    while (send(a, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
}

TEST(NetSend, ArgumentRules) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_FALSE(Net_SendTimeout(3, 100, -1, "abc"));
    // A length of zero or less counts as success, even with null data, because there is nothing to
    // send. A null string or format fails instead.
    EXPECT_TRUE(Net_SendTimeout(0, 100, sv[0], nullptr));
    EXPECT_TRUE(Net_SendTimeout(-5, 100, sv[0], nullptr));
    EXPECT_FALSE(Net_SendStr(nullptr, sv[0], 100));
    EXPECT_FALSE(Net_SendPrintf(sv[0], 100, nullptr));
    EXPECT_TRUE(Net_SendPrintf(sv[0], 100, "%s=%d\n", "x", 5));
    char buf[4];
    // The first four bytes to arrive are the formatted text, which also shows that none of the
    // calls before it wrote anything.
    EXPECT_EQ(Net_RecvAll(4, buf, sv[1]), 4);
    EXPECT_EQ(std::string(buf, 4), "x=5\n");
    // A null buffer or an invalid socket gives 0 bytes, not -1.
    EXPECT_EQ(Net_RecvAll(4, nullptr, sv[1]), 0);
    EXPECT_EQ(Net_RecvAll(4, buf, -1), 0);
    close(sv[0]);
    close(sv[1]);
}

TEST(NetSend, TimeoutZeroOnAFullBufferFailsAtOnce) {
    TcpPair t;
    ASSERT_GE(t.server, 0);
    FillSendBuffer(t.client);
    const auto t0 = Clock::now();
    EXPECT_FALSE(Net_SendTimeout(10, 0, t.client, "0123456789"));
    // A loose limit: it only has to tell an immediate failure from a call that waits.
    EXPECT_LT(MsSince(t0), 1000);
    // A time-out that runs out fails too, and not before it has passed.
    const auto t1 = Clock::now();
    EXPECT_FALSE(Net_SendTimeout(10, 100, t.client, "0123456789"));
    EXPECT_GE(MsSince(t1), 80);
}

TEST(NetSend, PeerGoneFailsWithoutSignal) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // With the other end closed, a write fails with EPIPE. Both the unlimited and the timed send
    // are tried.
    close(sv[1]);
    // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test program.
    EXPECT_FALSE(Net_SendTimeout(3, -1, sv[0], "abc"));
    EXPECT_FALSE(Net_SendTimeout(3, 100, sv[0], "abc"));
    close(sv[0]);
}

TEST(NetSendThreads, NoTimeoutBlocksUntilEverythingIsSent) {
    TcpPair t;
    ASSERT_GE(t.server, 0);
    const std::vector<char> big(4 << 20, 'b');  // far beyond the socket buffers
    std::vector<char> got(big.size());
    int received = 0;
    std::thread reader([&] {
        // The delay lets the sender fill the socket buffers first, so it has to block partway
        // through the 4194304 bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        received = Net_RecvAll(static_cast<int>(got.size()), got.data(), t.server);
    });
    EXPECT_TRUE(Net_SendTimeout(static_cast<int>(big.size()), -1, t.client, big.data()));
    // The join must come before received and got are read: they are plain variables written by the
    // reader thread.
    reader.join();
    EXPECT_EQ(received, static_cast<int>(big.size()));
    EXPECT_EQ(got, big);
}

TEST(NetSendThreads, TimeoutSendsALargeBufferInPieces) {
    TcpPair t;
    ASSERT_GE(t.server, 0);
    const std::vector<char> big(4 << 20, 's');
    std::vector<char> got(big.size());
    int received = 0;
    std::thread reader(
        [&] { received = Net_RecvAll(static_cast<int>(got.size()), got.data(), t.server); });
    // The reader starts at once here, so the 5000 ms only run out if the transfer stalls.
    EXPECT_TRUE(Net_SendTimeout(static_cast<int>(big.size()), 5000, t.client, big.data()));
    reader.join();
    EXPECT_EQ(received, static_cast<int>(big.size()));
}

TEST(NetSendThreads, PrintfSendsLongTextWhole) {
    TcpPair t;
    ASSERT_GE(t.server, 0);
    std::string body(30000, '\0');
    // The repeating alphabet makes a lost or misplaced piece show up in the comparison. With the
    // brackets and the newline, 30003 characters are expected.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    const std::string expected = "<" + body + ">\n";
    std::string got(expected.size(), '\0');
    int received = 0;
    std::thread reader(
        [&] { received = Net_RecvAll(static_cast<int>(got.size()), got.data(), t.server); });
    EXPECT_TRUE(Net_SendPrintf(t.client, 5000, "<%s>\n", body.c_str()));
    reader.join();
    EXPECT_EQ(received, static_cast<int>(expected.size()));
    EXPECT_EQ(got, expected);
}

TEST(NetSend, PrintfAroundTheStackBufferSize) {
    // 10239 characters fit the first buffer, 10240 need the second path; both arrive whole.
    for (size_t len : {10239u, 10240u, 10241u}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        const std::string text(len, 'z');
        // Nothing reads until this returns, so the text has to fit in the socket pair's own
        // buffer.
        EXPECT_TRUE(Net_SendPrintf(sv[0], 1000, "%s", text.c_str()));
        // Ends the stream for the reader. It asks for 10 bytes more than were sent, so it returns
        // only at this end, and surplus bytes would raise the count.
        shutdown(sv[0], SHUT_WR);
        std::string got(len + 10, '\0');
        EXPECT_EQ(Net_RecvAll(static_cast<int>(got.size()), got.data(), sv[1]),
                  static_cast<int>(len));
        close(sv[0]);
        close(sv[1]);
    }
}

TEST(NetRecvAll, ReturnsWhatArrivedBeforeThePeerClosed) {
    TcpPair t;
    ASSERT_GE(t.server, 0);
    ASSERT_TRUE(Net_SendTimeout(5, 1000, t.client, "12345"));
    Net_Close(t.client);
    // Keeps the destructor from closing the same number again, when it might already belong to
    // another descriptor.
    t.client = -1;
    char buf[8];
    // Eight bytes are asked for and five came before the end of the stream: the count is returned,
    // not an error.
    EXPECT_EQ(Net_RecvAll(8, buf, t.server), 5);
    EXPECT_EQ(std::string(buf, 5), "12345");
}

// ---- UDP ----

TEST(NetUdp, DatagramRoundTripWithSender) {
    const int a = Net_UdpNew();
    const int b = Net_UdpBind(nullptr, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(IsCloexec(a));
    EXPECT_TRUE(IsCloexec(b));
    // The socket has a port before its first send, and the receiver must later see that same port
    // as the sender's.
    EXPECT_NE(LocalPort(a), 0);
    const NetAddr to = Loopback(LocalPort(b));
    EXPECT_EQ(Net_SendTo(&to, a, "hello", 5), 5);
    char buf[16];
    NetAddr from{};
    EXPECT_EQ(Net_RecvFromTimeout(1000, b, &from, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(from.addr, Ip("127.0.0.1"));
    EXPECT_EQ(from.port, LocalPort(a));
    // A datagram that exactly fills the buffer is whole.
    EXPECT_EQ(Net_SendTo(&to, a, "0123456789abcdef", 16), 16);
    EXPECT_EQ(Net_RecvFromTimeout(1000, b, nullptr, buf, sizeof buf), 16);
    EXPECT_EQ(Net_SendTo(&to, -1, "x", 1), -1);
    Net_Close(a);
    Net_Close(b);
}

TEST(NetUdp, TruncatedDatagramIsRefusedAndTheNextOneStillArrives) {
    const int a = Net_UdpNew();
    const int b = Net_UdpNew();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const NetAddr to = Loopback(LocalPort(b));
    const std::string big(100, 'B');
    EXPECT_EQ(Net_SendTo(&to, a, big.data(), static_cast<int>(big.size())), 100);
    EXPECT_EQ(Net_SendTo(&to, a, "ok", 2), 2);
    char buf[10];
    // The 100-byte datagram doesn't fit in 10 bytes. The receive consumes it whole and returns -1,
    // so the next call gets "ok" and not the remainder of the big one.
    EXPECT_EQ(Net_RecvFromTimeout(1000, b, nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(Net_RecvFromTimeout(1000, b, nullptr, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "ok");
    Net_Close(a);
    Net_Close(b);
}

TEST(NetUdp, ReceiveTimesOut) {
    const int b = Net_UdpNew();
    ASSERT_GE(b, 0);
    char buf[4];
    const auto t0 = Clock::now();
    EXPECT_EQ(Net_RecvFromTimeout(100, b, nullptr, buf, sizeof buf), -1);
    EXPECT_GE(MsSince(t0), 80);
    // A wait of 0 with nothing queued gives -1 as well, the same result as a time-out or an
    // invalid socket.
    EXPECT_EQ(Net_RecvFromTimeout(0, b, nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(Net_RecvFromTimeout(0, -1, nullptr, buf, sizeof buf), -1);
    Net_Close(b);
}

TEST(NetUdp, BindOnAGivenPortReusesTheAddress) {
    const int first = Net_UdpBind(nullptr, 0);
    ASSERT_GE(first, 0);
    const uint16_t port = LocalPort(first);
    // The first socket is still open here, so this bind would fail if either one lacked address
    // reuse.
    const int second = Net_UdpBind(nullptr, port);  // both have address reuse on
    EXPECT_GE(second, 0);
    EXPECT_EQ(LocalPort(second), port);
    Net_Close(first);
    Net_Close(second);
}

TEST(UdpEndpoint, OwnsAnEphemeralSocketAndKnowsItsAge) {
    // Taken from the same clock as created_ms, so the two readings bracket the moment of creation.
    const uint64_t before = Sys_GetMs();
    auto ep = udp_endpoint_create();
    ASSERT_TRUE(ep);
    EXPECT_GE(ep->sock, 0);
    EXPECT_NE(LocalPort(ep->sock), 0);
    EXPECT_TRUE(IsCloexec(ep->sock));
    EXPECT_GE(ep->created_ms, before);
    EXPECT_LE(ep->created_ms, Sys_GetMs());
    EXPECT_EQ(ep->flags, 0u);
    // Copied first because ep is empty after the reset. Nothing may open a descriptor between the
    // reset and the check, since the kernel could hand out the same number again.
    const int sock = ep->sock;
    ep.reset();
    EXPECT_EQ(fcntl(sock, F_GETFD), -1);  // closed with the endpoint
}

}  // namespace
