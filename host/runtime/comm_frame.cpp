// Frames of the engine link: how one tagged message is cut out of a byte stream or a seqpacket
// link, and the CommMsg that carries it afterwards.
//
// TCP: an 8-byte header (length, then length XOR 0xA5A55A5A, both big-endian) and the message.
// The check word catches a stream that has lost its place; a length above 8 MiB or a bad check
// word is a broken connection, since there is no way to find the next header again.
//
// Local link (seqpacket pair to mixlogic): the length as a u32 little-endian in one message, the
// body as a second message (none for a length of 0, see common/platform/pipe_frame.h). The
// reader takes the body straight into the CommMsg; a length above the same 8 MiB cap, a message
// of any other size, the end of the link or an error is a broken link.
//
// Nothing here holds state or locks: each link has one reader, and its senders are serialised by
// Comm_Lock (or by whatever other link uses the TCP framing).
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <new>

#include "common/cmsg/wire.h"
#include "common/net/net.h"
#include "host/runtime/comm.h"

std::unique_ptr<CommMsg> CommMsg::Make(uint32_t length) {
    try {
        auto msg = std::make_unique<CommMsg>();
        msg->bytes = std::make_unique_for_overwrite<uint8_t[]>(length);
        msg->length = length;
        return msg;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CommMsg::ClearHeader() {
    kind = 0;
    std::fill(std::begin(request), std::end(request), uint8_t{0});
    std::fill(std::begin(reply), std::end(reply), uint8_t{0});
}

namespace {

// Every byte, or false. A socket with a send time-out (the engine link's own) fails when the
// peer stops taking bytes for that long; EAGAIN is then a failure, never a reason to wait on.
bool SendAll(int sock, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = send(sock, bytes, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

// The next seqpacket message, which must be exactly `length` bytes long. MSG_TRUNC reports the
// real length of a longer message instead of cutting it silently.
bool RecvExactly(int fd, uint8_t* buffer, size_t length) {
    for (;;) {
        const ssize_t n = recv(fd, buffer, length, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && size_t(n) == length;
    }
}

}  // namespace

bool Comm_SendFrame(uint32_t length, int sock, const uint8_t* bytes) {
    if (sock < 0) return false;
    uint8_t header[8];
    Cmsg_PutBe32(header, length);
    Cmsg_PutBe32(header + 4, length ^ kCommCheckXor);
    if (!SendAll(sock, header, sizeof header)) return false;
    if (!bytes) return false;
    return SendAll(sock, bytes, length);
}

std::unique_ptr<CommMsg> Comm_RecvFrame(int sock) {
    if (sock < 0) return nullptr;
    uint8_t header[8];
    if (Net_RecvAll(int(sizeof header), header, sock) != int(sizeof header)) return nullptr;
    const uint32_t length = Cmsg_GetBe32(header);
    if (length > kCommMaxFrame || (length ^ kCommCheckXor) != Cmsg_GetBe32(header + 4)) {
        return nullptr;
    }
    std::unique_ptr<CommMsg> msg = CommMsg::Make(length);
    if (!msg) return nullptr;
    if (length > 0 && Net_RecvAll(int(length), msg->bytes.get(), sock) != int(length)) {
        return nullptr;
    }
    return msg;
}

std::unique_ptr<CommMsg> Comm_PipeReadFrame(int fd) {
    if (fd < 0) return nullptr;
    uint8_t header[4];
    if (!RecvExactly(fd, header, sizeof header)) return nullptr;
    const uint32_t length = uint32_t(header[0]) | uint32_t(header[1]) << 8 |
                            uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
    if (length > kCommMaxFrame) return nullptr;
    std::unique_ptr<CommMsg> msg = CommMsg::Make(length);
    if (!msg) return nullptr;
    if (length > 0 && !RecvExactly(fd, msg->bytes.get(), length)) return nullptr;
    return msg;
}
