// The request reader and the server thread of deckhost's web server (see http.h).
//
// Reading: every byte comes through the connection's 4096-byte receive buffer. Each refill waits
// at most the connection's time-out, and while the request head is read also no longer than the
// head's deadline, so a client that trickles one byte now and then cannot hold the server. A
// time-out or a failed receive drops the connection without an answer; a connection that ends
// during the headers is served with what was read.
//
// Bounds: a line keeps at most 10240 characters (the rest is read as the next line), a head has
// at most kMaxHeaderLines lines, a request at most kMaxVars variables; bodies at most 16 MiB.
//
// The server thread owns its HttpConn and takes no lock; the dispatch hook is an atomic pointer
// so the page module can install it from any thread.
#include "host/web/http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/net/net.h"
#include "common/platform/log.h"
#include "common/platform/thread.h"
#include "common/util/str.h"
#include "host/runtime/config.h"
#include "host/web/http_auth.h"
#include "host/web/http_internal.h"

using namespace quenda;

namespace {

constexpr size_t kMaxLine = 10240;
constexpr int kMaxHeaderLines = 100;
constexpr size_t kFormParseLimit = 10239;

std::atomic<HttpDispatchFn> g_dispatch{nullptr};

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool IsEndByte(unsigned char c) {
    return c <= 0x20 || c == 0x7f || c >= 0x80;
}

void CopyBounded(char* out, size_t size, const char* begin, size_t length) {
    const size_t n = length < size - 1 ? length : size - 1;
    memcpy(out, begin, n);
    out[n] = '\0';
}

void ClearRequest(HttpConn* conn) {
    conn->method = kHttpNone;
    conn->content_length = 0;
    conn->credentials = 0;
    conn->path[0] = conn->url[0] = '\0';
    conn->user_agent[0] = conn->referer[0] = conn->host[0] = conn->content_type[0] = '\0';
    conn->user[0] = conn->password[0] = '\0';
    conn->query.reset();
    conn->form.reset();
    conn->cookie.reset();
    conn->var_count = 0;
    conn->body.clear();
    conn->body.shrink_to_fit();
    conn->has_body = false;
    conn->body_left = 0;
    conn->body_failed = false;
    conn->multipart.reset();
    conn->rx_count = conn->rx_pos = 0;
    conn->head_deadline_ms = 0;
}

void ClearResponse(HttpConn* conn) {
    conn->bytes_written = 0;
    conn->extra_len = 0;
    conn->head_sent = false;
    conn->send_failed = false;
    conn->holding = false;
    conn->held.clear();
    Str_Copy(conn->status, sizeof conn->status, "200 OK");
    Str_Copy(conn->out_type, sizeof conn->out_type, "text/html");
    conn->extra_headers[0] = '\0';
}

void AnswerBadRequest(HttpConn* conn) {
    Http_SetStatus(conn, "400 Bad Request");
    Http_SetContentType(conn, "");
    Http_SendHeader(conn);
}

// Content-Length as a decimal number; saturates instead of wrapping, a sign or junk reads as
// what the digits before it give (so "-5" and "x" are 0 and mean no body).
int64_t ParseLength(const char* text) {
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > (int64_t{1} << 40)) return int64_t{1} << 40;
    }
    return value;
}

void ParseAuthorization(HttpConn* conn, const char* value) {
    if (strncmp(value, "Basic ", 6) != 0) return;
    const char* p = value + 6;
    while (*p == ' ' || *p == '\t') ++p;
    char decoded[511];
    const int n = Str_Base64Decode(p, decoded);
    if (n <= 0) return;
    const char* end = decoded + n;
    const char* q = decoded;
    while (q < end && *q != ':' && !IsEndByte(static_cast<unsigned char>(*q))) ++q;
    const size_t user_len = static_cast<size_t>(q - decoded);
    const char* colon = static_cast<const char*>(memchr(decoded, ':', static_cast<size_t>(n)));
    size_t pass_len = 0;
    const char* pass = nullptr;
    if (colon) {
        pass = colon + 1;
        // The password runs to the end of the decoded bytes or an embedded NUL.
        pass_len = strnlen(pass, static_cast<size_t>(end - pass));
    }
    if (user_len > 127 || pass_len > 127) return;
    CopyBounded(conn->user, sizeof conn->user, decoded, user_len);
    if (pass) CopyBounded(conn->password, sizeof conn->password, pass, pass_len);
    conn->credentials = n;
}

