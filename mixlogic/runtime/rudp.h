// Reliable UDP: one tagged message per datagram behind a 16-byte header, with optional
// acknowledgement, per-try retries and duplicate suppression on the receiving side.
//
// Wire layout (all multi-byte fields big-endian):
//   data packet: type(1)=3, ack mode(1) 'M'|0|'T', payload kind(1)=2, version(1)=7, TID(4),
//                word A(2), word B(2), long C(4), then the serialised message.
//   answer:      type answered(1), 'A'|'N'(1), kind answered(1), version(1)=7, TID answered(4).
//
// A layer is a UDP socket plus, for a client, a table of per-try ACK time-outs, and, for a
// server, a packet buffer and a duplicate table. A sender waits for the answer on its own
// socket, so a client must not be shared: each transaction slot owns one, and a server belongs
// to its interface layer's single receiver. Nothing here takes a lock.
//
// Time: every ACK wait, receive time-out and duplicate-table age is measured on a SysClock, cut
// to 32-bit millisecond ticks that wrap (all comparisons are done by unsigned difference). The
// default is the program's monotonic clock; tests hand in a SysManualClock so that ageing needs
// no sleeping. The socket waits themselves are real poll() calls whose length is computed from
// that clock.
//
// Errors: every operation returns false and leaves one RUdpError code in the layer; a success
// leaves 0. Callers treat kRUdpErrTimeout as "no answer in time" and everything else as failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "common/cmsg/rudp_wire.h"
#include "common/platform/clock.h"

enum RUdpError : uint32_t {
    kRUdpOk = 0,
    kRUdpErrNak = 1000,
    kRUdpErrTimeout = 1001,
    kRUdpErrNoMessage = 9000,
    kRUdpErrNoRetries = 9001,
    kRUdpErrMulticastAck = 9002,
    kRUdpErrPayloadKind = 9003,
    kRUdpErrNoPacket = 9004,
    kRUdpErrTooLarge = 9005,
    kRUdpErrNotServer = 9006,
    kRUdpErrSerialize = 9007,
    kRUdpErrParse = 9008,
    kRUdpErrRecv = 9009,
    kRUdpErrSend = 9010,
    kRUdpErrAckWait = 9011,
    kRUdpErrMsgWait = 9012,
};

// The data packet header, its type, kind, version and modes are common/cmsg/rudp_wire.h's, shared
// with deckhost's sender.
inline constexpr size_t kRUdpAnswerSize = 8;
// Payload room of a packet sent through a client (no packet buffer of its own).
inline constexpr uint32_t kRUdpClientCapacity = 1484;
inline constexpr uint8_t kRUdpAnswerAck = 'A';
inline constexpr uint8_t kRUdpAnswerNak = 'N';
// Multicast and reserved space starts here. A group cannot acknowledge, so acknowledged sends
// must not go above it; a sender at or above it is never answered.
inline constexpr uint32_t kRUdpMulticastBase = 0xE0000000u;

// Where a packet goes: IPv4 address in host order and a port.
struct RUdpDest {
    uint32_t addr;
    uint16_t port;
};

// A UDP socket handle; -1 when none. Owns the descriptor (close-on-exec) and closes it when
// destroyed. Not copyable: one owner per descriptor.
class CInetSocket {
public:
    CInetSocket() = default;
    ~CInetSocket() { Close(); }
    CInetSocket(const CInetSocket&) = delete;
    CInetSocket& operator=(const CInetSocket&) = delete;

    // Makes a fresh IPv4 UDP socket, closing any held one; false when the system refuses.
    bool Create();
    // SO_REUSEADDR, then bind to any local address and the port; 0 on success, else -1 with the
    // socket shut down and closed.
    int Bind(uint16_t port);
    // Shuts both directions down (waking a waiter) and closes; nothing when there is no socket.
    void Close();
    // 1 readable, 0 time-out, negative on error (-1 without a socket). ms < 0: no limit.
    int WaitForRead(int ms);

    // Multicast helpers of the interface layers; the group is in network order, any interface.
    bool JoinMcastGroup(uint32_t group_net);
    bool LeaveMcastGroup(uint32_t group_net);
    bool SetMulticastLoop(bool on);

