// The window tree's web pages, served by the real server thread on 127.0.0.1 (ephemeral port) in
// a scratch data folder with a user login: /guiinfo lists the tree with every outside name
// escaped, /screenshot sends the screen image as PNG or as JPEG at the quality the settings ask
// for. The surface is made by the offscreen host window (setting gui.offscreen), so Gui_Init and
// its resize run exactly as in the program, and a resize racing a screenshot is checked too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "host/runtime/config.h"
#include "host/web/http_auth.h"
#include "host/gui/gui.h"
#include "tests/web/http_client.h"

namespace {

using http_test::AuthLine;
using http_test::Body;

int32_t Proc(GuiHandle, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}

ImgPtr Solid(int32_t w, int32_t h, uint32_t colour) {
    ImgPtr img(Img_New(w, h, 1));
    for (int32_t i = 0; i < w * h; ++i) img->pixels[i] = colour;
    return img;
}

class GuiTreePages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Cfg_Init());
        Cfg_SetInt("gui.offscreen", 1);
        ASSERT_TRUE(Http_LoadHtaccess());
        ASSERT_TRUE(Http_SetPassword(HttpRole::kUser, "u-pass"));
        port_ = http_test::StartServer(5000);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        http_test::StopServer();
        Gui_Shutdown();
        Cfg_Shutdown();
    }

    std::string Get(const std::string& path, bool login = true) const {
        return http_test::Request(port_, "GET " + path + " HTTP/1.0\r\n" +
                                             (login ? AuthLine("user", "u-pass") : "") + "\r\n");
    }

    http_test::DataFolder dir_{"gui_tree_pages"};
    http_test::LogCapture log_;
    uint16_t port_ = 0;
};

TEST_F(GuiTreePages, GuiInfoListsTheTreeEscaped) {
    ASSERT_TRUE(Gui_Init(40, 30));
    ImgPtr bg = Solid(5, 5, 0xFF123456);
    snprintf(bg->name, sizeof bg->name, "%s", "<img src=x onerror='a'>&");
    const GuiHandle top = Gui_CreateWnd(0, "<b>\"k'&", 2, 3, 10, 10, 0, &Proc, bg.get());
    Gui_SetBgOffset(top, 1, 2);
    const GuiHandle child = Gui_CreateWnd(top, "frame", -1, 0, 4, 4, 0, &Proc, nullptr);
    const GuiHandle hidden = Gui_CreateWnd(0, "key", 0, 0, 40, 30, 0, &Proc, nullptr);
    Gui_HideWnd(hidden);
    (void)child;

    EXPECT_NE(Get("/guiinfo", false).find(" 401 Unauthorized\r\n"), std::string::npos);
    const std::string answer = Get("/guiinfo");
    ASSERT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    const std::string body = Body(answer);
    const std::string tree =
        "<div>"
        "<div id='nodFACE0000' class='tv_node' onclick='tv_toggle(event);'>"
        "Window 0000; class: \"&lt;b&gt;&quot;k&#039;&amp;\";<br>"
        "pos: 2,3; size 10x10; rect: 2,3-12,13; visible;<br>bg: "
        "&lt;img src=x onerror=&#039;a&#039;&gt;&amp; (5x5x32) - [1,2]"
        "<div class='box_wrn'>Warning: background image size mismatch</div>"
        "</div>"
        "<div id='bdyFACE0000' class='tv_body'>"
        "<div id='nodFACE0002' class='tv_node' onclick='tv_toggle(event);'>"
        "Window 0001; class: \"frame\";<br>"
        "pos: -1,0; size 4x4; rect: 1,3-5,7; visible;<br>bg: [none]"
        "<div class='box_wrn'>Warning: element doesn't fit inside parent</div>"
        "</div>"
        "</div>"
        "<div id='nodFACE0004' class='tv_node' onclick='tv_toggle(event);'>"
        "Window 0002; class: \"key\";<br>"
        "pos: 0,0; size 40x30; rect: 0,0-40,30; hidden;<br>bg: [none]"
        "</div>"
        "</div>"
        "Total: 3 windows<br>\n"
        "Total: 2 warnings<br>\n";
    EXPECT_NE(body.find(tree), std::string::npos) << body;
    EXPECT_NE(body.find("function tv_toggle(e)"), std::string::npos);
    EXPECT_EQ(body.find("<b>\""), std::string::npos);
    EXPECT_EQ(body.find("<img src=x"), std::string::npos);  // the frame has images of its own
}

// The screen after Gui_Init: a pattern of opaque windows over the screen colour.
void Pattern() {
    Gui_SetBgColor(0xFF204060);
    static ImgPtr red = Solid(7, 5, 0xFFFF0000);
    static ImgPtr blue = Solid(9, 4, 0xFF0000FF);
    Gui_CreateWnd(0, "a", 3, 2, 7, 5, 0, &Proc, red.get());
    Gui_CreateWnd(0, "b", 20, 11, 9, 4, 0, &Proc, blue.get());
    Gui_RepaintAll();
}

