// deckhost's main loop: the start-up order, the window thread's loop, the dispatch of host
// messages to the script functions, and shut-down.
//
// Everything here runs on the window thread except Host_SetHooks (any thread, usually before
// Host_Main) and Host_OnConfigReload (whichever thread runs the reload hooks). The hooks are
// read afresh at every use, so a part of the program that comes up later (the script host
// installs its calls from inside script_host_init) takes effect at once; each hook is one atomic
// pointer, so a reader sees either the old or the new function, never a torn one.
//
// The dispatch table is data: one row per id with the function(s) it calls, the argument format
// and where each argument comes from. Ids whose payload decides the call (kHostMsgEngine,
// kHostMsgVdcpObject, kHostMsgScriptPage) are code.
//
// Nothing here knows the web server, the window, the modules or the script host: they are above
// this library, and the program's composition (host/app.cpp) hands them in as hooks.
#include "host/runtime/host_main.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "host/runtime/comm.h"
#include "host/runtime/config.h"
#include "host/runtime/host_fader.h"
#include "host/runtime/host_queue.h"
#include "host/runtime/protolog.h"
#include "host/runtime/syslog.h"

namespace {

using quenda::kLogDebug;
using quenda::kLogInfo;
using quenda::kLogWarning;

struct Hooks {
    std::atomic<decltype(HostHooks::script_call)> script_call{nullptr};
    std::atomic<decltype(HostHooks::cmsg_reply)> cmsg_reply{nullptr};
    std::atomic<decltype(HostHooks::meter_tick)> meter_tick{nullptr};
    std::atomic<decltype(HostHooks::window_pump)> window_pump{nullptr};
    std::atomic<decltype(HostHooks::window_wait)> window_wait{nullptr};
    std::atomic<decltype(HostHooks::js_tick)> js_tick{nullptr};
    std::atomic<decltype(HostHooks::script_host_init)> script_host_init{nullptr};
    std::atomic<decltype(HostHooks::script_host_end)> script_host_end{nullptr};
    std::atomic<decltype(HostHooks::engine_start)> engine_start{nullptr};
    std::atomic<decltype(HostHooks::can_start)> can_start{nullptr};
    std::atomic<decltype(HostHooks::modules_start)> modules_start{nullptr};
    std::atomic<decltype(HostHooks::modules_end)> modules_end{nullptr};
    std::atomic<decltype(HostHooks::gui_end)> gui_end{nullptr};
    std::atomic<decltype(HostHooks::http_run)> http_run{nullptr};
    std::atomic<decltype(HostHooks::web_pages)> web_pages{nullptr};
    std::atomic<decltype(HostHooks::web_start)> web_start{nullptr};
    std::atomic<decltype(HostHooks::web_end)> web_end{nullptr};
    std::atomic<decltype(HostHooks::ready)> ready{nullptr};
};
Hooks g_hooks;

// The thread running Host_Main, while one does; none otherwise (the dispatch is then anyone's,
// which is how tests drive it without a loop).
std::atomic<std::thread::id> g_window_thread{};

// Runs hook when it is set.
template <typename Hook, typename... Args>
void RunHook(const std::atomic<Hook>& hook, Args... args) {
    if (const Hook run = hook.load()) run(args...);
}

constexpr uint64_t kMeterPeriodMs = 59;
constexpr uint64_t kPumpPeriodMs = 10;

// Where one script argument comes from.
enum class Src : uint8_t {
    kA1,
    kA2,
    kA3,
    kA4,
    kA1High4,   // bits 4-7 of a1 (module type)
    kA1Low4,    // bits 0-3 of a1 (module number)
    kA2Low,     // low 16 bits of a2
    kA2High,    // high 16 bits of a2
    kA3Bits16,  // bits 16-23 of a3
    kA2Set,     // a2 != 0
    kText,      // the payload's text, null when absent
    kFirst,     // the first text of a text pair
    kSecond,    // the second text of a text pair
    kVersion,   // "%lu.%lu" from bits 8-15 and 0-7 of a3
    kPayload,   // the payload itself, as the script host's object
};

// What a row needs of its payload before the call is made.
enum class Need : uint8_t { kNothing, kPair };

struct Row {
    HostMsgId id;
    const char* function;          // a3 != 0 (or the only one)
    const char* function_a3_zero;  // a3 == 0; null: same as function
    const char* format;            // one letter per argument
    std::array<Src, 6> args;
    Need need = Need::kNothing;
};

using S = Src;
// One row per id from kHostMsgFirst to kHostMsgLast, in id order. Null function: the payload
// decides the call (kHostMsgEngine, kHostMsgVdcpObject, kHostMsgScriptPage: code below);
// kHostMsgQuit never reaches the dispatch.
// clang-format off
constexpr Row kRows[] = {
    {kHostMsgConfigChange, "onConfigChange", nullptr, "", {}},
    {kHostMsgChnKey, "onChnKeyDown", "onChnKeyUp", "dd", {S::kA1, S::kA2}},
    {kHostMsgFader, "onChnFaderUp", "onChnFaderDown", "d", {S::kA1}},
    {kHostMsgChnRotary, "onChnRotaryEvent", nullptr, "ddu", {S::kA1, S::kA4, S::kA3}},
    {kHostMsgPhoneKey, "onPhoneKeyDown", "onPhoneKeyUp", "dd", {S::kA1, S::kA2}},
    {kHostMsgMasterKey, "onMasterKeyDown", "onMasterKeyUp", "d", {S::kA2}},
    {kHostMsgMasterRotary, "onMasterRotaryEvent", nullptr, "ddu", {S::kA2, S::kA4, S::kA3}},
    {kHostMsgProdKey, "onProdKeyDown", "onProdKeyUp", "d", {S::kA2}},
    {kHostMsgProdRotary, "onProdRotaryEvent", nullptr, "ddu", {S::kA2, S::kA4, S::kA3}},
    {kHostMsgIcomEvent, "onIcomEvent", nullptr, "d", {S::kA4}},
    {kHostMsgIcomKey, "onIcomKeyDown", "onIcomKeyUp", "d", {S::kA2}},
    {kHostMsgIcomBtn, "onIcomBtnDown", "onIcomBtnUp", "d", {S::kA2}},
    {kHostMsgIcomRotary, "onIcomRotaryEvent", nullptr, "ddu", {S::kA2, S::kA4, S::kA3}},
    {kHostMsgGpioKey, "onGpioKeyDown", "onGpioKeyUp", "dd", {S::kA1, S::kA2}},
    {kHostMsgTestActivate, "testOnActivate", nullptr, "dddsd",
     {S::kA1, S::kA2, S::kA3Bits16, S::kVersion, S::kA4}},
    {kHostMsgTestDeactivate, "testOnDeactivate", nullptr, "dd", {S::kA1, S::kA2}},
    {kHostMsgTestKey, "testOnKeyDown", "testOnKeyUp", "ddd", {S::kA1High4, S::kA1Low4, S::kA2}},
    {kHostMsgTestFader, "testOnFaderMove", nullptr, "dddd",
     {S::kA1High4, S::kA1Low4, S::kA2, S::kA3}},
    {kHostMsgTestKnob, "testOnKnobRotate", nullptr, "ddddd",
     {S::kA1High4, S::kA1Low4, S::kA2, S::kA3, S::kA4}},
    {kHostMsgPhConnected, "phConnected", nullptr, "d", {S::kA1}},
    {kHostMsgPhDisconnected, "phDisconnected", nullptr, "d", {S::kA1}},
    {kHostMsgPhShows, "phEnumerateShowsCallback", nullptr, "dsddsd",
     {S::kA1, S::kFirst, S::kA2, S::kA3, S::kSecond, S::kA4}, Need::kPair},
    {kHostMsgPhShowsForHost, "phEnumerateShowsForHostCallback", nullptr, "dsd",
     {S::kA1, S::kText, S::kA4}},
    {kHostMsgPhHosts, "phEnumerateHostsCallback", nullptr, "dsd", {S::kA1, S::kText, S::kA4}},
    {kHostMsgPhDirectors, "phEnumerateDirectorsCallback", nullptr, "dsddd",
     {S::kA1, S::kText, S::kA2, S::kA3, S::kA4}},
    {kHostMsgPhShowInfo, "phSendShowInfo", nullptr, "ddd", {S::kA1, S::kA3, S::kA4}},
    {kHostMsgPhMode, "phSendMode", nullptr, "dd", {S::kA1, S::kA3}},
    {kHostMsgPhShowChange, "phSendShowChange", nullptr, "dss",
     {S::kA1, S::kFirst, S::kSecond}, Need::kPair},
    {kHostMsgPhRecord, "phSendRecord", nullptr, "dd", {S::kA1, S::kA3}},
    {kHostMsgPhBusyAll, "phSendBusyAll", nullptr, "dd", {S::kA1, S::kA3}},
    {kHostMsgPhTransfer, "phSendTransfer", nullptr, "dd", {S::kA1, S::kA3}},
    {kHostMsgPhMute, "phSendMute", nullptr, "dd", {S::kA1, S::kA3}},
    {kHostMsgPhRingMute, "phSendRingMute", nullptr, "dd", {S::kA1, S::kA3}},
    {kHostMsgPhDelayDump, "phSendDelayDump", nullptr, "dd", {S::kA1, S::kA3}},
    {kHostMsgPhHandset, "phSendHandset", nullptr, "dd", {S::kA1, S::kA3}},
    {kHostMsgPhSpeaker, "phSendSpeaker", nullptr, "dd", {S::kA1, S::kA3}},
    {kHostMsgPhLineState, "phSendLineState", nullptr, "ddddu",
     {S::kA1, S::kA2Low, S::kA2High, S::kA4, S::kA3}},
    {kHostMsgPhSeizeLine, "phSendSeizeLine", nullptr, "ddd", {S::kA1, S::kA2Low, S::kA2High}},
    {kHostMsgPhRingLine, "phSendRingLine", nullptr, "dsd", {S::kA1, S::kText, S::kA2}},
    {kHostMsgPhDropLine, "phSendDropLine", nullptr, "dsd", {S::kA1, S::kText, S::kA2}},
    {kHostMsgPhDropLineAt, "phSendDropLine", nullptr, "dsdd",
     {S::kA1, S::kText, S::kA2Low, S::kA2High}},
    {kHostMsgPhSelectLine, "phSendSelectLine", nullptr, "dsdd",
     {S::kA1, S::kText, S::kA2Low, S::kA2High}},
    {kHostMsgPhDialKey, "phSendDialKey", nullptr, "dd", {S::kA1, S::kA2}},
    {kHostMsgPhText, "phSendText", nullptr, "ddsd", {S::kA1, S::kA3, S::kText, S::kA2}},
    {kHostMsgPhError, "phSendError", nullptr, "dd", {S::kA1, S::kA3}},
    {kHostMsgPh2Connected, "ph2Connected", nullptr, "d", {S::kA1}},
    {kHostMsgPh2Disconnected, "ph2Disconnected", nullptr, "d", {S::kA1}},
    {kHostMsgPh2LineState, "ph2SendLineState", nullptr, "dd", {S::kA1, S::kA4}},
    {kHostMsgPh2RingLine, "ph2SendRingLine", nullptr, "ds", {S::kA1, S::kText}},
    {kHostMsgZqConnected, "zqConnected", nullptr, "d", {S::kA1}},
    {kHostMsgZqDisconnected, "zqDisconnected", nullptr, "d", {S::kA1}},
    {kHostMsgZqMessage, "zqMessage", nullptr, "dW", {S::kA1, S::kPayload}},
    {kHostMsgEngine, nullptr, nullptr, "", {}},
    {kHostMsgVdcpObject, nullptr, nullptr, "", {}},
    {kHostMsgVdcpClosed, "onVDconnClosed", nullptr, "u", {S::kA1}},
    {kHostMsgGpioEvent, "onGPIOevent", nullptr, "ddd", {S::kA1, S::kA2, S::kA3}},
    {kHostMsgScriptPage, nullptr, nullptr, "", {}},
    {kHostMsgGainChange, "onVDgainChange", nullptr, "ud", {S::kA1, S::kA4}},
    {kHostMsgMeterHook, "onMeterHook", nullptr, "ubdd", {S::kA1, S::kA2Set, S::kA3, S::kA4}},
    {kHostMsgCfgChange, "onHostCfgChange", nullptr, "", {}},
    {kHostMsgNetChange, "onHostNetChange", nullptr, "d", {S::kA3}},
};
// clang-format on

constexpr bool RowsInIdOrder() {
    if (std::size(kRows) != kHostMsgLast - kHostMsgFirst + 1) return false;
    for (size_t i = 0; i < std::size(kRows); ++i)
        if (kRows[i].id != kHostMsgFirst + i) return false;
    return true;
}
static_assert(RowsInIdOrder(), "the dispatch table has one row per host message id, in order");

// Calls a script function by name; without a script host the call is only logged.
void CallScript(const char* function, const char* format, const ScriptArg* args, size_t count) {
    const auto call = g_hooks.script_call.load();
    if (!call) {
        Log_Printf(kLogDebug, "host: no script host for %s", function);
        return;
    }
    // A function the scripts lack, or a script error, is the script host's to report.
    call(function, format, args, count);
}

// The number an argument letter carries: `d` reads the word as signed, everything else as is.
int64_t Number(char kind, uint32_t value) {
    return kind == 'd' ? int64_t(int32_t(value)) : int64_t(value);
}

void DispatchRow(const Row& row, const HostMsg& msg, HostPayload* payload) {
    const auto* text = dynamic_cast<const HostText*>(payload);
    const auto* pair = dynamic_cast<const HostTextPair*>(payload);
    if (row.need == Need::kPair && !pair) return;

    char version[32];
    ScriptArg args[6];
    size_t count = 0;
    for (const char* f = row.format; *f && count < row.args.size(); ++f, ++count) {
        ScriptArg& arg = args[count];
        arg.kind = *f;
        switch (row.args[count]) {
            case S::kA1:
                arg.number = Number(*f, msg.a1);
                break;
            case S::kA2:
                arg.number = Number(*f, msg.a2);
                break;
            case S::kA3:
                arg.number = Number(*f, msg.a3);
                break;
            case S::kA4:
                arg.number = Number(*f, msg.a4);
                break;
            case S::kA1High4:
                arg.number = (msg.a1 >> 4) & 0xF;
                break;
            case S::kA1Low4:
                arg.number = msg.a1 & 0xF;
                break;
            case S::kA2Low:
                arg.number = msg.a2 & 0xFFFF;
                break;
            case S::kA2High:
                arg.number = msg.a2 >> 16;
                break;
            case S::kA3Bits16:
                arg.number = (msg.a3 >> 16) & 0xFF;
                break;
            case S::kA2Set:
                arg.number = msg.a2 != 0;
                break;
            case S::kText:
                arg.text = text ? text->text.c_str() : nullptr;
                break;
            case S::kFirst:
                arg.text = pair->first.c_str();
                break;
            case S::kSecond:
                arg.text = pair->second.c_str();
                break;
            case S::kVersion:
                std::snprintf(version, sizeof version, "%lu.%lu",
                              static_cast<unsigned long>((msg.a3 >> 8) & 0xFF),
                              static_cast<unsigned long>(msg.a3 & 0xFF));
                arg.text = version;
                break;
            case S::kPayload:
                arg.object = payload;
                break;
        }
    }
    const char* function =
        msg.a3 == 0 && row.function_a3_zero ? row.function_a3_zero : row.function;
    CallScript(function, row.format, args, count);
}

// kHostMsgEngine: an engine message goes to a waiting request first, else to onRecvMsg. Its length
// is unsigned, so no check for a negative length is needed.
void DispatchEngineMsg(const HostPayload* payload) {
    const auto* msg = dynamic_cast<const CommMsg*>(payload);
    if (!msg) return;
    if (const auto reply = g_hooks.cmsg_reply.load(); reply && reply(msg)) return;
    ScriptArg arg;
    arg.kind = 'C';
    arg.bytes = msg->bytes.get();
    arg.length = msg->length;
    CallScript("onRecvMsg", "C", &arg, 1);
}

// kHostMsgVdcpObject: the function bound to a script's VDCP object, when it has one.
void DispatchVdcpObject(const HostMsg& msg, const HostPayload* payload) {
    const auto* call = dynamic_cast<const HostVdcpObjectCall*>(payload);
    if (!call) return;
    const char* function = call->BoundFunction();
    if (!function || !*function) return;
    ScriptArg args[3];
    args[0].kind = 'u';
    args[0].number = msg.a1;
    args[1].kind = 'O';
    args[1].object = call->BoundObject();
    args[2].kind = 'M';
    args[2].object = const_cast<HostPayload*>(call->Message());
    CallScript(function, "uOM", args, 3);
}

// Window thread: one message, waiting at most wait_ms on the window when it can be waited on,
// else on the host queue. *window_event is set when a window event waits to be pumped.
bool TakeMsg(uint32_t wait_ms, HostMsg* msg, bool* window_event) {
    const auto wait = g_hooks.window_wait.load();
    if (!wait) return HostQueue_Take(wait_ms, msg);
    // Armed before the last look, so that a post after it ends the window's wait.
    HostQueue_ArmWake();
    if (HostQueue_TryTake(msg)) {
        HostQueue_DisarmWake();
        return true;
    }
    const int waited = wait(wait_ms);
    HostQueue_DisarmWake();
    if (waited < 0) return HostQueue_Take(wait_ms, msg);
    if (waited > 0) *window_event = true;
    return HostQueue_TryTake(msg);
}

// Window thread: the main loop proper; returns when kHostMsgQuit arrives or the window has ended.
// Each pass runs what is due (meter tick, pump), sleeps until the next thing is due or a message
// or window event comes, dispatches the message, and runs the scripts' timers. Every wake is
// followed by a pump, which shows what the pass drew and sees the window's end: at once after
// window input, else once the pump's 10 ms have passed since the last one. With nothing to do
// the loop sleeps until the scripts' next timer, kHostMaxWaitMs at most.
void RunLoop() {
    const uint64_t start = Sys_GetMs();
    uint64_t meter_due = start + kMeterPeriodMs;
    uint64_t pump_due = start;
    bool pump_wanted = true;  // the loop woke since the last pump
    bool window_event = false;
    uint64_t timer_due = kHostNoTimer;  // the scripts' next timer, on the host clock
    for (;;) {
        uint64_t now = Sys_GetMs();
        const bool metering = g_hooks.meter_tick.load() != nullptr;
        if (metering && now >= meter_due) {
            RunHook(g_hooks.meter_tick, now);
            meter_due = now + kMeterPeriodMs;
        }
        if (window_event || (pump_wanted && now >= pump_due)) {
            if (const auto pump = g_hooks.window_pump.load(); pump && !pump()) break;
            pump_wanted = window_event = false;
            pump_due = now + kPumpPeriodMs;
        }
        uint64_t until = now + kHostMaxWaitMs;
        if (metering) until = std::min(until, meter_due);
        if (pump_wanted) until = std::min(until, pump_due);
        until = std::min(until, timer_due);
        // Never 0: that would wait on the queue without limit.
        const uint64_t wait = until > now ? until - now : 1;
        HostMsg msg;
        if (TakeMsg(static_cast<uint32_t>(wait), &msg, &window_event)) {
            if (msg.id == kHostMsgQuit) {
                std::unique_ptr<HostPayload> dropped(msg.payload);
                break;
            }
            Host_DispatchMsg(msg);
        }
        pump_wanted = true;
        now = Sys_GetMs();
        if (const auto tick = g_hooks.js_tick.load()) {
            const uint64_t in = tick();
            timer_due = in == kHostNoTimer ? kHostNoTimer : now + in;
        }
    }
}

// The start steps between the queues and the script host, in order. CAN over TCP, the module
// manager and the web server come in through hooks (their libraries build on this one). Later parts
// of deckhost join this list where they belong: the phone connection manager and the meters after
// the protocol log, and the VDCP server, user and accessory modules, source directory, source
// advertisement and per-source control after the HTTP server. Each step logs its own failure;
// start-up goes on regardless.
struct StartStep {
    void (*run)();
};
const StartStep kStartSteps[] = {
    {[] { Cfg_Init(); }},
    {[] { Log_Init(); }},
    // mixlogic first: what its link needs (its program, the data folder for its log) is known
    // now, and it comes up while the rest of deckhost does.
    {[] {
        Comm_Init();
        RunHook(g_hooks.engine_start);
    }},
    {[] { ProtoLog_Init(); }},
    {[] { RunHook(g_hooks.can_start); }},
    {[] { HostFader_Start(); }},
    {[] { RunHook(g_hooks.web_pages); }},
    {[] { RunHook(g_hooks.modules_start); }},
    {[] { RunHook(g_hooks.web_start); }},
    {[] { Cfg_AddReloadHook(Host_OnConfigReload); }},
};

void ShutDown() {
    // Scripts end first: nothing may call into them while the services below go away.
    RunHook(g_hooks.script_host_end);
    // Then the surface and its window; the module manager goes before CAN over TCP: it takes its
    // receiver away from the client threads that TcpCan_Shutdown ends.
    RunHook(g_hooks.gui_end);
    RunHook(g_hooks.modules_end);
    Log_Printf(kLogInfo, "tcpcan: CAN-bus is shut down");
    HostFader_Stop();
    RunHook(g_hooks.web_end);
    // A change made just before the end must not be lost with the saver's delay.
    Cfg_Flush();
    HostQueue_Close();
}

}  // namespace

