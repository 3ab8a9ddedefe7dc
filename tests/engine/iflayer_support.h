// Scaffolding of the interface-layer tests: a UDP peer that speaks the reliable-UDP wire form
// with its own code (the 16-byte header and the 8-byte answer written and read here, message
// bodies through the test host's independent codec), and text helpers that read engine messages
// with that codec. A peer binds one address given to it (127.0.0.1 unless a test inside a private
// network namespace says otherwise) and sends only where the test tells it to.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "tests/engine/engine_msg.h"
#include "tools/peer_common/host_msg.h"

namespace iflayer_test {

constexpr uint32_t kLoopback = 0x7F000001u;

// The test codec's text of an engine message (serialised by the engine, read by the test codec).
inline std::string TextOf(CMsg2* msg) {
    std::vector<uint8_t> bytes(msg->GetSize());
    if (bytes.empty() || msg->Serialize(bytes.data()) != bytes.size()) return "?";
    fakehost::Msg decoded;
    if (!fakehost::DecodeMsg(bytes.data(), bytes.size(), &decoded)) return "?";
    return fakehost::MsgToText(decoded);
}


inline std::string Hex16(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v));
    return buf;
}

// One datagram as the peer saw it.
struct Packet {
    std::vector<uint8_t> bytes;
    uint16_t from_port = 0;
    uint32_t from_addr = 0;
    uint8_t type() const { return bytes[0]; }
    uint8_t mode() const { return bytes[1]; }
    uint32_t tid() const {
        return (uint32_t(bytes[4]) << 24) | (uint32_t(bytes[5]) << 16) | (uint32_t(bytes[6]) << 8) |
               bytes[7];
    }
    bool is_data() const { return bytes.size() >= 16 && bytes[0] == 3; }
    bool is_ack() const { return bytes.size() == 8 && bytes[1] == 'A'; }
    std::optional<fakehost::Msg> msg() const {
        fakehost::Msg m;
        if (!is_data() || !fakehost::DecodeMsg(bytes.data() + 16, bytes.size() - 16, &m))
            return std::nullopt;
        return m;
    }
    std::string text() const {
        auto m = msg();
        return m ? fakehost::MsgToText(*m) : "?";
    }
};

// A UDP peer on 127.0.0.1 with its own reliable-UDP framing.
class RawPeer {
public:
    explicit RawPeer(uint32_t bind_addr = kLoopback, uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(bind_addr);
        a.sin_port = htons(port);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawPeer() { close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    uint16_t port() const { return port_; }

    std::optional<Packet> Recv(int timeout_ms = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
        Packet pk;
        pk.bytes.resize(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, pk.bytes.data(), pk.bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        pk.bytes.resize(size_t(n));
        pk.from_port = ntohs(from.sin_port);
        pk.from_addr = ntohl(from.sin_addr.s_addr);
        return pk;
    }
    // The next data packet, skipping answers to our own sends.
    std::optional<Packet> RecvData(int timeout_ms = 3000) {
        for (;;) {
            auto pk = Recv(timeout_ms);
            if (!pk || pk->is_data()) return pk;
        }
    }
    int fd() const { return fd_; }
    void SendRaw(uint16_t port, const std::vector<uint8_t>& bytes, uint32_t addr = kLoopback) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(addr);
        to.sin_port = htons(port);
        ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(bytes.size()));
    }
    void Ack(const Packet& data) {
        SendRaw(data.from_port,
                std::vector<uint8_t>{data.bytes[0], 'A', data.bytes[2], 7, data.bytes[4],
                                     data.bytes[5], data.bytes[6], data.bytes[7]},
                data.from_addr);
    }
    void SendMsg(uint16_t port, const fakehost::Msg& msg, uint32_t addr = kLoopback) {
        std::vector<uint8_t> body;
        std::string error;
        ASSERT_TRUE(fakehost::EncodeMsg(msg, &body, &error)) << error;
        ++tid_;
        std::vector<uint8_t> bytes = {3,
                                      'M',
                                      2,
                                      7,
                                      uint8_t(tid_ >> 24),
                                      uint8_t(tid_ >> 16),
                                      uint8_t(tid_ >> 8),
                                      uint8_t(tid_),
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0};
        bytes.insert(bytes.end(), body.begin(), body.end());
        SendRaw(port, bytes, addr);
    }
    void SendText(uint16_t port, const std::string& text, uint32_t addr = kLoopback) {
        fakehost::Msg msg;
        std::string error;
        ASSERT_TRUE(fakehost::ParseMsgText(text, &msg, &error)) << text << ": " << error;
        SendMsg(port, msg, addr);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    uint32_t tid_ = 0x1000;
};

}  // namespace iflayer_test
