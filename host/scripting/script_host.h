// ScriptHost: deckhost's script host, one object that owns the engine context that runs every
// script and everything that lives as long as that context: the global object, the 16 script
// threads and their suspended calls, the suspend token and the engine's generator next(), the
// running-thread stack, the 64 timeouts, the wrapped windows, the script lock, the host clock and
// the source of the module list.
//
// Ownership: whoever builds the program owns the host (deckhost's main(), a test's fixture, a
// bench) and hands it to the main loop through Js_InstallHooks (js.h). Everything of the host is
// reached from the context: Start stores the host as the context's private, and
// ScriptHost::From(cx) is the one way a native (or any code that only has the context) gets back
// to it; a bare context (a test's) has no host, and From gives null.
//
// Threads: one context on the window thread runs every script, and no other thread touches it.
// Start records the calling thread as the window thread; every entry point of the host (Start,
// Shutdown, CallFunction, CmsgReply, Tick, the window event hook, the HTTP-run hook once script
// pages exist) is called on it and asserts so in debug builds. The 16 script threads are records
// on that one context, not OS threads. SetClock and SetModuleListSource may be called from any
// thread (atomics), but are meant for start-up.
//
// Lock order: the script lock (recursive) is the host's outermost lock: every entry point holds it
// while it touches the engine, the thread records or the timeouts, and a native that leads to
// another call on the same thread takes it again. The natives run inside such a call and so hold
// it already; the services they reach take their own locks (engine link, configuration, queues,
// the window tree) after it, never the other way round.
//
// Life: a host may be started, shut down and started again; Shutdown releases every persistent
// root before it destroys the context. The destructor shuts a running host down.
#pragma once

#include <js/CallArgs.h>
#include <js/RootingAPI.h>
#include <jsapi.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/gui/gui.h"
#include "host/runtime/host_main.h"
#include "host/scripting/js_host_obj.h"

class SysClock;
struct CommMsg;

// ---- script threads ----

enum class ScriptState : uint32_t { kIdle = 0, kWorking = 1, kSleep = 2, kWait = 3 };

inline constexpr unsigned kScriptThreads = 16;
inline constexpr unsigned kScriptTimeouts = 64;
inline constexpr size_t kScriptTitleMax = 63;

struct ScriptHttpRequest;  // a script page's request (the script pages own it)

// The public record of a script thread.
struct ScriptThread {
    ScriptState state = ScriptState::kIdle;
    uint32_t number = 0;
    uint32_t request_counter = 0;  // incremented before each host.sendCmsgRq
    uint64_t deadline = 0;         // Sleep: wake time; Wait: time-out (host clock)
    uint64_t run_time = 0;         // ms spent in the engine for this thread
    uint32_t invoke_count = 0;     // calls and resumptions
    char title[kScriptTitleMax + 1] = {};
    ScriptHttpRequest* http_request = nullptr;
};

// The request trailer of a message sent with host.sendCmsgRq: the request stamp, the thread's
// number and its request counter.
struct CmsgTrailer {
    uint8_t kind = 0;
    uint32_t thread = 0;
    uint32_t counter = 0;
};

class ScriptHost {
public:
    ScriptHost();
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // The host of cx, or null for a context that no ScriptHost made.
    static ScriptHost* From(JSContext* cx);

    // ---- entry points (window thread) ----

    // Starts the engine, defines the script objects and loads scripts/scripts.def (relative to
    // the working folder) and the files it lists; the calling thread becomes the window thread.
    // True when the host runs (also when it already did); a script that fails to load is logged
    // and does not fail the start. Until a start succeeds every other entry point is a harmless
    // no-op that reports failure.
    [[nodiscard]] bool Start();
    // Drops every suspended call, timeout and window object and destroys the context.
    void Shutdown();
    bool Running() const;
    // Calls the global script function `name` on a free script thread with arguments built from
    // `format` (one character per argument: b d i u f s O C M W; see ScriptArg). True when the
    // call completed or suspended.
    bool CallFunction(const char* name, const char* format, const ScriptArg* args, size_t count);
    // Offers an engine message as the reply of a waiting host.sendCmsgRq; true when a waiting
    // call took it (the message is then not for onRecvMsg).
    bool CmsgReply(const CommMsg* msg);
    // Resumes calls whose sleep or wait has run out and fires due timeouts.
    void Tick();
    // Milliseconds from now until Tick has something to do (0: now), UINT64_MAX when nothing is
    // pending: the earliest sleep or wait deadline, and the earliest timeout while a script
    // thread is free to run it (with none free, a timeout waits for a thread to finish).
    uint64_t NextDueIn();

    // ---- configuration (any thread; meant for start-up) ----

    // The host clock (milliseconds) for deadlines, wake times and run times; null: the real one.
    // Set it only while no call is suspended.
    void SetClock(const SysClock* clock);
    uint64_t Now() const;
    // Where host.getVerInfo gets its lines; null: an empty list.
    void SetModuleListSource(JsModuleListSource source);
    std::vector<std::string> ModuleList() const;

    // ---- the engine (window thread, under the script lock) ----