void Host_SetHooks(const HostHooks& hooks) {
    g_hooks.script_call.store(hooks.script_call);
    g_hooks.cmsg_reply.store(hooks.cmsg_reply);
    g_hooks.meter_tick.store(hooks.meter_tick);
    g_hooks.window_pump.store(hooks.window_pump);
    g_hooks.window_wait.store(hooks.window_wait);
    HostQueue_SetWaker(hooks.window_wake);
    g_hooks.js_tick.store(hooks.js_tick);
    g_hooks.script_host_init.store(hooks.script_host_init);
    g_hooks.script_host_end.store(hooks.script_host_end);
    g_hooks.engine_start.store(hooks.engine_start);
    g_hooks.can_start.store(hooks.can_start);
    g_hooks.modules_start.store(hooks.modules_start);
    g_hooks.modules_end.store(hooks.modules_end);
    g_hooks.gui_end.store(hooks.gui_end);
    g_hooks.http_run.store(hooks.http_run);
    g_hooks.web_pages.store(hooks.web_pages);
    g_hooks.web_start.store(hooks.web_start);
    g_hooks.web_end.store(hooks.web_end);
    g_hooks.ready.store(hooks.ready);
}

bool Host_OnWindowThread() {
    const std::thread::id window = g_window_thread.load();
    return window == std::thread::id{} || window == std::this_thread::get_id();
}

