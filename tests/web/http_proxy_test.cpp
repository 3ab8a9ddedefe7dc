// The /acl proxy driven over loopback: deckhost's web server runs on 127.0.0.1 with an ephemeral
// port and the page dispatcher, and two stub engine services (one for user logins, one for admin
// logins) listen on ephemeral ports of 127.0.0.1 in place of the engine's 8080 and 8081. Each stub
// records the requests it gets and answers each with a canned text, or not at all.
#include "host/web/http_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/web/http_auth.h"
#include "host/web/http_pages.h"
#include "tests/web/http_client.h"

namespace {

using http_test::AuthLine;
using http_test::Body;
using http_test::Loopback;

std::string Head(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(0, end + 2);
}

// Bytes that are not text, so a relay that stops at a NUL or rewrites line ends shows.
std::string Pattern(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 23);
    }
    return out;
}

// A stand-in for one engine web service on 127.0.0.1: one request per connection, read whole
// (head, then Content-Length bytes of body), recorded, answered with the current answer text and
// closed. With no answer set the connection is held open until the other side closes it.
class StubEngine {
public:
    StubEngine() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = Loopback(0);
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(listen_, 8) != 0)
            return;
        socklen_t size = sizeof sa;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &size);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~StubEngine() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    StubEngine(const StubEngine&) = delete;
    StubEngine& operator=(const StubEngine&) = delete;

    uint16_t port() const { return port_; }
    void SetAnswer(std::string answer, bool silent = false) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        silent_ = silent;
    }
    std::vector<std::string> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void Run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const int s = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) continue;
            Serve(s);
            close(s);
        }
    }

    // Receives with a bound, so a broken proxy cannot hang the test; 0 at end or time-out.
    static ssize_t Recv(int s, char* buf, size_t size) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return 0;
        const ssize_t n = recv(s, buf, size, 0);
        return n < 0 ? 0 : n;
    }

    void Serve(int s) {
        std::string request;
        char buf[65536];
        size_t head_end;
        while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = Recv(s, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        if (head_end != std::string::npos) {
            size_t length = 0;
            const size_t at = request.find("\r\nContent-Length: ");
            if (at != std::string::npos && at < head_end)
                length = std::stoul(request.substr(at + 18));
            while (request.size() < head_end + 4 + length) {
                const ssize_t n = Recv(s, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
        }
        std::string answer;
        bool silent;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            answer = answer_;
            silent = silent_;
        }
        if (silent) {
            // Hold the connection until the proxy gives up on it (or the test ends).
            while (!stop_ && Recv(s, buf, sizeof buf) > 0) {
            }
            return;
        }
        size_t sent = 0;
        while (sent < answer.size()) {
            const ssize_t n = send(s, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }

    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::string answer_ = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nengine page";
    bool silent_ = false;
};

constexpr int kServerTimeoutMs = 1000;

class HttpProxy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Http_LoadHtaccess());
        ASSERT_TRUE(Http_SetPassword(HttpRole::kUser, "u-pass"));
        ASSERT_TRUE(Http_SetPassword(HttpRole::kAdmin, "a-pass"));
        ASSERT_NE(user_engine_.port(), 0);
        ASSERT_NE(admin_engine_.port(), 0);
        Http_SetProxyPorts(user_engine_.port(), admin_engine_.port());
        port_ = http_test::StartServer(kServerTimeoutMs);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        http_test::StopServer();
        Http_SetProxyPorts(0, 0);
    }

    std::string Request(const std::string& text) const { return http_test::Request(port_, text); }
    std::string GetAs(const std::string& login, const std::string& path,
                      const std::string& headers = "") const {
        const std::string password = login == "admin" ? "a-pass" : "u-pass";
        return Request("GET " + path + " HTTP/1.0\r\n" + AuthLine(login, password) + headers +
                       "\r\n");
    }

    http_test::DataFolder dir_{"http_proxy"};
    StubEngine user_engine_;
    StubEngine admin_engine_;
    uint16_t port_ = 0;
};