    JSContext* cx() const { return cx_; }
    JSObject* global() const { return global_ ? global_->get() : nullptr; }
    std::recursive_mutex& lock() { return lock_; }
    // True on the window thread of a running host (and on any thread while none runs): the
    // entry points' debug assertion.
    bool OnWindowThread() const;

    // ---- script threads (js_host_thread.cpp; window thread, under the script lock) ----

    // The thread of that number (0-15), or null (also while the host does not run).
    ScriptThread* Thread(unsigned number);
    // The lowest-numbered Idle thread, or null.
    ScriptThread* FindFreeThread();
    // The script thread whose code is running now (the innermost one when calls nest), or null
    // for code that runs outside any script thread (loading, console code).
    ScriptThread* CurrentThread();
    // Runs fn on thread as a resumable call with this_obj (the global object when null) as
    // `this`. True when it completed or ended suspended; false when it failed (logged).
    bool ThreadCall(const char* title, JS::HandleObject this_obj, ScriptThread* thread,
                    JS::HandleValue fn, const JS::HandleValueArray& args);
    // Resumes the suspended call of thread with value; false when it is not suspended or failed.
    bool ThreadResume(ScriptThread* thread, JS::HandleValue value);
    // The script position of the host.sleep or host.sendCmsgRq call a thread waits in (empty and
    // 0 when unknown), and whether its generator runs now (a running call cannot be resumed).
    void ThreadWaitPosition(const ScriptThread* thread, const char** file, unsigned* line) const;
    bool ThreadStepping(const ScriptThread* thread) const;

    // Suspension, for host.sleep and host.sendCmsgRq (see js_internal.h for the rules).
    bool MaySuspend(JSContext* cx);
    bool SuspendSleep(JSContext* cx, uint32_t ms);
    bool SuspendForCmsg(JSContext* cx, CmsgTrailer* trailer, uint32_t ms);
    void CancelSuspend();
    JS::Value SuspendToken() const;

    // ---- timeouts (js_host_timeout.cpp; under the script lock) ----

    // host.setTimeout's work on args[first...]: (ms, function[, object]); host.clearTimeout's on
    // an id. False with an engine error when the arguments do not do.
    bool SetTimeout(JSContext* cx, const JS::CallArgs& args, unsigned first);
    void ClearTimeout(JSContext* cx, JS::HandleValue id);

    // ---- window objects (js_wnd.cpp; window thread) ----

    // A wrapped window joins or leaves the set the host's end lets go of.
    void NoteWindow(GuiHandle handle) { windows_.insert(handle); }
    void ForgetWindow(GuiHandle handle) { windows_.erase(handle); }

private:
    // What the host keeps of a thread besides the public record: the suspended generator and
    // the script position of the call that suspended it (for the time-out warning).
    struct SuspendedCall {
        std::optional<JS::PersistentRootedObject> generator;
        bool stepping = false;    // the generator's next() runs now
        bool resume_now = false;  // a suspension was undone: the token's yield gives null at once
        std::string wait_file;
        unsigned wait_line = 0;
    };
    // One timeout entry; its function and object are roots only while it is set.
    struct Timeout {
        bool set = false;
        uint64_t wake = 0;
        uint16_t sequence = 0;
        std::optional<JS::PersistentRootedValue> function;
        std::optional<JS::PersistentRootedObject> object;
    };
    class RunningScope;

    bool StartEngine();
    void TearDown();

    // js_host_thread.cpp
    bool StartThreads(JSContext* cx);
    void StopThreads();
    SuspendedCall& CallOf(const ScriptThread* thread) { return calls_[thread->number]; }
    const SuspendedCall& CallOf(const ScriptThread* thread) const { return calls_[thread->number]; }
    void EndCall(ScriptThread* thread);
    bool IsToken(const JS::Value& value) const;
    bool Step(JSContext* cx, ScriptThread* thread, JS::HandleValue first_value);
    void Close(JSContext* cx, ScriptThread* thread, JS::HandleValue generator);
    // js_host_timeout.cpp
    void ClearTimeouts();
    void FireTimeouts(uint64_t now);
    // js_wnd.cpp: every wrapped window loses its hook and its root, and each object its handle.
    void ReleaseWindows();

    std::recursive_mutex lock_;  // the script lock
    std::atomic<const SysClock*> clock_{nullptr};
    std::atomic<JsModuleListSource> module_list_{nullptr};
    std::thread::id window_thread_;

    JSContext* cx_ = nullptr;
    std::optional<JS::PersistentRootedObject> global_;
    JS::Realm* outer_realm_ = nullptr;
    bool realm_entered_ = false;

    std::array<ScriptThread, kScriptThreads> threads_;
    std::array<SuspendedCall, kScriptThreads> calls_;
    std::vector<ScriptThread*> running_;  // the threads whose code runs now, innermost last
    std::optional<JS::PersistentRootedObject> token_;
    std::optional<JS::PersistentRootedValue> next_;  // the engine's own generator next()

    std::array<Timeout, kScriptTimeouts> timeouts_;
    std::set<GuiHandle> windows_;  // every window whose user word holds one of our roots
};
