// The module manager: one state record per bus address, the sign-up machine that brings a module
// from its first alive answer to Working, the once-per-second alive exchange that drops modules
// which stop answering, and the 250 ms tick that also carries the bus clock, the time of day, the
// interface status request, the statistics sample and the scrolling of module displays.
//
// Sign-up, one arrow per exchange (host command after the slash):
//   OffLine -alive(unconfigured)/0x52[2]-> Alive -alive(configured)/0x55-> SignUp 1 -0x56/0x58->
//   SignUp 1a -0x59/0x00-> SignUp 2 -0x10/0x01-> SignUp 3 -0x11/0x02-> SignUp 4 -0x15/0x52[3]->
//   SignUp 5 -0x57-> Working (activation).
// Invariant: a module never leaves Working without deactivation (key-ups replayed, its surface
// records unbound), except where test mode ends (mod_api.cpp), which drops every module at once.
// Every state change away from Working in this file goes through LeaveState.
//
// This file also holds the manager object itself (mod_manager.h): its construction, Start and
// Stop, the thread "ModuleManager", and the one installation the `Mod_*` functions reach.
//
// Threads and locks: everything runs on "ModuleManager" under the module lock (recursive); the
// step functions Mod_ManagerStart, Mod_ManagerTick and Mod_ManagerOnMsg take `now` or a stamped
// message, so tests drive them by hand without the thread and without sleeping. The alive
// sequence, its send time and the tick counter belong to the manager; they are atomics only so
// that tests may read them from their own thread.
#include "host/modules/mod_manager.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "common/platform/thread.h"
#include "host/runtime/config.h"
#include "host/runtime/host_msg.h"

