// The web server thread on 127.0.0.1 with an ephemeral port and a short time-out, driven by raw
// socket clients: a request served, an idle client dropped while the next one is served, a short
// body refused, and a 10 MB multipart upload streamed to the handler with flat memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/web/http.h"

namespace {

using Clock = std::chrono::steady_clock;

// Totals the upload handler leaves for the test that sent the upload. The handler runs on the
// server's thread and the test reads on its own, so the counters and the flag are atomic. The name
// is a plain string, which the test reads after it has received the whole answer.
struct Upload {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> pieces{0};
    std::atomic<uint64_t> largest{0};
    std::atomic<uint64_t> sum{0};
    std::atomic<bool> whole{false};
    std::string name;
};
Upload g_upload;

// Takes the requests once Http_SetDispatch has installed it. Two paths are answered here; the rest
// go on to the default dispatcher, which is where the test's 404 for /none comes from.
void TestDispatch(HttpConn* conn) {
    if (strcmp(conn->path, "/hello") == 0) {
        Http_SetContentType(conn, "text/plain");
        Http_Printf(conn, "hello %s", Http_GetVar("who", conn, kHttpQuery));
        return;
    }
    if (strcmp(conn->path, "/upload") == 0) {
        HttpPart part;
        while (Http_MultipartNext(conn, &part)) {
            if (!part.is_file) continue;
            g_upload.name = part.file_name;
            // Being static, the 64 KB stay off the thread's stack and are one buffer for all
            // calls. Its size is also the upper limit the test checks against the largest piece.
            static char buf[65536];
            int64_t n;
            while ((n = Http_MultipartRead(conn, buf, sizeof buf)) > 0) {
                g_upload.bytes += static_cast<uint64_t>(n);
                ++g_upload.pieces;
                if (static_cast<uint64_t>(n) > g_upload.largest)
                    g_upload.largest = static_cast<uint64_t>(n);
                uint64_t s = 0;
                // The cast makes byte 0xFF add 255 even where char is signed. The sending side
                // sums the same way, so the two totals can be compared.
                for (int64_t i = 0; i < n; ++i) s += static_cast<unsigned char>(buf[i]);
                g_upload.sum += s;
            }
            // A read of 0 ends this part and the outer loop asks for the next one; a negative
            // result ends the whole walk.
            if (n < 0) break;
        }
        // Set before the answer is written, so a client that has read the answer finds it in
        // place.
        g_upload.whole = !conn->body_failed;
        Http_Puts(conn, conn->body_failed ? "broken" : "stored");
        return;
    }
    Http_DefaultDispatch(conn);
}

// A failed connect is recorded as a test failure, but the socket is still returned; the caller
// closes it.
int Connect(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return s;
}

// Makes a single send call and counts a partial send as failure. MSG_NOSIGNAL turns a closed peer
// into an error return instead of a SIGPIPE that would end the test process.
bool SendAll(int s, const std::string& text) {
    return send(s, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Collects bytes until the server closes the connection or recv fails, so it needs no
// Content-Length. A client dropped without an answer yields an empty string.
std::string ReadAll(int s) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Resident memory of the whole process in kB, which includes the server since it runs as a thread
// of the test. Gives -1 if the file can't be opened or has no VmRSS line.
long RssKb() {
    FILE* f = fopen("/proc/self/status", "re");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    fclose(f);
    return kb;
}

class HttpServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the server starts, so that the first request already finds it.
        Http_SetDispatch(&TestDispatch);
        HttpServerOptions options;
        options.bind_addr = htonl(INADDR_LOOPBACK);
        // The lower bound of 500 ms in the idle client test depends on this value; change them
        // together.
        options.timeout_ms = 300;
        port_ = Http_StartWith(options);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        Http_Stop();
        Http_SetDispatch(nullptr);
    }
    std::string Request(const std::string& text) {
        const int s = Connect(port_);
        EXPECT_TRUE(SendAll(s, text));
        // Closes the sending side only. The server sees the end of the input at once, which lets
        // the short body test finish without waiting for more bytes, while the answer can still be
        // read.
        shutdown(s, SHUT_WR);
        std::string answer = ReadAll(s);
        close(s);
        return answer;
    }
    uint16_t port_ = 0;
};

TEST_F(HttpServer, ServesAndRefuses) {
    const std::string hello = Request("GET /hello?who=you HTTP/1.0\r\n\r\n");
    EXPECT_EQ(hello.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_NE(hello.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
    EXPECT_EQ(hello.substr(hello.size() - 9), "hello you");
    EXPECT_EQ(Request("GET /none HTTP/1.0\r\n\r\n").substr(0, 24), "HTTP/1.0 404 Not Found\r\n");
    // Compared as a whole: this refusal has neither headers nor a body.
    EXPECT_EQ(Request("PUT /x HTTP/1.0\r\n\r\n"), "HTTP/1.0 501 Not Implemented\r\n\r\n");
    // %2e%2e decodes to "..", a path that would climb above the root.
    EXPECT_EQ(Request("GET /%2e%2e/x HTTP/1.0\r\n\r\n").substr(0, 26),
              "HTTP/1.0 400 Bad Request\r\n");
    // A body shorter than its length is refused, never dispatched.
    g_upload.pieces = 0;
    const std::string shortb = Request("POST /upload HTTP/1.0\r\nContent-Length: 50\r\n\r\nsome");
    // With the right status line the answer is compared with itself and passes; otherwise it is
    // compared with a fixed text, so the failure message prints the whole answer.
    EXPECT_EQ(shortb,
              shortb.substr(0, 26) == "HTTP/1.0 400 Bad Request\r\n" ? shortb : "400 expected");
    EXPECT_EQ(shortb.find("stored"), std::string::npos);
}

TEST_F(HttpServer, IdleClientIsDroppedAndTheNextIsServed) {
    const auto start = Clock::now();
    const int idle = Connect(port_);  // says nothing
    const int half = Connect(port_);
    ASSERT_TRUE(SendAll(half, "GET /hello?who=second HTTP/1.0\r\n"));  // and then stalls
    const int next = Connect(port_);
    ASSERT_TRUE(SendAll(next, "GET /hello?who=third HTTP/1.0\r\n\r\n"));
    // Blocks until the server has finished with the third client, so the time measured next
    // includes what the two earlier connections cost.
    const std::string answer = ReadAll(next);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(answer.substr(answer.size() - 11), "hello third");
    // Nominally 300 + 300 = 600 ms; the bound leaves 100 ms of slack.
    EXPECT_GE(waited, std::chrono::milliseconds(500));  // two time-outs of 300 ms went first
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(ReadAll(idle), "");  // dropped without an answer
    EXPECT_EQ(ReadAll(half), "");
    close(idle);
    close(half);
    close(next);
}

TEST_F(HttpServer, MultipartUploadStreamsWithFlatMemory) {
    constexpr size_t kSize = 10 * 1000 * 1000;
    // The first part has no file name and is skipped by the handler. The second gives a path, of
    // which "big.bin" alone is expected to remain.
    const std::string head_part =
        "--qbound\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nten megabytes\r\n"
        "--qbound\r\nContent-Disposition: form-data; name=\"image\"; filename=\"/tmp/big.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    // The leading line break belongs to the closing delimiter, not to the file, so exactly kSize
    // bytes must be counted.
    const std::string tail_part = "\r\n--qbound--\r\n";
    // The object is global and keeps its values between tests.
    g_upload.bytes = g_upload.pieces = g_upload.largest = g_upload.sum = 0;
    g_upload.whole = false;

    // Touch the server's path once so lazy allocations are not counted as growth.
    Request("GET /hello HTTP/1.0\r\n\r\n");
    const long rss_before = RssKb();

    const int s = Connect(port_);
    ASSERT_TRUE(SendAll(
        s,
        "POST /upload HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=qbound\r\n"
        "Content-Length: " +
            std::to_string(head_part.size() + kSize + tail_part.size()) + "\r\n\r\n" + head_part));
    std::string chunk(65536, '\0');
    uint64_t expect_sum = 0;
    for (size_t sent = 0; sent < kSize;) {
        // 10,000,000 bytes make 152 full chunks and a last one of 38,528.
        const size_t n = std::min(chunk.size(), kSize - sent);
        for (size_t i = 0; i < n; ++i) {
            // Bytes that look like the start of a delimiter now and then.
            const size_t at = sent + i;
            // The period of 4099 does not divide the chunk size, so the false starts shift from
            // chunk to chunk: the second chunk has its first one at offset 48, not 0.
            chunk[i] = at % 4099 == 0   ? '\r'
                       : at % 4099 == 1 ? '\n'
                       : at % 4099 == 2 ? '-'
                                        : static_cast<char>(at * 7);
            expect_sum += static_cast<unsigned char>(chunk[i]);
        }
        ASSERT_EQ(send(s, chunk.data(), n, MSG_NOSIGNAL),
                  static_cast<ssize_t>(n));  // no copies: under
        // AddressSanitizer freed blocks stay resident a while and would count as growth
        sent += n;
    }
    ASSERT_TRUE(SendAll(s, tail_part));
    shutdown(s, SHUT_WR);
    const std::string answer = ReadAll(s);
    close(s);
    const long rss_after = RssKb();

    EXPECT_EQ(answer.substr(answer.size() - 6), "stored");
    EXPECT_TRUE(g_upload.whole);
    EXPECT_EQ(g_upload.name, "big.bin");
    EXPECT_EQ(g_upload.bytes, kSize);
    EXPECT_EQ(g_upload.sum, expect_sum);
    // With at most 65536 bytes a piece, 10,000,000 bytes need at least 153 pieces.
    EXPECT_GT(g_upload.pieces, 100u);  // handed over in pieces as it arrived
    EXPECT_LE(g_upload.largest, 65536u);
    // RssKb gives -1 on failure, which would make the difference below meaningless.
    ASSERT_GT(rss_before, 0);
    // Holding the whole body in memory would add about 9,766 kB, well above this limit.
    EXPECT_LT(rss_after - rss_before, 4000)
        << "RSS grew from " << rss_before << " to " << rss_after << " kB";
}

}  // namespace