TEST_F(HttpProxy, EachRoleReachesItsOwnServiceWithItsUserAgent) {
    struct Case {
        const char* login;
        StubEngine* reached;
        StubEngine* untouched;
    } cases[] = {
        {"admin", &admin_engine_, &user_engine_},
        {"user", &user_engine_, &admin_engine_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        const size_t before = c.untouched->Requests().size();
        const std::string answer =
            GetAs(c.login, "/acl/profile_tbl?cmd=get_profile&profile_id=%30a",
                  "Host: console.local\r\nReferer: http://console.local/acl/\r\n"
                  "Cookie: k=v\r\nUser-Agent: browser\r\n");
        EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");
        EXPECT_EQ(Body(answer), "engine page");

        const auto requests = c.reached->Requests();
        ASSERT_FALSE(requests.empty());
        // The URL as received (not decoded), the login as agent, and only the listed headers.
        EXPECT_EQ(requests.back(),
                  "GET /acl/profile_tbl?cmd=get_profile&profile_id=%30a HTTP/1.0\r\n"
                  "User-Agent: Quenda/" +
                      std::string(c.login) +
                      "\r\n"
                      "Connection: close\r\n"
                      "Host: console.local\r\n"
                      "Referer: http://console.local/acl/\r\n"
                      "\r\n");
        EXPECT_EQ(c.untouched->Requests().size(), before);
    }

    // Without a valid login nothing is forwarded.
    const size_t user_before = user_engine_.Requests().size();
    const size_t admin_before = admin_engine_.Requests().size();
    EXPECT_EQ(Request("GET /acl/ HTTP/1.0\r\n\r\n").substr(0, 25), "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(
        Request("GET /acl/ HTTP/1.0\r\n" + AuthLine("admin", "u-pass") + "\r\n").substr(0, 25),
        "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(user_engine_.Requests().size(), user_before);
    EXPECT_EQ(admin_engine_.Requests().size(), admin_before);
}

TEST_F(HttpProxy, OnlyTheListedAnswerHeadersComeBack) {
    admin_engine_.SetAnswer(
        "HTTP/1.1 302 Redirect\r\n"
        "Server: engine\r\n"
        "Set-Cookie: engine=1\r\n"
        "location: /acl/profile_tbl?\r\n"
        "Content-Disposition: attachment; filename=\"profiles.bin\"\r\n"
        "content-type: application/octet-stream\r\n"
        "Cache-Control: private\r\n"
        // Exactly one line's worth before a "Location: ": the tail must not become a header.
        "X-Long: " +
        std::string(10240 - 8, 'a') +
        "Location: /elsewhere\r\n"
        "\r\n"
        "moved");
    const std::string answer = GetAs("admin", "/acl/general");
    const std::string head = Head(answer);
    EXPECT_EQ(head.substr(0, 23), "HTTP/1.0 302 Redirect\r\n");
    EXPECT_NE(head.find("\r\nlocation: /acl/profile_tbl?\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Disposition: attachment; filename=\"profiles.bin\"\r\n"),
              std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos);
    for (const char* dropped : {"engine", "Set-Cookie", "Cache-Control", "X-Long", "elsewhere"})
        EXPECT_EQ(head.find(dropped), std::string::npos) << dropped;
    EXPECT_EQ(Body(answer), "moved");
}

TEST_F(HttpProxy, AnswersAreFramedOnlyWhenMarked) {
    user_engine_.SetAnswer(
        "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nquenda-page: true\r\n\r\n<p>profiles</p>");
    const std::string framed = GetAs("user", "/acl/profile_tbl");
    EXPECT_NE(Head(framed).find("\r\nPragma: no-cache\r\n"), std::string::npos);
    const std::string body = Body(framed);
    EXPECT_EQ(body.rfind("<!DOCTYPE HTML", 0), 0u);
    EXPECT_NE(body.find("<!--QRM><ossinDeviceManagementPattern id='Halvane'>"), std::string::npos);
    EXPECT_NE(body.find("<!-- user part -->\n<p>profiles</p><!-- end of user part -->"),
              std::string::npos);
    EXPECT_NE(body.find("</html>"), std::string::npos);

    // Any other value, or no mark at all, passes the body through untouched.
    user_engine_.SetAnswer(
        "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nQuenda-Page: false\r\n\r\n<p>bare</p>");
    const std::string bare = GetAs("user", "/acl/profile_tbl");
    EXPECT_EQ(Body(bare), "<p>bare</p>");
    EXPECT_EQ(bare.find("Pragma"), std::string::npos);
}

TEST_F(HttpProxy, LongAnswerIsRelayedWhole) {
    // Longer than the head buffer and many relay pieces, with bytes of every value.
    const std::string content = Pattern(300000, 7);
    admin_engine_.SetAnswer("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" +
                            content);
    const std::string answer = GetAs("admin", "/acl/debug/fs/big");
    EXPECT_EQ(Body(answer).size(), content.size());
    EXPECT_TRUE(Body(answer) == content);
}

TEST_F(HttpProxy, FailedForwardIsABareBadRequest) {
    // A free port: bound, then released, so nothing listens there.
    uint16_t free_port;
    {
        StubEngine gone;
        free_port = gone.port();
    }
    struct Case {
        const char* name;
        uint16_t port;
        std::string answer;
        bool silent;
    } cases[] = {
        {"nothing listening", free_port, "", false},
        {"no HTTP status line", 0, "HTTP/2 200 OK\r\n\r\nnot http/1", false},
        {"closed without a word", 0, "", false},
        {"never answers", 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Http_SetProxyPorts(c.port ? c.port : user_engine_.port(), admin_engine_.port());
        user_engine_.SetAnswer(c.answer, c.silent);
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = GetAs("user", "/acl/profile_tbl");
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(answer.substr(0, 26), "HTTP/1.0 400 Bad Request\r\n");
        EXPECT_EQ(answer.find("Content-Type"), std::string::npos);
        EXPECT_EQ(Body(answer), "");
        if (c.silent) {
            EXPECT_GE(elapsed, std::chrono::milliseconds(kServerTimeoutMs * 8 / 10));
        }
    }
}

TEST_F(HttpProxy, PostBodiesAreForwardedWhole) {
    // Megabytes pass three sockets here; on a loaded machine under a sanitizer one read may wait
    // longer than the short time-out the failure cases use, so this case gets a generous one.
    http_test::StopServer();
    port_ = http_test::StartServer(kServerTimeoutMs * 10);
    ASSERT_NE(port_, 0);
    struct Case {
        const char* name;
        std::string type;
        std::string body;
    } cases[] = {
        {"form held whole", "application/x-www-form-urlencoded",
         "cmd=set_cfg&startup_profile_id=0000000a&pad=" + std::string(100000, 'x')},
        {"multipart streamed", "multipart/form-data; boundary=XyZ",
         "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
             Pattern(3 << 20, 11) + "\r\n--XyZ--\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer =
            Request("POST /acl/maintenance HTTP/1.0\r\n" + AuthLine("admin", "a-pass") +
                    "Content-Type: " + c.type +
                    "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
        EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");
        const auto requests = admin_engine_.Requests();
        ASSERT_FALSE(requests.empty());
        const std::string& got = requests.back();
        EXPECT_EQ(Head(got),
                  "POST /acl/maintenance HTTP/1.0\r\n"
                  "User-Agent: Quenda/admin\r\n"
                  "Connection: close\r\n"
                  "Content-Type: " +
                      c.type +
                      "\r\n"
                      "Content-Length: " +
                      std::to_string(c.body.size()) + "\r\n");
        EXPECT_EQ(Body(got).size(), c.body.size());
        EXPECT_TRUE(Body(got) == c.body);
    }
}

}  // namespace
