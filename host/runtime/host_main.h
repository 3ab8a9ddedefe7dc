// deckhost's main loop: start-up order, the window thread's loop and the dispatch of host
// messages to the scripts, the fader thread, shut-down.
//
// The window thread is the thread that runs Host_Main. It runs every script call, the meter tick
// (every 59 ms, when there is one), the window pump and the dispatch, and sleeps in between
// until there is work: a host message, the scripts' next timer, a window event, or the pump's
// turn after work was done (at most one pump per 10 ms, except that window input is pumped at
// once). It waits on the host queue, or on the window when the window offers a wait that a post
// wakes (SDL), and every wait has a bound (kHostMaxWaitMs).
//
// This library is the bottom of deckhost: the web server, the window, the modules and the script
// host build on it, never the reverse. What they provide comes in through HostHooks, which the
// program's composition (host/app.cpp) fills in; until a hook is set its work is skipped, and a
// script call is logged instead of made. The hooks are plain functions: the parts behind them
// keep their own state, the main loop keeps none of theirs.
//
// Ownership: Host_Main owns the two queues (host_queue.h), the fader thread and the order in
// which the parts start and end. Locks: the main loop holds none of its own while it calls a
// hook or a script, so a hook may take any lock of its part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/runtime/host_msg.h"

// One argument of a script call by name. Formats: d signed, u unsigned, b boolean, s text (null
// allowed), C engine message (bytes and length), W/M VDCP message, O script object.
struct ScriptArg {
    char kind = 'd';
    int64_t number = 0;
    const char* text = nullptr;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    void* object = nullptr;
};

struct HostHooks {
    // ScriptHost::CallFunction: calls a global script function by name; false when it could not
    // be made.
    bool (*script_call)(const char* function, const char* format, const ScriptArg* args,
                        size_t count) = nullptr;
    // ScriptHost::CmsgReply: offers an engine message to a waiting request; true when one took
    // it.
    bool (*cmsg_reply)(const struct CommMsg* msg) = nullptr;
    void (*meter_tick)(uint64_t now_ms) = nullptr;
    // GuiWin_Pump: false when the window has ended.
    bool (*window_pump)() = nullptr;
    // GuiWin_Wait: waits at most ms for a window event or the wake-up below. 1: an event waits
    // to be pumped; 0: the time ran out or it was woken; -1 at once: there is no window to wait
    // on (the loop then waits on the host queue).
    int (*window_wait)(uint32_t ms) = nullptr;
    // GuiWin_Wake, any thread: ends a window_wait that is under way or about to begin (a host
    // message was posted).
    void (*window_wake)() = nullptr;
    // ScriptHost::Tick: resumes the script threads and fires the timeouts that are due; returns
    // the milliseconds until the next of them is due, kHostNoTimer when none is pending.
    uint64_t (*js_tick)() = nullptr;
    // ScriptHost::Start and the call of initGUI.
    void (*script_host_init)() = nullptr;
    // ScriptHost::Shutdown: ends the script host when the main loop has ended.
    void (*script_host_end)() = nullptr;
    // Comm_StartEngine: mixlogic started ahead of the scripts (right after the settings and the
    // log); the main loop stops it again after the scripts' start when they did not take it.
    void (*engine_start)() = nullptr;
    // TcpCan_Init (after the protocol log), Mod_Init (before the HTTP server), and the end of
    // both (module manager first: it takes its receiver away from CAN over TCP).
    void (*can_start)() = nullptr;
    void (*modules_start)() = nullptr;
    void (*modules_end)() = nullptr;
    // Gui_Shutdown: ends the surface and its window (after the scripts, before the modules).
    void (*gui_end)() = nullptr;
    // Js_HttpRunHandler: runs a script page request (kHostMsgScriptPage). The request stays its
    // HTTP thread's, which waits for it; the hook must not free it.
    void (*http_run)(HostPayload* request) = nullptr;
    // The web server, in three steps at their places in the start-up order: web_pages installs
    // the page dispatcher and the log pages (after the fader thread, before the module manager),
    // web_start starts the thread "HTTP server" and registers the setup pages (after the module
    // manager), web_end stops that thread (after the fader thread has ended).
    void (*web_pages)() = nullptr;
    void (*web_start)() = nullptr;
    void (*web_end)() = nullptr;
    // The start-up report ("host: ready: ..."): what listens where and the engine link's state,
    // once every start step and the script host's start have run.
    void (*ready)() = nullptr;
};
// Any thread; usually before Host_Main. Replaces every hook.
void Host_SetHooks(const HostHooks& hooks);

// Window thread (the caller becomes it): starts every part in order, runs the loop until
// kHostMsgQuit or the end of the window, ends the parts. 0, or non-zero when start-up stopped.
int Host_Main();
// Window thread: dispatches one message to its script function and frees its payload.
void Host_DispatchMsg(HostMsg& msg);
// True on the thread running Host_Main, and on any thread while none runs it (tests dispatch
// without a loop). For the debug assertions of what must run on the window thread.
[[nodiscard]] bool Host_OnWindowThread();
// Any thread (a settings reload hook): posts kHostMsgCfgChange.
void Host_OnConfigReload();
// Fader thread: sends one fader-level message to the engine under Comm_Lock.
void Host_SendFaderLevel(uint16_t fader, int16_t code);

// Body of the thread "Host fader process" that Host_Main starts; it ends when Host_Main shuts
// down.
void Host_FaderThread(void* argument);

inline constexpr uint64_t kHostNoTimer = UINT64_MAX;
// The longest the window thread sleeps with nothing due.
inline constexpr uint32_t kHostMaxWaitMs = 1000;

inline constexpr uint32_t kHostQueueSlots = 1024;
inline constexpr uint32_t kFaderQueueSlots = 256;

// Test seams. Where the fader messages go instead of the engine link (null: the link); called
// with Comm_Lock held, from the fader thread.
using HostFaderSink = void (*)(const uint8_t* bytes, size_t length);
void Host_SetFaderSink(HostFaderSink sink);
// The slots of the queues that the next Host_Main creates (a slot count of 0 makes the creation
// fail, as no memory would).
void Host_SetQueueSlots(uint32_t host_slots, uint32_t fader_slots);