namespace {

using quenda::kLogInfo;
using quenda::kLogWarning;

constexpr uint64_t kTickMs = 250;

// The installed manager (mod_manager.h): the one process-wide entry point.
std::atomic<ModManager*> g_installed{nullptr};

// The configuration reload hooks are a process-wide list of plain functions; they reach the
// installed manager, so they are registered once whichever manager starts first.
void OnConfigReload() {
    if (Mod_Installed() != nullptr) Mod_OnConfigChange();
}
void OnPhoneConfigReload() {
    if (Mod_Installed() != nullptr) Mod_OnPhoneCfgChange();
}

bool ValidAddress(unsigned a) {
    return a >= 0x10 && a <= 0xDF && (a & 15) != 15;
}

// Changes a module's state; leaving Working always deactivates first.
void LeaveState(ModManager& mm, ModState& m, uint32_t state) {
    if (m.state == kModWorking && state != kModWorking) Mod_LeaveWorking(mm, m);
    m.state = state;
}

void Send52(ModManager& mm, ModAddr addr, uint8_t value) {
    Mod_SendCmdBytes(mm, addr, 0x52, {value});
}

uint8_t Bcd(uint8_t b) {
    return uint8_t((b >> 4) * 10 + (b & 15));
}

uint16_t Word(const ModMsg& msg, unsigned i) {
    // A word cut by an odd length keeps only its high byte.
    const uint8_t hi = msg.data[i];
    const uint8_t lo = i + 1 < msg.length ? msg.data[i + 1] : 0;
    return uint16_t(hi << 8 | lo);
}

// Analog (0x11-0x14) or encoder (0x15-0x18) report into words[base..].
void StoreWords(const ModMsg& msg, uint16_t* words, uint8_t& count, unsigned base) {
    const unsigned n = (msg.length + 1u) / 2;
    for (unsigned j = 0; j < n; ++j) words[base + j] = Word(msg, 2 * j);
    count = uint8_t(std::max<unsigned>(count, base + n));
}

// ---- the time-out check (once per second, before the next alive request) ----

void TimeoutCheck(ModManager& mm, uint8_t c) {
    for (unsigned a = 0; a < 256; ++a) {
        ModState& m = mm.state[a];
        // Firmware seam: entry 255 while the interface is being written gets the firmware
        // time-out only (firmware writing is not built yet, so it never is).
        if (m.state == kModInvalid) continue;
        if (m.state != m.seen_state) {
            m.seen_state = m.state;
            const bool unwatched = m.state == kModOffLine || m.state == kModWorking ||
                                   m.state == kModBlocked || m.state == kModFirmware;
            m.signup_seq = unwatched ? 0xFF : m.last_seq;
        }
        if (m.state == kModOffLine) continue;
        if (m.state == kModFirmware) continue;  // firmware seam: its own time-out
        const int d = (c - m.last_seq) & 0x7F;
        if (d > 2) {
            if (m.state == kModFwError) {
                m.state = kModOffLine;
                continue;
            }
            Log_Printf(kLogWarning, "mman: module %01X:%01X: not responding (%d, %d; %d)", m.type,
                       m.id, c, m.last_seq, d);
            Mod_ResetModule(mm, m);
            continue;
        }
        if (m.signup_seq != 0xFF && ((m.last_seq - m.signup_seq) & 0x7F) > 3) {
            Log_Printf(kLogWarning, "mman: module %01X:%01X: hang up during signup", m.type, m.id);
            Mod_ResetModule(mm, m);
        }
    }
}

// ---- frames from the CAN interface device ----

void OnInterfaceMsg(ModManager& mm, const ModMsg& msg) {
    ModInterface& i = mm.itf;
    switch (msg.cmd) {
        case 0x91: {
            const uint8_t was = i.status[0];
            i.boot_loader = 0;
            i.status_time = msg.time;
            i.status_seen = true;
            memcpy(i.status, msg.data, 8);
            if ((i.status[0] & 0x80) && !(was & 0x80))
                Log_Printf(kLogWarning, "mman: RxQOVERFLOW detected\n");
            if ((i.status[0] & 0x01) && !(was & 0x01))
                Log_Printf(kLogWarning, "mman: TxQOVERFLOW detected\n");
            return;
        }
        case 0xB1:
            memcpy(i.gpio_in, msg.data, 8);
            Mod_SendCmd(mm, kModAll, 0xA0, i.gpio_out, 8);
            return;
        case 0xC0:
        case 0xC1: {
            if (msg.length < 1) return;
            const unsigned n = msg.data[0];
            // The interface has 64 inputs; a larger bit number would reach past the input bits.
            if (n >= 64) {
                Log_Printf(kLogWarning, "mman: GPIO input bit %u out of range, ignored", n);
                return;
            }
            const bool on = msg.cmd == 0xC0;
            const uint8_t bit = uint8_t(1u << (n & 7));
            if (on)
                i.gpio_in[n / 8] |= bit;
            else
                i.gpio_in[n / 8] &= uint8_t(~bit);
            Host_PostMsg(kHostMsgGpioKey, n / 8, n & 7, on ? 1 : 0);
            return;
        }
        default:
            break;
    }
    if (msg.cmd >= 0xE0 && msg.cmd <= 0xEE) {
        // Firmware seam: no interface writing can be active yet, so 0xE3 [FF] is the boot loader
        // asking to be written (the writer then starts from the first region); every other reply
        // goes to the firmware writer as command & 0x7F with entry 255.
        if (msg.cmd == 0xE3 && msg.length >= 1 && msg.data[0] == 0xFF) i.boot_loader = 1;
    }
}

// ---- alive (0x54) ----

void OnAlive(ModManager& mm, ModState& m, const ModMsg& msg) {
    if (msg.length != 1) return;
    const uint8_t rx = msg.data[0] & 0x7F;
    const uint8_t cur = mm.seq.load(std::memory_order_relaxed);
    if (rx != cur) {
        Log_Printf(kLogWarning, "mman: module %01X:%01X: old conf_alive Rx=%d cur=%d", m.type, m.id,
                   rx, cur);
        return;
    }
    if (rx == m.last_seq) return;  // duplicate
    m.last_seq = rx;
    m.last_alive = msg.time;
    m.ping = int32_t(int64_t(msg.time) - int64_t(mm.seq_time.load(std::memory_order_relaxed)));
    if (msg.data[0] & 0x80) {  // configured
        if (m.state == kModOffLine) {
            Send52(mm, m.address, 0);
        } else if (m.state == kModAlive) {
            m.state = kModSignUp1;
            Mod_SendCmd(mm, m.address, 0x55, nullptr, 0);
        }
        return;
    }
    switch (m.state) {
        case kModOffLine:
            m.state = kModAlive;
            m.last_msg = msg.time;
            m.msg_count = 0;
            Send52(mm, m.address, 2);
            return;
        case kModAlive:
            Send52(mm, m.address, 2);
            return;
        case kModWorking:
            Log_Printf(kLogWarning, "mman: module %01X:%01X: independently reset", m.type, m.id);
            Mod_ResetModule(mm, m);
            return;
        case kModError:
            return;
        default:
            Mod_ResetModule(mm, m);
            return;
    }
}

// ---- input of a Working module ----

void OnInput(ModManager& mm, ModState& m, const ModMsg& msg) {
    const uint8_t* d = msg.data;
    switch (msg.cmd) {
        case 0x40:
        case 0x41:
            if (msg.length >= 1) Mod_OnKey(mm, m, d[0], msg.cmd == 0x40);
            return;
        case 0x42:
            if (msg.length == 3) {
                Mod_OnAnalog(mm, m, d[0], uint16_t(d[1] << 8 | d[2]));
            } else if (msg.length == 6) {
                Mod_OnAnalog(mm, m, d[3] & 15, uint16_t(d[4] << 8 | d[5]));
                Mod_OnAnalog(mm, m, d[0], uint16_t(d[1] << 8 | d[2]));
            } else if (msg.length == 8) {
                Mod_OnAnalog(mm, m, d[3] >> 4, uint16_t(d[6] << 8 | d[7]));
                Mod_OnAnalog(mm, m, d[3] & 15, uint16_t(d[4] << 8 | d[5]));
                Mod_OnAnalog(mm, m, d[0], uint16_t(d[1] << 8 | d[2]));
            }
            return;
        case 0x43: {
            auto event = [&mm, &m](const uint8_t* e) {
                int32_t step = e[1];
                if (e[0] & 0x80) step = -step;
                Mod_OnEncoder(mm, m, e[0] & 15, step, uint16_t(e[2] << 8 | e[3]));
            };
            if (msg.length == 4) {
                event(d);
            } else if (msg.length == 8) {
                event(d + 4);
                event(d);
            }
            return;
        }
        case 0x4A:
            if (msg.length >= 3 && d[0] < m.analog_count) {
                const uint16_t value = uint16_t(d[1] << 8 | d[2]);
                m.analog[d[0]] = value;
                Mod_OnFaderReport(mm, m, d[0], value);
            }
            return;
        default:
            return;
    }
}

// ---- frames from modules ----

void OnModuleMsg(ModManager& mm, ModState& m, const ModMsg& msg) {
    const uint8_t c = msg.cmd;
    if (c <= 0x02 || (c >= 0x50 && c <= 0x53) || c == 0x55 || c == 0x58) return;  // host's own
    switch (c) {
        case 0x10:
            if (msg.length != 8) return;
            memcpy(m.keys, msg.data, 8);
            m.key_count = std::max<uint8_t>(m.key_count, 64);
            if (m.state == kModSignUp2) {
                m.state = kModSignUp3;
                Mod_SendCmd(mm, m.address, 0x01, nullptr, 0);
            }
            return;
        case 0x19:
            if (msg.length != 8) return;
            memcpy(m.keys + 8, msg.data, 8);
            m.key_count = std::max<uint8_t>(m.key_count, 128);
            return;
        case 0x11:
        case 0x12:
        case 0x13:
        case 0x14:
            StoreWords(msg, m.analog, m.analog_count, 4u * (c - 0x11));
            if (c == 0x11 && m.state == kModSignUp3) {
                m.state = kModSignUp4;
                Mod_SendCmd(mm, m.address, 0x02, nullptr, 0);
            }
            return;
        case 0x15:
        case 0x16:
        case 0x17:
        case 0x18:
            StoreWords(msg, m.encoder, m.encoder_count, 4u * (c - 0x15));
            if (c == 0x15 && m.state == kModSignUp4) {
                m.state = kModSignUp5;
                m.last_step = msg.time;
                Send52(mm, m.address, 3);
            }
            return;
        case 0x54:
            OnAlive(mm, m, msg);
            return;
        case 0x56:
            if (m.state == kModSignUp1) {
                m.state = kModSignUp1a;
                Mod_SendCmd(mm, m.address, 0x58, nullptr, 0);
            }
            return;
        case 0x57:
            if (m.state == kModSignUp5) {
                m.state = kModWorking;
                m.last_step = msg.time;
                Mod_EnterWorking(mm, m);
            }
            return;
        case 0x59: {
            if (m.state != kModSignUp1a || msg.length != 8) return;
            const uint8_t* d = msg.data;
            m.fw.variant = d[0];
            m.fw.hw_rev = Bcd(d[1]);
            m.fw.major = Bcd(d[2]);
            m.fw.minor = Bcd(d[3]);
            m.fw.date_a = Bcd(d[4]);
            m.fw.date_b = Bcd(d[5]);
            m.fw.year = uint16_t(Bcd(d[6]) * 100 + Bcd(d[7]));
            m.state = kModSignUp2;
            Mod_SendCmd(mm, m.address, 0x00, nullptr, 0);
            return;
        }
        default:
            break;
    }
    if (c >= 0x60 && c <= 0x6E) {
        // Firmware seam: in state Firmware every reply goes to the firmware writer. Outside it
        // (and with no writing active, which is always so until the writer exists) the boot
        // loader's 0x63 [FF] says the module has no valid firmware.
        if (m.state == kModFirmware) return;
        if (c == 0x63 && msg.length >= 1 && msg.data[0] == 0xFF) {
            LeaveState(mm, m, kModFwError);
            m.last_seq = mm.seq.load(std::memory_order_relaxed);
        }
        return;
    }
    if (m.state != kModWorking) return;
    ++m.msg_count;
    m.last_msg = msg.time;
    OnInput(mm, m, msg);
}

}  // namespace

