// The static web files as the build installs them (bin/webfiles), served by the real web server.
//
// The names checked are not listed here: they are read out of the pages the server writes (the
// frame's head and top bar, the log pages' icons, the log level table), so a page that starts
// naming a new image or script fails here until the file exists. Each file must be served with
// "200 OK", the content type a browser needs for it, and content that really is of that kind
// (image signatures and the sizes the pages lay them out at).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "common/platform/log.h"
#include "host/runtime/config.h"
#include "host/web/http.h"
#include "host/web/http_auth.h"
#include "host/web/http_pages.h"
#include "host/web/log_pages.h"
#include "host/web/setup_pages.h"
#include "host/runtime/syslog.h"
#include "tests/web/http_client.h"

namespace fs = std::filesystem;

namespace {

const std::string kUserAuth = http_test::AuthLine("user", "u-pass");

using http_test::Body;

std::string Header(const std::string& answer, const std::string& name) {
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    const std::regex line("\r\n" + name + ":[ \t]*([^\r\n]*)\r\n", std::regex::icase);
    std::smatch m;
    return std::regex_search(head, m, line) ? m[1].str() : std::string();
}

uint32_t Be32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
}

uint32_t Le16(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8;
}

// Width and height from an image's own header; {0, 0} when it is not the kind it claims.
std::pair<uint32_t, uint32_t> ImageSize(const std::string& ext, const std::string& data) {
    if (ext == ".png" && data.size() >= 24 && data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
        data.compare(12, 4, "IHDR") == 0)
        return {Be32(data, 16), Be32(data, 20)};
    if (ext == ".gif" && data.size() >= 10 &&
        (data.compare(0, 6, "GIF89a") == 0 || data.compare(0, 6, "GIF87a") == 0))
        return {Le16(data, 6), Le16(data, 8)};
    // An icon container: reserved 0, type 1, at least one entry; the first entry's size.
    if (ext == ".ico" && data.size() >= 22 && Le16(data, 0) == 0 && Le16(data, 2) == 1 &&
        Le16(data, 4) >= 1)
        return {uint8_t(data[6]) ? uint8_t(data[6]) : 256,
                uint8_t(data[7]) ? uint8_t(data[7]) : 256};
    return {0, 0};
}

std::string Extension(const std::string& path) {
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

// Every path of a static file an attribute of text names (src, href, and the device-management
// comment's <icon>), made absolute; page links without an extension are left out.
std::set<std::string> NamedFiles(const std::string& text) {
    static const std::regex kRefs(
        "(?:src|href)=['\"]([^'\"?#]+\\.[a-z]+)['\"]|<icon>([^<]+)</icon>");
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), kRefs), end; it != end; ++it) {
        std::string path = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
        if (path[0] != '/') path = "/" + path;
        out.insert(path);
    }
    return out;
}

std::set<std::string> ClassNames(const std::string& text) {
    static const std::regex kClass("class=['\"]([^'\"]+)['\"]");
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), kClass), end; it != end; ++it)
        out.insert((*it)[1].str());
    return out;
}

void FramedHello(void*, HttpConn* conn) {
    Http_Puts(conn, "hello");
}

class WebFiles : public ::testing::Test {
protected:
    void SetUp() override {
        Cfg_SetString("log.syslogIP", "0.0.0.0");
        Cfg_SetInt("log.syslogFilter", 7);
        ASSERT_TRUE(Log_Init());
        ASSERT_TRUE(Http_LoadHtaccess());
        ASSERT_TRUE(Http_SetPassword(HttpRole::kUser, "u-pass"));
        ASSERT_TRUE(fs::is_directory(kWebFolder)) << kWebFolder;
        Http_SetWebFolder(kWebFolder.c_str());
        LogPages_Register();
        Setup_Init();
        ASSERT_TRUE(Http_Register("/t_webfiles", true, false, &FramedHello, nullptr));
        port_ = http_test::StartServer(2000);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        http_test::StopServer();
        Http_SetWebFolder(nullptr);
        Log_Close();
        Log_ClearRing();
        Cfg_SetInt("log.syslogFilter", 6);
    }

    std::string Get(const std::string& path) const {
        return http_test::Request(port_, "GET " + path + " HTTP/1.0\r\n" + kUserAuth + "\r\n");
    }

    // The frame with its head and top bar, the ring page with an entry of every level, the
    // history list (save icon, check_all box), the password page with a notice and the level
    // table's icons.
    std::string PagesText() {
        for (int level = 0; level < 8; ++level) Log_Printf(level, "entry at level %d", level);
        std::string text = Body(Get("/t_webfiles")) + Body(Get("/log")) +
                           Body(Get("/log_history")) + Body(Get("/setup?ups"));
        for (int level = 0; level < 8; ++level)
            text += std::string(" <img ") + Log_Level(level).icon;
        return text;
    }