void StoreHeader(char* field, size_t size, const char* value) {
    Str_Copy(field, size, value);
}

// Reads the whole body that is not multipart; false when it ended early or stalled.
bool ReadWholeBody(HttpConn* conn) {
    const auto length = static_cast<size_t>(conn->content_length);
    try {
        conn->body.reserve(length < 65536 ? length + 1 : 65536);
    } catch (const std::bad_alloc&) {
        return true;  // no body, as when it cannot be allocated
    }
    char chunk[16384];
    while (conn->body.size() < length) {
        const size_t want = std::min(sizeof chunk, length - conn->body.size());
        const int64_t n = http_detail::ReadBody(conn, chunk, want);
        if (n <= 0) return false;
        try {
            conn->body.append(chunk, static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            conn->body.clear();
            return true;
        }
    }
    conn->has_body = true;
    return true;
}

}  // namespace

// ---- receiving ----

namespace http_detail {

// Refills the receive buffer: 1 bytes arrived, 0 the peer ended, -1 failure or time-out.
int Refill(HttpConn* conn) {
    if (conn->sock < 0) return -1;
    int wait = conn->timeout_ms;
    if (conn->head_deadline_ms != 0) {
        const int64_t left = conn->head_deadline_ms - NowMs();
        if (left <= 0) return -1;
        if (left < wait) wait = static_cast<int>(left);
    }
    for (;;) {
        pollfd p{conn->sock, POLLIN, 0};
        const int r = poll(&p, 1, wait);
        if (r == 0) return -1;
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        const ssize_t n = recv(conn->sock, conn->rx, sizeof conn->rx, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        conn->rx_pos = 0;
        conn->rx_count = static_cast<size_t>(n);
        return 1;
    }
}

LineResult ReadLine(HttpConn* conn, char* out, size_t* length) {
    size_t n = 0;
    bool any = false;
    for (;;) {
        if (conn->rx_count == 0) {
            const int r = Refill(conn);
            if (r < 0) return LineResult::kFail;
            if (r == 0) {
                out[n] = '\0';
                *length = n;
                return any ? LineResult::kLine : LineResult::kEnd;
            }
        }
        if (n >= kMaxLine) break;  // the rest stays for the next read
        const char c = conn->rx[conn->rx_pos++];
        --conn->rx_count;
        any = true;
        if (c == '\n') break;
        if (c == '\r') continue;
        out[n++] = c;
    }
    out[n] = '\0';
    *length = n;
    return LineResult::kLine;
}

int64_t ReadBody(HttpConn* conn, void* buffer, size_t size) {
    if (conn->body_failed) return -1;
    if (conn->body_left <= 0 || size == 0) return 0;
    if (conn->rx_count == 0) {
        const int r = Refill(conn);
        if (r <= 0) {
            conn->body_failed = true;
            return -1;
        }
    }
    size_t n = std::min(size, conn->rx_count);
    if (static_cast<int64_t>(n) > conn->body_left) n = static_cast<size_t>(conn->body_left);
    memcpy(buffer, conn->rx + conn->rx_pos, n);
    conn->rx_pos += n;
    conn->rx_count -= n;
    conn->body_left -= static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
}

bool AddVar(HttpConn* conn, std::unique_ptr<HttpVar>* list, const char* name, std::string value) {
    if (conn->var_count >= kMaxVars) return false;
    auto var = std::make_unique<HttpVar>();
    Str_Copy(var->name, sizeof var->name, name);
    Http_CrLfToLf(value);
    var->value = std::move(value);
    var->next = std::move(*list);
    *list = std::move(var);
    ++conn->var_count;
    return true;
}

}  // namespace http_detail

using http_detail::LineResult;

// ---- record ----

HttpConn::HttpConn() {
    server_name[0] = '\0';
    ClearRequest(this);
    ClearResponse(this);
}

HttpConn::~HttpConn() {
    Http_EndResponse(this);
    if (sock >= 0) close(sock);
    if (listen_sock >= 0) close(listen_sock);
}

std::unique_ptr<HttpConn> Http_ServerNew(uint16_t port) {
    if (port == 0) port = 80;
    const int sock = Net_ListenTcp(port);
    if (sock < 0) return nullptr;
    auto conn = std::make_unique<HttpConn>();
    conn->listen_sock = sock;
    conn->port = port;
    Str_Copy(conn->server_name, sizeof conn->server_name, "Ossin-Quenda; Host embedded server");
    return conn;
}

bool Http_Accept(HttpConn* conn) {
    if (conn->open) Http_CloseConn(conn);
    const int sock = Net_Accept(-1, conn->listen_sock, &conn->peer, false);
    if (sock < 0) return false;
    conn->sock = sock;
    ClearRequest(conn);
    ClearResponse(conn);
    conn->open = true;
    return true;
}

void Http_CloseConn(HttpConn* conn) {
    Http_EndResponse(conn);
    if (conn->sock >= 0) {
        // Our answer goes out first; then what the client still sends (an unread body, headers
        // after a refused request line) is read off, so that closing does not reset the
        // connection and throw away the answer before the client has read it.
        shutdown(conn->sock, SHUT_WR);
        int64_t left = conn->body_left + 65536;
        const int64_t deadline = NowMs() + std::min(conn->timeout_ms, 2000);
        char sink[16384];
        while (left > 0) {
            const int64_t wait = deadline - NowMs();
            if (wait <= 0) break;
            pollfd p{conn->sock, POLLIN, 0};
            // Beyond the declared body, only what has already arrived is read.
            const int r = poll(&p, 1, conn->body_left > 0 ? static_cast<int>(wait) : 0);
            if (r <= 0) break;
            const ssize_t n = recv(conn->sock, sink, sizeof sink, MSG_DONTWAIT);
            if (n <= 0) break;
            left -= n;
            conn->body_left = conn->body_left > n ? conn->body_left - n : 0;
        }
        close(conn->sock);
        conn->sock = -1;
    }
    ClearRequest(conn);
    ClearResponse(conn);
    conn->open = false;
}

// ---- request ----

bool Http_ReadRequest(HttpConn* conn) {
    if (conn->head_deadline_ms == 0) conn->head_deadline_ms = NowMs() + conn->timeout_ms;
    auto line = std::make_unique<char[]>(kMaxLine + 1);
    size_t length = 0;
    if (http_detail::ReadLine(conn, line.get(), &length) != LineResult::kLine) return false;

    const char* p = line.get();
    const char* method = p;
    while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) ++p;
    const auto method_len = static_cast<size_t>(p - method);
    if (method_len == 3 && memcmp(method, "GET", 3) == 0) {
        conn->method = kHttpGet;
    } else if (method_len == 4 && memcmp(method, "POST", 4) == 0) {
        conn->method = kHttpPost;
    } else {
        static constexpr char k501[] = "HTTP/1.0 501 Not Implemented\r\n\r\n";
        Http_SendAll(sizeof k501 - 1, k501, conn->sock, conn->timeout_ms);
        return false;
    }
    while (*p == ' ' || *p == '\t') ++p;
    char* target = line.get() + (p - line.get());
    char* end = target;
    while (*end && !IsEndByte(static_cast<unsigned char>(*end))) ++end;
    *end = '\0';
    Str_Copy(conn->url, sizeof conn->url, target);
    char* query = strchr(target, '?');
    if (query) *query++ = '\0';
    Str_Copy(conn->path, sizeof conn->path, target);
    if (!Http_NormalizePath(conn->path)) {
        AnswerBadRequest(conn);
        return false;
    }
    if (query) Http_ParseUrlEncoded(conn, &conn->query, query, '&');

