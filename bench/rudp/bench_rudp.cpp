// Cost of one acknowledged reliable-UDP send on loopback, measured against the physical floor of
// the same exchange: a raw UDP datagram of the same size out, an 8-byte answer back, between two
// threads. The difference is what the layer adds (serialising, header, the receiver's
// classification, parse and duplicate test, the ACK match). Each side runs for a bounded time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "mixlogic/runtime/rudp.h"

namespace {

// This is a minimum: the timing loop looks at the clock only after a whole batch of 100 calls, so
// a run ends somewhat past it.
constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr int kWarmup = 200;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kPayloadItemBytes = 64;

using Server = c_rudp_if_ex<CRUdpLayer3Server>;
using Client = c_rudp_if_ex<CRUdpLayer3Client>;

// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname. The caller owns the returned descriptor; on failure the result is -1 and *port
// keeps its old value.
int BoundLoopbackSocket(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

// Gives microseconds per acknowledged send, or -1 if either end does not open or a send fails.
double BenchRUdp() {
    Server server;
    uint16_t port = 0;
    // The probe socket must be closed before the server can bind its port, and another process may
    // take the port in between, hence the repeated attempts with a fresh port.
    for (int attempt = 0; attempt < 20 && !server.IsOpen(); ++attempt) {
        int probe = BoundLoopbackSocket(&port);
        if (probe >= 0) close(probe);
        server.Open(true, port);
    }
    if (!server.IsOpen()) return -1;

    std::atomic<bool> stop{false};
    // The server receives on its own thread because this one is busy inside the client's SendMsg.
    std::thread rx([&] {
        CMessage in;
        while (!stop) server.ReceiveMsg(100, &in);
    });

    Client client;
    client.SetRetries(3, 400, true);
    double us = -1;
    if (client.Open(false, 0)) {
        CMessage msg;
        msg.SetTag(FCC("WRIN"));
        msg.SetLong(FCC("CH01"), 1);
        msg.SetBytes(FCC("DATA"), kPayloadItemBytes, nullptr);
        us = Bench_UsPerCall(
            [&] {
                return client.SendMsg(&msg, {kLoopback, port});
            },
            kRunTime, kWarmup);
    }
    // Reached even when the client did not open: the thread uses stop and server by reference, and
    // destroying a joinable std::thread would terminate the program.
    stop = true;
    rx.join();
    return us;
}

double BenchRawUdp(size_t datagram_size) {
    uint16_t echo_port = 0, ping_port = 0;
    int echo = BoundLoopbackSocket(&echo_port);
    int ping = BoundLoopbackSocket(&ping_port);
    if (echo < 0 || ping < 0) return -1;

    std::atomic<bool> stop{false};
    std::thread responder([&] {
        std::vector<uint8_t> buf(datagram_size + 1);
        while (!stop) {
            pollfd p{echo, POLLIN, 0};
            // The 100 ms limit lets the loop notice stop when no datagram arrives.
            if (poll(&p, 1, 100) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // MSG_DONTWAIT keeps the thread from hanging if poll reported a datagram that the
            // kernel then dropped.
            ssize_t n = recvfrom(echo, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 8)
                sendto(echo, buf.data(), 8, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
        }
    });

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(echo_port);
    std::vector<uint8_t> out(datagram_size, 0x5A);
    // Larger than the 8 bytes expected, so a longer answer fails the length test instead of being
    // cut to fit.
    uint8_t answer[16];
    const double us = Bench_UsPerCall(
        [&] {
            if (sendto(ping, out.data(), out.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to) != ssize_t(out.size()))
                return false;
            // An answer missing for a second counts as a failed call, which makes the whole
            // measurement -1.
            pollfd p{ping, POLLIN, 0};
            return poll(&p, 1, 1000) == 1 && recv(ping, answer, sizeof answer, 0) == 8;
        },
        kRunTime, kWarmup);
    stop = true;
    responder.join();
    close(echo);
    close(ping);
    return us;
}

}  // namespace

int main() {
    CMessage probe;
    probe.SetTag(FCC("WRIN"));
    probe.SetLong(FCC("CH01"), 1);
    probe.SetBytes(FCC("DATA"), kPayloadItemBytes, nullptr);
    // Built with the same items as the message in BenchRUdp, so both sides send equally large
    // datagrams; change the two together.
    const size_t datagram = kRudpHeaderSize + probe.GetSize();

    const double rudp = BenchRUdp();
    const double raw = BenchRawUdp(datagram);
    if (rudp <= 0 || raw <= 0) {
        std::fprintf(stderr, "bench_rudp: loopback exchange failed\n");
        return 1;
    }
    std::printf("rudp_ack_roundtrip: %.2f us\n", rudp);
    std::printf("udp_pingpong: %.2f us\n", raw);
    std::printf("ratio: %.2f\n", rudp / raw);
    return 0;
}
