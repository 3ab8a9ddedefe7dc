// The script host's inside, shared by the files of host/scripting: the engine context, the 16
// script threads, suspension, the conversions between script values and host values, and the
// definers of the script objects.
//
// One engine context on the window thread runs every script. The 16 script threads are records
// on that context: a call that may suspend is a generator function; a suspending native
// (host.sleep, host.sendCmsgRq) marks the calling thread Sleep or Wait and returns the suspend
// token, which the script yields; the host later resumes the generator with next(value). Nothing
// of a suspended call stays on the machine stack, so calls resume in any order. Every object kept
// between calls (suspended generators, timeout functions) is a persistent root: the collector
// moves objects, so no raw JSObject* outlives the call it was read in.
//
// Locking: the script lock (recursive) is held by whoever touches the engine or the thread
// table: the window thread for calls, replies and ticks, the HTTP server thread for script pages.
// The natives run inside a call and so always hold it already.
#pragma once

#include <js/CallArgs.h>
#include <js/RootingAPI.h>
#include <jsapi.h>

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

class SysClock;

// ---- the engine ----

// Initialises the engine library once per process (and shuts it down at process exit). Every
// piece of code that makes a context calls it first; true when the engine can be used.
bool Js_EngineInit();

// The context and global object of the running host; null before Js_HostInit and after
// Js_HostShutdown.
JSContext* Js_Context();
JSObject* Js_Global();
std::recursive_mutex& Js_Lock();

// The host clock (milliseconds since start) used for deadlines, wake times and run times; tests
// put a manual clock in (null restores the real one). Set it only while no call is suspended.
void Js_SetClock(const SysClock* clock);
uint64_t Js_Now();

// ---- script threads ----

enum class ScriptState : uint32_t { kIdle = 0, kWorking = 1, kSleep = 2, kWait = 3 };

inline constexpr unsigned kScriptThreads = 16;
inline constexpr unsigned kScriptTimeouts = 64;
inline constexpr size_t kScriptTitleMax = 63;

struct ScriptHttpRequest;  // a script page's request (the script pages own it)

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

// The thread of that number (0-15), or null.
ScriptThread* Js_Thread(unsigned number);
// The lowest-numbered Idle thread, or null.
ScriptThread* Js_FindFreeThread();
// The script thread whose code is running now (the innermost one when calls nest), or null for
// code that runs outside any script thread (loading, console code).
ScriptThread* Js_CurrentThread();

// Runs fn on thread as a resumable call with this_obj (the global object when null) as `this`.
// True when it completed or ended suspended; false when it failed (the error is logged).
bool Js_ThreadCall(const char* title, JS::HandleObject this_obj, ScriptThread* thread,
                   JS::HandleValue fn, const JS::HandleValueArray& args);
// The function held by obj's data property `name` (own only, or also inherited), or false with
// fn left undefined. Never runs a getter of the scripts: a handler lookup must not run code.
bool Js_FindHandler(JSContext* cx, JS::HandleObject obj, const char* name, bool own_only,
                    JS::MutableHandleValue fn);
// Resumes the suspended call of thread with value; false when it is not suspended or failed.
bool Js_ThreadResume(ScriptThread* thread, JS::HandleValue value);

// ---- suspension (for host.sleep and host.sendCmsgRq) ----

// The request trailer of a message sent with host.sendCmsgRq: kind 1, the thread's number and
// its request counter.
struct CmsgTrailer {
    uint8_t kind = 0;
    uint32_t thread = 0;
    uint32_t counter = 0;
};

// True when the native now running may suspend: it was called by a generator of the current
// script thread, which is Working.
bool Js_MaySuspend(JSContext* cx);
// Mark the current thread Sleep until now + ms, or Wait for a reply until now + ms (taking the
// next request counter and filling trailer). Both record the script position of the caller for
// later warnings. False when there is no current thread or it is not Working.
bool Js_SuspendSleep(JSContext* cx, uint32_t ms);
bool Js_SuspendForCmsg(JSContext* cx, CmsgTrailer* trailer, uint32_t ms);
// Undoes Js_SuspendForCmsg when the request could not be sent: the thread is Working again.
void Js_CancelSuspend(JSContext* cx);
// The value a suspending native returns for the script to yield.
JS::Value Js_SuspendToken();

// ---- natives of `host` that belong to the thread machinery ----

// host.sleep, host.sendCmsgRq, host.setTitle.
bool Js_NativeSleep(JSContext* cx, unsigned argc, JS::Value* vp);
bool Js_NativeSendCmsgRq(JSContext* cx, unsigned argc, JS::Value* vp);
bool Js_NativeSetTitle(JSContext* cx, unsigned argc, JS::Value* vp);

// ---- timeouts (host.setTimeout, host.resetTimeout, host.clearTimeout) ----

