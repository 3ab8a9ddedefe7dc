// A peer program run as a child process for a test (quenda_test::ChildProcess): its stdin is a
// pipe the test writes control lines into, its stdout a pipe the test reads lines from with a
// time-out. The child is killed and reaped when the object goes away, so a failing test leaves
// nothing running.
//
// Also a tiny loopback UDP socket and the reliable-UDP packet layout, written out here from the
// wire layout alone (16-byte header: type 3, mode, kind 2, version 7, TID big-endian, 8 zero
// bytes; 8-byte answer: type, 'A' or 'N', kind, version, TID), so that the peer is checked
// against the layout and not against itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace peertest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A peer with its control lines on a stdin pipe and its output lines on a stdout pipe.
class Child : public quenda_test::ChildProcess {
public:
    explicit Child(const std::vector<std::string>& argv) {
        quenda_test::ChildSpec spec;
        spec.argv = argv;
        spec.stdin_pipe = true;
        spec.stdout_pipe = true;
        (void)Start(spec);
    }

    // Sends an echo marker and collects every line up to it.
    std::vector<std::string> Sync(int timeout_ms = 3000) {
        const std::string marker = "--sync " + std::to_string(++syncs_);
        Send("echo " + marker);
        std::vector<std::string> lines;
        while (auto line = ReadLine(timeout_ms)) {
            if (*line == marker) break;
            lines.push_back(*line);
        }
        return lines;
    }
    // Waits for the child to end; its exit code, or -1.
    int Wait(int timeout_ms) { return WaitExit(std::chrono::milliseconds(timeout_ms)); }

private:
    int syncs_ = 0;
};

struct Datagram {
    Bytes bytes;
    sockaddr_in from{};
};

// A UDP socket bound to addr:port (port 0: any free one).
class Udp {
public:
    explicit Udp(const char* addr = "127.0.0.1", uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, addr, &sa.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Udp() {
        if (fd_ >= 0) close(fd_);
    }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    bool SendTo(const char* addr, uint16_t port, const Bytes& bytes) const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, addr, &sa.sin_addr);
        return sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr*>(&sa), sizeof sa) == ssize_t(bytes.size());
    }
    bool Reply(const sockaddr_in& to, const Bytes& bytes) const {
        return sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&to), sizeof to) == ssize_t(bytes.size());
    }
    std::optional<Datagram> Recv(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        Datagram d;
        d.bytes.resize(65536);
        socklen_t len = sizeof d.from;
        const ssize_t n = recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&d.from), &len);
        if (n < 0) return std::nullopt;
        d.bytes.resize(size_t(n));
        return d;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

inline uint32_t GetBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A data packet: the 16-byte header then the payload.
inline Bytes Packet(uint8_t mode, uint32_t tid, const Bytes& payload, uint8_t type = 3,
                    uint8_t version = 7) {
    Bytes b(16 + payload.size(), 0);
    b[0] = type;
    b[1] = mode;
    b[2] = 2;
    b[3] = version;
    for (int i = 0; i < 4; ++i) b[size_t(4 + i)] = uint8_t(tid >> (24 - 8 * i));
    for (size_t i = 0; i < payload.size(); ++i) b[16 + i] = payload[i];
    return b;
}

// The 8-byte acknowledgement of a received data packet.
inline Bytes AckOf(const Bytes& packet, char answer = 'A') {
    return {packet[0], uint8_t(answer), packet[2], 7, packet[4], packet[5], packet[6], packet[7]};
}

}  // namespace peertest
