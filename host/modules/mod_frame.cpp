// The CAN frame layer: what a 29-bit identifier means to the module manager, and how frames move
// between CAN over TCP and the manager.
//
// Identifier of a module frame: bits 0-6 command, 7-14 source address, 18-25 destination
// address, 26-28 zero. Any of bits 26-28 set makes it a "special" frame to or from the CAN
// interface device itself; inside the host its command carries bit 7 (0x91 is interface command
// 0x11) and its source reads as 0xFF.
//
// In: the frame layer is CAN over TCP's receiver (tcpcan.h), so each frame is filtered, stamped
// and put as a ModMsg on the module receive ring (read by "ModuleManager") on the "tcpcan client"
// thread that read it, in the order its interface sent it.
// Out: Mod_SendCmd, on any thread, writes the command straight to the interfaces when nothing is
// queued ahead of it and every interface takes it at once (TcpCan_TrySend); otherwise it puts it
// on the send ring, which "ModManager send" drains into TcpCan_Send, waiting for a slow
// interface there and never on the sender's thread. One lock (send_order) covers the decision
// and the count of frames on the ring, and the send thread lets go of a frame's count only once
// it is written, so a frame sent straight never overtakes one still queued: the order of the
// commands on each interface is the order they were sent in. Both rings have 1024 slots; a full
// ring loses the frame. A command lost that way is counted (the manager's stats.dropped_tx) and
// its protocol-log line says so. Every frame in and out is formatted for the protocol log, which
// decides whether anybody reads it.
//
// The statistics counters are atomics bumped by the frame paths without the module lock; the
// manager samples and clears them once a second under it (a count lost at that moment is fine).
// The rings, the receiver and the send thread belong to the manager (ModFrames in mod_manager.h);
// they are set up by Mod_FrameStart and ended by Mod_FrameStop (ModManager::Start and Stop); a
// command sent while they are stopped is counted as dropped. The receive ring is read only by
// "ModuleManager", which ModManager::Stop ends first. The send sink lets tests see every command
// without rings or threads.
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/platform/clock.h"
#include "common/platform/thread.h"
#include "host/modules/mod_manager.h"
#include "host/runtime/protolog.h"

namespace {

constexpr uint32_t kRingSlots = 1024;

void CountFrame(std::atomic<uint32_t>& frames, std::atomic<uint32_t>& bits, uint32_t length) {
    frames.fetch_add(1, std::memory_order_relaxed);
    bits.fetch_add(8 * length + 40, std::memory_order_relaxed);
}

void LogFrame(bool sent, ModAddr addr, uint8_t cmd, uint8_t length, const uint8_t* data,
              const char* mark) {
    uint8_t d[8] = {};
    if (data) memcpy(d, data, length > 8 ? 8 : length);
    char text[512];
    snprintf(text, sizeof text, "%X:%X [0x%02X] %d [%02X %02X %02X %02X %02X %02X %02X %02X]%s",
             ModType(addr), ModId(addr), cmd, length, d[0], d[1], d[2], d[3], d[4], d[5], d[6],
             d[7], mark);
    ProtoLog_Line(sent ? "CAN:SND" : "CAN:RCV", text);
}

// CAN over TCP's receiver: on the "tcpcan client" thread that read the frame.
void OnCanFrame(void* context, const CanFrame& frame) {
    ModManager& mm = *static_cast<ModManager*>(context);
    ModMsg msg;
    if (!Mod_FrameToMsg(frame, Sys_GetMs(), &msg)) return;
    CountFrame(mm.stats.rx_frames, mm.stats.rx_bits, msg.length);
    // The ring lives from before the receiver is set until after it is taken away.
    Queue_Put(&msg, mm.frames.recv_ring.get());  // a full ring loses the message
    LogFrame(false, msg.src, msg.cmd, msg.length, msg.data, "");
}

// "ModManager send": the frames that could not go out at once, in order.
void SendThread(void* arg) {
    ModManager& mm = *static_cast<ModManager*>(arg);
    ModFrames& f = mm.frames;
    RingQueue* ring = f.send_ring.get();
    while (!f.stop.load(std::memory_order_acquire)) {
        CanFrame frame;
        // Without limit: Mod_FrameStop puts a record to wake it.
        if (!Queue_Get(0, ring, &frame)) continue;
        if (f.stop.load(std::memory_order_acquire)) break;
        CountFrame(mm.stats.tx_frames, mm.stats.tx_bits, frame.length);
        TcpCan_Send(frame);
        std::lock_guard<std::mutex> order(f.send_order);
        --f.queued;
    }
}

}  // namespace

uint32_t Mod_FrameId(ModAddr addr, uint8_t cmd) {
    if (cmd & 0x80) return 0x4007000u | (cmd & 0x7Fu);
    return uint32_t(addr) << 18 | 0x7000u | (cmd & 0x7Fu);
}

