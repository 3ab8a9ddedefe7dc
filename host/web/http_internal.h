// Pieces shared by the files of deckhost's web server core (http*.cpp) and nothing else: the
// receive path that the request reader and the multipart reader both draw from, and the
// variable lists' one insertion routine. All of it runs on the server thread, on its HttpConn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/web/http.h"

// Streaming state of one multipart body (http_multipart.cpp); owned by its HttpConn.
struct HttpMultipart {
    enum class State { kStart, kBetween, kInPart, kDone };
    std::string boundary;
    std::string delim;  // CR LF "--" boundary
    std::vector<char> buf;
    size_t beg = 0;
    size_t end = 0;
    bool eof = false;     // every body byte is in the window or gone
    bool failed = false;  // the body ended early or stalled
    State state = State::kStart;
};

namespace http_detail {

// At most this many variables (query, form and cookie together) per request.
inline constexpr size_t kMaxVars = 1024;

enum class LineResult { kLine, kEnd, kFail };
// One line without CR and LF into out (kMaxLine + 1 bytes): kLine, kEnd when the connection
// ended before any byte of it, kFail on a failed receive or a time-out.
LineResult ReadLine(HttpConn* conn, char* out, size_t* length);
// Refills the receive buffer once: 1, 0 at the peer's end, -1 on failure or time-out.
int Refill(HttpConn* conn);
// Up to size bytes of the body still on the connection: the count, 0 when the declared length
// has been read, -1 (and body_failed set) when the body ended early or stalled.
int64_t ReadBody(HttpConn* conn, void* buffer, size_t size);
// A variable at the head of list (CR LF turned into LF); false when the request has too many.
bool AddVar(HttpConn* conn, std::unique_ptr<HttpVar>* list, const char* name, std::string value);
// Prepares streaming of a multipart body with the boundary at the start of text (to the first
// blank or control byte); false when there is no usable boundary.
[[nodiscard]] bool StartMultipart(HttpConn* conn, const char* text);

}  // namespace http_detail
