// The far end of deckhost's engine link, for the link's tests: an engine on TCP at 127.0.0.1
// with the 8-byte frame header, hand-built tagged messages, and what the tests need to watch the
// link from the host side (the host queue, the log lines, the meter hook).
//
// Everything here is written from the wire formats, not from deckhost's own frame and message
// code, so that a bug there cannot pass its own test. Sockets are plain descriptors owned by the
// peer object that made them; every wait has a bound.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/log.h"
#include "common/platform/owned_fd.h"
#include "host/runtime/comm.h"
#include "host/runtime/host_msg.h"
#include "host/runtime/host_queue.h"
#include "tests/support/proc_watch.h"

namespace comm_peer {

using Bytes = std::vector<uint8_t>;

inline uint32_t Tag(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 |
           uint32_t(uint8_t(t[2])) << 8 | uint32_t(uint8_t(t[3]));
}

inline void Be16(Bytes& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
inline void Be32(Bytes& out, uint32_t v) {
    Be16(out, uint16_t(v >> 16));
    Be16(out, uint16_t(v));
}

// A tagged message in wire form, built item by item; the item count is patched in as they come.
class Msg {
public:
    explicit Msg(uint32_t tag) {
        Be32(bytes_, tag);
        Be16(bytes_, 0);
    }
    Msg& U8(uint32_t tag, uint8_t v) { return Head(tag, 7).Raw({v}); }
    Msg& U16(uint32_t tag, uint16_t v) {
        Head(tag, 8);
        Be16(bytes_, v);
        return *this;
    }
    Msg& U32(uint32_t tag, uint32_t v) {
        Head(tag, 1);
        Be32(bytes_, v);
        return *this;
    }
    Msg& U64(uint32_t tag, uint64_t v) {
        Head(tag, 9);
        Be32(bytes_, uint32_t(v >> 32));
        Be32(bytes_, uint32_t(v));
        return *this;
    }
    // Type 2 with its closing NUL.
    Msg& Text(uint32_t tag, const std::string& text) {
        Head(tag, 2);
        Be16(bytes_, uint16_t(text.size() + 1));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
        return *this;
    }
    Msg& U16Array(uint32_t tag, const std::vector<uint16_t>& values) {
        Head(tag, 4);
        Be16(bytes_, uint16_t(values.size()));
        for (uint16_t v : values) Be16(bytes_, v);
        return *this;
    }
    Msg& Nested(uint32_t tag, const Bytes& msg) {
        Head(tag, 6);
        Be16(bytes_, uint16_t(msg.size()));
        return Raw(msg);
    }
    Msg& Nested(uint32_t tag, const Msg& msg) { return Nested(tag, msg.bytes()); }
    // Any item: its tag, its type and the value bytes as they stand on the wire.
    Msg& Item(uint32_t tag, uint8_t type, const Bytes& value) { return Head(tag, type).Raw(value); }
    // Bytes appended as they are (no item is counted).
    Msg& Raw(const Bytes& raw) {
        bytes_.insert(bytes_.end(), raw.begin(), raw.end());
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }
    operator const Bytes&() const { return bytes_; }

private:
    Msg& Head(uint32_t tag, uint8_t type) {
        Be32(bytes_, tag);
        bytes_.push_back(type);
        const uint16_t count = uint16_t((bytes_[4] << 8 | bytes_[5]) + 1);
        bytes_[4] = uint8_t(count >> 8);
        bytes_[5] = uint8_t(count);
        return *this;
    }
    Bytes bytes_;
};

// ---- watching the host side ----

struct LogLine {
    int level;
    std::string text;
};

// Every log line while it exists (the process has one log sink: one capture at a time).
class LogCapture {
public:
    LogCapture() {
        Instance() = this;
        previous_ = Log_SetSink(&Sink);
    }
    ~LogCapture() {
        Log_SetSink(previous_);
        Instance() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    size_t Count(const std::string& part) const {
        size_t n = 0;
        for (const LogLine& l : Lines()) n += l.text.find(part) != std::string::npos;
        return n;
    }
    // The first line holding part, waiting up to ms for it.
    std::optional<LogLine> WaitFor(const std::string& part, int ms = 10000) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (const LogLine& l : Lines()) {
                if (l.text.find(part) != std::string::npos) return l;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::string All() const {
        std::string all;
        for (const LogLine& l : Lines()) {
            all.append(1, '<').append(std::to_string(l.level)).append("> ");
            all.append(l.text).append(1, '\n');
        }
        return all;
    }

private:
    static LogCapture*& Instance() {
        static LogCapture* instance = nullptr;
        return instance;
    }
    static void Sink(int level, const char* text) {
        if (LogCapture* self = Instance()) {
            std::lock_guard lock(self->mutex_);
            self->lines_.push_back({level, text ? text : ""});
        }
    }
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    LogSink previous_ = nullptr;
};

// The host queue for the length of a test: what the readers post as message 53.
class HostQueue {
public:
    HostQueue() { ok_ = HostQueue_Open(); }
    ~HostQueue() {
        if (ok_) HostQueue_Close();
    }
    HostQueue(const HostQueue&) = delete;
    HostQueue& operator=(const HostQueue&) = delete;
    bool ok() const { return ok_; }

    // The next engine message posted, within ms; null when none came. Other ids fail the test.
    std::unique_ptr<CommMsg> Next(int ms = 10000) {
        HostMsg msg;
        if (!HostQueue_Take(uint32_t(ms), &msg)) return nullptr;
        std::unique_ptr<HostPayload> payload(msg.payload);
        if (msg.id != kHostMsgEngine) {
            ADD_FAILURE() << "host message " << msg.id << " where 53 was expected";
            return nullptr;
        }
        auto* comm = dynamic_cast<CommMsg*>(payload.get());
        if (!comm) {
            ADD_FAILURE() << "message 53 without an engine message";
            return nullptr;
        }
        (void)payload.release();
        return std::unique_ptr<CommMsg>(comm);
    }
    // The next one whose tag is not SLOG (the engine's log lines come and go at any time).
    std::unique_ptr<CommMsg> NextNotLog(int ms = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            std::unique_ptr<CommMsg> msg = Next(int(left.count()));
            if (!msg || !IsLog(*msg)) return msg;
        }
    }
    static bool IsLog(const CommMsg& msg) {
        return msg.length >= 4 && std::memcmp(msg.bytes.get(), "SLOG", 4) == 0;
    }

private:
    bool ok_ = false;
};

inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline Bytes BytesOf(const CommMsg& msg) {
    return Bytes(msg.bytes.get(), msg.bytes.get() + msg.length);
}

// Kills the engine process pid and checks what a dead engine leaves behind: the link closed,
// logged at level 4 and only once, the process reaped, and nothing left spinning. Call it
// through ASSERT_NO_FATAL_FAILURE.
inline void KillEngineAndCheckTheLinkCloses(pid_t pid, const LogCapture& log) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto closed = log.WaitFor("comm: engine link closed");
    ASSERT_TRUE(closed) << log.All();
    EXPECT_EQ(closed->level, 4);
    EXPECT_TRUE(proc_watch::WaitGone(pid, 5000)) << "the engine was not reaped";
    EXPECT_LT(proc_watch::CpuSecondsWhileSleeping(500), 0.1)
        << "something keeps running after the link closed";
    EXPECT_EQ(log.Count("comm: engine link closed"), 1u) << log.All();
}

// ---- the engine on TCP ----

// Sockets of the TCP peer are owned descriptors of the platform layer.
using Fd = OwnedFd;

// Waits up to ms for fd to become readable.
inline bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// Reads exactly n bytes within ms in all; false on end, error or time-out.
inline bool ReadExactly(int fd, uint8_t* out, size_t n, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (n > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Readable(fd, int(left.count()))) return false;
        const ssize_t got = ::recv(fd, out, n, 0);
        if (got <= 0) return false;
        out += got;
        n -= size_t(got);
    }
    return true;
}

inline bool WriteAll(int fd, const uint8_t* bytes, size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, bytes, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes += sent;
        n -= size_t(sent);
    }
    return true;
}

