// Streaming reader of multipart/form-data bodies.
//
// A body of up to 16 MiB is never held: the reader keeps a window of kWindow bytes of it and
// hands the handler a part's bytes as soon as they cannot belong to the delimiter that ends the
// part (CR LF "--" boundary). So an upload of any allowed size costs the same small, fixed
// memory, and the handler decides where the bytes go.
//
// Parts: text before the first boundary and after the closing "--" is ignored; a part starts
// with CR LF after its boundary, its header lines (each at most 4095 characters kept, at most
// kMaxPartHeaders of them) run to an empty line, and the line "Content-Disposition: form-data;"
// names it (name, and filename for a file). A part without a name is skipped; a text part is
// stored as a form variable (at most kMaxTextValue characters); a file part is read by the
// handler through Http_MultipartRead. A body that ends before the closing delimiter of a part
// makes that part's read fail, so a truncated upload is never taken for a whole one.
//
// The state belongs to the connection (HttpConn::multipart) and lives on the server thread.
#include <cstring>
#include <string>
#include <vector>

#include "common/util/str.h"
#include "host/web/http.h"
#include "host/web/http_internal.h"

namespace {

constexpr size_t kWindow = 32768;
constexpr size_t kMaxHeaderLine = 4095;
constexpr int kMaxPartHeaders = 32;
constexpr size_t kMaxTextValue = 65535;

}  // namespace

namespace {

bool Fill(HttpConn* conn, HttpMultipart& m) {
    if (m.eof || m.failed) return false;
    if (m.beg > 0) {
        memmove(m.buf.data(), m.buf.data() + m.beg, m.end - m.beg);
        m.end -= m.beg;
        m.beg = 0;
    }
    if (m.end == m.buf.size()) return false;
    const int64_t n = http_detail::ReadBody(conn, m.buf.data() + m.end, m.buf.size() - m.end);
    if (n < 0) {
        m.failed = true;
        return false;
    }
    if (n == 0) {
        m.eof = true;
        return false;
    }
    m.end += static_cast<size_t>(n);
    return true;
}

bool Ensure(HttpConn* conn, HttpMultipart& m, size_t count) {
    while (m.end - m.beg < count)
        if (!Fill(conn, m)) return false;
    return true;
}

const char* Find(const HttpMultipart& m, const std::string& needle) {
    return static_cast<const char*>(
        memmem(m.buf.data() + m.beg, m.end - m.beg, needle.data(), needle.size()));
}

// Moves past the next occurrence of needle; false when the body has none.
bool SkipPast(HttpConn* conn, HttpMultipart& m, const std::string& needle) {
    for (;;) {
        if (const char* hit = Find(m, needle)) {
            m.beg = static_cast<size_t>(hit - m.buf.data()) + needle.size();
            return true;
        }
        // Keep what could be the start of the needle.
        if (m.end - m.beg >= needle.size()) m.beg = m.end - (needle.size() - 1);
        if (!Fill(conn, m)) return false;
    }
}

// Bytes of the current part up to its delimiter: count, 0 at its end (the delimiter is then
// consumed), -1 when the body ended before it.
int64_t ReadPartData(HttpConn* conn, HttpMultipart& m, char* out, size_t size) {
    if (m.state != HttpMultipart::State::kInPart) return 0;
    for (;;) {
        size_t avail;
        if (const char* hit = Find(m, m.delim)) {
            avail = static_cast<size_t>(hit - (m.buf.data() + m.beg));
            if (avail == 0) {
                m.beg += m.delim.size();
                m.state = HttpMultipart::State::kBetween;
                return 0;
            }
        } else {
            const size_t have = m.end - m.beg;
            avail = have >= m.delim.size() ? have - (m.delim.size() - 1) : 0;
        }
        if (avail > 0) {
            const size_t n = avail < size ? avail : size;
            memcpy(out, m.buf.data() + m.beg, n);
            m.beg += n;
            return static_cast<int64_t>(n);
        }
        if (!Fill(conn, m)) {
            m.state = HttpMultipart::State::kDone;
            m.failed = true;
            conn->body_failed = true;
            return -1;
        }
    }
}

// One header line of a part (CR dropped, at most kMaxHeaderLine characters kept).
bool ReadHeaderLine(HttpConn* conn, HttpMultipart& m, std::string& line) {
    line.clear();
    for (;;) {
        if (!Ensure(conn, m, 1)) return false;
        const char c = m.buf[m.beg++];
        if (c == '\n') return true;
        if (c != '\r' && line.size() < kMaxHeaderLine) line += c;
    }
}

bool IsAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void ParseDisposition(const std::string& line, HttpPart* part) {
    static constexpr char kPrefix[] = "Content-Disposition: form-data;";
    if (line.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return;
    size_t i = sizeof kPrefix - 1;
    const size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == ';')) ++i;
        const size_t name_begin = i;
        while (i < n && IsAlnum(line[i])) ++i;
        const std::string key = line.substr(name_begin, i - name_begin);
        while (i < n && line[i] == ' ') ++i;
        if (key.empty() || i >= n || line[i] != '=') return;
        ++i;
        while (i < n && line[i] == ' ') ++i;
        if (i >= n || line[i] != '"') return;
        const size_t value_begin = ++i;
        while (i < n && line[i] != '"') ++i;
        if (i >= n) return;
        const std::string value = line.substr(value_begin, i - value_begin);
        ++i;
        if (key == "name") {
            Str_Copy(part->name, sizeof part->name, value.c_str());
        } else if (key == "filename") {
            const size_t cut = value.find_last_of("/\\");
            const std::string base = cut == std::string::npos ? value : value.substr(cut + 1);
            Str_Copy(part->file_name, sizeof part->file_name, base.c_str());
        }
    }
}

}  // namespace