void Host_DispatchMsg(HostMsg& msg) {
    assert(Host_OnWindowThread());
    std::unique_ptr<HostPayload> payload(std::exchange(msg.payload, nullptr));
    const uint32_t id = msg.id;
    if (id == kHostMsgScriptPage) {
        // The request stays with its HTTP thread, which waits for the script to complete it.
        HostPayload* request = payload.release();
        if (!request) return;
        if (const auto run = g_hooks.http_run.load())
            run(request);
        else
            Log_Printf(kLogDebug, "host: no script host for %s", "Js_HttpRunHandler");
        return;
    }
    if (id == kHostMsgEngine) return DispatchEngineMsg(payload.get());
    if (id == kHostMsgVdcpObject) return DispatchVdcpObject(msg, payload.get());
    if (id < kHostMsgFirst || id > kHostMsgLast || !kRows[id - kHostMsgFirst].function) {
        Log_Printf(kLogWarning, "host: unknown host message %d", static_cast<int>(id));
        return;
    }
    DispatchRow(kRows[id - kHostMsgFirst], msg, payload.get());
}

void Host_OnConfigReload() {
    Host_PostMsg(kHostMsgCfgChange, 0, 0, 0, 0);
}

int Host_Main() {
    // This thread is the window thread from here on, until Host_Main returns.
    g_window_thread.store(std::this_thread::get_id());
    struct LeaveWindowThread {
        ~LeaveWindowThread() { g_window_thread.store(std::thread::id{}); }
    } leave;
    // The platform start (clock, data folder, SIGPIPE) is the program entry's Sys_Init, which
    // must run before any thread exists.
    if (!HostQueue_Open()) {
        Log_Printf(quenda::kLogCritical, "host: start-up stopped: no host queue");
        return 1;
    }
    for (const StartStep& step : kStartSteps) step.run();
    RunHook(g_hooks.script_host_init);
    // Scripts that did not open the local engine link in their start have no use for mixlogic.
    Comm_DropUnusedEngine();
    RunHook(g_hooks.ready);
    RunLoop();
    ShutDown();
    return 0;
}
