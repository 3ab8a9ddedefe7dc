// CAN frames through deckhost's CAN over TCP and frame layer, in process, on loopback:
//  - in: an interface floods module frames (with at most 512 in flight, so no ring overflows);
//    the taker reads ModMsgs off the module ring, as "ModuleManager" does;
//  - out: Mod_SendCmd floods commands that the interface reads back as 14-byte frames;
//  - round trip: one frame in, its ModMsg taken, one command out, read by the interface;
//  - latency: frame written by the interface until its ModMsg is taken from the ring (p50, p99).
// The protocol log runs with a client connected (a thread drains it), so every frame is
// formatted and sent as a log line, as in deckhost. The reference is the physical floor of the
// round trip: a raw TCP ping-pong of 14-byte frames with a thread that only echoes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "common/platform/log.h"
#include "host/modules/mod_manager.h"
#include "host/runtime/config.h"
#include "host/runtime/protolog.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRunTime = std::chrono::milliseconds(1000);

int Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool ReadAll(int fd, void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        const ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool WriteAll(int fd, const void* in, size_t n) {
    return send(fd, in, n, MSG_NOSIGNAL) == ssize_t(n);
}

void ModuleFrame(uint8_t* w, uint8_t d0) {
    const uint32_t id = 0xE0u << 18 | 0x12u << 7 | 0x40;  // key down from 1:2 to the host
    const uint8_t f[14] = {uint8_t(id >> 24),
                           uint8_t(id >> 16),
                           uint8_t(id >> 8),
                           uint8_t(id),
                           1,
                           1,
                           d0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0};
    memcpy(w, f, 14);
}

// Raw ping-pong of 14-byte frames: microseconds per round trip.
double RawPingPong() {
    const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return -1;
    std::thread echo([ls] {
        const int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        const int on = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        uint8_t w[14];
        while (ReadAll(s, w, 14) && WriteAll(s, w, 14)) {
        }
        close(s);
    });
    const int c = Connect(ntohs(sa.sin_port));
    uint8_t w[14];
    ModuleFrame(w, 1);
    const double us =
        Bench_UsPerCall([&] { return WriteAll(c, w, 14) && ReadAll(c, w, 14); }, kRunTime, 200);
    close(c);
    echo.join();
    close(ls);
    return us;
}

void Quiet(int, const char*) {}

}  // namespace

int main() {
    Log_SetSink(&Quiet);
    Cfg_SetInt("log.protoLogAny", 0);
    if (!ProtoLog_InitOn(0)) return 1;
    const int log_fd = Connect(ProtoLog_Port());
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> log_bytes{0};
    std::thread log_reader([&] {
        char buf[65536];
        while (!stop.load()) {
            pollfd p{log_fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const ssize_t n = recv(log_fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            log_bytes += uint64_t(n);
        }
    });

    // The benchmark's own manager; only its frame layer runs.
    const auto manager = std::make_unique<ModManager>();
    ModManager& mm = *manager;
    const uint16_t port = TcpCan_InitOn(INADDR_LOOPBACK, 0);
    if (port == 0 || !Mod_FrameStart(mm)) return 1;
    const int iface = Connect(port);
    while (TcpCan_ClientCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Let the log listener take its client before anything is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RingQueue* ring = Mod_RecvRing(mm);

    // In: interface → module ring, at most 512 frames in flight.
    {
        constexpr int kWindow = 512;
        std::atomic<long> taken{0};
        std::atomic<bool> done{false};
        std::thread taker([&] {
            ModMsg m;
            while (!done.load())
                if (Queue_Get(20, ring, &m)) taken.fetch_add(1);
        });
        std::vector<uint8_t> burst(14 * 64);
        for (int i = 0; i < 64; ++i) ModuleFrame(burst.data() + 14 * i, uint8_t(i));
        long sent = 0;
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < kRunTime) {
            while (sent - taken.load() > kWindow - 64) std::this_thread::yield();
            WriteAll(iface, burst.data(), burst.size());
            sent += 64;
        }
        while (taken.load() < sent && Clock::now() - t0 < kRunTime * 3) std::this_thread::yield();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        done.store(true);
        taker.join();
        printf("can_in_frames_per_s: %.0f frames/s\n", double(taken.load()) / s);
    }

    // Out: Mod_SendCmd → interface, at most 512 in flight.
    {
        std::atomic<long> read_frames{0};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            std::vector<uint8_t> buf(14 * 1024);
            size_t carry = 0;
            while (!done.load()) {
                pollfd p{iface, POLLIN, 0};
                if (poll(&p, 1, 20) != 1) continue;
                const ssize_t n = recv(iface, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                carry += size_t(n);
                read_frames.fetch_add(long(carry / 14));
                carry %= 14;
            }
        });
        long sent = 0;
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < kRunTime) {
            while (sent - read_frames.load() > 512) std::this_thread::yield();
            Mod_SendCmdBytes(mm, 0x12, 0x31, {uint8_t(sent), 1});
            ++sent;
        }
        while (read_frames.load() < sent && Clock::now() - t0 < kRunTime * 3)
            std::this_thread::yield();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        done.store(true);
        reader.join();
        printf("can_out_frames_per_s: %.0f frames/s\n", double(read_frames.load()) / s);
        printf("can_out_dropped: %u frames\n", mm.stats.dropped_tx.load());
    }

    // Latency: interface write → ModMsg taken from the ring, one frame at a time.
    {
        std::vector<double> us;
        uint8_t w[14];
        ModuleFrame(w, 7);
        ModMsg m;
        while (Queue_Get(1, ring, &m)) {
        }
        for (int i = 0; i < 5000; ++i) {
            const auto t0 = Clock::now();
            WriteAll(iface, w, 14);
            while (!Queue_Get(1000, ring, &m)) {
            }
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        std::sort(us.begin(), us.end());
        printf("rx_to_modmsg_p50: %.1f us\n", us[us.size() / 2]);
        printf("rx_to_modmsg_p99: %.1f us\n", us[us.size() * 99 / 100]);
    }

    // Round trip through both directions, against the raw ping-pong.
    const double can_us = Bench_UsPerCall(
        [&] {
            uint8_t w[14];
            ModuleFrame(w, 9);
            if (!WriteAll(iface, w, 14)) return false;
            ModMsg m;
            while (!Queue_Get(1000, ring, &m)) {
            }
            Mod_SendCmdBytes(mm, m.src, 0x31, {m.data[0]});
            return ReadAll(iface, w, 14);
        },
        kRunTime, 200);
    const double raw_us = RawPingPong();
    printf("can_roundtrip: %.1f us\n", can_us);
    printf("raw_tcp_pingpong_14b: %.1f us\n", raw_us);
    printf("ratio: %.2f\n", can_us / raw_us);
    printf("protolog_bytes: %llu bytes\n", static_cast<unsigned long long>(log_bytes.load()));

    Mod_FrameStop(mm);
    TcpCan_Shutdown();
    close(iface);
    stop.store(true);
    log_reader.join();
    close(log_fd);
    ProtoLog_Close();
    Log_SetSink(nullptr);
    return 0;
}
