// A stand-in for the engine at the far end of deckhost's engine link, for the end-to-end tests:
// it takes the link descriptor from QUENDA_PIPE_FD, as the engine does, and prints every frame
// it receives as one line "frame HEX" on stdout (deckhost puts the engine's stdout in
// <data folder>/log/mixlogic.log). It answers nothing. A frame is two messages on the
// seqpacket link, the 4-byte length and then the body; the recorder ends when the link ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main() {
    const char* fd_text = std::getenv("QUENDA_PIPE_FD");
    if (!fd_text) {
        std::fprintf(stderr, "engine_recorder: no QUENDA_PIPE_FD\n");
        return 2;
    }
    const int fd = std::atoi(fd_text);
    std::printf("engine_recorder: up\n");
    std::fflush(stdout);
    std::vector<uint8_t> body(1 << 20);
    for (;;) {
        uint8_t len[4];
        if (recv(fd, len, sizeof len, 0) != 4) break;
        const uint32_t n = uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 |
                           uint32_t(len[3]) << 24;
        const ssize_t got = recv(fd, body.data(), body.size(), 0);
        if (got < 0) break;
        std::printf("frame len=%u", n);
        std::printf(" ");
        for (ssize_t i = 0; i < got; ++i) std::printf("%02X", body[size_t(i)]);
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