const char* Mod_TypeName(uint32_t type) {
    static const char* const kNames[16] = {
        "FN Broadcast",    "4-fader",   "EU Phone",   "US Phone",
        "Master",          "User",      "Production", "Combo",
        "Lumo Overbridge", "Accessory", "EX *2",      "EX *3",
        "Intercom",        "Lumo",      "Host",       "Broadcast"};
    return type < 16 ? kNames[type] : "<unknown>";
}

const char* Mod_StateName(uint32_t state) {
    static const char* const kNames[13] = {
        "OffLine",  "Alive",   "SignUp 1", "SignUp 1a", "SignUp 2", "SignUp 3", "SignUp 4",
        "SignUp 5", "Working", "Blocked",  "Error",     "Firmware", "F/W error"};
    if (state < 13) return kNames[state];
    if (state == kModInvalid) return "<invalid>";
    return "<unknown>";
}

void Mod_ResetTable(ModManager& mm) {
    std::lock_guard<std::recursive_mutex> guard(mm.Lock());
    for (unsigned a = 0; a < 256; ++a) {
        ModState& m = mm.state[a];
        m = ModState{};
        m.address = ModAddr(a);
        m.type = ModType(ModAddr(a));
        m.id = ModId(ModAddr(a));
        m.state = ValidAddress(a) ? kModOffLine : kModInvalid;
        m.seen_state = m.state;
    }
    mm.itf = ModInterface{};
}

