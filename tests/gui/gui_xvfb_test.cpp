// The SDL back end in a real X server: a private Xvfb display, the small surface program
// gui_xvfb_app on it, xdotool as the user and xwd as the camera. Shows that the window is
// titled and placed as the host window should be, that what it shows equals the screen image
// pixel for pixel (and that a change nobody blitted stays off the window), that a click lands on
// the right window of the tree with window-relative coordinates, and that Esc ends the program
// with the shut-down log line. Skips where Xvfb, xdotool or xwd are missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/scratch.h"
#include "tests/support/xserver.h"

namespace {

using peertest::Child;
using test_x::OnPath;
using test_x::Shell;

const std::string kBin = QUENDA_TEST_BIN_DIR;

// Lines until one starts with prefix; the one found, or nothing after the time-out.
std::optional<std::string> WaitFor(Child& child, const std::string& prefix,
                                   std::vector<std::string>* seen, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = child.ReadLine(static_cast<int>(left.count()));
        if (!line) return std::nullopt;
        if (seen) seen->push_back(*line);
        if (line->rfind(prefix, 0) == 0) return line;
    }
}

struct Rgb {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // r, g, b per pixel, rows top-down
};

Rgb ReadPpm(const std::string& path) {
    Rgb image;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    in >> magic >> image.width >> image.height >> max;
    in.get();
    if (magic != "P6" || max != 255) return Rgb{};
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 3);
    in.read(reinterpret_cast<char*>(image.pixels.data()),
            static_cast<std::streamsize>(image.pixels.size()));
    return in ? image : Rgb{};
}

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// An xwd dump of a 24- or 32-bit true-colour window (ZPixmap, 32 bits per pixel) as RGB.
Rgb ParseXwd(const std::vector<uint8_t>& file) {
    Rgb image;
    if (file.size() < 100) return image;
    const uint32_t header_size = Be32(file, 0), format = Be32(file, 8);
    const uint32_t width = Be32(file, 16), height = Be32(file, 20), byte_order = Be32(file, 28);
    const uint32_t bits_per_pixel = Be32(file, 44), bytes_per_line = Be32(file, 48);
    const uint32_t red_mask = Be32(file, 56), green_mask = Be32(file, 60),
                   blue_mask = Be32(file, 64), ncolors = Be32(file, 76);
    if (format != 2 || bits_per_pixel != 32 || red_mask != 0xFF0000 || green_mask != 0xFF00 ||
        blue_mask != 0xFF)
        return image;
    const size_t data = size_t{header_size} + size_t{ncolors} * 12;
    if (file.size() < data + size_t{bytes_per_line} * height) return image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = &file[data + size_t{y} * bytes_per_line + size_t{x} * 4];
            const uint32_t v = byte_order == 0
                                   ? uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16
                                   : uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16;
            image.pixels.push_back(static_cast<uint8_t>(v >> 16));
            image.pixels.push_back(static_cast<uint8_t>(v >> 8));
            image.pixels.push_back(static_cast<uint8_t>(v));
        }
    return image;
}

TEST(GuiXvfbTest, TheWindowShowsTheScreenImageTakesClicksAndEndsOnEsc) {
    for (const char* tool : {"Xvfb", "xdotool", "xwd"})
        if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
    test_x::XServer server;
    ASSERT_FALSE(server.display().empty()) << "no Xvfb display could be started";
    setenv("DISPLAY", server.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("ASAN_OPTIONS", test_x::WindowAsanOptions(getenv("ASAN_OPTIONS")).c_str(), 1);
    putenv(const_cast<char*>(test_x::kWindowRasterThreads));

    // Removed however the test ends.
    const ScratchDir folder("gui_xvfb");
    const std::string ppm = folder.str() + "/screen.ppm";
    const std::string xwd = folder.str() + "/window.xwd";
    Child app({kBin + "/gui_xvfb_app", ppm});
    ASSERT_TRUE(app.started());
    std::vector<std::string> seen;
    ASSERT_TRUE(WaitFor(app, "ready", &seen)) << testing::PrintToString(seen);
    EXPECT_EQ(seen.front(), "log: guiwin: Initializing GUI: [sdl], 320x240");

    const std::string id = Shell("xdotool search --sync --name '^Quenda GUI$' | head -n 1");
    ASSERT_FALSE(id.empty());
    const std::string window = id.substr(0, id.find('\n'));
    // 1280 × 1024 screen: (1280 - 320) / 2 across, (1024 - 240) / 3 down.
    EXPECT_NE(Shell("xdotool getwindowgeometry " + window).find("Position: 480,261"),
              std::string::npos);

    // The window equals the screen image as it was before the unblitted change.
    ASSERT_EQ(system(("xwd -id " + window + " -silent > " + xwd).c_str()), 0);
    std::ifstream in(xwd, std::ios::binary);
    const std::vector<uint8_t> dump{std::istreambuf_iterator<char>(in), {}};
    const Rgb shown = ParseXwd(dump);
    const Rgb screen = ReadPpm(ppm);
    ASSERT_EQ(screen.width, 320);
    ASSERT_EQ(screen.height, 240);
    ASSERT_EQ(shown.width, 320) << "unexpected xwd layout";
    ASSERT_EQ(shown.height, 240);
    size_t differing = 0;
    for (size_t i = 0; i < screen.pixels.size(); ++i)
        differing += shown.pixels[i] != screen.pixels[i];
    EXPECT_EQ(differing, 0u);
    // Spot checks that the picture is the tree's: background, red, green, the blue child.
    auto at = [&](int x, int y) {
        const size_t i = (static_cast<size_t>(y) * 320 + x) * 3;
        return uint32_t{shown.pixels[i]} << 16 | uint32_t{shown.pixels[i + 1]} << 8 |
               shown.pixels[i + 2];
    };
    EXPECT_EQ(at(300, 200), 0x203040u);
    EXPECT_EQ(at(30, 30), 0xE02020u);
    EXPECT_EQ(at(260, 130), 0x20C040u);
    EXPECT_EQ(at(170, 60), 0x3050F0u);
    EXPECT_EQ(at(2, 2), 0x203040u);  // the unblitted white corner did not reach the window

    Shell("xdotool mousemove --window " + window + " 30 40 click 1");
    EXPECT_TRUE(WaitFor(app, "click red 10,20", &seen)) << testing::PrintToString(seen);
    Shell("xdotool mousemove --window " + window + " 165 55 click 1");
    EXPECT_TRUE(WaitFor(app, "click blue 5,5", &seen)) << testing::PrintToString(seen);

    Shell("xdotool windowfocus --sync " + window + " key Escape");
    EXPECT_TRUE(WaitFor(app, "log: guiwin: GUI is shut down", &seen))
        << testing::PrintToString(seen);
    EXPECT_EQ(app.Wait(5000), 0);
}

}  // namespace
