// Reliable UDP layer: socket wrapper, duplicate table, sending with ACK retries, and the server's
// receive loop. See rudp.h for the wire layout and the ownership rules.
//
// Linux notes that shape this file: a datagram longer than the buffer is truncated without an
// error unless MSG_TRUNC is asked for, so every receive asks for it and compares the true
// length; poll() can report a UDP socket readable and the datagram then be dropped (bad
// checksum), so every receive after a poll is non-blocking and an empty read just waits again.
#include "mixlogic/runtime/rudp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/cmsg/wire.h"

namespace {

constexpr int kUdpMaxDatagram = 65507;  // 65535 - IPv4 header - UDP header

sockaddr_in ToSockaddr(uint32_t addr_host, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr_host);
    sa.sin_port = htons(port);
    return sa;
}

bool IsTransient(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

int ClampMs(int64_t ms) {
    return ms > INT_MAX ? INT_MAX : int(ms);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CInetSocket

bool CInetSocket::Create() {
    Close();
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return m_fd >= 0;
}

int CInetSocket::Bind(uint16_t port) {
    if (m_fd < 0) return -1;
    int on = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    if (setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        Close();
        return -1;
    }
    return 0;
}

void CInetSocket::Close() {
    if (m_fd < 0) return;
    shutdown(m_fd, SHUT_RDWR);
    close(m_fd);
    m_fd = -1;
}

int CInetSocket::WaitForRead(int ms) {
    if (m_fd < 0) return -1;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int left = ms;
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        int r = poll(&p, 1, left < 0 ? -1 : left);
        if (r > 0) return (p.revents & POLLNVAL) ? -1 : 1;
        if (r == 0) return 0;
        if (errno != EINTR) return r;
        // A signal is not the end of the wait: resume it for what is left.
        if (ms >= 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t spent = (int64_t(now.tv_sec) - start.tv_sec) * 1000 +
                            (int64_t(now.tv_nsec) - start.tv_nsec) / 1000000;
            if (spent >= ms) return 0;
            left = int(ms - spent);
        }
    }
}

// Joins (IP_ADD_MEMBERSHIP) or leaves (IP_DROP_MEMBERSHIP) a group on the default interface.
static bool SetMembership(int fd, int option, uint32_t group_net) {
    if (fd < 0) return false;
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = group_net;
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(fd, IPPROTO_IP, option, &mreq, sizeof mreq) == 0;
}

bool CInetSocket::JoinMcastGroup(uint32_t group_net) {
    return SetMembership(m_fd, IP_ADD_MEMBERSHIP, group_net);
}

bool CInetSocket::LeaveMcastGroup(uint32_t group_net) {
    return SetMembership(m_fd, IP_DROP_MEMBERSHIP, group_net);
}

bool CInetSocket::SetMulticastLoop(bool on) {
    if (m_fd < 0) return false;
    unsigned char v = on ? 1 : 0;
    return setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof v) == 0;
}

// ---------------------------------------------------------------------------------------------
// CRUdpDupTable

CRUdpDupTable::Entry* CRUdpDupTable::TakeFree() {
    if (!m_free) {
        auto block = std::make_unique<Entry[]>(kPoolGrowth);
        for (uint32_t i = 0; i < kPoolGrowth; ++i) {
            block[i].bucket_next = m_free;
            m_free = &block[i];
        }
        m_blocks.push_back(std::move(block));
    }
    Entry* e = m_free;
    m_free = e->bucket_next;
    return e;
}

void CRUdpDupTable::AgeUnlink(Entry* e) {
    (e->age_prev ? e->age_prev->age_next : m_old) = e->age_next;
    (e->age_next ? e->age_next->age_prev : m_young) = e->age_prev;
    e->age_prev = e->age_next = nullptr;
}

void CRUdpDupTable::AgeAppend(Entry* e) {
    e->age_prev = m_young;
    e->age_next = nullptr;
    (m_young ? m_young->age_next : m_old) = e;
    m_young = e;
}