    int Handle() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// One packet: header then payload room of `capacity` bytes, with the length and sender of the
// packet last received into it. Owned by its server layer.
class RUdpMsg {
public:
    explicit RUdpMsg(uint32_t capacity)
        : m_capacity(capacity), m_buffer(kRudpHeaderSize + capacity) {}
    virtual ~RUdpMsg() = default;

    uint32_t Capacity() const { return m_capacity; }
    uint32_t Length() const { return m_length; }
    void SetLength(uint32_t length) { m_length = length; }
    uint32_t Sender() const { return m_sender; }
    void SetSender(uint32_t addr) { m_sender = addr; }

    uint8_t* Header() { return m_buffer.data(); }
    uint8_t* Payload() { return m_buffer.data() + kRudpHeaderSize; }

private:
    uint32_t m_capacity;
    uint32_t m_length = 0;
    uint32_t m_sender = 0;  // host order
    std::vector<uint8_t> m_buffer;
};

// Remembers the last TID seen from each sender (address and port) so that a retried packet whose
// ACK was lost is acknowledged again but delivered only once. Entries live in blocks of 32 owned
// by the table and move between the buckets/age list (in use) and the free list; the age list
// runs from the least recently updated entry to the most recent, so ageing stops at the first
// young entry. Only a changed TID refreshes an entry's time.
class CRUdpDupTable {
public:
    static constexpr uint32_t kBuckets = 17;
    static constexpr uint32_t kAgeLimitMs = 10000;
    static constexpr uint32_t kPoolGrowth = 32;

    CRUdpDupTable() = default;
    CRUdpDupTable(const CRUdpDupTable&) = delete;
    CRUdpDupTable& operator=(const CRUdpDupTable&) = delete;

    // True when tid is the one last recorded for the sender; otherwise records it (now) and
    // returns false.
    bool DuplicateTestAndSet(uint32_t tid, uint32_t addr, uint16_t port, uint32_t now);
    // Frees every entry last updated more than kAgeLimitMs before now.
    void PurgeAged(uint32_t now);

    size_t InUse() const { return m_in_use; }
    size_t PoolSize() const { return m_blocks.size() * kPoolGrowth; }

private:
    struct Entry {
        uint32_t last_use;
        Entry* bucket_prev;
        Entry* bucket_next;  // also the free-list link
        Entry* age_prev;     // towards the old end
        Entry* age_next;     // towards the young end
        uint32_t addr;
        uint16_t port;
        uint32_t tid;
    };

    static uint32_t BucketOf(uint32_t addr, uint16_t port) {
        return (uint32_t(port) * (addr & 0xFFFFu)) % kBuckets;
    }
    Entry* TakeFree();
    void AgeUnlink(Entry* e);
    void AgeAppend(Entry* e);

    Entry* m_buckets[kBuckets] = {};
    Entry* m_old = nullptr;    // age list head
    Entry* m_young = nullptr;  // age list tail
    Entry* m_free = nullptr;
    size_t m_in_use = 0;
    std::vector<std::unique_ptr<Entry[]>> m_blocks;
};

// What the receiving side does with a packet: hand it up or not, and answer 0, 'A' or 'N'.
struct RUdpVerdict {
    bool deliver;
    uint8_t answer;
};

// The socket and the pieces shared by every layer form.
class CRUdpLayer1Base {
public:
    explicit CRUdpLayer1Base(const SysClock* clock)
        : m_clock(clock ? clock : &Sys_MonotonicClock()) {}
    virtual ~CRUdpLayer1Base() = default;
    CRUdpLayer1Base(const CRUdpLayer1Base&) = delete;
    CRUdpLayer1Base& operator=(const CRUdpLayer1Base&) = delete;

    // Decides delivery and answer for a received packet of at least kRudpHeaderSize bytes.
    virtual RUdpVerdict ClassifyPacket(const uint8_t* packet, size_t length) = 0;

