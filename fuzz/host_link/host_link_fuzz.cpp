// What the engine sends to deckhost under libFuzzer: the input is examined as one received
// message (reply header, meter data, engine log lines, nested messages), and read again as a
// byte stream of TCP frames from a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "common/platform/log.h"
#include "host/runtime/comm.h"

namespace {
void Quiet(int, const char*) {}
void NoMeters(const uint16_t*, uint16_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Log_SetSink(&Quiet);
    Comm_SetMdatHook(&NoMeters);
    CommMsg header;
    // Whether the walk forwards the message does not matter here, only that it survives it.
    static_cast<void>(Host_ParseAclMsg(data, uint32_t(size), &header));

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    // Small inputs fit the socket buffer whole; the reader then sees the end of the stream.
    if (size <= 65536) {
        (void)!write(pair[0], data, size);
        shutdown(pair[0], SHUT_WR);
        while (Comm_RecvFrame(pair[1])) {
        }
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
