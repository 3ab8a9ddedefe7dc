// The response side of deckhost's web server: the head (status, Server, Date, Connection,
// Content-Type, extra lines), body writers and the HTML escapes.
//
// The head is fixed once, before the first body byte, so status, type and extra headers can only
// change before anything was written. It is then held back with the body while the body stays
// within kHeldMax: an answer that ends by then goes out whole in one send, its head carrying
// Content-Length, so the client knows where the answer ends without waiting for the close. A
// longer body sends the head (without a length) and what was held, and streams the rest.
// Every send has the connection's time-out; after one send failed (client gone or stalled) the
// rest of the response is dropped silently and the handler runs to its end without waiting
// again. Header texts never carry a CR or LF of their own: a
// line break taken from a request would let a client write headers of its choosing.
#include <sys/socket.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "common/util/str.h"
#include "host/web/http.h"

namespace {

// Copies text up to its first CR or LF, at most size - 1 bytes.
void CopyHeaderText(char* out, size_t size, const char* text) {
    const size_t n = strcspn(text, "\r\n");
    const size_t m = n < size - 1 ? n : size - 1;
    memcpy(out, text, m);
    out[m] = '\0';
}

// The HTML escape of c, or null when c stands for itself. Line feeds are the caller's.
const char* EscapeOf(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        case '\'':
            return "&#039;";
        default:
            return nullptr;
    }
}

// Pages, images and error answers fit; a log download or a long proxied page streams.
constexpr size_t kHeldMax = 64 * 1024;

// The head as it goes out; with a length when the whole body is known.
std::string HeadText(const HttpConn* conn, const size_t* content_length) {
    std::string head;
    head.reserve(512 + conn->extra_len);
    const auto line = [&head](const char* name, std::string_view value) {
        head.append(name).append(": ").append(value).append("\r\n");
    };
    head.append("HTTP/1.0 ").append(conn->status).append("\r\n");
    if (conn->server_name[0]) line("Server", conn->server_name);
    char date[64];
    Http_FormatDate(static_cast<int64_t>(time(nullptr)), date);
    line("Date", date);
    line("Connection", "close");
    if (conn->out_type[0]) line("Content-Type", conn->out_type);
    if (content_length != nullptr) line("Content-Length", std::to_string(*content_length));
    head.append(conn->extra_headers, conn->extra_len);
    head += "\r\n";
    return head;
}

void Send(HttpConn* conn, std::string_view bytes) {
    if (conn->send_failed || bytes.empty()) return;
    if (!Http_SendAll(bytes.size(), bytes.data(), conn->sock, conn->timeout_ms))
        conn->send_failed = true;
}

void SendBody(HttpConn* conn, const void* bytes, size_t count) {
    Http_SendHeader(conn);
    conn->bytes_written += count;
    if (conn->send_failed || count == 0) return;
    const std::string_view body(static_cast<const char*>(bytes), count);
    if (conn->holding) {
        if (conn->held.size() + count <= kHeldMax) {
            conn->held.append(body);
            return;
        }
        // Too long to hold: the head without a length, then everything as it comes.
        conn->holding = false;
        std::string out = HeadText(conn, nullptr);
        out += conn->held;
        conn->held = std::string();
        Send(conn, out);
    }
    Send(conn, body);
}

}  // namespace

bool Http_SendAll(size_t count, const void* bytes, int sock, int timeout_ms) {
    const auto* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const int piece = count > (1u << 30) ? (1 << 30) : static_cast<int>(count);
        if (!Net_SendTimeout(piece, timeout_ms, sock, p)) return false;
        p += piece;
        count -= static_cast<size_t>(piece);
    }
    return true;
}

void Http_SetStatus(HttpConn* conn, const char* text) {
    if (conn->head_sent || text == nullptr) return;
    CopyHeaderText(conn->status, sizeof conn->status, text);
}

void Http_SetContentType(HttpConn* conn, const char* text) {
    if (conn->head_sent || text == nullptr) return;
    CopyHeaderText(conn->out_type, sizeof conn->out_type, text);
}

void Http_AddHeader(const char* line, HttpConn* conn) {
    if (line == nullptr || strpbrk(line, "\r\n") != nullptr) return;
    const size_t n = strlen(line);
    if (conn->extra_len + n + 2 >= sizeof conn->extra_headers) return;
    memcpy(conn->extra_headers + conn->extra_len, line, n);
    memcpy(conn->extra_headers + conn->extra_len + n, "\r\n", 3);
    conn->extra_len += n + 2;
}

bool Http_Redirect(const char* location, HttpConn* conn) {
    if (conn->head_sent || location == nullptr || strpbrk(location, "\r\n") != nullptr)
        return false;
    char line[1024];
    if (Str_Format(line, sizeof line, "Location: %s", location) < 0) return false;
    const size_t before = conn->extra_len;
    Http_AddHeader(line, conn);
    if (conn->extra_len == before) return false;
    Http_SetStatus(conn, "302 Found");
    Http_Puts(conn, "\n");
    return true;
}

void Http_SendHeader(HttpConn* conn) {
    if (conn->head_sent) return;
    conn->head_sent = true;
    conn->holding = true;
    conn->held.clear();
}

void Http_EndResponse(HttpConn* conn) {
    if (!conn->holding) return;
    conn->holding = false;
    const size_t length = conn->held.size();
    std::string out = HeadText(conn, &length);
    out += conn->held;
    conn->held = std::string();
    if (conn->sock >= 0) Send(conn, out);
}

void Http_Write(HttpConn* conn, const void* bytes, size_t count) {
    SendBody(conn, bytes, count);
}

void Http_Puts(HttpConn* conn, const char* text) {
    if (text) SendBody(conn, text, strlen(text));
}

void Http_Printf(HttpConn* conn, const char* format, ...) {
    char text[10240];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) return;
    SendBody(conn, text, static_cast<size_t>(n));
}

void Http_PutEscaped(HttpConn* conn, const char* text) {
    if (text == nullptr) return;
    std::string out;
    out.reserve(strlen(text) + 16);
    for (const char* p = text; *p; ++p) {
        if (const char* e = EscapeOf(*p)) {
            out += e;
        } else if (*p == '\n') {
            out += "<br />";
        } else if (*p != '\r') {
            out += *p;
        }
    }
    SendBody(conn, out.data(), out.size());
}

std::string Http_EscapeHtmlString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        if (const char* e = EscapeOf(c))
            out += e;
        else
            out += c;
    }
    return out;
}

char* Http_EscapeHtml(size_t size, char* out, const char* text) {
    if (size == 0) return out;
    size_t n = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        const char* e = EscapeOf(*p);
        const size_t len = e ? strlen(e) : 1;
        if (n + len + 1 > size) break;
        if (e) {
            memcpy(out + n, e, len);
        } else {
            out[n] = *p;
        }
        n += len;
    }
    out[n] = '\0';
    return out;
}