    CInetSocket& Socket() { return m_socket; }
    bool IsOpen() const { return m_open; }

protected:
    CInetSocket m_socket;
    bool m_open = false;
    // Not owned; outlives the layer.
    const SysClock* m_clock;
    uint32_t Ticks() const { return uint32_t(m_clock->NowMs()); }
};

class CRUdpLayer2Base : public CRUdpLayer1Base {
public:
    // The TID counter starts at the clock's current tick.
    explicit CRUdpLayer2Base(const SysClock* clock = nullptr);
    ~CRUdpLayer2Base() override;

    // Opens a client (server false; port 0 lets the system pick) or a server on a fixed port.
    bool Open(bool server, uint16_t port);
    // Closes the socket only; tables and buffers stay for the next Open.
    void Close();

    // Per-try ACK time-outs: `tries` entries summing to total_ms, split equally or doubling.
    void SetRetries(uint32_t tries, uint32_t total_ms, bool doubling);
    std::span<const uint32_t> Retries() const { return m_retries; }

    // Sends the message, acknowledged when msg->m_ack is set.
    bool SendMsg(CMessage* msg, RUdpDest dest);
    // Waits up to timeout_ms (-1: no limit) for the next new data packet and parses it into msg
    // with its routing fields. Servers only.
    bool ReceiveMsg(int32_t timeout_ms, CMessage* msg);

    uint32_t LastError() const { return m_last_error; }

    // Test hooks.
    uint32_t TidCounter() const { return m_tid; }
    void SetTidCounter(uint32_t tid) { m_tid = tid; }
    // Replaces a server's packet buffer by one of the given payload capacity.
    void SetPacketCapacityForTest(uint32_t capacity);

protected:
    // Version/mode rules shared by every server: wrong version silent, 'T' refused, modes other
    // than 0 acknowledged.
    static RUdpVerdict ClassifyData(const uint8_t* packet);

private:
    bool Fail(uint32_t code) {
        m_last_error = code;
        return false;
    }
    // Writes the header (rudp_wire.h) with the next TID and sends; the payload is in place.
    bool SendPacket(uint8_t* packet, size_t length, uint8_t mode, RUdpDest dest);
    int WaitForAckOfType(uint32_t tid, RUdpDest dest, uint32_t timeout_ms, bool* nak);
    RUdpMsg* WaitForMessage(int32_t timeout_ms);
    void SendAck(const uint8_t* packet, uint8_t answer, uint32_t addr, uint16_t port);

    std::vector<uint32_t> m_retries;
    uint32_t m_tid;
    std::unique_ptr<RUdpMsg> m_packet;      // servers
    std::unique_ptr<CRUdpDupTable> m_dups;  // servers
    uint32_t m_last_error = 0;
};

// The server and client chains. They add nothing but the name each user expects; the only
// behaviour that differs is c_rudp_if_ex::ClassifyPacket, chosen by the chain it ends.
template <class Base>
class CRUdpGenericServer : public Base {
public:
    using Base::Base;
};
class CRUdpLayer2Server : public CRUdpGenericServer<CRUdpLayer2Base> {
public:
    using CRUdpGenericServer<CRUdpLayer2Base>::CRUdpGenericServer;
};
class CRUdpLayer3Server : public CRUdpLayer2Server {
public:
    using CRUdpLayer2Server::CRUdpLayer2Server;
};

template <class Base>
class CRUdpGenericClient : public Base {
public:
    using Base::Base;
};
class CRUdpLayer2Client : public CRUdpGenericClient<CRUdpLayer2Base> {
public:
    using CRUdpGenericClient<CRUdpLayer2Base>::CRUdpGenericClient;
};
class CRUdpLayer3Client : public CRUdpLayer2Client {
public:
    using CRUdpLayer2Client::CRUdpLayer2Client;
};

template <class Base>
class c_rudp_if_ex : public Base {
public:
    using Base::Base;

    // A server refuses the old packet types 0 to 2 outright and applies the version/mode rules
    // to the rest; a client receives nothing through this path.
    RUdpVerdict ClassifyPacket(const uint8_t* packet, size_t /*length*/) override {
        if constexpr (std::is_base_of_v<CRUdpGenericServer<CRUdpLayer2Base>, Base>) {
            if (packet[0] <= 2) return {false, kRUdpAnswerNak};
            return Base::ClassifyData(packet);
        } else {
            (void)packet;
            return {false, 0};
        }
    }
};
