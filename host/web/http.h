// deckhost's own web server: one thread ("HTTP server"), one connection at a time, one HTTP/1.0
// request per connection, answered with "Connection: close".
//
// The connection record `HttpConn` belongs to the server thread: it is created there, filled by
// the request reader, handed to the dispatch hook (the page table installs it) and cleared when
// the connection closes. Page handlers use it only on that thread and only while they run, so it
// needs no lock. The core takes no lock at all: the request (line, headers and any body that is
// held whole) is read completely before the dispatch hook runs, so a slow client never holds a
// lock that another thread waits for.
//
// Every read and send on a client connection has a time-out (20 s by default): the request head
// must arrive within it, each piece of a body and each send must make progress within it. A
// client that stalls is dropped and the next one is served.
//
// Bodies: a POST with Content-Length from 1 to 16 MiB has a body. A multipart/form-data body is
// not held: the handler pulls its parts with Http_MultipartNext and the bytes of a file part with
// Http_MultipartRead, in pieces, so memory stays flat whatever the upload size. Any other body is
// read whole before dispatch; one that ends before its Content-Length is answered "400 Bad
// Request" and never dispatched.
//
// Text written into a page comes from the caller. Anything that came from outside goes through
// Http_PutEscaped / Http_EscapeHtml (HTML text and quoted attribute values alike).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/net/net.h"

// Variable masks for lookups.
inline constexpr unsigned kHttpQuery = 1;
inline constexpr unsigned kHttpForm = 2;
inline constexpr unsigned kHttpCookie = 4;

inline constexpr uint32_t kHttpMaxBody = 0x1000000;  // 16 MiB
inline constexpr int kHttpDefaultTimeoutMs = 20000;

// One request variable; lists keep the newest at the head, so the last of several equal names is
// found first. Values have every CR LF turned into LF.
struct HttpVar {
    std::unique_ptr<HttpVar> next;
    char name[64];  // at most 63 characters
    std::string value;
};

enum HttpMethod : int { kHttpNone = 0, kHttpGet = 1, kHttpPost = 2 };

// What a multipart part declared; the bytes of a file part come through Http_MultipartRead.
struct HttpPart {
    char name[128];       // at most 127 characters
    char file_name[256];  // base name only (after the last / or \), at most 255 characters
    bool is_file;         // a non-empty file name
};

struct HttpMultipart;  // streaming state of a multipart body (http_multipart.cpp)

struct HttpConn {
    HttpConn();
    ~HttpConn();
    HttpConn(const HttpConn&) = delete;
    HttpConn& operator=(const HttpConn&) = delete;

    char server_name[256];
    uint16_t port = 0;
    int listen_sock = -1;
    int sock = -1;
    NetAddr peer{};
    int timeout_ms = kHttpDefaultTimeoutMs;
    int64_t head_deadline_ms = 0;  // monotonic; the request head must be in by then (0: none)

    // Receive buffer.
    size_t rx_count = 0;  // unread bytes
    size_t rx_pos = 0;
    char rx[4096];

    // Request.
    int method = kHttpNone;
    int64_t content_length = 0;
    int credentials = 0;  // non-zero: usable Basic credentials
    char path[1024];
    char url[2048];
    char user_agent[1024];
    char referer[1024];
    char host[1024];
    char content_type[1024];
    char user[128];
    char password[128];

    // Response.
    uint64_t bytes_written = 0;
    size_t extra_len = 0;
    bool head_sent = false;    // the head is fixed (it may still be held back with the body)
    bool send_failed = false;  // the client went away or stalled: later writes are dropped
    // An answer whose body stays short is held back whole and sent with its Content-Length when
    // the response ends (Http_EndResponse); a longer one goes out as it is written, without.
    bool holding = false;
    std::string held;
    char status[1024];
    char out_type[1024];
    char extra_headers[1024];

    std::unique_ptr<HttpVar> query;
    std::unique_ptr<HttpVar> form;
    std::unique_ptr<HttpVar> cookie;
    size_t var_count = 0;

    // A body held whole (not multipart): NUL-terminated after body_len bytes, or empty.
    std::string body;
    bool has_body = false;
    // Body bytes still on the connection (multipart bodies are left there for the handler).
    int64_t body_left = 0;
    bool body_failed = false;  // the body ended early or stalled
    std::unique_ptr<HttpMultipart> multipart;

    bool open = false;
};

// ---- server ----

// Starts the thread "HTTP server" on the port of the setting `http.port` (missing, 0 or not a
// number: 80), listening on all interfaces. The first try to listen is made before it returns;
// a port that cannot be had is logged at once (error level, with the reason) and tried again
// every 100 ms by the server thread. False (logged) when the thread cannot start.
bool Http_Start();