    for (int count = 0;; ++count) {
        const LineResult r = http_detail::ReadLine(conn, line.get(), &length);
        if (r == LineResult::kFail) return false;
        if (r == LineResult::kEnd || length == 0) break;
        if (count >= kMaxHeaderLines) {
            AnswerBadRequest(conn);
            return false;
        }
        char* name = line.get();
        char* q = name;
        while (*q && *q != ':' && !IsEndByte(static_cast<unsigned char>(*q))) ++q;
        const char stop = *q;
        *q = '\0';
        char* value = stop ? q + 1 : q;
        while (*value == ' ' || *value == '\t') ++value;
        if (strcmp(name, "User-Agent") == 0) {
            StoreHeader(conn->user_agent, sizeof conn->user_agent, value);
        } else if (strcmp(name, "Referer") == 0) {
            StoreHeader(conn->referer, sizeof conn->referer, value);
        } else if (strcmp(name, "Host") == 0) {
            StoreHeader(conn->host, sizeof conn->host, value);
        } else if (strcmp(name, "Content-Type") == 0) {
            StoreHeader(conn->content_type, sizeof conn->content_type, value);
        } else if (strcmp(name, "Content-Length") == 0) {
            conn->content_length = ParseLength(value);
        } else if (strcmp(name, "Authorization") == 0) {
            ParseAuthorization(conn, value);
        } else if (strcmp(name, "Cookie") == 0) {
            Http_ParseCookies(conn, value);
        }
    }
    conn->head_deadline_ms = 0;  // from here on each read has the time-out to itself

