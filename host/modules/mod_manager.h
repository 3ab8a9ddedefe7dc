// The module manager: the one object that owns everything deckhost knows about its control
// modules. It holds the state record of every bus address, the CAN interface record, the
// channel and phone-unit maps, the surface records of every role (channel strips, phone units,
// user and accessory modules, master and Combo, production, Intercom), the settings it sends to
// the modules, the bus statistics, the two frame rings, and its two threads. The files of
// host/modules (frame layer, manager steps, input, output, records, settings, the surface back
// ends) are handed the manager as a `ModManager&` and find nothing by name.
//
// Who owns what:
// - deckhost's main makes one ModManager, installs it for the `Mod_*` functions (below), starts
//   it from the module start hook and stops it from the end hook. Tests make their own, drive
//   its steps by hand (mod_internal.h) or install it for the duration of a test.
// - The manager owns its records (plain members, below), its lock, the receive ring (ModMsg,
//   filled by CAN over TCP's client threads through the frame layer's receiver, read by
//   "ModuleManager"), the send ring (CanFrame, filled by senders whose command could not go out
//   at once, drained by "ModManager send") and its two threads. CAN over TCP (tcpcan.h) is not
//   the manager's: it is started before and stopped after the manager, which sets its receiver
//   and calls TcpCan_TrySend and TcpCan_Send.
//
// Threads:
// - "tcpcan client" (CAN over TCP's, one per interface): frame -> filter and stamp -> receive
//   ring, through the receiver; it touches only the ring and the statistics atomics.
// - "ModManager send": send ring -> TcpCan_Send; statistics atomics only. A sender's own thread
//   writes its command to the interfaces itself when nothing is queued and none has to wait.
// - "ModuleManager" (the manager thread): the sign-up machine, the 250 ms tick and every input
//   frame, under the module lock. With no manager thread running (tests), the caller's thread
//   may run the same steps.
// - Any thread (the window thread for the scripts' `mod` object, the host threads of the user and
//   accessory modules, the configuration reload hooks): the surface back ends of mod.h, each
//   under the module lock for its whole work.
// - Start and Stop run on the thread that owns the manager (deckhost's window thread through its
//   hooks, or the test's thread).
//
// Locks, in the order they may be taken:
//   life_ (Start and Stop)  ->  frames.life (frame layer start and stop), each taken and let go
//     in turn, and life_  ->  Lock();
//   frames.life  ->  CAN over TCP's receiver lock (setting the receiver);
//   Lock() (recursive: capture end and activation re-enter it)  ->  the configuration lock
//     (Cfg_*), or the send-ring lock (shared, for one send)  ->  frames.send_order  ->  CAN over
//     TCP's locks (tried, never waited for), or the protocol-log lock; the configuration and
//     protocol-log locks are leaves.
// Nothing here takes Lock() while holding a frame-layer or configuration lock.
// Every record below is read and changed only under Lock(), except the statistics counters
// (atomics of the frame paths), the alive sequence, its time and the tick counter (atomics so
// tests may read them from their own thread) and the frame layer's rings, which have locks of
// their own. Sending a frame needs no module lock: it writes the frame or puts it on the send
// ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/platform/ring_queue.h"
#include "common/platform/thread.h"
#include "host/modules/mod_internal.h"

// The frame layer's part of the manager (mod_frame.cpp): the two rings, the send thread and the
// send sink. The rings exist only between Mod_FrameStart and Mod_FrameStop.
struct ModFrames {
    std::mutex life;         // start and stop
    RingQueuePtr recv_ring;  // ModMsg
    RingQueuePtr send_ring;  // CanFrame
    std::unique_ptr<SysThread> send_thread;
    std::atomic<bool> stop{false};
    // The send ring as senders see it: held shared for each send, exclusively to take it away,
    // so a sender on any thread never puts into a freed ring.
    std::shared_mutex send_lock;
    RingQueue* send_live = nullptr;
    // Frames put on the send ring and not yet written by the send thread; while any are, a new
    // command queues behind them instead of going out at once.
    std::mutex send_order;
    uint32_t queued = 0;  // under send_order
    // Published for Mod_RecvRing, which runs without `life`.
    std::atomic<RingQueue*> recv_live{nullptr};
    std::atomic<ModSendSink> sink{nullptr};
};