bool CRUdpDupTable::DuplicateTestAndSet(uint32_t tid, uint32_t addr, uint16_t port, uint32_t now) {
    const uint32_t b = BucketOf(addr, port);
    for (Entry* e = m_buckets[b]; e; e = e->bucket_next) {
        if (e->addr != addr || e->port != port) continue;
        if (e->tid == tid) return true;
        e->tid = tid;
        e->last_use = now;
        AgeUnlink(e);
        AgeAppend(e);
        return false;
    }
    Entry* e = TakeFree();
    e->addr = addr;
    e->port = port;
    e->tid = tid;
    e->last_use = now;
    e->bucket_prev = nullptr;
    e->bucket_next = m_buckets[b];
    if (m_buckets[b]) m_buckets[b]->bucket_prev = e;
    m_buckets[b] = e;
    AgeAppend(e);
    ++m_in_use;
    return false;
}

void CRUdpDupTable::PurgeAged(uint32_t now) {
    while (m_old && uint32_t(now - m_old->last_use) > kAgeLimitMs) {
        Entry* e = m_old;
        AgeUnlink(e);
        (e->bucket_prev ? e->bucket_prev->bucket_next : m_buckets[BucketOf(e->addr, e->port)]) =
            e->bucket_next;
        if (e->bucket_next) e->bucket_next->bucket_prev = e->bucket_prev;
        e->bucket_prev = nullptr;
        e->bucket_next = m_free;
        m_free = e;
        --m_in_use;
    }
}

// ---------------------------------------------------------------------------------------------
// CRUdpLayer2Base

CRUdpLayer2Base::CRUdpLayer2Base(const SysClock* clock)
    : CRUdpLayer1Base(clock), m_tid(Ticks()) {}

CRUdpLayer2Base::~CRUdpLayer2Base() = default;

