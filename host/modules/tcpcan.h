// CAN over TCP: the CAN interface device connects here and exchanges CAN frames in a fixed
// 14-byte form (identifier u32 big-endian, extended flag byte, length byte, 8 data bytes, the same
// both ways). Up to eight interfaces at a time; every frame read from any of them goes to the
// receiver (the module manager's, on the client thread that read it) or, while none is set, on
// the receive queue; every frame sent goes to all of them.
//
// Locking: one lock guards the slot table and every write to the sockets, so the 14 bytes of one
// frame are never interleaved with another frame on one socket. A write has a time-out, so an
// interface that stops reading cannot hold up the bus for the others. Reads are done without the
// lock, each client thread reading its own socket.
#pragma once

#include <cstdint>

#include "common/platform/ring_queue.h"

// A CAN frame as the queues carry it (native byte order).
struct CanFrame {
    uint32_t identifier = 0;  // 29 bits
    uint32_t extended = 0;    // 1: extended (29-bit) frame
    uint32_t length = 0;      // 0-8
    uint8_t data[8] = {};
};

inline constexpr uint16_t kTcpCanPort = 20502;
inline constexpr unsigned kTcpCanClients = 8;
inline constexpr uint32_t kTcpCanQueueSlots = 1024;
inline constexpr int kTcpCanSendTimeoutMs = 500;

// Starts the server on the settings `tcpcan.port` (default 20502) and `tcpcan.bindIP` (default
// 0.0.0.0, all interfaces). True when it runs (at once when it already does). A port that cannot
// be had is logged with its reason; there is no second try.
bool TcpCan_Init();
// The same on an explicit address and port (0: ephemeral); returns the port bound, 0 on failure.
// For tests.
uint16_t TcpCan_InitOn(uint32_t bind_addr_host_order, uint16_t port);
// Stops the server and every client thread, closes every socket, frees the queue. For shut-down
// and tests; the server may be started again afterwards.
void TcpCan_Shutdown();
bool TcpCan_Ready();
// Where the server listens (for the start-up report); false when it does not run.
[[nodiscard]] bool TcpCan_Listening(uint32_t* bind_addr_host_order, uint16_t* port);

// Writes the frame to every connected interface; false when the server does not run.
bool TcpCan_Send(const CanFrame& frame);
// Writes the frame to every connected interface only if each takes it at once, without waiting
// for room: true when it went out (or no interface is connected). False, with nothing written
// anywhere, when the server does not run, is busy with another write, an interface still has a
// frame's tail to write or has no room now: then the caller queues the frame for TcpCan_Send.
bool TcpCan_TrySend(const CanFrame& frame);
// The receive queue of CanFrame records (null when the server does not run). Frames go here only
// while no receiver is set.
RingQueue* TcpCan_RxQueue();
// Any thread. Where received frames go: `receive(context, frame)` is called on the client thread
// that read the frame, in the order that interface sent them (null: the receive queue). The
// receiver outlives the server's starts and stops. Setting a new one (or null) waits until no
// client thread is inside the old one, so after it returns the old receiver is not called again.
using TcpCanReceiver = void (*)(void* context, const CanFrame& frame);
void TcpCan_SetReceiver(TcpCanReceiver receive, void* context);
// Number of connected interfaces (for tests and the pages).
unsigned TcpCan_ClientCount();
// Frames not delivered to an interface because it took nothing within the send time-out (one
// per interface and frame), since the program started.
uint64_t TcpCan_DroppedFrames();