bool Mod_FrameToMsg(const CanFrame& frame, uint64_t now_ms, ModMsg* out) {
    if (!frame.extended) return false;
    ModMsg msg;
    const uint32_t id = frame.identifier;
    if (id & 0x1C000000u) {
        msg.cmd = uint8_t((id & 0x7F) | 0x80);
        msg.src = kModAll;
        msg.type = 0xFF;
        msg.id = 0;
    } else {
        const uint32_t dest_id = (id >> 18) & 15;
        const uint32_t dest_type = (id >> 22) & 15;
        if (dest_id != 0 && dest_id != 15) return false;
        if (dest_type != 14 && dest_type != 15 && dest_type != 8) return false;
        msg.src = uint8_t(id >> 7);
        if (msg.src == kModHost) return false;  // our own frame echoed
        msg.type = ModType(msg.src);
        msg.id = ModId(msg.src);
        msg.cmd = uint8_t(id & 0x7F);
    }
    msg.length = uint8_t(frame.length > 8 ? 8 : frame.length);
    memcpy(msg.data, frame.data, 8);
    msg.time = now_ms;
    *out = msg;
    return true;
}

void Mod_SendCmd(ModManager& mm, ModAddr addr, uint8_t cmd, const uint8_t* data, uint8_t length) {
    if (length > 8 || (length > 0 && !data)) return;
    CanFrame frame;
    frame.identifier = Mod_FrameId(addr, cmd);
    frame.extended = 1;
    frame.length = length;
    if (length > 0) memcpy(frame.data, data, length);
    bool queued;
    if (const ModSendSink sink = mm.frames.sink.load(std::memory_order_acquire)) {
        sink(frame);
        queued = true;
    } else {
        ModFrames& f = mm.frames;
        std::shared_lock<std::shared_mutex> guard(f.send_lock);
        queued = false;
        if (f.send_live) {
            std::lock_guard<std::mutex> order(f.send_order);
            if (f.queued == 0 && TcpCan_TrySend(frame)) {
                CountFrame(mm.stats.tx_frames, mm.stats.tx_bits, frame.length);
                queued = true;
            } else if (Queue_Put(&frame, f.send_live)) {
                ++f.queued;
                queued = true;
            }
        }
    }
    if (!queued) mm.stats.dropped_tx.fetch_add(1, std::memory_order_relaxed);
    LogFrame(true, addr, cmd, length, frame.data, queued ? "" : " (dropped)");
}

void Mod_SendCmdBytes(ModManager& mm, ModAddr addr, uint8_t cmd,
                      std::initializer_list<uint8_t> bytes) {
    if (bytes.size() > 8) return;
    Mod_SendCmd(mm, addr, cmd, bytes.begin(), uint8_t(bytes.size()));
}

void Can_LogFrame(bool sent, ModAddr addr, uint8_t cmd, uint8_t length, const uint8_t* data) {
    LogFrame(sent, addr, cmd, length, data, "");
}

void Mod_SetSendSink(ModManager& mm, ModSendSink sink) {
    mm.frames.sink.store(sink, std::memory_order_release);
}

// Manager thread.
void Mod_TakeStatsSample(ModManager& mm) {
    assert(mm.OnManagerThread());
    ModBusStats& s = mm.stats;
    s.index = (s.index + 1) % 512;
    s.rx_fps[s.index] = s.rx_frames.exchange(0, std::memory_order_relaxed);
    s.rx_bps[s.index] = s.rx_bits.exchange(0, std::memory_order_relaxed);
    s.tx_fps[s.index] = s.tx_frames.exchange(0, std::memory_order_relaxed);
    s.tx_bps[s.index] = s.tx_bits.exchange(0, std::memory_order_relaxed);
}

bool Mod_FrameStart(ModManager& mm) {
    ModFrames& f = mm.frames;
    std::lock_guard<std::mutex> life(f.life);
    if (f.send_thread) return true;
    f.recv_ring.reset(Queue_New(sizeof(ModMsg), kRingSlots));
    f.send_ring.reset(Queue_New(sizeof(CanFrame), kRingSlots));
    if (!f.recv_ring || !f.send_ring) {
        f.recv_ring.reset();
        f.send_ring.reset();
        return false;
    }
    f.stop.store(false, std::memory_order_release);
    f.send_thread = Sys_StartThread("ModManager send", &SendThread, &mm);
    if (!f.send_thread) {
        f.recv_ring.reset();
        f.send_ring.reset();
        return false;
    }
    f.recv_live.store(f.recv_ring.get(), std::memory_order_release);
    {
        std::unique_lock<std::shared_mutex> guard(f.send_lock);
        std::lock_guard<std::mutex> order(f.send_order);
        f.queued = 0;
        f.send_live = f.send_ring.get();
    }
    // CAN over TCP may come up after us (or never); frames reach the ring once it does.
    TcpCan_SetReceiver(&OnCanFrame, &mm);
    return true;
}

void Mod_FrameStop(ModManager& mm) {
    ModFrames& f = mm.frames;
    std::lock_guard<std::mutex> life(f.life);
    if (!f.send_thread) return;
    // Returns once no client thread is inside the receiver: nothing puts on the ring after it.
    TcpCan_SetReceiver(nullptr, nullptr);
    // Commands sent from now on find no ring and are counted as dropped.
    {
        std::unique_lock<std::shared_mutex> guard(f.send_lock);
        f.send_live = nullptr;
    }
    f.stop.store(true, std::memory_order_release);
    // Wakes the send thread; a full ring wakes it as well, and it looks at the flag after each
    // frame it takes.
    const CanFrame wake;
    Queue_Put(&wake, f.send_ring.get());
    f.send_thread->Join();
    f.send_thread.reset();
    f.recv_live.store(nullptr, std::memory_order_release);
    f.recv_ring.reset();
    f.send_ring.reset();
}

RingQueue* Mod_RecvRing(ModManager& mm) {
    return mm.frames.recv_live.load(std::memory_order_acquire);
}