// Manager thread.
void Mod_ManagerStart(ModManager& mm, uint64_t /*now_ms*/) {
    assert(mm.OnManagerThread());
    std::lock_guard<std::recursive_mutex> guard(mm.Lock());
    mm.seq.store(0, std::memory_order_relaxed);
    mm.seq_time.store(0, std::memory_order_relaxed);
    mm.tick.store(0, std::memory_order_relaxed);
    Send52(mm, kModAll, 0);
    Mod_SendCmd(mm, kModAll, 0xA0, mm.itf.gpio_out, 8);
    const uint8_t zeros[8] = {};
    Mod_SendCmd(mm, kModAll, 0xB0, zeros, 8);
}

// Manager thread.
void Mod_ManagerTick(ModManager& mm, uint64_t now_ms) {
    assert(mm.OnManagerThread());
    const uint32_t l = mm.tick.load(std::memory_order_relaxed);
    if ((l & 1) == 0) {
        switch ((l >> 1) & 3) {
            case 0:
            case 2: {
                std::lock_guard<std::recursive_mutex> guard(mm.Lock());
                Mod_TakeStatsSample(mm);
                TimeoutCheck(mm, mm.seq.load(std::memory_order_relaxed));
                const uint8_t seq = uint8_t((mm.seq.load(std::memory_order_relaxed) + 1) & 0x7F);
                mm.seq_time.store(now_ms, std::memory_order_relaxed);
                mm.seq.store(seq, std::memory_order_relaxed);
                Mod_SendCmdBytes(mm, kModAll, 0x53, {seq});
                break;
            }
            case 1: {
                const uint32_t t = uint32_t(now_ms);
                Mod_SendCmdBytes(mm, kModAll, 0x50,
                                 {uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)});
                break;
            }
            case 3: {
                LocalTime lt{};
                Sys_GetLocalTime(&lt);
                Mod_SendCmdBytes(mm, kModAll, 0x51,
                                 {lt.hour, lt.minute, lt.second, uint8_t(lt.millisecond >> 8),
                                  uint8_t(lt.millisecond)});
                const uint8_t zeros[8] = {};
                Mod_SendCmd(mm, kModAll, 0x90, zeros, 8);
                break;
            }
        }
    }
    {
        std::lock_guard<std::recursive_mutex> guard(mm.Lock());
        Mod_RefreshDisplays(mm);
    }
    mm.tick.store(l + 1, std::memory_order_relaxed);
}