// The 8-byte header with a given check word.
inline Bytes Header(uint32_t length, uint32_t check) {
    Bytes h;
    Be32(h, length);
    Be32(h, check);
    return h;
}
inline Bytes Header(uint32_t length) {
    return Header(length, length ^ 0xA5A55A5Au);
}

// An engine listening on 127.0.0.1 at a port the system chose.
class TcpEngine {
public:
    TcpEngine() {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listener_.get(), 8) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            listener_.reset();
            return;
        }
        port_ = ntohs(sa.sin_port);
    }
    bool ok() const { return listener_.get() >= 0; }
    uint16_t port() const { return port_; }
    std::string Address() const { return "quenda:127.0.0.1:" + std::to_string(port_); }

    // Takes the next connection from deckhost within ms; false when none came.
    bool Accept(int ms = 5000) {
        if (!Readable(listener_.get(), ms)) return false;
        conn_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return conn_.get() >= 0;
    }
    // True when a connection is waiting to be accepted within ms.
    bool Pending(int ms) const { return Readable(listener_.get(), ms); }
    int conn() const { return conn_.get(); }
    void Drop() { conn_.reset(); }

    // One frame from deckhost, checked against its header; nullopt on anything else.
    std::optional<Bytes> ReadFrame(int ms = 5000) {
        uint8_t h[8];
        if (!ReadExactly(conn_.get(), h, 8, ms)) return std::nullopt;
        const uint32_t length =
            uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
        const uint32_t check =
            uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
        if ((length ^ 0xA5A55A5Au) != check) {
            ADD_FAILURE() << "bad check word from deckhost";
            return std::nullopt;
        }
        Bytes body(length);
        if (length > 0 && !ReadExactly(conn_.get(), body.data(), length, ms)) return std::nullopt;
        return body;
    }
    bool Send(const Bytes& raw) { return WriteAll(conn_.get(), raw.data(), raw.size()); }
    bool SendFrame(const Bytes& body) {
        Bytes frame = Header(uint32_t(body.size()));
        frame.insert(frame.end(), body.begin(), body.end());
        return Send(frame);
    }
    // True when deckhost ended the connection within ms (what was sent before is skipped).
    bool Dropped(int ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        uint8_t sink[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Readable(conn_.get(), int(left.count()))) return false;
            const ssize_t got = ::recv(conn_.get(), sink, sizeof sink, 0);
            if (got <= 0) return true;
        }
    }

private:
    Fd listener_;
    Fd conn_;
    uint16_t port_ = 0;
};

}  // namespace comm_peer