class ModManager {
public:
    // The records as before any start: the state table filled (valid addresses OffLine, the
    // others Invalid), every surface record and map empty, settings at their defaults. No thread
    // runs and nothing is read from disk.
    ModManager();
    // Stops the threads when they still run.
    ~ModManager();
    ModManager(const ModManager&) = delete;
    ModManager& operator=(const ModManager&) = delete;

    // Owner's thread. Starts the frame layer, resets the state table, loads the settings and
    // the channel configuration, starts "ModuleManager" and registers the reload hooks (which
    // reach the installed manager). True when it runs (at once when it already did). Call after
    // TcpCan_Init.
    bool Start();
    // Owner's thread, never "ModuleManager". Stops "ModuleManager", then the frame layer (also
    // when only the frame layer was started); the records stay.
    void Stop();

    // Guards every record below (see the lock order above).
    std::recursive_mutex& Lock() { return lock_; }

    // Whether the caller may run a manager-thread step: it is "ModuleManager", or no manager
    // thread runs (tests drive the steps by hand). For debug assertions.
    bool OnManagerThread() const;

    // ---- records (under Lock() unless said otherwise) ----
    ModState state[256];
    ModInterface itf;
    ModBusStats stats;     // counters: atomics of the frame paths
    bool test = false;     // test mode (mod.testBegin)
    bool capture = false;  // capture mode (mod.enterCapture)
    ModChannelMapEntry chmap[256];
    uint8_t phonemap[256] = {};  // phone unit 0-16 per address (0 none)
    ModChannel ch[64];
    ModPhoneUnit phone[15];
    ModUser user[15];
    ModAccessory acc[15];
    ModMaster master;
    ModProduction prod;
    ModIntercom icom;
    ModPid pid;
    double fader_offset = 0;
    uint8_t bright[kModBrightCount] = {};  // brightness item values, by Mod_BrightItem order
    uint32_t display_tick = 0;             // 250 ms ticks that advanced the displays

    // The alive sequence (7 bits), when the request carrying it went out, and the tick counter.
    // Written only by the manager steps; atomics so tests may read them.
    std::atomic<uint8_t> seq{0};
    std::atomic<uint64_t> seq_time{0};
    std::atomic<uint32_t> tick{0};

    ModFrames frames;

private:
    static void ThreadMain(void* self);

    std::recursive_mutex lock_;
    std::mutex life_;  // Start and Stop
    std::unique_ptr<SysThread> thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::thread::id> thread_id_{};  // "ModuleManager" while it runs
};

// ---- the one process-wide entry point ----
//
// The `Mod_*` functions of mod.h are the C-style surface the rest of deckhost and the scripts'
// `mod` object call; they carry no manager argument, so they reach the manager installed here.
// deckhost's main installs the manager it made before any hook runs and uninstalls it after
// Host_Main returns; a test installs its own manager for as long as it calls them. This is the
// only place in the module manager where state is found by name.

// Any thread. Installs `manager` (null: none); the caller keeps it alive while installed.
void Mod_Install(ModManager* manager);
// Any thread. The installed manager, or null.
ModManager* Mod_Installed();
// Any thread. The installed manager; a call with none installed is a program error (logged,
// then abort).
ModManager& Mod_Current();

// Installs a manager for the life of this object and restores what was installed before.
class ModInstallation {
public:
    explicit ModInstallation(ModManager& manager) : previous_(Mod_Installed()) {
        Mod_Install(&manager);
    }
    ~ModInstallation() { Mod_Install(previous_); }
    ModInstallation(const ModInstallation&) = delete;
    ModInstallation& operator=(const ModInstallation&) = delete;

private:
    ModManager* previous_;
};
