// A reliable-UDP peer for tests, written from the wire layout alone so that a mistake shared by
// the layer's sender and receiver cannot hide itself.
//
// RawUdp is a plain socket bound to 127.0.0.1 with an ephemeral port. ScriptPeer runs one thread
// that receives datagrams on such a socket, records each one, and answers it as the next step of
// its script says (then as the default step): ACK, NAK, nothing, an ACK from a second socket,
// or a malformed answer. The jam step keeps sending wrong-TID answers for a while, to show that
// ignored datagrams do not stretch a wait. Everything stays on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace rudp_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kLoopback = 0x7F000001;

inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void PutBe32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void PutBe16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

struct Datagram {
    Bytes bytes;
    uint16_t from_port;
};

class RawUdp {
public:
    RawUdp() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(kLoopback);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            socklen_t len = sizeof sa;
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
            m_port = ntohs(sa.sin_port);
        }
    }
    ~RawUdp() {
        if (m_fd >= 0) close(m_fd);
    }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    uint16_t Port() const { return m_port; }

    bool SendTo(uint16_t port, const Bytes& b) const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(kLoopback);
        sa.sin_port = htons(port);
        return sendto(m_fd, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                      sizeof sa) == ssize_t(b.size());
    }

    std::optional<Datagram> Recv(int timeout_ms) const {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        Bytes buf(70000);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(m_fd, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        buf.resize(size_t(n));
        return Datagram{std::move(buf), ntohs(from.sin_port)};
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A data packet as a sender puts it on the wire.
struct PacketFields {
    uint8_t type = 3;
    uint8_t mode = 'M';
    uint8_t kind = 2;
    uint8_t version = 7;
    uint32_t tid = 1;
    uint16_t a = 0, b = 0;
    uint32_t c = 0;
};
inline Bytes MakePacket(const PacketFields& s, const Bytes& payload) {
    Bytes out{s.type, s.mode, s.kind, s.version};
    PutBe32(out, s.tid);
    PutBe16(out, s.a);
    PutBe16(out, s.b);
    PutBe32(out, s.c);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Message TAG{ITEM=value as a 32-bit item}, in wire form.
inline Bytes MessageBytes(uint32_t tag, uint32_t item, uint32_t value) {
    Bytes out;
    PutBe32(out, tag);
    PutBe16(out, 1);
    PutBe32(out, item);
    out.push_back(1);
    PutBe32(out, value);
    return out;
}

enum class Step {
    kAck,
    kNak,
    kSilent,
    kAckOtherPort,  // a correct ACK, sent from a second socket
    kAckWrongTid,
    kAckNineBytes,  // the ACK with one byte more
    kAckSevenBytes,
    kAckVersion6,
    kAnswerBadCode,  // byte 1 neither 'A' nor 'N'
    kJam,            // wrong-TID answers every few ms for three seconds
};

class ScriptPeer {
public:
    explicit ScriptPeer(Step default_step = Step::kAck) : m_default(default_step) {
        m_thread = std::thread([this] { Run(); });
    }
    ~ScriptPeer() {
        m_stop = true;
        m_thread.join();
    }
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;

    uint16_t Port() const { return m_sock.Port(); }

    void Script(std::initializer_list<Step> steps) {
        std::lock_guard lock(m_mu);
        m_script.insert(m_script.end(), steps.begin(), steps.end());
    }
    std::vector<Datagram> Seen() const {
        std::lock_guard lock(m_mu);
        return m_seen;
    }

private:
    void Run() {
        using Clock = std::chrono::steady_clock;
        Clock::time_point jam_until{};
        uint16_t jam_port = 0;
        Bytes jam_answer;
        while (!m_stop) {
            const bool jamming = Clock::now() < jam_until;
            auto d = m_sock.Recv(jamming ? 3 : 20);
            if (jamming) m_sock.SendTo(jam_port, jam_answer);
            if (!d) continue;
            Step step;
            {
                std::lock_guard lock(m_mu);
                m_seen.push_back(*d);
                if (m_script.empty()) {
                    step = m_default;
                } else {
                    step = m_script.front();
                    m_script.pop_front();
                }
            }
            const Bytes& in = d->bytes;
            if (in.size() < 16) continue;
            Bytes ack{in[0], 'A', in[2], 7, in[4], in[5], in[6], in[7]};
            switch (step) {
                case Step::kAck:
                    m_sock.SendTo(d->from_port, ack);
                    break;
                case Step::kNak:
                    ack[1] = 'N';
                    m_sock.SendTo(d->from_port, ack);
                    break;
                case Step::kSilent:
                    break;
                case Step::kAckOtherPort:
                    m_other.SendTo(d->from_port, ack);
                    break;
                case Step::kAckWrongTid:
                    ack[7] ^= 0x5A;
                    m_sock.SendTo(d->from_port, ack);
                    break;
                case Step::kAckNineBytes:
                    ack.push_back(0);
                    m_sock.SendTo(d->from_port, ack);
                    break;
                case Step::kAckSevenBytes:
                    ack.pop_back();
                    m_sock.SendTo(d->from_port, ack);
                    break;
                case Step::kAckVersion6:
                    ack[3] = 6;
                    m_sock.SendTo(d->from_port, ack);
                    break;
                case Step::kAnswerBadCode:
                    ack[1] = 'X';
                    m_sock.SendTo(d->from_port, ack);
                    break;
                case Step::kJam:
                    ack[7] ^= 0x5A;
                    jam_answer = ack;
                    jam_port = d->from_port;
                    jam_until = Clock::now() + std::chrono::seconds(3);
                    break;
            }
        }
    }

    RawUdp m_sock;
    RawUdp m_other;
    const Step m_default;
    mutable std::mutex m_mu;  // guards m_script and m_seen
    std::deque<Step> m_script;
    std::vector<Datagram> m_seen;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace rudp_test