// Manager thread.
void Mod_ManagerOnMsg(ModManager& mm, const ModMsg& msg) {
    assert(mm.OnManagerThread());
    std::lock_guard<std::recursive_mutex> guard(mm.Lock());
    if (msg.cmd & 0x80) {
        OnInterfaceMsg(mm, msg);
        return;
    }
    ModState& m = mm.state[msg.src];
    if (m.state == kModInvalid) return;
    OnModuleMsg(mm, m, msg);
}

uint8_t Mod_AliveSeq(ModManager& mm) {
    return mm.seq.load(std::memory_order_relaxed);
}

void Mod_ResetModule(ModManager& mm, ModState& m) {
    std::lock_guard<std::recursive_mutex> guard(mm.Lock());
    LeaveState(mm, m, kModOffLine);
    m.analog_count = m.encoder_count = m.key_count = 0;
    m.seen_state = kModOffLine;
    m.signup_seq = 0xFF;
    Send52(mm, m.address, 0);
}

void Mod_EnterWorking(ModManager& mm, ModState& m) {
    std::lock_guard<std::recursive_mutex> guard(mm.Lock());
    Mod_SendBrightness(mm, m.address);
    if (m.analog_count > 0) m.motorised = (m.fw.variant >> 4) & 1;
    Mod_Activate(mm, m);
    // Keys held while the module signed up reach the surface as presses now.
    for (unsigned k = 0; k < 128; ++k)
        if (Mod_KeyBit(m, uint8_t(k))) Mod_OnKey(mm, m, uint8_t(k), true);
    Log_Printf(kLogInfo, "mman: module %01X:%01X: activated", m.type, m.id);
}

void Mod_LeaveWorking(ModManager& mm, ModState& m) {
    std::lock_guard<std::recursive_mutex> guard(mm.Lock());
    for (unsigned k = 0; k < 128; ++k)
        if (Mod_KeyBit(m, uint8_t(k))) Mod_OnKey(mm, m, uint8_t(k), false);
    Mod_Deactivate(mm, m);
    Log_Printf(kLogInfo, "mman: module %01X:%01X: disconnected", m.type, m.id);
}