    const std::string kWebFolder = std::string(QUENDA_TEST_BIN_DIR) + "/webfiles";
    http_test::DataFolder dir_{"webfiles"};
    uint16_t port_ = 0;
};

TEST_F(WebFiles, EveryFileThePagesNameIsServedWithItsType) {
    const std::string pages = PagesText();
    const std::set<std::string> files = NamedFiles(pages);
    // The names the pages are known to carry must have been found, or the scan itself is broken.
    for (const char* must : {"/css/style.css", "/script/fn.js", "/favicon.ico", "/img/quenda.png",
                             "/img/qrm_icon.png", "/img/t.gif", "/img/ico_err.png",
                             "/img/ico_wrn.png", "/img/ico_inf.png", "/img/ico_save.png"})
        EXPECT_TRUE(files.count(must)) << must << " not named by the pages";

    const std::map<std::string, std::string> kTypes = {
        {".css", "text/css"},  {".js", "text/javascript"}, {".png", "image/png"},
        {".gif", "image/gif"}, {".ico", "image/x-icon"},
    };
    // The sizes the pages lay the images out at (the logo's cell, the log tables' icon column,
    // the spacer); any other image only has to be a real image.
    const std::map<std::string, std::pair<uint32_t, uint32_t>> kSizes = {
        {"/img/quenda.png", {150, 61}}, {"/img/t.gif", {1, 1}},
        {"/img/ico_err.png", {16, 16}}, {"/img/ico_wrn.png", {16, 16}},
        {"/img/ico_inf.png", {16, 16}}, {"/img/ico_save.png", {16, 16}},
        {"/favicon.ico", {16, 16}},
    };
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const std::string answer = Get(path);
        ASSERT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.0 200 OK");
        const std::string ext = Extension(path);
        ASSERT_TRUE(kTypes.count(ext)) << "no expected type for " << ext;
        EXPECT_EQ(Header(answer, "Content-Type"), kTypes.at(ext));
        const std::string body = Body(answer);
        EXPECT_EQ(body.size(), fs::file_size(kWebFolder + path));
        if (ext == ".css" || ext == ".js") {
            EXPECT_FALSE(body.empty());
            continue;
        }
        const auto size = ImageSize(ext, body);
        EXPECT_NE(size.first, 0u) << "not a " << ext << " image";
        if (kSizes.count(path)) {
            EXPECT_EQ(size, kSizes.at(path));
        }
    }
}

TEST_F(WebFiles, StyleSheetStylesEveryClassThePagesUse) {
    const std::string pages = PagesText();
    const std::string css = Body(Get("/css/style.css"));
    ASSERT_FALSE(css.empty());
    std::set<std::string> classes = ClassNames(pages);
    // The frame's class names and the log tables' must be among those found.
    for (const char* must : {"topbar", "leftbar", "bottombar", "cpline", "h", "active", "log",
                             "lhead", "lodd", "leven"})
        EXPECT_TRUE(classes.count(must)) << must << " not used by the pages";
    for (const std::string& name : classes) {
        const std::regex selector("\\." + name + "(?![-_a-zA-Z0-9])");
        EXPECT_TRUE(std::regex_search(css, selector)) << "no rule for class " << name;
    }
    EXPECT_NE(pages.find("<ul id='navlist'>"), std::string::npos);
    EXPECT_NE(css.find("#navlist"), std::string::npos);
    // Narrow screens: the frame's cells become blocks so the navigation sits above the content.
    EXPECT_NE(css.find("@media (max-width:"), std::string::npos);
}

TEST_F(WebFiles, PageScriptHoldsEveryFunctionThePagesCall) {
    const std::string pages = PagesText();
    const std::string script = Body(Get("/script/fn.js"));
    // Handlers named in on...= attributes call functions of the page script.
    static const std::regex kHandler("on[a-z]+=['\"]([A-Za-z_][A-Za-z_0-9]*)\\(");
    std::set<std::string> called;
    for (std::sregex_iterator it(pages.begin(), pages.end(), kHandler), end; it != end; ++it)
        called.insert((*it)[1].str());
    EXPECT_TRUE(called.count("mark_all"));
    for (const std::string& fn : called)
        EXPECT_NE(script.find("function " + fn + "("), std::string::npos) << fn;
}

}  // namespace