    if (conn->method == kHttpPost && conn->content_length >= 1 &&
        conn->content_length <= kHttpMaxBody) {
        conn->body_left = conn->content_length;
        static constexpr char kMultipart[] = "multipart/form-data; boundary=";
        if (strncmp(conn->content_type, kMultipart, sizeof kMultipart - 1) == 0 &&
            http_detail::StartMultipart(conn, conn->content_type + sizeof kMultipart - 1)) {
            // Left on the connection for the handler.
        } else {
            if (!ReadWholeBody(conn)) {
                AnswerBadRequest(conn);
                return false;
            }
            if (conn->has_body &&
                strcmp(conn->content_type, "application/x-www-form-urlencoded") == 0 &&
                conn->body.size() < kFormParseLimit) {
                std::string copy = conn->body;
                Http_ParseUrlEncoded(conn, &conn->form, copy.data(), '&');
            }
        }
    }
    ClearResponse(conn);
    return true;
}

// ---- server thread ----

namespace {

struct Server {
    std::mutex lock;  // guards thread and running against concurrent Start/Stop
    std::unique_ptr<SysThread> thread;
    std::atomic<bool> stop{false};
    int wake[2] = {-1, -1};
    bool use_setting = true;
    HttpServerOptions options;
    std::unique_ptr<HttpConn> conn;  // server thread only while it runs
    // What the listener does, for Http_ListenState (any thread): the port wanted, whether it
    // listens, and the errno of the last failed attempt while it does not.
    std::atomic<uint16_t> listen_port{0};
    std::atomic<bool> listening{false};
    std::atomic<int> listen_error{0};
};

Server g_server;

// Waits for a connection or the stop signal; false when stopping.
bool WaitForClient(HttpConn* conn) {
    for (;;) {
        pollfd p[2] = {{conn->listen_sock, POLLIN, 0}, {g_server.wake[0], POLLIN, 0}};
        const int r = poll(p, 2, -1);
        if (g_server.stop.load()) return false;
        if (r < 0 && errno != EINTR) return false;
        if (r > 0 && (p[0].revents & POLLIN)) return true;
    }
}

void ServeLoop(HttpConn* conn) {
    while (WaitForClient(conn)) {
        if (!Http_Accept(conn)) continue;
        if (Http_ReadRequest(conn)) {
            const HttpDispatchFn fn = g_dispatch.load();
            (fn ? fn : &Http_DefaultDispatch)(conn);
            Http_SendHeader(conn);  // a handler that wrote nothing still answers
        }
        Http_CloseConn(conn);
    }
}

thread_local bool t_server_thread = false;

uint16_t SettingPort() {
    const int32_t port = Cfg_GetInt(80, "http.port");
    return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 80;
}

// One try to listen on the port of the setting. A failure is logged at once, and again only when
// its reason or the port changes, so that a port that stays taken is said once and not ten times
// a second; a success after failures is logged too, so that the log says when the pages came up.
std::unique_ptr<HttpConn> ListenOnSetting() {
    const uint16_t port = SettingPort();
    std::unique_ptr<HttpConn> conn = Http_ServerNew(port);
    const int error = conn ? 0 : errno;
    const uint16_t old_port = g_server.listen_port.exchange(port);
    const int old_error = g_server.listen_error.exchange(error);
    if (!conn && (error != old_error || port != old_port)) {
        Log_Printf(kLogError, "http: cannot listen on port %u (all interfaces): %s; trying again",
                   unsigned(port), strerror(error));
    } else if (conn && old_error != 0) {
        Log_Printf(kLogNotice, "http: port %u is free now", unsigned(port));
    }
    g_server.listening.store(conn != nullptr);
    return conn;
}

void ServerThread(void*) {
    t_server_thread = true;
    if (g_server.use_setting) {
        while (!g_server.conn && !g_server.stop.load()) {
            pollfd p{g_server.wake[0], POLLIN, 0};
            poll(&p, 1, 100);
            if (g_server.stop.load()) break;
            g_server.conn = ListenOnSetting();
        }
        if (!g_server.conn) return;
    }
    g_server.conn->timeout_ms = g_server.options.timeout_ms;
    Log_Printf(kLogInfo, "http: server started");
    ServeLoop(g_server.conn.get());
    g_server.conn.reset();
}

bool Launch() {
    if (pipe2(g_server.wake, O_CLOEXEC) != 0) return false;
    g_server.stop = false;
    g_server.thread = Sys_StartThread("HTTP server", &ServerThread, nullptr);
    if (!g_server.thread) {
        close(g_server.wake[0]);
        close(g_server.wake[1]);
        g_server.wake[0] = g_server.wake[1] = -1;
        g_server.conn.reset();
        Log_Printf(kLogError, "http: Unable to launch HTTP server thread");
        return false;
    }
    return true;
}

}  // namespace

