// Engine link frames (see pipe_frame.h).
#include "common/platform/pipe_frame.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace {

// True when the whole message went out as one seqpacket.
bool SendMessage(int fd, const void* bytes, size_t len) {
    for (;;) {
        ssize_t n = send(fd, bytes, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n >= 0 && static_cast<size_t>(n) == len;
    }
}

// True when the next message is exactly len bytes long. MSG_TRUNC makes recv report the
// message's real length, so a longer message is caught instead of silently cut.
bool RecvMessage(int fd, void* buffer, size_t len) {
    for (;;) {
        ssize_t n = recv(fd, buffer, len, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && static_cast<size_t>(n) == len;
    }
}

}  // namespace

PipeStatus pipe_write_frame(int fd, const void* bytes, size_t len, size_t max_len) {
    if (len > std::min<size_t>(max_len, kPipeFrameMax) || (len > 0 && !bytes)) {
        return PipeStatus::kRefused;
    }
    uint8_t header[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                         static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
    if (!SendMessage(fd, header, sizeof header)) return PipeStatus::kBroken;
    if (len > 0 && !SendMessage(fd, bytes, len)) return PipeStatus::kBroken;
    return PipeStatus::kOk;
}

PipeStatus pipe_read_frame(int fd, std::vector<uint8_t>* body) {
    if (!body) return PipeStatus::kBroken;
    uint8_t header[4];
    if (!RecvMessage(fd, header, sizeof header)) return PipeStatus::kBroken;
    uint32_t len = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                   static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
    if (len > kPipeFrameMax) return PipeStatus::kBroken;
    try {
        body->resize(len);
    } catch (const std::bad_alloc&) {
        return PipeStatus::kBroken;
    }
    if (len > 0 && !RecvMessage(fd, body->data(), len)) return PipeStatus::kBroken;
    return PipeStatus::kOk;
}
