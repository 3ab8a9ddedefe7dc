// The CAN frame layer: what a 29-bit identifier means to the module manager, and the two
// threads that move frames between CAN over TCP and the manager.
//
// Identifier of a module frame: bits 0-6 command, 7-14 source address, 18-25 destination
// address, 26-28 zero. Any of bits 26-28 set makes it a "special" frame to or from the CAN
// interface device itself; inside the host its command carries bit 7 (0x91 is interface command
// 0x11) and its source reads as 0xFF.
//
// Threads: "ModManager recv" (the CAN reader thread) takes CanFrames from the TCP receive queue,
// filters them, stamps them and puts ModMsgs on the module receive ring (read by "ModuleManager");
// "ModManager send" drains the send ring that Mod_SendCmd fills from any thread and hands each
// frame to TcpCan_Send. Both rings have 1024 slots; a full ring loses the frame. A command lost
// that way is counted (the manager's stats.dropped_tx) and its protocol-log line says so. Every
// frame in and out is formatted for the protocol log, which decides whether anybody reads it.
//
// The statistics counters are atomics bumped by the two threads without the module lock; the
// manager samples and clears them once a second under it (a count lost at that moment is fine).
// The rings and threads belong to the manager (ModFrames in mod_manager.h); they are made by
// Mod_FrameStart and ended by Mod_FrameStop (ModManager::Start and Stop); a command sent while
// they are stopped is counted as dropped. The receive ring is read only by "ModuleManager",
// which ModManager::Stop ends first. The send sink lets tests see every command without rings or
// threads.
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/platform/clock.h"
#include "common/platform/thread.h"
#include "host/modules/mod_manager.h"
#include "host/runtime/protolog.h"

namespace {

constexpr uint32_t kRingSlots = 1024;
constexpr uint32_t kWaitMs = 100;  // how often an idle thread looks at the stop flag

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

// "ModManager recv" (the CAN reader thread).
void RecvThread(void* arg) {
    ModManager& mm = *static_cast<ModManager*>(arg);
    RingQueue* ring = mm.frames.recv_ring.get();
    while (!mm.frames.stop.load(std::memory_order_acquire)) {
        // CAN over TCP may come up after us (or never); its queue is not read before it does.
        RingQueue* rx = TcpCan_RxQueue();
        if (!rx) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
            continue;
        }
        CanFrame frame;
        if (!Queue_Get(kWaitMs, rx, &frame)) continue;
        ModMsg msg;
        if (!Mod_FrameToMsg(frame, Sys_GetMs(), &msg)) continue;
        CountFrame(mm.stats.rx_frames, mm.stats.rx_bits, msg.length);
        Queue_Put(&msg, ring);  // a full ring loses the message
        LogFrame(false, msg.src, msg.cmd, msg.length, msg.data, "");
    }
}

// "ModManager send".
void SendThread(void* arg) {
    ModManager& mm = *static_cast<ModManager*>(arg);
    RingQueue* ring = mm.frames.send_ring.get();
    while (!mm.frames.stop.load(std::memory_order_acquire)) {
        CanFrame frame;
        if (!Queue_Get(kWaitMs, ring, &frame)) continue;
        CountFrame(mm.stats.tx_frames, mm.stats.tx_bits, frame.length);
        TcpCan_Send(frame);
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
        std::shared_lock<std::shared_mutex> guard(mm.frames.send_lock);
        queued = Queue_Put(&frame, mm.frames.send_live);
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
    if (f.recv_thread) return true;
    f.recv_ring.reset(Queue_New(sizeof(ModMsg), kRingSlots));
    f.send_ring.reset(Queue_New(sizeof(CanFrame), kRingSlots));
    if (!f.recv_ring || !f.send_ring) {
        f.recv_ring.reset();
        f.send_ring.reset();
        return false;
    }
    f.stop.store(false, std::memory_order_release);
    f.recv_thread = Sys_StartThread("ModManager recv", &RecvThread, &mm);
    f.send_thread = Sys_StartThread("ModManager send", &SendThread, &mm);
    if (!f.recv_thread || !f.send_thread) {
        f.stop.store(true, std::memory_order_release);
        if (f.recv_thread) f.recv_thread->Join();
        if (f.send_thread) f.send_thread->Join();
        f.recv_thread.reset();
        f.send_thread.reset();
        f.recv_ring.reset();
        f.send_ring.reset();
        return false;
    }
    f.recv_live.store(f.recv_ring.get(), std::memory_order_release);
    {
        std::unique_lock<std::shared_mutex> guard(f.send_lock);
        f.send_live = f.send_ring.get();
    }
    return true;
}

void Mod_FrameStop(ModManager& mm) {
    ModFrames& f = mm.frames;
    std::lock_guard<std::mutex> life(f.life);
    if (!f.recv_thread) return;
    f.stop.store(true, std::memory_order_release);
    f.recv_thread->Join();
    f.send_thread->Join();
    f.recv_thread.reset();
    f.send_thread.reset();
    // Commands sent from now on find no ring and are counted as dropped.
    {
        std::unique_lock<std::shared_mutex> guard(f.send_lock);
        f.send_live = nullptr;
    }
    f.recv_live.store(nullptr, std::memory_order_release);
    f.recv_ring.reset();
    f.send_ring.reset();
}

RingQueue* Mod_RecvRing(ModManager& mm) {
    return mm.frames.recv_live.load(std::memory_order_acquire);
}