// The listener of Http_Start, for the start-up report (any thread): the port of the setting,
// whether the server listens on it (all interfaces), and while it does not, the errno of the last
// try (0 before the first).
struct HttpListenState {
    uint16_t port = 0;
    bool listening = false;
    int error = 0;
};
HttpListenState Http_ListenState();

struct HttpServerOptions {
    uint32_t bind_addr = 0;  // network order; 0 = all interfaces
    uint16_t port = 0;       // exact port; 0 = an ephemeral one
    int timeout_ms = kHttpDefaultTimeoutMs;
};
// Starts the server thread on exactly the given address and port (tests); the bound port, or 0
// when the socket or the thread cannot be made.
uint16_t Http_StartWith(const HttpServerOptions& options);
// Stops and joins the server thread started by Http_Start or Http_StartWith.
void Http_Stop();

// True on the thread "HTTP server" (the one Http_Start or Http_StartWith started). For the debug
// assertions of what must run there: page handlers and the dispatch.
[[nodiscard]] bool Http_OnServerThread();

// Called for every request that can be served, on the server thread, with no lock held.
using HttpDispatchFn = void (*)(HttpConn* conn);
// Installs the dispatcher (null: the default, which answers "404 Not Found").
void Http_SetDispatch(HttpDispatchFn fn);
void Http_DefaultDispatch(HttpConn* conn);

// Server record on all interfaces; port 0 means 80. Null when the port cannot be opened.
std::unique_ptr<HttpConn> Http_ServerNew(uint16_t port);
// Waits for the next connection (closing one still open); false when accept failed.
[[nodiscard]] bool Http_Accept(HttpConn* conn);
void Http_CloseConn(HttpConn* conn);
// Reads and parses one request; false when it cannot be served (any answer has been sent).
[[nodiscard]] bool Http_ReadRequest(HttpConn* conn);

// ---- request access ----

const char* Http_GetVar(const char* name, HttpConn* conn, unsigned mask);
const char* Http_GetVarF(HttpConn* conn, unsigned mask, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
const HttpVar* Http_FindVar(const HttpVar* list, const char* name);

// Multipart bodies: the next part with a name (text parts are also stored in the form list,
// at most 65535 characters each); false at the end of the body or when it failed
// (conn->body_failed). Unread bytes of the previous part are skipped.
[[nodiscard]] bool Http_MultipartNext(HttpConn* conn, HttpPart* part);
// Up to size bytes of the current file part: the count, 0 at the part's end, -1 when the body
// failed (the upload is then incomplete and must be thrown away).
int64_t Http_MultipartRead(HttpConn* conn, void* buffer, size_t size);

// ---- response ----

void Http_SetStatus(HttpConn* conn, const char* text);
void Http_SetContentType(HttpConn* conn, const char* text);
void Http_AddHeader(const char* line, HttpConn* conn);
bool Http_Redirect(const char* location, HttpConn* conn);
// Fixes the head. It goes out with the first body bytes that no longer fit the held-back
// answer, or at Http_EndResponse.
void Http_SendHeader(HttpConn* conn);
// Ends the response: a held-back answer goes out now, head and body in one send, its head with
// Content-Length. Closing the connection ends its response first.
void Http_EndResponse(HttpConn* conn);
void Http_Write(HttpConn* conn, const void* bytes, size_t count);
void Http_Puts(HttpConn* conn, const char* text);
void Http_Printf(HttpConn* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Http_PutEscaped(HttpConn* conn, const char* text);
char* Http_EscapeHtml(size_t size, char* out, const char* text);
// The same without a length limit.
std::string Http_EscapeHtmlString(std::string_view text);
// Sends every byte; false on error or when the peer makes no progress within timeout_ms.
bool Http_SendAll(size_t count, const void* bytes, int sock, int timeout_ms);

// ---- request reader pieces (exposed for tests and the fuzz target) ----

// Collapses slash runs, drops "." segments and "x/.." pairs, then URL-decodes in place. False
// when the decoded path holds a "." or ".." segment or a control byte (encoded dots and slashes
// must not reach a file name).
[[nodiscard]] bool Http_NormalizePath(char* path);
// Decodes in place; the decoded length (a %00 leaves a NUL inside it).
size_t Http_UrlDecode(char* text);
void Http_CrLfToLf(std::string& text);
// "%a, %d %b %Y %H:%M:%S GMT" in English whatever the locale.
void Http_FormatDate(int64_t unix_seconds, char out[64]);
void Http_ParseUrlEncoded(HttpConn* conn, std::unique_ptr<HttpVar>* list, char* text, char sep);
void Http_ParseCookies(HttpConn* conn, char* text);