// ---- the manager object ----

ModManager::ModManager() {
    Mod_ResetTable(*this);
    Mod_ClearRecords(*this);
    for (size_t i = 0; i < kModBrightCount; ++i) bright[i] = Mod_BrightItem(i).def;
}

ModManager::~ModManager() {
    Stop();
}

bool ModManager::OnManagerThread() const {
    const std::thread::id id = thread_id_.load(std::memory_order_acquire);
    return id == std::thread::id{} || id == std::this_thread::get_id();
}

// Owner's thread.
bool ModManager::Start() {
    std::lock_guard<std::mutex> life(life_);
    if (thread_) return true;
    if (!Mod_FrameStart(*this)) {
        Log_Printf(quenda::kLogError, "mman: cannot start the frame layer");
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        // Firmware seam: the group file "modules.bin" is loaded here once firmware writing
        // exists.
        Mod_ResetTable(*this);
        Mod_LoadSettings(*this);
        pid = ModPid{};
        Mod_LoadChannels(*this);
    }
    stop_.store(false, std::memory_order_release);
    thread_ = Sys_StartThread("ModuleManager", &ThreadMain, this);
    if (!thread_) {
        Mod_FrameStop(*this);
        return false;
    }
    // Module web pages seam: registered here once they exist.
    static std::once_flag hooks;
    std::call_once(hooks, [] {
        Cfg_AddReloadHook(&OnConfigReload);
        Cfg_AddReloadHook(&OnPhoneConfigReload);
    });
    return true;
}

// Owner's thread; never "ModuleManager" itself, which it joins.
void ModManager::Stop() {
    assert(thread_id_.load(std::memory_order_acquire) != std::this_thread::get_id());
    std::lock_guard<std::mutex> life(life_);
    if (thread_) {
        stop_.store(true, std::memory_order_release);
        // Wake the manager out of its wait on the ring at once.
        ModMsg wake;
        Queue_Put(&wake, Mod_RecvRing(*this));
        thread_->Join();
        thread_.reset();
    }
    // Also when only the frame layer ran (the frame tests and benchmark start it alone).
    Mod_FrameStop(*this);
}

// "ModuleManager".
void ModManager::ThreadMain(void* self) {
    ModManager& mm = *static_cast<ModManager*>(self);
    mm.thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
    RingQueue* ring = Mod_RecvRing(mm);
    Mod_ManagerStart(mm, Sys_GetMs());
    uint64_t next_tick = Sys_GetMs() + kTickMs;
    while (!mm.stop_.load(std::memory_order_acquire)) {
        uint64_t now = Sys_GetMs();
        if (now >= next_tick) {
            Mod_ManagerTick(mm, now);
            // Measured from the end of this tick's work: a late tick is not caught up.
            now = Sys_GetMs();
            next_tick = now + kTickMs;
        }
        const uint64_t wait = next_tick > now ? next_tick - now : 1;
        ModMsg msg;
        if (!Queue_Get(uint32_t(std::max<uint64_t>(wait, 1)), ring, &msg)) continue;
        if (mm.stop_.load(std::memory_order_acquire)) break;
        Mod_ManagerOnMsg(mm, msg);
    }
    mm.thread_id_.store(std::thread::id{}, std::memory_order_release);
}

// ---- the installation ----

void Mod_Install(ModManager* manager) {
    g_installed.store(manager, std::memory_order_release);
}

ModManager* Mod_Installed() {
    return g_installed.load(std::memory_order_acquire);
}

ModManager& Mod_Current() {
    ModManager* mm = Mod_Installed();
    if (mm == nullptr) {
        Log_Printf(quenda::kLogError, "mman: no module manager installed");
        std::abort();
    }
    return *mm;
}

bool Mod_Init() {
    return Mod_Current().Start();
}

void Mod_Shutdown() {
    if (ModManager* mm = Mod_Installed()) mm->Stop();
}

std::recursive_mutex& Mod_Lock() {
    return Mod_Current().Lock();
}