bool CRUdpLayer2Base::Open(bool server, uint16_t port) {
    if (m_open) Close();
    if (server && port == 0) return false;
    if (!m_socket.Create()) return false;

    int sndbuf = 0, rcvbuf = 0;
    socklen_t len = sizeof sndbuf;
    if (getsockopt(m_socket.Handle(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) sndbuf = 0;
    len = sizeof rcvbuf;
    if (getsockopt(m_socket.Handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) != 0) rcvbuf = 0;
    int limit = 0;
    if (sndbuf > 0) limit = sndbuf;
    if (rcvbuf > 0 && (limit == 0 || rcvbuf < limit)) limit = rcvbuf;
    // Linux reports socket buffers far larger than one datagram can be; the largest IPv4 UDP
    // payload bounds what one packet can carry.
    if (limit > kUdpMaxDatagram) limit = kUdpMaxDatagram;
    if (limit <= int(kRudpHeaderSize)) {
        m_socket.Close();
        return false;
    }

    if (server && !m_packet)
        m_packet = std::make_unique<RUdpMsg>(uint32_t(limit) - kRudpHeaderSize);
    if (port != 0 && m_socket.Bind(port) != 0) return false;  // Bind closed the socket

    if (!server && m_retries.empty()) SetRetries(4, 1000, false);
    if (server && !m_dups) m_dups = std::make_unique<CRUdpDupTable>();
    m_open = true;
    return true;
}

void CRUdpLayer2Base::Close() {
    m_socket.Close();
    m_open = false;
}

void CRUdpLayer2Base::SetRetries(uint32_t tries, uint32_t total_ms, bool doubling) {
    m_retries.assign(tries, 0);
    if (tries == 0) return;  // no tries: acknowledged sends refuse with 9001
    if (!doubling) {
        const uint32_t each = total_ms / tries;
        for (uint32_t i = 0; i + 1 < tries; ++i) m_retries[i] = each;
        m_retries[tries - 1] = total_ms - (tries - 1) * each;
        return;
    }
    // Tries i < n-1 get T * 2^i / 2^n (by way of the percent-scaled unit), the last whatever is
    // left. 64-bit intermediates keep T*100 from overflowing; from 32 tries on the unit is 0.
    uint64_t unit = 0;
    if (tries < 32) {
        const uint64_t w = 100ull << tries;
        unit = uint64_t(total_ms) * 100u / w;
    }
    uint64_t sum = 0;
    for (uint32_t i = 0; i + 1 < tries; ++i) {
        const uint64_t v = i < 32 ? unit * (100ull << i) / 100u : 0;
        m_retries[i] = uint32_t(v);
        sum += v;
    }
    m_retries[tries - 1] = uint32_t(total_ms - sum);
}

void CRUdpLayer2Base::SetPacketCapacityForTest(uint32_t capacity) {
    m_packet = std::make_unique<RUdpMsg>(capacity);
}

bool CRUdpLayer2Base::SendMsg(CMessage* msg, RUdpDest dest) {
    if (!msg) return Fail(kRUdpErrNoMessage);

    std::array<uint8_t, kRudpHeaderSize + kRUdpClientCapacity> local;
    uint8_t* packet = m_packet ? m_packet->Header() : local.data();
    const uint32_t capacity = m_packet ? m_packet->Capacity() : kRUdpClientCapacity;

    // GetSize is 0 for a message whose wire form would pass 65535 bytes: too large as well.
    const uint16_t size = msg->GetSize();
    if (size == 0 || size > capacity) return Fail(kRUdpErrTooLarge);
    if (msg->Serialize(packet + kRudpHeaderSize) != size) return Fail(kRUdpErrSerialize);

    return SendPacket(packet, kRudpHeaderSize + size, msg->m_ack ? kRudpModeAck : kRudpModeNone,
                      dest);
}

bool CRUdpLayer2Base::SendPacket(uint8_t* packet, size_t length, uint8_t mode, RUdpDest dest) {
    m_last_error = kRUdpOk;
    const bool acked = mode == kRudpModeAck;
    if (acked && m_retries.empty()) return Fail(kRUdpErrNoRetries);
    if (acked && dest.addr > kRUdpMulticastBase) return Fail(kRUdpErrMulticastAck);

    if (++m_tid == 0) m_tid = 1;
    Rudp_PutHeader(packet, mode, m_tid);

    const sockaddr_in to = ToSockaddr(dest.addr, dest.port);
    auto send_once = [&] {
        if (!m_socket.IsValid()) return false;
        ssize_t n = sendto(m_socket.Handle(), packet, length, MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return n >= 0 && size_t(n) == length;
    };

    if (!acked) return send_once() ? true : Fail(kRUdpErrTimeout);

    for (uint32_t timeout : m_retries) {
        if (!send_once()) return Fail(kRUdpErrSend);
        bool nak = false;
        int r = WaitForAckOfType(m_tid, dest, timeout, &nak);
        if (r < 0) return Fail(kRUdpErrAckWait);
        if (r > 0) return nak ? Fail(kRUdpErrNak) : true;
    }
    return Fail(kRUdpErrTimeout);
}

int CRUdpLayer2Base::WaitForAckOfType(uint32_t tid, RUdpDest dest, uint32_t timeout_ms, bool* nak) {
    const uint32_t start = Ticks();
    for (;;) {
        const uint32_t spent = Ticks() - start;
        if (spent >= timeout_ms) return 0;
        int r = m_socket.WaitForRead(ClampMs(int64_t(timeout_ms) - spent));
        if (r <= 0) return r < 0 ? -1 : 0;

        // One byte more than an answer, with MSG_TRUNC, so a longer datagram shows its length.
        uint8_t answer[kRUdpAnswerSize + 1];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(m_socket.Handle(), answer, sizeof answer, MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (IsTransient(errno)) continue;
            return -1;
        }
        if (size_t(n) != kRUdpAnswerSize || from.sin_family != AF_INET ||
            ntohl(from.sin_addr.s_addr) != dest.addr || ntohs(from.sin_port) != dest.port ||
            answer[3] != kRudpVersion ||
            (answer[1] != kRUdpAnswerAck && answer[1] != kRUdpAnswerNak) ||
            Cmsg_GetBe32(answer + 4) != tid)
            continue;
        *nak = answer[1] == kRUdpAnswerNak;
        return 1;
    }
}

RUdpVerdict CRUdpLayer2Base::ClassifyData(const uint8_t* packet) {
    if (packet[3] != kRudpVersion) return {false, 0};
    if (packet[1] == kRudpModeReply) return {false, kRUdpAnswerNak};
    if (packet[1] != 0) return {true, kRUdpAnswerAck};
    return {true, 0};
}

void CRUdpLayer2Base::SendAck(const uint8_t* packet, uint8_t answer, uint32_t addr, uint16_t port) {
    uint8_t out[kRUdpAnswerSize] = {packet[0], answer,    packet[2], kRudpVersion,
                                    packet[4], packet[5], packet[6], packet[7]};
    const sockaddr_in to = ToSockaddr(addr, port);
    // An answer that does not go out is a lost ACK: the sender's retry covers it.
    (void)sendto(m_socket.Handle(), out, sizeof out, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

RUdpMsg* CRUdpLayer2Base::WaitForMessage(int32_t timeout_ms) {
    if (!m_packet || !m_dups) {
        Fail(kRUdpErrNotServer);
        return nullptr;
    }
    const uint32_t start = Ticks();
    bool first = true;
    for (;;) {
        m_dups->PurgeAged(Ticks());

        int wait = -1;
        if (timeout_ms >= 0) {
            const int64_t left = int64_t(timeout_ms) - int64_t(uint32_t(Ticks() - start));
            if (!first && left <= 0) {
                Fail(kRUdpErrTimeout);
                return nullptr;
            }
            wait = first ? timeout_ms : int(left);
        }
        first = false;

        int r = m_socket.WaitForRead(wait);
        if (r < 0) {
            Fail(kRUdpErrMsgWait);
            return nullptr;
        }
        if (r == 0) {
            Fail(kRUdpErrTimeout);
            return nullptr;
        }

        const size_t room = kRudpHeaderSize + m_packet->Capacity();
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(m_socket.Handle(), m_packet->Header(), room, MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0 && IsTransient(errno)) continue;
        // A datagram longer than the buffer has lost its tail: never hand it on as whole.
        if (n < 0 || size_t(n) > room) {
            Fail(kRUdpErrRecv);
            return nullptr;
        }
        if (size_t(n) < kRudpHeaderSize) continue;

        const uint8_t* packet = m_packet->Header();
        const uint32_t addr = ntohl(from.sin_addr.s_addr);
        const uint16_t port = ntohs(from.sin_port);
        const RUdpVerdict verdict = ClassifyPacket(packet, size_t(n));
        // Answer before the duplicate test: a repeat means our earlier ACK was lost.
        if (verdict.answer != 0 && addr < kRUdpMulticastBase)
            SendAck(packet, verdict.answer, addr, port);
        if (!verdict.deliver) continue;
        if (m_dups->DuplicateTestAndSet(Cmsg_GetBe32(packet + 4), addr, port, Ticks()))
            continue;

        m_packet->SetLength(uint32_t(size_t(n) - kRudpHeaderSize));
        m_packet->SetSender(addr);
        return m_packet.get();
    }
}

bool CRUdpLayer2Base::ReceiveMsg(int32_t timeout_ms, CMessage* msg) {
    if (!msg) return Fail(kRUdpErrNoMessage);
    m_last_error = kRUdpOk;
    RUdpMsg* packet = WaitForMessage(timeout_ms);
    if (!packet) return m_last_error != kRUdpOk ? false : Fail(kRUdpErrNoPacket);

    const uint8_t* hdr = packet->Header();
    if (hdr[2] != kRudpPayloadMessage) return Fail(kRUdpErrPayloadKind);
    // Parse reports failure as 0 consumed; an empty payload must not pass as "all consumed".
    const uint16_t used = msg->Parse(packet->Payload(), packet->Length());
    if (used == 0 || used != packet->Length()) return Fail(kRUdpErrParse);

    msg->m_peer_addr = packet->Sender();
    msg->m_hdr_a = Cmsg_GetBe16(hdr + 8);
    msg->m_hdr_b = Cmsg_GetBe16(hdr + 10);
    msg->m_hdr_c = Cmsg_GetBe32(hdr + 12);
    msg->m_ack_mode = hdr[1];
    msg->m_ack = hdr[1] != 0;
    return true;
}
