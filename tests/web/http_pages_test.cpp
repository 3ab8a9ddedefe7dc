// The page layer of the web server driven over loopback: the server core runs on 127.0.0.1 with
// an ephemeral port and the page dispatcher, in a scratch working folder that holds the access
// file (config/htaccess.cfg under the data folder ".") and a web folder of its own.
//
// Pages and links are process-wide and never removed, so every test registers its own paths and
// checks only what it added or what the starting table holds.
#include "host/web/http_pages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/log.h"
#include "host/web/http_auth.h"
#include "tests/web/http_client.h"

namespace {

using http_test::AuthLine;
using http_test::Body;
using http_test::LogCapture;

// The argument is the pointer given to Http_Register, here always a C string, so the answer shows
// which registration served the request.
void HelloPage(void* arg, HttpConn* conn) {
    Http_Printf(conn, "hello %s", static_cast<const char*>(arg));
}

// Counts the occurrences of needle in text.
size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class HttpPages : public ::testing::Test {
protected:
    // The relative path works because dir_ has already made the scratch folder the working folder.
    // Access file and web folder are set before the server starts, so the first request finds
    // both. If an assertion here fails, gtest skips the test body but still calls TearDown.
    void SetUp() override {
        std::filesystem::create_directories("web/css");
        ASSERT_TRUE(Http_LoadHtaccess());
        Http_SetWebFolder((dir_.path() / "web").c_str());
        port_ = http_test::StartServer(2000);
        ASSERT_NE(port_, 0);
    }
    // The fixture's members are destroyed after this, so the server stops while the scratch folder
    // and the log capture still exist.
    void TearDown() override {
        http_test::StopServer();
        Http_SetWebFolder(nullptr);
    }

    std::string Request(const std::string& text) const { return http_test::Request(port_, text); }
    // Each line in headers must bring its own CRLF, as AuthLine does, because the last "\r\n" here
    // is the blank line that ends the head.
    std::string Get(const std::string& path, const std::string& headers = "") const {
        return Request("GET " + path + " HTTP/1.0\r\n" + headers + "\r\n");
    }

    // A folder within name must already exist, since ofstream creates none and its failure is not
    // reported here. SetUp makes web/css.
    void WriteWebFile(const std::string& name, const std::string& content) {
        std::ofstream(dir_.path() / "web" / name, std::ios::binary) << content;
    }

    // Declared first, so it is built before log_ and destroyed after it.
    http_test::DataFolder dir_{"http_pages"};
    LogCapture log_;
    uint16_t port_ = 0;
};

TEST_F(HttpPages, RegisteredPageWithAndWithoutFrame) {
    // Registrations outlive the test and keep only a void pointer, so the argument must be static.
    // A local array would dangle on a later request.
    static char plain_arg[] = "plain";
    static char framed_arg[] = "framed";
    ASSERT_TRUE(Http_Register("/t_plain", false, false, &HelloPage, plain_arg));
    ASSERT_TRUE(Http_Register("/t_framed", true, false, &HelloPage, framed_arg));

    const std::string plain = Get("/t_plain");
    // The status line is 17 characters long: 8 for the version, 7 for " 200 OK" and 2 for CRLF.
    EXPECT_EQ(plain.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(Body(plain), "hello plain");
    EXPECT_EQ(plain.find("Pragma: no-cache"), std::string::npos);

    const std::string framed = Get("/t_framed");
    // The no-cache header belongs to the framed page; the plain one above went out without it.
    EXPECT_NE(framed.find("\r\nPragma: no-cache\r\n"), std::string::npos);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // check.
    const std::string body = Body(framed);
    EXPECT_EQ(body.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">", 0),
              0u);
    EXPECT_NE(body.find("<title>Quenda Control Center</title>"), std::string::npos);
    EXPECT_NE(body.find("<!--QRM><ossinDeviceManagementPattern id='Halvane'>"
                        "<systemPageURL>/qrm/system</systemPageURL><icon>img/qrm_icon.png</icon>"
                        "<qrmFirmwareManager>QRM1.0:default?/qrm/system</qrmFirmwareManager>"
                        "<qrmConfigurationManager>QRM1.0:default?/qrm/config"
                        "</qrmConfigurationManager>"
                        "</ossinDeviceManagementPattern><!QRM-->\n"),
              std::string::npos);
    // The starting navigation: one heading per group change, the group markup as stored.
    EXPECT_EQ(Count(body, "<li class='h'>System</li>"), 1u);
    // The stored heading keeps its br tag and its entity as they are, unlike texts passed to
    // Http_AddLink, which are escaped. The match also needs /acl to follow /script directly, so
    // this test has to run before one that adds a link between them, as ActiveLinkAndLinkOrder
    // does with order 5.
    EXPECT_NE(body.find("<li class='h'>Script Manager</li>\n"
                        "<li><a  href='/script'>Script information</a></li>\n"
                        "<li class='h'><br />Sources &amp; Profiles</li>\n"
                        "<li><a  href='/acl'>Configuration</a></li>"),
              std::string::npos);
    const size_t user = body.find("<!-- user part -->\nhello framed<!-- end of user part -->");
    EXPECT_NE(user, std::string::npos);
    EXPECT_NE(body.find("</html>", user), std::string::npos);

    // Registering the same path again replaces the handler's argument and flags.
    ASSERT_TRUE(Http_Register("/t_plain", true, false, &HelloPage, framed_arg));
    // The path answered "hello plain" without a frame before. Both the frame and the other
    // argument must now show.
    EXPECT_NE(Get("/t_plain").find("<!-- user part -->\nhello framed"), std::string::npos);
}

TEST_F(HttpPages, ActiveLinkAndLinkOrder) {
    static char arg[] = "x";
    ASSERT_TRUE(Http_Register("/t_active", true, false, &HelloPage, arg));
    Http_AddLink("/t_active", "Tests <&>", "Active", 5);
    const std::string body = Body(Get("/t_active"));
    // Order 5 comes after every order-0 link and before /acl (10000); texts are escaped.
    const size_t script = body.find("href='/script'");
    // The heading and its link are matched as one string, so the new group must hold this link
    // first. The class sits between "a" and "href"; in inactive links that place is empty, which
    // leaves the two spaces seen in the test above.
    const size_t mine = body.find(
        "<li class='h'>Tests &lt;&amp;&gt;</li>\n"
        "<li><a class='active' href='/t_active'>Active</a></li>");
    const size_t acl = body.find("href='/acl'");
    ASSERT_NE(mine, std::string::npos);
    EXPECT_LT(script, mine);
    EXPECT_LT(mine, acl);
    EXPECT_EQ(Count(body, "class='active'"), 1u);
}

TEST_F(HttpPages, Authentication) {
    ASSERT_TRUE(Http_SetPassword(HttpRole::kUser, "u-pass"));
    ASSERT_TRUE(Http_SetPassword(HttpRole::kAdmin, "a-pass"));
    static char arg[] = "secret";
    // The page has no frame, so an accepted login must return exactly the handler's text and a
    // refused one an empty body.
    ASSERT_TRUE(Http_Register("/t_auth", false, true, &HelloPage, arg));
    const std::string k401 = "HTTP/1.0 401 Unauthorized\r\n";
    // The CRLF on both sides makes this match a complete header line, not a part of one.
    const std::string challenge = "\r\nWWW-Authenticate: Basic realm=\"quenda\"\r\n";
    struct Case {
        const char* what;
        std::string headers;
        bool ok;
    };
    // The guest and wrong-password rows use the user's valid password, so they fail only if name
    // and password are checked as a pair.
    const Case cases[] = {
        {"no credentials", "", false},
        {"guest", AuthLine("guest", "u-pass"), false},
        {"admin, wrong password", AuthLine("admin", "u-pass"), false},
        {"user, empty password", AuthLine("user", ""), false},
        {"user", AuthLine("user", "u-pass"), true},
        {"admin", AuthLine("admin", "a-pass"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = Get("/t_auth", c.headers);
        if (c.ok) {
            EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");
            EXPECT_EQ(Body(answer), "hello secret");
        } else {
            EXPECT_EQ(answer.substr(0, k401.size()), k401);
            EXPECT_NE(answer.find(challenge), std::string::npos);
            EXPECT_EQ(Body(answer), "");
        }
    }
    // The /acl paths need a login too; the forward itself is answered as failed for now.
    EXPECT_EQ(Get("/acl/profile_tbl").substr(0, k401.size()), k401);
    // With a login the status changes from 401 to 400, which shows that the request got past the
    // login check.
    const std::string acl = Get("/acl/profile_tbl", AuthLine("user", "u-pass"));
    EXPECT_EQ(acl.substr(0, 26), "HTTP/1.0 400 Bad Request\r\n");
    EXPECT_EQ(acl.find("Content-Type:"), std::string::npos);
}

TEST_F(HttpPages, StaticFiles) {
    WriteWebFile("css/style.css", "body { color: black; }\n");
    std::string big(100000, '\0');
    // As 7 is odd, i * 7 runs through all 256 byte values in every 256 bytes, including zero, CR
    // and LF, so any text handling on the way would alter the body. The size also exceeds the
    // client's 65536-byte buffer, so the answer takes several reads.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    WriteWebFile("blob.bin", big);
    // This folder lies beside web, not in it, so a request can reach it only through a link or a
    // "..".
    std::filesystem::create_directories(dir_.path() / "outside");
    std::ofstream(dir_.path() / "outside" / "secret.txt") << "secret";
    std::filesystem::create_symlink(dir_.path() / "outside" / "secret.txt",
                                    dir_.path() / "web" / "link.txt");
    std::filesystem::create_directory_symlink(dir_.path() / "outside", dir_.path() / "web" / "out");

    // SetUp creates web/css but no web/img, so the ".." must be resolved in the path text. The
    // file system would not find img/.. at all.
    const std::string css = Get("/img/../css/style.css");
    EXPECT_EQ(css.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_NE(css.find("\r\nContent-Type: text/css\r\n"), std::string::npos);
    EXPECT_EQ(Body(css), "body { color: black; }\n");

    const std::string blob = Get("/blob.bin");
    EXPECT_EQ(blob.find("Content-Type:"), std::string::npos);  // unknown kind: no type
    EXPECT_EQ(Body(blob), big);

    struct Case {
        const char* path;
        const char* status;
    };
    // A well-formed path that yields no servable file gives 404, while a path refused for its form
    // gives 400. So /css is 404 but /css/ is 400, and /a..b is refused although its dots are not a
    // whole path segment.
    const Case cases[] = {
        {"/nothing.png", "404 Not Found"},    {"/css", "404 Not Found"},  // a folder is not a file
        {"/link.txt", "404 Not Found"},        // symbolic links are not followed
        {"/out/secret.txt", "404 Not Found"},  // nor are linked folders
        {"/css/", "400 Bad Request"},         {"/%2e%2e/outside/secret.txt", "400 Bad Request"},
        {"/a..b", "400 Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string answer = Get(c.path);
        // The length is 9 for "HTTP/1.0 ", the status text and 2 for CRLF; "404 Not Found" gives 9
        // + 13 + 2 = 24.
        EXPECT_EQ(answer.substr(0, 9 + strlen(c.status) + 2),
                  std::string("HTTP/1.0 ") + c.status + "\r\n");
        EXPECT_EQ(answer.find("Content-Type:"), std::string::npos);
        EXPECT_EQ(Body(answer), "");
    }
}

// A handler that waits for the test thread: the test registers a page and adds a link meanwhile
// from its own thread, which must not wait for the handler.
std::mutex g_block_mutex;
std::condition_variable g_block_cv;
// Both flags are read and written under g_block_mutex and go from false to true once.
bool g_handler_running = false;
bool g_release = false;

// The wait gives up the mutex, so the test can see g_handler_running and set g_release meanwhile.
// Its limit of 10 seconds lets the request end even if the test returns early without releasing
// it.
void BlockingPage(void*, HttpConn* conn) {
    std::unique_lock lock(g_block_mutex);
    g_handler_running = true;
    g_block_cv.notify_all();
    g_block_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_release; });
    Http_Puts(conn, "released");
}

TEST_F(HttpPages, RegisteringWhileAHandlerBlocksDoesNotWait) {
    ASSERT_TRUE(Http_Register("/t_block", true, false, &BlockingPage, nullptr));
    // Get returns only when the answer is complete, so it needs a thread of its own while the
    // handler blocks.
    auto blocked = std::async(std::launch::async, [this] { return Get("/t_block"); });
    {
        std::unique_lock lock(g_block_mutex);
        // Without this wait the registration could be over before the handler runs, and the test
        // would prove nothing. The predicate also covers a notification sent before the wait
        // began.
        ASSERT_TRUE(
            g_block_cv.wait_for(lock, std::chrono::seconds(5), [] { return g_handler_running; }));
    }
    static char arg[] = "late";
    // Running this on another thread lets the test put a time limit on it instead of hanging if
    // registration waits for the handler.
    auto registered = std::async(std::launch::async, [] {
        const bool ok = Http_Register("/t_late", false, false, &HelloPage, arg);
        Http_AddLink("/t_late", "Late", "Late", 1);
        return ok;
    });
    // This is taken before the release and with a shorter limit than the handler's 10 seconds, so
    // ready here means registration finished while the handler was blocked. It is checked only
    // after the release, so a failure cannot leave the handler waiting.
    const bool finished = registered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    {
        std::lock_guard lock(g_block_mutex);
        g_release = true;
    }
    g_block_cv.notify_all();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(registered.get());
    EXPECT_NE(blocked.get().find("<!-- user part -->\nreleased"), std::string::npos);
    EXPECT_EQ(Body(Get("/t_late")), "hello late");
}

// Runs last in this file (gtest keeps the order of definition): it fills the link table.
TEST_F(HttpPages, NavigationTableHoldsSixtyFourLinks) {
    static char arg[] = "nav";
    ASSERT_TRUE(Http_Register("/t_nav", true, false, &HelloPage, arg));
    // Links added by earlier tests count too, so the number is read from a framed page. The needle
    // matches active and inactive links alike.
    const size_t before = Count(Body(Get("/t_nav")), "<li><a ");
    ASSERT_LT(before, kHttpLinkCount);
    // The names run on from the current count, so the last is /t_nav63 whatever was there before:
    // starting at 10, the loop adds /t_nav10 to /t_nav63. Each path is a temporary string, so the
    // link must keep its own copy.
    for (size_t i = before; i < kHttpLinkCount; ++i)
        Http_AddLink(("/t_nav" + std::to_string(i)).c_str(), "Full", "Entry", 20000);
    // The link that fills the last place must still be accepted without a warning.
    EXPECT_FALSE(
        LogCapture::Logged(quenda::kLogWarning, "http: unable to add link Full->Entry table full"));
    // Order 1 sorts before the order-20000 fillers, so this would show if a full table made room
    // by dropping its last link. It must refuse the new one instead.
    Http_AddLink("/t_nav_over", "Over", "Flow", 1);
    EXPECT_TRUE(
        LogCapture::Logged(quenda::kLogWarning, "http: unable to add link Over->Flow table full"));

    const std::string body = Body(Get("/t_nav"));
    EXPECT_EQ(Count(body, "<li><a "), kHttpLinkCount);
    EXPECT_EQ(body.find("/t_nav_over"), std::string::npos);
    EXPECT_NE(body.find("href='/t_nav63'"), std::string::npos);
    EXPECT_NE(body.find("href='/acl'"), std::string::npos);  // nothing of lower order dropped
}

}  // namespace
