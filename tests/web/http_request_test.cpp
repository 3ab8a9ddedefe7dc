// The web server's request reader and response writers, fed from a socket pair: the test writes
// what a client sends, the reader parses it, and the test reads back what the server answered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/web/http.h"

namespace {

// Runs one request through the reader on a single thread. The constructor puts the client's bytes
// into one end of a socket pair, then calls Http_ReadRequest on the other end. After that, `ok`
// and `conn` show what was parsed, and the response tests write through `conn`. Answer() closes
// the server side and collects what was sent. Since nobody reads while the other side writes, both
// request and answer must fit in the socket buffers.
class Exchange {
public:
    // With end_input the client's sending side is shut, so the reader meets the end of the stream
    // after the request. Without it the reader has to wait for more and runs into the time-out.
    explicit Exchange(const std::string& request, bool end_input = true) {
        // Fatal assertions cannot be used in a constructor, so a failure here is reported and the
        // construction goes on.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
        EXPECT_EQ(send(sv_[1], request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        // Only the sending direction is shut; sv_[1] must stay able to receive the answer.
        if (end_input) shutdown(sv_[1], SHUT_WR);
        // From here on sv_[0] belongs to conn: Http_CloseConn closes it, and this class closes
        // only sv_[1] itself.
        conn.sock = sv_[0];
        strcpy(conn.server_name, "Ossin-Quenda; Host embedded server");
        // Short, because the silent-client case in HeaderLimits sits out this wait in full.
        conn.timeout_ms = 300;
        conn.open = true;
        ok = Http_ReadRequest(&conn);
    }
    ~Exchange() {
        // After Answer() this is the second close of the same connection, so Http_CloseConn has to
        // accept being called again.
        Http_CloseConn(&conn);
        close(sv_[1]);
    }
    // Everything the server sent, once its side is closed.
    std::string Answer() {
        // The close must come before the loop: a short body is held back until then, and recv
        // reports the end only once the other side is closed. It also resets state in conn, such
        // as bytes_written, so check such fields before calling Answer().
        Http_CloseConn(&conn);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(sv_[1], buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

    HttpConn conn;
    // The result of Http_ReadRequest: true when the request is to be served, false when it was
    // refused or dropped.
    bool ok = false;

private:
    int sv_[2] = {-1, -1};
};

// The result includes the blank line, so its size is also the offset of the body. The answer must
// contain a blank line.
std::string Head(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n\r\n") + 4);
}

TEST(HttpRequest, MethodsAndRefusals) {
    struct Case {
        const char* request;
        bool served;
        // Expected even for refused requests: a bad method leaves kHttpNone, while a bad path is
        // refused after the method was stored and so leaves kHttpGet.
        int method;
        const char* answer_start;  // what the client gets when the request is refused
    };
    // Methods match whole and with their case. Dot segments formed by percent escapes are refused
    // even where the plain spelling would be folded: "/a/.%2e/b" gets a 400, although PathAndQuery
    // accepts "/img/../css/style.css". A plain ".." is refused when it climbs above the root, as
    // in "/../x", and so is an escaped NUL.
    const Case cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", true, kHttpGet, ""},
        {"POST /x HTTP/1.0\r\n\r\n", true, kHttpPost, ""},
        {"PUT /x HTTP/1.0\r\n\r\n", false, kHttpNone, "HTTP/1.0 501 Not Implemented\r\n\r\n"},
        {"get / HTTP/1.0\r\n\r\n", false, kHttpNone, "HTTP/1.0 501"},
        {"GETX / HTTP/1.0\r\n\r\n", false, kHttpNone, "HTTP/1.0 501"},
        {"\r\n\r\n", false, kHttpNone, "HTTP/1.0 501"},
        {"GET /%2e%2e/etc/passwd HTTP/1.0\r\n\r\n", false, kHttpGet,
         "HTTP/1.0 400 Bad Request\r\n"},
        {"GET /a/.%2e/b HTTP/1.0\r\n\r\n", false, kHttpGet, "HTTP/1.0 400 Bad Request\r\n"},
        {"GET /a%2f..%2fb HTTP/1.0\r\n\r\n", false, kHttpGet, "HTTP/1.0 400 Bad Request\r\n"},
        {"GET /%2E HTTP/1.0\r\n\r\n", false, kHttpGet, "HTTP/1.0 400 Bad Request\r\n"},
        {"GET /a%00b HTTP/1.0\r\n\r\n", false, kHttpGet, "HTTP/1.0 400 Bad Request\r\n"},
        {"GET /../x HTTP/1.0\r\n\r\n", false, kHttpGet, "HTTP/1.0 400 Bad Request\r\n"},
        {"", false, kHttpNone, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Exchange x(c.request);
        EXPECT_EQ(x.ok, c.served);
        EXPECT_EQ(x.conn.method, c.method);
        if (!c.served) {
            const std::string answer = x.Answer();
            EXPECT_EQ(answer.substr(0, strlen(c.answer_start)), c.answer_start);
            // Only the row that spells out the full answer has its size pinned: 28 characters of
            // status line and two line ends make 32. The rows with the 12-character prefix leave
            // the size open.
            if (c.method == kHttpNone && c.answer_start[0]) {
                EXPECT_EQ(answer.size(), strlen(c.answer_start) > 20 ? 32u : answer.size());
            }
        }
    }
    // The 501 answer is exactly these 32 bytes and nothing else.
    Exchange put("PUT /x HTTP/1.0\r\nHost: a\r\n\r\n");
    EXPECT_EQ(put.Answer(), "HTTP/1.0 501 Not Implemented\r\n\r\n");
}

TEST(HttpRequest, PathAndQuery) {
    struct Case {
        const char* target;
        const char* path;
    };
    // The query is cut off and the path is folded segment by segment. In the first row the empty
    // segment and "." vanish and ".." removes "c", which leaves "/a/b/d". A final ".." keeps the
    // slash of the folder it lands in. For "/x%4" the single digit gives 4 * 16 = 64, which is
    // '@'; a percent sign with no digit stays as it is.
    const Case cases[] = {
        {"/a//b/./c/../d?x=1&y=%41+b", "/a/b/d"},
        {"/img/../css/style.css", "/css/style.css"},
        {"/css/", "/css/"},
        {"/", "/"},
        {"//", "/"},
        {"/a/b/..", "/a/"},
        {"/sp%20ace", "/sp ace"},
        {"/x%4", "/x@"},  // one digit counts times 16
        {"/x%", "/x%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Exchange x(std::string("GET ") + c.target + " HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(x.ok);
        EXPECT_STREQ(x.conn.path, c.path);
        // The url field keeps the target as received, with its query and escapes, next to the
        // decoded path.
        EXPECT_STREQ(x.conn.url, c.target);
    }
    // Of two values with the same name the last one wins, and a pair with an empty name is not
    // stored. The malformed escape in the last name must not make the request fail.
    Exchange x("GET /a?x=1&y=%41+b&x=2&=dropped&flag&%zz=q HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(x.ok);
    EXPECT_STREQ(Http_GetVar("x", &x.conn, kHttpQuery), "2");
    EXPECT_STREQ(Http_GetVar("y", &x.conn, kHttpQuery), "A b");
    // A name without "=" is present with an empty value, which callers can tell from the null
    // pointer for an absent one.
    EXPECT_STREQ(Http_GetVar("flag", &x.conn, kHttpQuery), "");
    EXPECT_EQ(Http_GetVar("", &x.conn, kHttpQuery), nullptr);
    // The mask picks the sources to search, so a query variable is not found among form fields and
    // cookies.
    EXPECT_EQ(Http_GetVar("x", &x.conn, kHttpForm | kHttpCookie), nullptr);
    EXPECT_STREQ(Http_GetVarF(&x.conn, kHttpQuery, "%c", 'y'), "A b");
}

TEST(HttpRequest, HeadersCredentialsCookies) {
    // "admin:pw" and a 130-character user name with a colon.
    const std::string long_user = std::string(130, 'u') + ":";
    // Plain Base64: each three bytes form a 24-bit number that is split into four 6-bit indexes.
    // The casts to unsigned char keep bytes above 127 from being sign-extended. A rest of one or
    // two bytes is padded with "=": "admin" has five bytes, so one full group and a rest of two
    // give eight characters, the last of them "=".
    auto b64 = [](const std::string& in) {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        size_t i = 0;
        // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
        // bytes.
        for (; i + 2 < in.size(); i += 3) {
            const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 |
                               (unsigned char)in[i + 2];
            out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
        }
        if (in.size() - i == 1) {
            const unsigned v = (unsigned char)in[i] << 16;
            out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
        } else if (in.size() - i == 2) {
            const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
            out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
        }
        return out;
    };
    // Covers several rules at once: extra spaces before a value are skipped, credentials split at
    // the first colon so the password may contain more of them, and cookie values are decoded,
    // with the last duplicate winning.
    Exchange x(
        "GET / HTTP/1.0\r\nUser-Agent: ua/1\r\nReferer:   http://r/\r\nhost: lower\r\n"
        "Host: h:80\r\nAuthorization: Basic " +
        b64("admin:p:w") +
        "\r\nCookie: sid=abc; theme=dark%20blue;  sid=second\r\nX-Other: 1\r\n\r\n");
    ASSERT_TRUE(x.ok);
    EXPECT_STREQ(x.conn.user_agent, "ua/1");
    EXPECT_STREQ(x.conn.referer, "http://r/");
    EXPECT_STREQ(x.conn.host, "h:80");  // names match with their case
    EXPECT_NE(x.conn.credentials, 0);
    EXPECT_STREQ(x.conn.user, "admin");
    EXPECT_STREQ(x.conn.password, "p:w");
    EXPECT_STREQ(Http_GetVar("sid", &x.conn, kHttpCookie), "second");
    EXPECT_STREQ(Http_GetVar("theme", &x.conn, kHttpQuery | kHttpCookie), "dark blue");

    // An overlong user name is not cut to fit: the request is still served, but as one without
    // credentials.
    Exchange too_long("GET / HTTP/1.0\r\nAuthorization: Basic " + b64(long_user) + "\r\n\r\n");
    ASSERT_TRUE(too_long.ok);
    EXPECT_EQ(too_long.conn.credentials, 0);
    Exchange no_colon("GET / HTTP/1.0\r\nAuthorization: Basic " + b64("admin") + "\r\n\r\n");
    EXPECT_STREQ(no_colon.conn.user, "admin");
    EXPECT_STREQ(no_colon.conn.password, "");
    Exchange digest("GET / HTTP/1.0\r\nAuthorization: Digest abc\r\n\r\n");
    EXPECT_EQ(digest.conn.credentials, 0);
}

TEST(HttpRequest, HeaderLimits) {
    // A line beyond 10240 characters: the rest is read as a line of its own, an ignored header.
    Exchange longline("GET / HTTP/1.0\r\nX-Long: " + std::string(20000, 'a') +
                      "\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(longline.ok);
    EXPECT_STREQ(longline.conn.host, "h");
    // An overlong value is cut to 1023 characters and the request is still served.
    Exchange ua("GET / HTTP/1.0\r\nUser-Agent: " + std::string(5000, 'b') + "\r\n\r\n");
    ASSERT_TRUE(ua.ok);
    EXPECT_EQ(strlen(ua.conn.user_agent), 1023u);
    std::string many = "GET / HTTP/1.0\r\n";
    // It is the number of header lines that gets this refused, not their size: 200 lines of 8
    // bytes are 1600 bytes, far less than the long line accepted above.
    for (int i = 0; i < 200; ++i) many += "X-A: b\r\n";
    Exchange crowded(many + "\r\n");
    EXPECT_FALSE(crowded.ok);
    EXPECT_EQ(crowded.Answer().substr(0, 24), "HTTP/1.0 400 Bad Request");
    // A head cut short by the end of the connection is served with what arrived.
    Exchange cut("GET /p HTTP/1.0\r\nHost: h");
    EXPECT_TRUE(cut.ok);
    EXPECT_STREQ(cut.conn.host, "h");
    // A client that stays silent after part of its head is dropped after the time-out.
    Exchange idle("GET /p HTTP/1.0\r\n", false);
    EXPECT_FALSE(idle.ok);
}

TEST(HttpRequest, Bodies) {
    const std::string form = "a=1&b=%20c&a=2";
    Exchange x(
        "POST /f HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
    ASSERT_TRUE(x.ok);
    EXPECT_STREQ(Http_GetVar("a", &x.conn, kHttpForm), "2");
    EXPECT_STREQ(Http_GetVar("b", &x.conn, kHttpQuery | kHttpForm), " c");
    EXPECT_EQ(x.conn.body, form);  // the raw body stays as it came

    // The length counts "x=1", CR LF and "y=2", 3 + 2 + 3 = 8 bytes, so the last line end lies
    // outside the body. A type that is not a form leaves the body raw and form null.
    Exchange text(
        "POST /t HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nx=1\r\ny=2\r\n");
    ASSERT_TRUE(text.ok);
    EXPECT_EQ(text.conn.body, "x=1\r\ny=2");
    EXPECT_EQ(text.conn.form, nullptr);

    // Shorter than its Content-Length: 400 and not served.
    Exchange shortb("POST /f HTTP/1.0\r\nContent-Length: 100\r\n\r\nonly this");
    EXPECT_FALSE(shortb.ok);
    EXPECT_EQ(Head(shortb.Answer()).substr(0, 26), "HTTP/1.0 400 Bad Request\r\n");

    // Beyond 16 MiB: no body at all (nothing is read); at 16 MiB it would be read.
    Exchange huge("POST /f HTTP/1.0\r\nContent-Length: 16777217\r\n\r\nabc");
    ASSERT_TRUE(huge.ok);
    EXPECT_FALSE(huge.conn.has_body);
    Exchange missing("POST /f HTTP/1.0\r\n\r\nabc");
    ASSERT_TRUE(missing.ok);
    EXPECT_FALSE(missing.conn.has_body);
    Exchange get("GET /f HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(get.ok);
    EXPECT_FALSE(get.conn.has_body);
}

TEST(HttpRequest, MultipartParts) {
    // Text before the first delimiter and after the closing one must be ignored. The second part
    // has spaces around "=" and a client-side path in its file name, of which only "logo.png" may
    // remain.
    const std::string body =
        "preamble\r\n--XyZ\r\nContent-Disposition: form-data; "
        "name=\"title\"\r\n\r\nline1\r\nline2\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name = \"file\"; "
        "filename=\"C:\\dir\\logo.png\"\r\n"
        "Content-Type: image/png\r\n\r\nPNG --XyZ x\r\n--XyZ\r\n"
        "Content-Disposition: form-data; filename=\"noname.txt\"\r\n\r\nskipped\r\n"
        "--XyZ\r\nContent-Disposition: form-data; "
        "name=\"after\"\r\n\r\nlast\r\n--XyZ--\r\nepilogue";
    Exchange x(
        "POST /u HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(x.ok);
    HttpPart part;
    // For a plain field this call also reads the value and stores it as a form variable, with CR
    // LF turned into LF. A file part is only announced, and its data is fetched with
    // Http_MultipartRead.
    ASSERT_TRUE(Http_MultipartNext(&x.conn, &part));
    EXPECT_STREQ(part.name, "title");
    EXPECT_FALSE(part.is_file);
    EXPECT_STREQ(Http_GetVar("title", &x.conn, kHttpForm), "line1\nline2");
    ASSERT_TRUE(Http_MultipartNext(&x.conn, &part));
    EXPECT_STREQ(part.name, "file");
    EXPECT_STREQ(part.file_name, "logo.png");
    ASSERT_TRUE(part.is_file);
    std::string data;
    // Smaller than the 7-byte delimiter CR LF "--XyZ", so the delimiter spans several reads and
    // none of its bytes may come out as file data.
    char buf[3];
    int64_t n;
    while ((n = Http_MultipartRead(&x.conn, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(data, "PNG --XyZ x");                   // a boundary not after CR LF "--" is data
    ASSERT_TRUE(Http_MultipartNext(&x.conn, &part));  // the part without a name is skipped
    EXPECT_STREQ(part.name, "after");
    EXPECT_STREQ(Http_GetVar("after", &x.conn, kHttpForm), "last");
    EXPECT_FALSE(Http_MultipartNext(&x.conn, &part));
    // Http_MultipartNext returns false at the regular end of the body too; body_failed tells that
    // apart from a broken one.
    EXPECT_FALSE(x.conn.body_failed);

    // A file part whose closing delimiter never comes fails instead of passing as whole.
    const std::string cut =
        "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nabc";
    Exchange y(
        "POST /u HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=B\r\n"
        "Content-Length: " +
        std::to_string(cut.size()) + "\r\n\r\n" + cut);
    ASSERT_TRUE(y.ok);
    ASSERT_TRUE(Http_MultipartNext(&y.conn, &part));
    // The data is thrown away; what matters is the last return value. Zero means the part ended at
    // a delimiter and -1 that it did not, so bytes received earlier do not prove a file whole.
    while ((n = Http_MultipartRead(&y.conn, buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(y.conn.body_failed);
}

TEST(HttpResponse, HeadAndWriters) {
    {
        Exchange x("GET / HTTP/1.0\r\n\r\n");
        Http_Puts(&x.conn, "hi");
        EXPECT_FALSE(Http_Redirect("/elsewhere", &x.conn));  // body already written
        // Has no effect once body bytes were written: the answer below still starts with 200.
        Http_SetStatus(&x.conn, "500 Too Late");
        const std::string answer = x.Answer();
        EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");
        EXPECT_NE(answer.find("\r\nServer: Ossin-Quenda; Host embedded server\r\n"),
                  std::string::npos);
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_NE(answer.find("\r\nContent-Type: text/html\r\n"), std::string::npos);
        EXPECT_EQ(answer.substr(answer.size() - 6), "\r\n\r\nhi");
        EXPECT_EQ(answer.find("Location"), std::string::npos);
    }
    {
        Exchange x("GET / HTTP/1.0\r\n\r\n");
        // An empty type leaves the Content-Type line out of the head altogether.
        Http_SetContentType(&x.conn, "");
        Http_AddHeader("X-Inject: a\r\nSet-Cookie: b", &x.conn);  // refused whole
        EXPECT_TRUE(Http_Redirect("/next?a=1", &x.conn));
        const std::string answer = x.Answer();
        EXPECT_EQ(answer.substr(0, 20), "HTTP/1.0 302 Found\r\n");
        EXPECT_EQ(answer.find("Content-Type"), std::string::npos);
        EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos);
        EXPECT_NE(answer.find("\r\nLocation: /next?a=1\r\n"), std::string::npos);
        EXPECT_EQ(answer.substr(answer.size() - 5), "\r\n\r\n\n");
    }
    {
        Exchange x("GET / HTTP/1.0\r\n\r\n");
        EXPECT_FALSE(Http_Redirect(std::string(1100, 'l').c_str(), &x.conn));  // does not fit
        // A refused redirect leaves the connection unused, so the handler can still write an
        // ordinary answer, as the next calls do.
        EXPECT_FALSE(x.conn.head_sent);
        Http_PutEscaped(&x.conn, "<a href=\"x\">&'\r\nnext");
        // The text would be 10242 characters with its bars. It is dropped whole, not cut, and the
        // next call works as usual.
        Http_Printf(&x.conn, "|%s|", std::string(10240, 'z').c_str());  // too long: nothing
        Http_Printf(&x.conn, "|%d|", 42);
        const std::string answer = x.Answer();
        // Http_PutEscaped drops the CR and turns the LF into a line break tag, so CR LF gives one
        // break.
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4),
                  "&lt;a href=&quot;x&quot;&gt;&amp;&#039;<br />next|42|");
    }
}

// The Content-Length line of an answer's head, or "none".
std::string LengthOf(const std::string& answer) {
    // Searching the head alone keeps body text from being taken for a header.
    const std::string head = Head(answer);
    const size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return "none";
    // 18 is the length of the searched text: CR LF, the 14-letter name, the colon and the space.
    const size_t from = at + 18;
    return head.substr(from, head.find("\r\n", from) - from);
}

// An answer whose body is complete within the held-back size goes out with its length, so the
// client knows where it ends; a longer one streams without, and its bytes come in their order
// either way.
TEST(HttpResponse, ContentLengthWhereverTheWholeBodyIsKnown) {
    const std::string big(40000, 'b');
    // The held size is inclusive: 65536 bytes still get a length, 65537 do not. In the last row
    // the first 40000 bytes fit, the second write raises the total to 80000, and the head goes out
    // without a length. An empty write adds nothing: 2 + 0 + 3 + 1 = 6.
    struct Case {
        const char* what;
        std::vector<std::string> writes;  // empty: the head alone
        const char* length;               // the Content-Length line's value, or "none"
    } cases[] = {
        {"head alone", {}, "0"},
        {"one write", {"hello"}, "5"},
        {"several writes", {"ab", "", "cde", "f"}, "6"},
        {"exactly the held size", {std::string(65536, 'x')}, "65536"},
        {"one byte over in one write", {std::string(65537, 'x')}, "none"},
        {"over after several writes", {big, big, "tail"}, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exchange x("GET / HTTP/1.0\r\n\r\n");
        // The answer is read only after the close: the socket must hold all of it meanwhile.
        const int big = 1 << 20;
        setsockopt(x.conn.sock, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        std::string body;
        if (c.writes.empty()) Http_SendHeader(&x.conn);
        for (const std::string& w : c.writes) {
            Http_Write(&x.conn, w.data(), w.size());
            body += w;
        }
        const std::string answer = x.Answer();
        EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");
        EXPECT_EQ(LengthOf(answer), c.length);
        const std::string got = answer.substr(Head(answer).size());
        EXPECT_EQ(got.size(), body.size());
        // Compared as a bool so that a mismatch does not print tens of thousands of characters.
        EXPECT_TRUE(got == body) << "the body differs";
        EXPECT_EQ(x.conn.bytes_written, 0u) << "cleared at the close";
    }
    {
        // A redirect's body is its one line feed; refusals answer with an empty body.
        Exchange x("GET / HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(Http_Redirect("/next", &x.conn));
        EXPECT_EQ(LengthOf(x.Answer()), "1");
        Exchange refused("GET /../x HTTP/1.0\r\n\r\n");
        EXPECT_FALSE(refused.ok);
        const std::string answer = refused.Answer();
        EXPECT_EQ(answer.substr(0, 26), "HTTP/1.0 400 Bad Request\r\n");
        EXPECT_EQ(LengthOf(answer), "0");
    }
}

TEST(HttpResponse, EscapeHtmlIsBounded) {
    char out[16];
    // The result has 15 characters and fills the buffer with its NUL, so nothing is left for the
    // two quotes.
    EXPECT_STREQ(Http_EscapeHtml(sizeof out, out, "a<b>&\"'"), "a&lt;b&gt;&amp;");
    EXPECT_STREQ(Http_EscapeHtml(8, out, "ab&cd"), "ab&amp;");
    // After "ab" and room for the NUL, 4 bytes are left, and the escape needs 5. Output stops
    // there, and the "cd" behind it is not written either, though it would fit.
    EXPECT_STREQ(Http_EscapeHtml(7, out, "ab&cd"), "ab");  // the escape would not fit
    // Line feeds stay as they are here, unlike in Http_PutEscaped.
    EXPECT_STREQ(Http_EscapeHtml(16, out, "line\nfeed"), "line\nfeed");
    char date[64];
    Http_FormatDate(0, date);
    EXPECT_STREQ(date, "Thu, 01 Jan 1970 00:00:00 GMT");
    // The last second of a leap day: one more would be 1 March, so an error in the leap year rule
    // or in the rounding shows.
    Http_FormatDate(1709251199, date);
    EXPECT_STREQ(date, "Thu, 29 Feb 2024 23:59:59 GMT");
}

}  // namespace
