// Text pieces of an HTTP request: the path, URL decoding, URL-encoded pairs and cookies, the
// request variables and the date of the response head. They work in place on text the request
// reader owns and keep no state.
//
// The path is made canonical before it is decoded (slash runs, "." and "x/.." segments), and
// whatever decoding then makes of it is checked again: an encoded dot or slash ("%2e%2e",
// ".%2e", "%2f..") could otherwise turn into a ".." segment after the checks ran.
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "common/util/str.h"
#include "host/web/http.h"
#include "host/web/http_internal.h"

namespace {

// Value of one hex digit in either case, 'f' and 'F' both giving 15. Any other character counts as
// 0, so a malformed escape still decodes to some byte instead of stopping Http_UrlDecode.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

bool IsDotSegment(std::string_view s) {
    return s == "." || s == "..";
}

}  // namespace

// Decodes in place: out never overtakes p, because an escape shrinks to one byte. The returned
// length matters, since "%00" puts a NUL inside the text and strlen would then stop short.
size_t Http_UrlDecode(char* text) {
    char* out = text;
    const char* p = text;
    while (*p) {
        if (*p == '+') {
            *out++ = ' ';
            // A '%' that is the very last character fails this test and is copied as it stands.
            ++p;
        } else if (*p == '%' && p[1] != '\0') {
            if (p[2] != '\0') {
                *out++ = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
                p += 3;
            } else {
                *out++ = static_cast<char>(HexValue(p[1]) * 16);
                p += 2;
            }
        } else {
            *out++ = *p++;
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - text);
}

// Rewrites path in place, and has already changed it when it returns false, so a caller must not
// go on using a refused path.
bool Http_NormalizePath(char* path) {
    const std::string_view raw(path);
    const bool absolute = !raw.empty() && raw.front() == '/';
    std::vector<std::string_view> kept;
    std::string_view last;
    size_t pos = 0;
    // The "<=" gives a trailing slash one last empty segment, which is how last can tell "/css/"
    // from "/css".
    while (pos <= raw.size()) {
        size_t slash = raw.find('/', pos);
        if (slash == std::string_view::npos) slash = raw.size();
        const std::string_view seg = raw.substr(pos, slash - pos);
        last = seg;
        pos = slash + 1;
        if (seg.empty() || seg == ".") continue;
        // A ".." with nothing left to cancel is kept on purpose: it survives to the check after
        // decoding, which refuses the path.
        if (seg == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
            continue;
        }
        kept.push_back(seg);
    }
    std::string out;
    if (absolute) out += '/';
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    // A path that named a folder ("/css/", "/a/b/..") still does.
    if (!kept.empty() && (last.empty() || IsDotSegment(last))) out += '/';
    Str_Copy(path, strlen(path) + 1, out.c_str());  // never longer than the original

    const size_t length = Http_UrlDecode(path);
    const std::string_view decoded(path, length);
    // Unsigned, so bytes from 0x80 up, as in UTF-8 names, pass instead of comparing as negative. A
    // decoded NUL is refused here too.
    for (const unsigned char c : decoded)
        if (c < 0x20 || c == 0x7f) return false;
    pos = 0;
    while (pos <= decoded.size()) {
        size_t slash = decoded.find('/', pos);
        if (slash == std::string_view::npos) slash = decoded.size();
        if (IsDotSegment(decoded.substr(pos, slash - pos))) return false;
        pos = slash + 1;
    }
    return true;
}

// Compacts in place. Only a CR directly before an LF goes; a lone CR stays, and "\r\r\n" becomes
// "\r\n".
void Http_CrLfToLf(std::string& text) {
    size_t out = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        text[out++] = text[i];
    }
    text.resize(out);
}

// Cuts text up in place and splits before decoding, so an encoded separator or "=" stays part of
// its name or value. Only the first "=" divides: "a=b=c" gives a the value "b=c". Pairs with an
// empty name are skipped, and a failed AddVar ends the parse.
void Http_ParseUrlEncoded(HttpConn* conn, std::unique_ptr<HttpVar>* list, char* text, char sep) {
    char* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t') ++p;
        char* name = p;
        while (*p && *p != '=' && *p != sep) ++p;
        char* value = nullptr;  // no "=": an empty value
        if (*p == '=') {
            *p++ = '\0';
            value = p;
            while (*p && *p != sep) ++p;
        }
        // Must be read before the separator is overwritten with the terminator, or the loop would
        // take every pair for the last.
        const bool more = *p != '\0';
        *p = '\0';
        Http_UrlDecode(name);
        std::string decoded;
        // The explicit length keeps a decoded NUL inside the value.
        if (value) decoded.assign(value, Http_UrlDecode(value));
        if (name[0] != '\0' && !http_detail::AddVar(conn, list, name, std::move(decoded))) return;
        if (more) ++p;
    }
}

void Http_ParseCookies(HttpConn* conn, char* text) {
    Http_ParseUrlEncoded(conn, &conn->cookie, text, ';');
}

// Names compare case-sensitively, and with duplicates the one nearest the head of the list wins.
const HttpVar* Http_FindVar(const HttpVar* list, const char* name) {
    for (const HttpVar* v = list; v; v = v->next.get())
        if (strcmp(v->name, name) == 0) return v;
    return nullptr;
}

// Query goes before form and form before cookie, whatever the mask's bits. A variable present
// without a value yields "", so null means not found. The pointer refers to the variable's own
// string and lasts no longer than it does.
const char* Http_GetVar(const char* name, HttpConn* conn, unsigned mask) {
    if (name == nullptr || conn == nullptr) return nullptr;
    const HttpVar* v = nullptr;
    if (mask & kHttpQuery) v = Http_FindVar(conn->query.get(), name);
    if (!v && (mask & kHttpForm)) v = Http_FindVar(conn->form.get(), name);
    if (!v && (mask & kHttpCookie)) v = Http_FindVar(conn->cookie.get(), name);
    return v ? v->value.c_str() : nullptr;
}

const char* Http_GetVarF(HttpConn* conn, unsigned mask, const char* format, ...) {
    char name[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(name, sizeof name, format, args);
    va_end(args);
    // After a formatting error the buffer's content can't be relied on, so no lookup is made.
    if (n < 0) return nullptr;
    return Http_GetVar(name, conn, mask);
}

// Fixed English names keep the date independent of the process locale. For 0 the result is "Thu,
// 01 Jan 1970 00:00:00 GMT", the year being tm_year 70 plus 1900.
void Http_FormatDate(int64_t unix_seconds, char out[64]) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = static_cast<time_t>(unix_seconds);
    tm g{};
    gmtime_r(&t, &g);
    Str_Format(out, 64, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7], g.tm_mday,
               kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}
