// Cost of one write to the mixing engine as the console logic sees it: the host asks rpl_engine's
// probe for a write (RPLW), the probe sends it through the connector to fake_engine, which
// acknowledges it and echoes the value back; the connector acknowledges the echo, the probe
// replies to the host (RPLR). The reference is the physical floor of the network part: a raw UDP
// ping-pong between the same two addresses (10.99.0.1 and 10.99.0.2), one datagram of the
// write's size each way. The difference is the reliable-UDP acknowledgements, the transaction
// hand-overs, both message codecs, the engine link and fake_engine's own printing of every packet.
//
// It needs the private network of tools/netns-run (both addresses are local there); like the
// start-up tests it makes 10.99.0.1 the source of packets to 10.99.0.2 and keeps qveth1 out of
// the console's choice of its own address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/process.h"
#include "bench/support/timing.h"
#include "common/platform/child_link.h"
#include "tools/fake_host/host_link.h"
#include "tools/peer_common/host_msg.h"

extern char** environ;

namespace {

constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr int kWarmup = 50;
constexpr int kReadTimeoutMs = 10000;

// Stamped as deckhost stamps a request: kind 1 and the requester's address.
std::vector<uint8_t> Request(const char* text) {
    fakehost::Msg msg;
    std::string error;
    fakehost::ParseMsgText(text, &msg, &error);
    msg.items.push_back(fakehost::MakeByte(fakehost::kTagKind, 1));
    msg.items.push_back(fakehost::MakeQuad(fakehost::kTagFrom, 0x0100000001000000ull));
    std::vector<uint8_t> bytes;
    fakehost::EncodeMsg(msg, &bytes, &error);
    return bytes;
}

// Reads frames until one whose text starts with prefix; false when the link failed first.
bool ReadUntil(int fd, const std::string& prefix, fakehost::Msg* found) {
    std::vector<uint8_t> body;
    for (;;) {
        if (fakehost::ReadFrame(fd, &body, kReadTimeoutMs) != fakehost::ReadResult::kFrame)
            return false;
        fakehost::Msg msg;
        if (!fakehost::DecodeMsg(body.data(), body.size(), &msg)) continue;
        if (fakehost::MsgToText(msg).rfind(prefix, 0) == 0) {
            if (found) *found = msg;
            return true;
        }
    }
}

int Udp(const char* addr) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return fd;
}

// Microseconds per raw round trip of `size` bytes from 10.99.0.1 to 10.99.0.2 and back.
double RawPingPong(size_t size) {
    const int a = Udp("10.99.0.1"), b = Udp("10.99.0.2");
    if (a < 0 || b < 0) return -1;
    sockaddr_in to{};
    socklen_t len = sizeof to;
    getsockname(b, reinterpret_cast<sockaddr*>(&to), &len);
    std::thread echo([b] {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = recvfrom(b, buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n <= 0) break;
            sendto(b, buf.data(), size_t(n), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
                   from_len);
        }
    });
    const std::vector<uint8_t> out(size, 0x5A);
    std::vector<uint8_t> in(65536);
    const double us = Bench_UsPerCall(
        [&] {
            if (sendto(a, out.data(), out.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) != ssize_t(out.size()))
                return false;
            pollfd p{a, POLLIN, 0};
            return poll(&p, 1, kReadTimeoutMs) == 1 && recv(a, in.data(), in.size(), 0) > 0;
        },
        kRunTime, kWarmup, 10);
    shutdown(b, SHUT_RDWR);
    // A datagram socket's receive is not ended by shutdown on every kernel: wake it with a
    // zero-length datagram as well.
    sendto(a, nullptr, 0, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    echo.join();
    close(a);
    close(b);
    return us;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    if (!Bench_PreparePeerNet()) {
        std::fprintf(stderr, "bench_engine_rpl: needs the private network of tools/netns-run\n");
        return 77;
    }
    fakehost::TempDir dir;
    if (!dir.Make("bench_engine_rpl")) return 1;
    const std::string engine_out = dir.path() + "/fake_engine.out";
    int control[2];
    if (pipe2(control, O_CLOEXEC) != 0) return 1;
    pid_t peer = -1;
    if (!Bench_Spawn({Sys_FindSiblingProgram("fake_engine", nullptr), "--bind", "10.99.0.2"},
                     engine_out.c_str(), control[0], &peer) ||
        !Bench_WaitForText(engine_out, "ready svsr")) {
        std::fprintf(stderr, "bench_engine_rpl: fake_engine did not start\n");
        return 1;
    }
    close(control[0]);

    int status = 0;
    {
        fakehost::EngineProcess engine;
        std::string error;
        if (!engine.Start(Sys_FindSiblingProgram("rpl_engine", nullptr), dir.path(), -1,
                          {"RPL_ENGINE_ADDR=10.99.0.2"}, &error) ||
            !ReadUntil(engine.fd(), "SLOG{LOGI=\"Ver.", nullptr)) {
            std::fprintf(stderr, "bench_engine_rpl: rpl_engine did not start: %s\n", error.c_str());
            status = 1;
        } else {
            const std::vector<uint8_t> conf = Request("NEST{CONF=WRIN{ENGA=0200630A,CMSK=\"1\"}}");
            if (!fakehost::SendFrame(engine.fd(), conf.data(), conf.size()) ||
                !ReadUntil(engine.fd(), "NEST{SUPV=INDI{STAT=09}}", nullptr)) {
                std::fprintf(stderr, "bench_engine_rpl: the mixing engine did not become ready\n");
                status = 1;
            }
        }
        if (status == 0) {
            const std::vector<uint8_t> rplw = Request("RPLW{CH01=WRIN{FAGN=0100}}");
            fakehost::Msg answer;
            const int fd = engine.fd();
            bool echoed = true;
            const double through_engine = Bench_UsPerCall(
                [&] {
                    if (!fakehost::SendFrame(fd, rplw.data(), rplw.size()) ||
                        !ReadUntil(fd, "RPLR{", &answer))
                        return false;
                    echoed = echoed &&
                             fakehost::MsgToText(answer).rfind("RPLR{STAT=00000000,ECHO=", 0) == 0;
                    return echoed;
                },
                kRunTime, kWarmup, 10);
            // The write as it travels: the 16-byte packet header and the nested write.
            const size_t size = 16 + rplw.size();
            const double raw = RawPingPong(size);
            if (through_engine < 0 || raw < 0) {
                std::fprintf(stderr, "bench_engine_rpl: %s\n",
                             through_engine < 0 ? "a write failed or was not echoed"
                                                : "raw ping-pong failed");
                status = 1;
            } else {
                std::printf("engine_write_with_echo: %.2f us\n", through_engine);
                std::printf("udp_pingpong_%zub: %.2f us\n", size, raw);
                std::printf("ratio: %.2f\n", through_engine / raw);
            }
        }
        engine.Stop(2000);
    }
    if (write(control[1], "quit\n", 5) != 5) kill(peer, SIGTERM);
    close(control[1]);
    int peer_status = 0;
    waitpid(peer, &peer_status, 0);
    return status;
}
