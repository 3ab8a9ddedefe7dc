// The /acl proxy (see http_proxy.h): one engine connection per browser request, opened, used and
// closed on the server thread while that request is served.
//
// The engine connection is non-blocking from the start, so every wait on it is a poll with the
// browser connection's time-out: the connect, each send of the request and each read of the
// answer. The engine's head is parsed into local state first and reaches the browser's answer
// only once it is complete, so a forward that fails part-way through the head leaves the answer
// untouched for the caller's "400 Bad Request".
#include "host/web/http_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/web/http_internal.h"
#include "host/web/http_pages.h"

namespace {

std::atomic<uint16_t> g_user_port{kHttpEngineUserPort};
std::atomic<uint16_t> g_admin_port{kHttpEngineAdminPort};

constexpr size_t kProxyLineMax = 10240;
constexpr size_t kRelayPiece = 10240;
constexpr size_t kBodyPiece = 16384;

// Owns the engine connection for the length of one forward.
class EngineSocket {
public:
    explicit EngineSocket(int sock) : sock_(sock) {}
    ~EngineSocket() { Net_Close(sock_); }
    EngineSocket(const EngineSocket&) = delete;
    EngineSocket& operator=(const EngineSocket&) = delete;
    int get() const { return sock_; }

private:
    int sock_;
};

// Waits up to timeout_ms for events on sock; true when they came.
bool WaitFor(int sock, short events, int timeout_ms) {
    pollfd p{sock, events, 0};
    for (;;) {
        const int r = poll(&p, 1, timeout_ms);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

// A connected, non-blocking socket to engine, or -1 when the connect fails or times out.
int ConnectEngine(const NetAddr* engine, int timeout_ms) {
    int connected = 0;
    const int sock = Net_ConnectTcpAsync(engine, &connected);
    if (sock < 0 || connected) return sock;
    int error = 0;
    socklen_t size = sizeof error;
    if (!WaitFor(sock, POLLOUT, timeout_ms) ||
        getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        Net_Close(sock);
        return -1;
    }
    return sock;
}

// One receive from the engine: the count, 0 when it closed, -1 on failure or time-out.
ssize_t RecvSome(int sock, void* buffer, size_t size, int timeout_ms) {
    for (;;) {
        if (!WaitFor(sock, POLLIN, timeout_ms)) return -1;
        const ssize_t n = recv(sock, buffer, size, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

bool SendToEngine(int sock, int timeout_ms, const void* bytes, size_t count) {
    return Http_SendAll(count, bytes, sock, timeout_ms);
}

bool StartsWithNoCase(const std::string& line, const char* prefix) {
    return strncasecmp(line.c_str(), prefix, strlen(prefix)) == 0;
}

// The engine's answer, read through a fixed buffer that each refill tops up until it is full or
// the engine's side has ended.
struct HttpProxyReader {
    int sock = -1;
    int timeout_ms = 0;
    char buf[4096];
    size_t count = 0;
    size_t pos = 0;
    bool ended = false;   // the engine closed its side
    bool failed = false;  // a receive failed or timed out
};

// The next byte of the engine's answer, or -1 at its end or when reading failed (reader.failed).
int Http_ProxyGetc(HttpProxyReader* r) {
    if (r->pos == r->count) {
        if (r->ended || r->failed) return -1;
        r->pos = r->count = 0;
        while (r->count < sizeof r->buf - 1) {
            const ssize_t n =
                RecvSome(r->sock, r->buf + r->count, sizeof r->buf - 1 - r->count, r->timeout_ms);
            if (n < 0) {
                r->failed = true;
                break;
            }
            if (n == 0) {
                r->ended = true;
                break;
            }
            r->count += static_cast<size_t>(n);
        }
        if (r->count == 0) return -1;
    }
    return static_cast<unsigned char>(r->buf[r->pos++]);
}

enum class ProxyLine { kLine, kEnd, kFail };

// One line of the engine's head without its CR and LF, at most kProxyLineMax characters: the
// rest of a longer line is dropped, so its tail is never taken for a header line of its own.
ProxyLine Http_ProxyReadLine(HttpProxyReader* r, std::string* line) {
    line->clear();
    bool any = false;
    for (;;) {
        const int c = Http_ProxyGetc(r);
        if (c < 0) {
            if (r->failed) return ProxyLine::kFail;
            return any ? ProxyLine::kLine : ProxyLine::kEnd;
        }
        any = true;
        if (c == '\n') return ProxyLine::kLine;
        if (c == '\r' || line->size() >= kProxyLineMax) continue;
        line->push_back(static_cast<char>(c));
    }
}

// What the engine's head gives the browser's answer.
struct EngineHead {
    std::string status;
    std::string type;
    bool has_type = false;
    std::vector<std::string> extra;
    bool framed = false;
};

bool ReadEngineHead(HttpProxyReader* r, EngineHead* head) {
    std::string line;
    if (Http_ProxyReadLine(r, &line) != ProxyLine::kLine) return false;
    if (line.compare(0, 9, "HTTP/1.0 ") != 0 && line.compare(0, 9, "HTTP/1.1 ") != 0) return false;
    head->status = line.substr(9);
    for (;;) {
        const ProxyLine got = Http_ProxyReadLine(r, &line);
        if (got == ProxyLine::kFail) return false;
        // An engine that closes inside its head has still said all it will: its head ends there.
        if (got == ProxyLine::kEnd || line.empty()) return true;
        if (StartsWithNoCase(line, "Location: ") ||
            StartsWithNoCase(line, "Content-Disposition: ")) {
            head->extra.push_back(line);
        } else if (StartsWithNoCase(line, "Content-Type: ")) {
            head->type = line.substr(strlen("Content-Type: "));
            head->has_type = true;
        } else if (StartsWithNoCase(line, "Quenda-Page: true")) {
            head->framed = true;
        }
    }
}

// Sends the request line, the headers and any body to the engine; false when a send fails or the
// browser's body ends early or stalls.
bool SendRequest(HttpConn* conn, int sock, const char* login) {
    const char* method = conn->method == kHttpGet ? "GET" : conn->method == kHttpPost ? "POST" : "";
    if (!*method) return false;
    std::string head;
    head.reserve(512 + strlen(conn->url) + strlen(conn->host) + strlen(conn->referer));
    head += method;
    head += ' ';
    head += conn->url;
    head += " HTTP/1.0\r\nUser-Agent: Quenda/";
    head += login;
    head += "\r\nConnection: close\r\n";
    if (conn->host[0]) {
        head += "Host: ";
        head += conn->host;
        head += "\r\n";
    }
    if (conn->referer[0]) {
        head += "Referer: ";
        head += conn->referer;
        head += "\r\n";
    }
    // A multipart body is still on the browser's connection, untouched; any other body is held.
    const bool streamed = !conn->has_body && conn->multipart && conn->body_left > 0;
    if (conn->has_body || streamed) {
        const int64_t length =
            conn->has_body ? static_cast<int64_t>(conn->body.size()) : conn->body_left;
        head += "Content-Type: ";
        head += conn->content_type;
        head += "\r\nContent-Length: ";
        head += std::to_string(length);
        head += "\r\n";
    }
    head += "\r\n";
    const int timeout = conn->timeout_ms;
    if (!SendToEngine(sock, timeout, head.data(), head.size())) return false;
    if (conn->has_body) return SendToEngine(sock, timeout, conn->body.data(), conn->body.size());
    if (!streamed) return true;
    std::vector<char> piece(kBodyPiece);
    for (;;) {
        const int64_t n = http_detail::ReadBody(conn, piece.data(), piece.size());
        if (n == 0) return true;
        if (n < 0) return false;
        if (!SendToEngine(sock, timeout, piece.data(), static_cast<size_t>(n))) return false;
    }
}

}  // namespace

bool Http_Proxy(HttpConn* conn, const NetAddr* engine, const char* login) {
    if (conn == nullptr || engine == nullptr || login == nullptr || conn->head_sent) return false;
    EngineSocket sock(ConnectEngine(engine, conn->timeout_ms));
    if (sock.get() < 0) return false;
    if (!SendRequest(conn, sock.get(), login)) return false;

    auto reader = std::make_unique<HttpProxyReader>();
    reader->sock = sock.get();
    reader->timeout_ms = conn->timeout_ms;
    EngineHead head;
    if (!ReadEngineHead(reader.get(), &head)) return false;

    Http_SetStatus(conn, head.status.c_str());
    if (head.has_type) Http_SetContentType(conn, head.type.c_str());
    for (const std::string& line : head.extra) Http_AddHeader(line.c_str(), conn);
    // The frame head writes the answer's head itself, after adding its own header line.
    if (head.framed)
        Http_PageBegin(conn);
    else
        Http_SendHeader(conn);
    if (reader->pos < reader->count)
        Http_Write(conn, reader->buf + reader->pos, reader->count - reader->pos);
    if (!reader->ended && !reader->failed) {
        std::vector<char> piece(kRelayPiece);
        while (!conn->send_failed) {
            const ssize_t n = RecvSome(sock.get(), piece.data(), piece.size(), conn->timeout_ms);
            if (n <= 0) break;
            Http_Write(conn, piece.data(), static_cast<size_t>(n));
        }
    }
    if (head.framed) Http_PageEnd(conn);
    return true;
}

bool Http_ProxyForRole(HttpConn* conn, HttpRole role) {
    uint16_t port = 0;
    if (role == HttpRole::kAdmin)
        port = g_admin_port.load();
    else if (role == HttpRole::kUser)
        port = g_user_port.load();
    else
        return false;
    const NetAddr engine{htonl(INADDR_LOOPBACK), port};
    return Http_Proxy(conn, &engine, Http_RoleName(role));
}

void Http_SetProxyPorts(uint16_t user_port, uint16_t admin_port) {
    g_user_port = user_port ? user_port : kHttpEngineUserPort;
    g_admin_port = admin_port ? admin_port : kHttpEngineAdminPort;
}
