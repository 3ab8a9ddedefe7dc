// mixlogic's entry. The engine lives on its link to deckhost: it is started with one end of a
// local seqpacket pair (QUENDA_PIPE_FD) and ends, with exit code 0, as soon as that link fails.
// Without a link there is nobody to serve, so it says so and stops.
//
// For now the engine only keeps the link: every frame deckhost sends is read and dropped. The
// supervisor, the layers and the console logic are started here as they are built.
#include <csignal>
#include <cstdio>
#include <vector>

#include "common/platform/child_link.h"
#include "common/platform/log.h"
#include "common/platform/pipe_frame.h"
#include "common/platform/sys.h"

int main() {
    Sys_Init();
    // deckhost decides when the engine ends (by closing the link); a Ctrl-C at deckhost's
    // terminal reaches the whole process group and must not cut the engine short.
    std::signal(SIGINT, SIG_IGN);
    const int fd = pipe_fd_from_env();
    if (fd < 0) {
        std::fprintf(stderr,
                     "mixlogic: no engine link (%s is not set to an open link); mixlogic is "
                     "started by deckhost\n",
                     kPipeFdEnv);
        return 2;
    }
    std::vector<uint8_t> frame;
    while (pipe_read_frame(fd, &frame) == PipeStatus::kOk) {
    }
    return 0;
}