bool Js_NativeSetTimeout(JSContext* cx, unsigned argc, JS::Value* vp);
bool Js_NativeResetTimeout(JSContext* cx, unsigned argc, JS::Value* vp);
bool Js_NativeClearTimeout(JSContext* cx, unsigned argc, JS::Value* vp);

// ---- reports ----

// Logs a warning as the engine's warning report would: "js: FILE:LINE: warning: TEXT", with the
// script position of the running script (none: empty file, line 0).
void Js_ReportWarning(JSContext* cx, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Takes the pending exception of a failed call and logs it: "js: FILE:LINE: MESSAGE" at level 3.
void Js_ReportPendingException(JSContext* cx);

// ---- argument conversion and texts ----

// Converts args[0..] by format, one character per argument: b -> int*, d/i -> int32_t*,
// f -> double*, s -> std::string* (each character's low 8 bits), u -> uint32_t*; "|" makes the
// rest optional; any other character skips one argument and takes no destination. False (with
// the engine's error, or "too few arguments") when a conversion fails or a required argument is
// missing.
bool Js_ConvertArgs(JSContext* cx, const JS::CallArgs& args, const char* format, ...);
bool Js_ConvertArgsV(JSContext* cx, const JS::CallArgs& args, unsigned first, const char* format,
                     va_list ap);
// A script text of exactly those bytes (each byte one character); the empty text for none.
// False (result null, logged) when the engine cannot make it.
bool Js_NewStringN(const char* bytes, size_t length, JSContext* cx, JS::MutableHandleValue result);
bool Js_NewStringZ(const char* text, JSContext* cx, JS::MutableHandleValue result);
// The text as host bytes, each character's low 8 bits (js_args.cpp). False on an engine failure.
bool Js_StringToLatin1(JSContext* cx, JSString* str, std::string* out);
// The d/i conversion of Js_ConvertArgs: the number rounded to the nearest integer (halves up); a
// value that is not finite or does not fit 32 bits is reported as an engine error (false).
bool Js_ToInt32Rounded(JSContext* cx, JS::HandleValue value, int32_t* out);

// ---- tagged messages as script objects ----

inline constexpr size_t kJsCmsgBuffer = 4096;
inline constexpr unsigned kJsCmsgMaxDepth = 32;

// Encodes obj into buffer; the length written, or 0 when it cannot be encoded (nothing to send).
size_t Js_ObjectToCmsg(JSContext* cx, JS::HandleObject obj, uint8_t* buffer, size_t size,
                       const CmsgTrailer* trailer);
// A new object of class cmsg from the message bytes; false when the message is malformed.
bool Js_CmsgToObject(JSContext* cx, const uint8_t* bytes, size_t length,
                     JS::MutableHandleObject result);
// prefix and the tag's four characters (most significant first) into name (at least 8 bytes);
// false when the tag is not printable.
bool Js_CmsgFieldName(uint32_t tag, char* name, const char* prefix);

// ---- formatter ----

inline constexpr size_t kJsFormatBuffer = 32768;

// Formats args[first] (the format text) with the values after it into buffer (size bytes, at
// most size - 1 characters and a zero byte). False when args[first] is not a text.
bool Js_Sprintf(char* buffer, size_t size, JSContext* cx, const JS::CallArgs& args,
                unsigned first = 0);

// ---- script objects ----

// A native whose service this build does not have yet: the call fails with the engine error
// "<kName>: not available yet" (kName names the object and the native: "host.sendVdMsg").
template <const char* kName>
bool Js_NotYet(JSContext* cx, unsigned, JS::Value*) {
    JS_ReportErrorASCII(cx, "%s: not available yet", kName);
    return false;
}

JSObject* Js_DefineHost(JSContext* cx, JS::HandleObject global);
JSObject* Js_DefineLog(JSContext* cx, JS::HandleObject global);
JSObject* Js_DefineMod(JSContext* cx, JS::HandleObject global);
JSObject* Js_DefineGui(JSContext* cx, JS::HandleObject global);
// Lets go of every window object before the context ends: each wrapped window loses its hook and
// its root, and each object its handle (the windows themselves stay in the tree).
void Js_GuiRelease();

// ---- the script host's own files (js_host*.cpp) ----

// Thread records and their suspended calls: made ready for the context after it exists, and
// emptied (every generator root released, every record Idle) before it is destroyed.
bool Js_ThreadsStart(JSContext* cx);
void Js_ThreadsStop();
// The timeout table: every entry freed and its roots released (start and end of the host); and
// the timer tick's scan, which fires due entries while a thread is free.
void Js_TimeoutsClear();
void Js_TimeoutsFire(uint64_t now);
// The script position of the host.sleep or host.sendCmsgRq call a thread waits in (empty and 0
// when unknown), and whether its generator runs now (a running call cannot be resumed).
void Js_ThreadWaitPosition(const ScriptThread* thread, const char** file, unsigned* line);
bool Js_ThreadStepping(const ScriptThread* thread);