TEST_F(GuiTreePages, ScreenshotAsPngHoldsTheScreenPixels) {
    ASSERT_TRUE(Gui_Init(32, 16));
    Pattern();
    Cfg_SetString("screenshot.type", "png");
    const std::string answer = Get("/screenshot");
    ASSERT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_NE(answer.find("\r\nContent-Type: image/png\r\n"), std::string::npos);
    const std::string body = Body(answer);
    ImgPtr shot(Img_LoadPngMem(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    ASSERT_TRUE(shot);
    const Img* screen = Gui_ScreenImage();
    ASSERT_EQ(shot->width, screen->width);
    ASSERT_EQ(shot->height, screen->height);
    int32_t differ = 0;
    for (int32_t i = 0; i < screen->width * screen->height; ++i)
        differ += (shot->pixels[i] & 0xFFFFFF) != (screen->pixels[i] & 0xFFFFFF);
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(screen->pixels[2 * 32 + 3] & 0xFFFFFF, 0xFF0000u);  // the pattern is there
    EXPECT_NE(Get("/screenshot", false).find(" 401 Unauthorized\r\n"), std::string::npos);
}

TEST_F(GuiTreePages, ScreenshotAsJpegAtTheQualityOfTheSettings) {
    ASSERT_TRUE(Gui_Init(32, 16));
    Pattern();
    auto encoded = [](int quality) {
        std::unique_ptr<uint8_t[]> bytes;
        size_t length = 0;
        EXPECT_TRUE(Img_EncodeJpeg(Gui_ScreenImage(), quality, &bytes, &length));
        return std::string(reinterpret_cast<const char*>(bytes.get()), length);
    };
    const std::string q80 = encoded(80), q90 = encoded(90), q100 = encoded(100);
    ASSERT_NE(q80, q90);
    ASSERT_NE(q90, q100);

    struct Case {
        const char* type;     // null: not set
        const char* quality;  // null: not set
        const std::string& want;
    };
    // The unset cases first: a setting, once made, stays for the test.
    const Case cases[] = {
        {nullptr, nullptr, q100}, {"png_", nullptr, q100}, {"PNG", "1", q90},  {"jpg", "0", q80},
        {"jpg", "2", q100},       {"jpg", "7", q100},      {"jpg", "-3", q80}, {"gif", "1", q90},
    };
    for (const Case& c : cases) {
        if (c.type) Cfg_SetString("screenshot.type", c.type);
        if (c.quality) Cfg_SetString("screenshot.quality", c.quality);
        const std::string answer = Get("/screenshot");
        EXPECT_NE(answer.find("\r\nContent-Type: image/jpeg\r\n"), std::string::npos);
        EXPECT_TRUE(Body(answer) == c.want)
            << (c.type ? c.type : "-") << " " << (c.quality ? c.quality : "-");
    }
}

TEST_F(GuiTreePages, InitMakesAndResizesTheSurface) {
    EXPECT_FALSE(Gui_Init(2049, 600));
    EXPECT_EQ(Gui_ScreenImage(), nullptr);
    ASSERT_TRUE(Gui_Init(40, 20));
    Img* first = Gui_ScreenImage();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(Gui_Init(40, 20));
    EXPECT_EQ(Gui_ScreenImage(), first) << "same size: nothing changes";
    EXPECT_FALSE(Gui_Init(0, 20));
    EXPECT_EQ(Gui_ScreenImage(), first) << "refused size: the surface stays";
    Pattern();
    ASSERT_TRUE(Gui_Init(24, 12));
    const Img* second = Gui_ScreenImage();
    ASSERT_EQ(second->width, 24);
    ASSERT_EQ(second->height, 12);
    // Everything is repainted into the new image.
    EXPECT_EQ(second->pixels[0] & 0xFFFFFF, 0x204060u);
    EXPECT_EQ(second->pixels[2 * 24 + 3] & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(second->pixels[11 * 24 + 20] & 0xFFFFFF, 0x0000FFu);
}

// Screenshots taken on the server thread while the window thread keeps replacing the screen
// image: each answer is a whole picture of one of the sizes, and nothing reads a freed image.
TEST_F(GuiTreePages, ScreenshotsWhileTheSurfaceIsResized) {
    ASSERT_TRUE(Gui_Init(64, 32));
    Pattern();
    Cfg_SetString("screenshot.type", "png");
    std::atomic<bool> done{false};
    std::atomic<int> good{0}, bad{0};
    std::thread client([&] {
        while (!done.load()) {
            const std::string body = Body(Get("/screenshot"));
            ImgPtr shot(Img_LoadPngMem(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
            const bool ok = shot && ((shot->width == 64 && shot->height == 32) ||
                                     (shot->width == 48 && shot->height == 24));
            (ok ? good : bad)++;
        }
    });
    for (int i = 0; i < 200 && good.load() < 20; ++i) {
        ASSERT_TRUE(Gui_Init(i % 2 ? 64 : 48, i % 2 ? 32 : 24));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
    client.join();
    EXPECT_GT(good.load(), 0);
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
