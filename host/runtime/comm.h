// The engine link: tagged messages between deckhost and the console engine.
//
// Opened and closed only by the scripts (Comm_Connect), over one of two transports: `engine:`
// starts mixlogic next to deckhost on a local seqpacket pair (child_link.h), or takes the one
// started at deckhost's start (Comm_StartEngine); `quenda:ADDR[:PORT]`
// opens a TCP connection (default port 2111) kept up by the thread "CommTCP client", with 8-byte
// frames (length, length XOR 0xA5A55A5A, both big-endian; at most 8 MiB). Incoming messages are
// examined on the reader thread (reply header, meter data, engine log lines) and handed to the
// window thread as host message kHostMsgEngine. The stored initial message is sent first on every
// (re)connection.
//
// Locking: `Comm_Lock` guards the link state and serialises every send, so messages of the
// window thread, the fader thread and the readers never interleave on a transport. Readers
// receive without it. No wait under it is without a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/runtime/host_msg.h"

// One received engine message with the reply header filled from its stamp items.
struct CommMsg : HostPayload {
    uint8_t kind = 0;         // 2 marks a reply
    uint8_t request[8] = {};  // value bytes of item -1, in wire order
    uint8_t reply[8] = {};    // value bytes of item -4, in wire order
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> bytes;

    // A message of `length` bytes (uninitialised), or null when it cannot be had.
    static std::unique_ptr<CommMsg> Make(uint32_t length);
    void ClearHeader();
};

inline constexpr uint16_t kCommDefaultPort = 2111;
inline constexpr uint32_t kCommMaxFrame = 0x800000;
inline constexpr uint32_t kCommCheckXor = 0xA5A55A5A;

// Clears the stored initial message and makes the lock usable (start-up, once).
void Comm_Init();
// The engine-link lock (recursive: a send may be made by a holder).
std::recursive_mutex& Comm_Lock();
// What the link is doing, in words for the start-up report: mixlogic running (its pid) or
// ended, a TCP link connected or connecting, or not open.
std::string Comm_StateText();

// "quenda:ADDR[:PORT]" or "engine:" (exact, case matters; the scheme under 32 characters);
// null or empty only closes (true). False: no link is open.
bool Comm_Connect(const char* text);
// Ends the open link. Bounded: the TCP thread is woken out of any connect or wait; mixlogic gets
// the end of its link, then SIGTERM, then SIGKILL, each after a bounded wait, and is reaped. An
// engine started early and not taken is stopped the same way.
void Comm_Close();
// Start-up, once the settings and the log are up: starts mixlogic (when there is one to start)
// ahead of the scripts, so that it comes up while deckhost does; the scripts' first "engine:"
// takes it and sends the initial message. Comm_DropUnusedEngine (after the scripts' start) and a
// connect of another kind stop it when the scripts did not ask for it.
void Comm_StartEngine();
void Comm_DropUnusedEngine();
// Sends one message under the lock; true when it went out on an open link. A peer that takes
// nothing for 5 s fails the send (the TCP link is then made again, the local link closed).
bool Comm_Send(int32_t length, const uint8_t* bytes);
// The send itself; the caller holds Comm_Lock.
bool Comm_SendUnlocked(const uint8_t* bytes, int32_t length);
// Replaces the stored initial message and sends it now (empty: just clears it).
void Comm_SetInitMsg(int32_t length, const uint8_t* bytes);

// TCP frames (also used by other links that speak the same framing).
bool Comm_SendFrame(uint32_t length, int sock, const uint8_t* bytes);
std::unique_ptr<CommMsg> Comm_RecvFrame(int sock);
// One frame of the local link to mixlogic (length message, body message), at most
// kCommMaxFrame bytes; null when the link is broken (ended, failed, out of step, too long).
std::unique_ptr<CommMsg> Comm_PipeReadFrame(int fd);

// Receive handler of both readers; takes the message.
void Host_OnAclRecv(std::unique_ptr<CommMsg> msg);
// Examines a message: fills header (when given), hands meter data on and logs engine log
// lines; true when the message is to be forwarded to the scripts.
[[nodiscard]] bool Host_ParseAclMsg(const uint8_t* bytes, uint32_t length, CommMsg* header);

// Where meter data (an MDAT item of an INDI) goes; the meters install it. Null: dropped.
using CommMdatHook = void (*)(const uint16_t* values, uint16_t count);
void Comm_SetMdatHook(CommMdatHook hook);