namespace http_detail {

bool StartMultipart(HttpConn* conn, const char* text) {
    const char* end = text;
    while (static_cast<unsigned char>(*end) > 0x20 && *end != 0x7f) ++end;
    if (end == text) return false;
    auto m = std::make_unique<HttpMultipart>();
    m->boundary.assign(text, static_cast<size_t>(end - text));
    m->delim = "\r\n--" + m->boundary;
    m->buf.resize(kWindow + m->delim.size());
    conn->multipart = std::move(m);
    return true;
}

}  // namespace http_detail

bool Http_MultipartNext(HttpConn* conn, HttpPart* part) {
    HttpMultipart* mp = conn->multipart.get();
    if (mp == nullptr) return false;
    HttpMultipart& m = *mp;
    char scratch[4096];
    if (m.state == HttpMultipart::State::kInPart) {
        int64_t n;
        while ((n = ReadPartData(conn, m, scratch, sizeof scratch)) > 0) {
        }
        if (n < 0) return false;
    }
    if (m.state == HttpMultipart::State::kStart) {
        m.state = SkipPast(conn, m, m.boundary) ? HttpMultipart::State::kBetween
                                                : HttpMultipart::State::kDone;
    }
    std::string line;
    while (m.state == HttpMultipart::State::kBetween) {
        if (!Ensure(conn, m, 2) || (m.buf[m.beg] == '-' && m.buf[m.beg + 1] == '-')) {
            m.state = HttpMultipart::State::kDone;  // "--" closes the body
            break;
        }
        *part = HttpPart{};
        const bool starts_right = m.buf[m.beg] == '\r' && m.buf[m.beg + 1] == '\n';
        bool usable = starts_right;
        if (starts_right) {
            m.beg += 2;
            int lines = 0;
            for (;;) {
                if (!ReadHeaderLine(conn, m, line) || ++lines > kMaxPartHeaders) {
                    usable = false;
                    break;
                }
                if (line.empty()) break;
                ParseDisposition(line, part);
            }
        }
        m.state = HttpMultipart::State::kInPart;
        if (!usable || part->name[0] == '\0') {
            while (ReadPartData(conn, m, scratch, sizeof scratch) > 0) {
            }
            continue;  // kBetween after a whole part, kDone when the body ran out
        }
        part->is_file = part->file_name[0] != '\0';
        if (part->is_file) return true;
        std::string value;
        int64_t n;
        while ((n = ReadPartData(conn, m, scratch, sizeof scratch)) > 0) {
            const size_t room = kMaxTextValue - value.size();
            value.append(scratch, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
        }
        if (n < 0) return false;
        http_detail::AddVar(conn, &conn->form, part->name, std::move(value));
        return true;
    }
    if (m.failed) conn->body_failed = true;
    return false;
}

int64_t Http_MultipartRead(HttpConn* conn, void* buffer, size_t size) {
    HttpMultipart* m = conn->multipart.get();
    if (m == nullptr) return 0;
    return ReadPartData(conn, *m, static_cast<char*>(buffer), size);
}
