// The engine's end of the link, reduced to what the link tests need. It finds its descriptor the
// way mixlogic does (QUENDA_PIPE_FD) and behaves by LINK_CHILD_MODE:
//   echo (default): sends every frame back; exits 0 when the link breaks, as mixlogic does.
//   fds: first sends "<its link descriptor> <open descriptors>", then echoes.
//   stubborn: ignores SIGTERM, sends "ready", then never ends by itself.
//   sleep: sends "ready", then sleeps without reading (default SIGTERM handling).
// It says "link_child: up" on stdout so the tests can see where its output went, and in echo mode
// "link_child: down" (no newline) when its link has ended.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/child_link.h"
#include "common/platform/pipe_frame.h"

namespace {

bool Send(int fd, const std::string& text) {
    return pipe_write_frame(fd, text.data(), text.size()) == PipeStatus::kOk;
}

std::string OpenDescriptors() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return "?";
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        fds.push_back(std::atoi(e->d_name));
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string list;
    for (int fd : fds) {
        if (!list.empty()) list += ',';
        list += std::to_string(fd);
    }
    return list;
}

}  // namespace

int main() {
    int fd = pipe_fd_from_env();
    if (fd < 0) {
        std::fprintf(stderr, "link_child: no pipe\n");
        return 2;
    }
    std::printf("link_child: up\n");
    std::fflush(stdout);

    const char* mode_env = std::getenv("LINK_CHILD_MODE");
    std::string mode = mode_env ? mode_env : "echo";
    if (mode == "stubborn" || mode == "sleep") {
        if (mode == "stubborn") std::signal(SIGTERM, SIG_IGN);
        Send(fd, "ready");
        for (;;) pause();
    }
    if (mode == "fds" && !Send(fd, std::to_string(fd) + " " + OpenDescriptors())) return 0;
    std::vector<uint8_t> body;
    for (;;) {
        if (pipe_read_frame(fd, &body) != PipeStatus::kOk) break;
        if (pipe_write_frame(fd, body.data(), body.size()) != PipeStatus::kOk) break;
    }
    // The last words, as a line that never gets its newline: whoever keeps the output must not
    // lose them when the process ends.
    std::printf("link_child: down");
    return 0;
}
