// The pieces deckhost's web tests share: a data folder to run in, the web server started on
// loopback, a plain HTTP/1.0 client, Basic login lines, a capture of the log sink and a fixed log
// clock.
//
// The server and the log are process-wide, so every helper here works on that one instance:
// - DataFolder makes a scratch folder with config/ in it the working folder (which is the data
//   folder, so the access file and logs/ land there) and returns to the old working folder when
//   it goes, before the scratch folder is removed.
// - StartServer/StopServer run the page dispatcher on 127.0.0.1 at an ephemeral port; nothing
//   here ever talks to another address.
// - Request sends one request on a fresh connection, closes the sending side (so the server sees
//   the end of the body) and reads the answer until the server closes; the socket is closed on
//   every path.
// - LogCapture installs a sink that records every line for as long as it lives and puts the old
//   sink back; the lines are kept under a mutex because the server thread logs too.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/log.h"
#include "host/web/http.h"
#include "host/web/http_pages.h"
#include "tests/support/scratch.h"

namespace http_test {

inline std::string Base64(const std::string& in) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
        const uint32_t v = uint8_t(in[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The value of an Authorization header for a Basic login.
inline std::string Basic(const std::string& name, const std::string& password) {
    return "Basic " + Base64(name + ":" + password);
}

// The whole header line, ready to put into a request head.
inline std::string AuthLine(const std::string& name, const std::string& password) {
    return "Authorization: " + Basic(name, password) + "\r\n";
}

// The answer after the blank line that ends its head; empty when there is no head.
inline std::string Body(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

// Sends text as one request to 127.0.0.1:port and returns all the server answered.
inline std::string Request(uint16_t port, const std::string& text) {
    struct Socket {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~Socket() {
            if (fd >= 0) close(fd);
        }
    } s;
    EXPECT_GE(s.fd, 0);
    sockaddr_in sa = Loopback(port);
    EXPECT_EQ(connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(s.fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(sent, text.size());
    shutdown(s.fd, SHUT_WR);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(s.fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Starts the web server with the page dispatcher on 127.0.0.1 at an ephemeral port; returns the
// port, 0 when it did not start.
inline uint16_t StartServer(int timeout_ms) {
    Http_SetDispatch(&Http_Dispatch);
    HttpServerOptions options;
    options.bind_addr = htonl(INADDR_LOOPBACK);
    options.timeout_ms = timeout_ms;
    return Http_StartWith(options);
}

inline void StopServer() {
    Http_Stop();
    Http_SetDispatch(nullptr);
}

// A scratch data folder made the working folder, with config/ in it, for the owner's lifetime.
class DataFolder : public ScratchWorkDir {
public:
    explicit DataFolder(const char* prefix) : ScratchWorkDir(prefix) {
        std::filesystem::create_directories("config");
    }
};

// Records every log line (level, text) while it lives.
class LogCapture {
public:
    using Lines = std::vector<std::pair<int, std::string>>;

    LogCapture() {
        {
            std::lock_guard lock(mutex());
            lines().clear();
        }
        old_sink_ = Log_SetSink(&Capture);
    }
    ~LogCapture() { Log_SetSink(old_sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static Lines All() {
        std::lock_guard lock(mutex());
        return lines();
    }
    // A line of this level with exactly this text.
    static bool Logged(int level, const std::string& text) {
        for (const auto& [l, t] : All())
            if (l == level && t == text) return true;
        return false;
    }
    // A line of this level that holds part somewhere.
    static bool LoggedPart(int level, const std::string& part) {
        for (const auto& [l, t] : All())
            if (l == level && t.find(part) != std::string::npos) return true;
        return false;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static Lines& lines() {
        static Lines l;
        return l;
    }
    static void Capture(int level, const char* text) {
        std::lock_guard lock(mutex());
        lines().emplace_back(level, text);
    }

    LogSink old_sink_ = nullptr;
};

// A log clock that reads whatever the test set; tests point Log_SetTimeSource at FixedTime.
inline int64_t g_fixed_time = 0;
inline int64_t FixedTime() {
    return g_fixed_time;
}

// 12:00 local time on the given day, as the log clock counts.
inline int64_t LocalNoon(int year, int month, int day) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return int64_t(mktime(&t));
}

}  // namespace http_test