bool Http_Start() {
    // The logins the pages check: read before the first request can come.
    Http_LoadHtaccess();
    std::lock_guard guard(g_server.lock);
    if (g_server.thread) return true;
    g_server.use_setting = true;
    g_server.options = HttpServerOptions{};
    // The first try is made here, on the caller's thread, so that the start-up report that
    // follows knows whether the pages are up; the server thread keeps trying when not.
    g_server.listen_error.store(0);
    g_server.conn = ListenOnSetting();
    return Launch();
}

HttpListenState Http_ListenState() {
    HttpListenState state;
    state.port = g_server.listen_port.load();
    state.listening = g_server.listening.load();
    state.error = state.listening ? 0 : g_server.listen_error.load();
    return state;
}

uint16_t Http_StartWith(const HttpServerOptions& options) {
    std::lock_guard guard(g_server.lock);
    if (g_server.thread) return 0;
    uint16_t bound = 0;
    const int sock = Net_ListenTcpAt(ntohl(options.bind_addr), options.port, &bound);
    if (sock < 0) return 0;
    auto conn = std::make_unique<HttpConn>();
    conn->listen_sock = sock;
    conn->port = bound;
    Str_Copy(conn->server_name, sizeof conn->server_name, "Ossin-Quenda; Host embedded server");
    g_server.conn = std::move(conn);
    g_server.use_setting = false;
    g_server.options = options;
    return Launch() ? bound : 0;
}

void Http_Stop() {
    std::lock_guard guard(g_server.lock);
    if (!g_server.thread) return;
    g_server.stop = true;
    const char b = 1;
    (void)!write(g_server.wake[1], &b, 1);
    g_server.thread->Join();
    g_server.thread.reset();
    g_server.listening.store(false);
    close(g_server.wake[0]);
    close(g_server.wake[1]);
    g_server.wake[0] = g_server.wake[1] = -1;
}

bool Http_OnServerThread() {
    return t_server_thread;
}

void Http_SetDispatch(HttpDispatchFn fn) {
    g_dispatch.store(fn);
}

void Http_DefaultDispatch(HttpConn* conn) {
    Http_SetStatus(conn, "404 Not Found");
    Http_SetContentType(conn, "");
    Http_SendHeader(conn);
}
