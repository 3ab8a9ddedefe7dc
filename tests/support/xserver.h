// What the tests that open real windows need: a private X server (Xvfb) of their own, a check
// that a tool is installed, and the output of a shell command (xdotool, xwd).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/platform/owned_fd.h"
#include "tests/support/child_process.h"

namespace test_x {

// The ASAN_OPTIONS entry for a program that opens a real window: leak detection off. SDL's video
// start leaves blocks to libdbus and to the libraries it loads and unloads again (the GL driver),
// so a leak report at the program's exit names no frame a suppression could match; the program's
// own leaks are checked where it runs without a window. `current` is the options in force (null
// when none).
// The environment entry for a program that opens a real window: the software GL driver draws on
// the window thread alone instead of on rasteriser threads of its own, whose locking inside the
// driver the thread sanitizer reports as races that no frame of ours is part of.
inline constexpr const char* kWindowRasterThreads = "LP_NUM_THREADS=0";

inline std::string WindowAsanOptions(const char* current) {
    std::string options = current && *current ? std::string(current) + ":" : std::string();
    return options + "detect_leaks=0";
}

inline bool OnPath(const char* tool) {
    const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// stdout of a shell command.
inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// A private X server for a test's windows: Xvfb on its local socket only (-nolisten tcp),
// choosing a free display number itself (-displayfd: it takes the number through its lock file
// and writes it to the pipe once it accepts connections). The lock files and the socket folder
// are shared by every namespace on the machine, so a number picked by looking at the files could
// be taken by a test running alongside; the server's own choice cannot. The object owns the
// server: it is stopped and reaped when the object goes, whatever the test did.
class XServer {
public:
    XServer() { Start(); }
    ~XServer() { Stop(); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    // ":N", or empty when no server could be started.
    const std::string& display() const { return display_; }

private:
    void Start() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        OwnedFd read_end(fds[0]);
        {
            OwnedFd write_end(fds[1]);
            quenda_test::ChildSpec spec;
            spec.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
                         "tcp"};
            spec.search_path = true;
            spec.discard_output = true;
            spec.fds = {{write_end.get(), 3}};
            if (!server_.Start(spec)) return;
        }
        std::string number;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end &&
               (number.empty() || number.back() != '\n')) {
            pollfd p{read_end.get(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            if (read(read_end.get(), &c, 1) != 1) break;  // the server ended without a display
            number += c;
        }
        if (number.size() < 2 || number.back() != '\n') {
            Stop();
            return;
        }
        number.pop_back();
        display_ = ":" + number;
    }
    void Stop() {
        // The server ends on SIGTERM; the wait is generous for a loaded machine.
        if (server_.started()) (void)server_.Stop(std::chrono::seconds(20));
    }

    quenda_test::ChildProcess server_;
    std::string display_;
};

}  // namespace test_x
