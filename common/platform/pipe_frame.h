// Frames on the engine link, the local socket between deckhost and mixlogic.
//
// The link is an AF_UNIX SOCK_SEQPACKET pair, so the kernel keeps message boundaries. A frame is
// the body's length as a u32 little-endian in one message, then the body as a second message.
// A body of length 0 has no second message: a zero-length seqpacket message reads as 0 bytes,
// the same as the end of the link, so sending one would make an empty frame look like a
// disconnect.
//
// The reader takes exactly one 4-byte message, then exactly one message of the announced length.
// Anything else (end of link, error, a message of another size, a length above kPipeFrameMax) is
// a broken link: the peer is gone or out of step, and the caller closes the link. There is no
// resynchronising.
//
// Neither call locks: each side serialises its own writers (one whole frame at a time) and has
// a single reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint32_t kPipeFrameMax = 65535;

enum class PipeStatus {
    kOk,
    kRefused,  // writer only: too long (or no bytes); nothing was sent and the link is intact
    kBroken,
};

// Sends one frame; sends nothing when len exceeds max_len (at most kPipeFrameMax).
PipeStatus pipe_write_frame(int fd, const void* bytes, size_t len,
                              size_t max_len = kPipeFrameMax);
// Receives one frame into *body (resized to the body's length).
PipeStatus pipe_read_frame(int fd, std::vector<uint8_t>* body);
