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
// The state all this works on belongs to one ScriptHost (script_host.h), reached from the context
// with ScriptHost::From; nothing here keeps state of its own.
//
// Threads and locking: the window thread only. The natives run inside a call of the host and so
// always hold the script lock already.
#pragma once

#include <js/CallArgs.h>
#include <js/RootingAPI.h>
#include <jsapi.h>

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/runtime/host_msg.h"
#include "host/scripting/script_host.h"

// Host message ids come from host/runtime/host_msg.h (kHostMsg*): host.reboot posts
// kHostMsgQuit; kHostMsgEngine and kHostMsgScriptPage lead into the host through its hooks.

// ---- the engine ----

// Initialises the engine library once per process (and shuts it down at process exit). Every
// piece of code that makes a context calls it first; true when the engine can be used.
bool Js_EngineInit();

// The host clock of cx's host (milliseconds); the real clock for a context without a host.
uint64_t Js_Now(JSContext* cx);

// The script thread whose code is running now on cx's host, or null (also for a bare context).
ScriptThread* Js_CurrentThread(JSContext* cx);

// The function held by obj's data property `name` (own only, or also inherited), or false with
// fn left undefined. Never runs a getter of the scripts: a handler lookup must not run code.
bool Js_FindHandler(JSContext* cx, JS::HandleObject obj, const char* name, bool own_only,
                    JS::MutableHandleValue fn);

// ---- suspension (for host.sleep and host.sendCmsgRq) ----
//
// A native may suspend only when it was called by a generator of the current script thread,
// which is Working. The suspend calls mark the current thread Sleep until now + ms, or Wait for a
// reply until now + ms (taking the next request counter and filling trailer); both record the
// script position of the caller for later warnings and are false when there is no current thread
// or it is not Working. Js_CancelSuspend undoes a Wait whose request could not be sent: the
// thread is Working again. Js_SuspendToken is the value a suspending native returns for the
// script to yield. Each goes through cx's host (ScriptHost::From); a bare context cannot suspend.
bool Js_MaySuspend(JSContext* cx);
bool Js_SuspendSleep(JSContext* cx, uint32_t ms);
bool Js_SuspendForCmsg(JSContext* cx, CmsgTrailer* trailer, uint32_t ms);
void Js_CancelSuspend(JSContext* cx);
JS::Value Js_SuspendToken(JSContext* cx);

// ---- ends of a script without an exception ----
//
// A native that returns false with no exception pending ends the calling script without a
// message, and no try/catch of the script sees it. The host does that on purpose only for the
// cases listed here, where the console's scripts rely on the script simply stopping (a dead
// window, a message or array that is not one): every such end goes through Js_StopScript with
// its reason, so this list is the one place they are written down. Every other native failure
// sets an engine error (a catchable exception) or passes on the engine's own failure.
enum class JsStop {
    kNotAWindow,     // a window method on an object that is not, or no longer, a live window
    kNotAMessage,    // host.sendCmsg, host.sendInitCmsg, host.sendCmsgRq given a non-object
    kNotAnArray,     // host.arrtostr, list.setColumns, the meter's and the equaliser's array
                     // setters given a non-array (or one of the wrong length)
    kNotAnObject,    // an object argument (a style, a date) that is something else
    kNotAText,       // host.sprintf and log.*_f given a format that is not a text
};
[[nodiscard]] inline bool Js_StopScript(JsStop) {
    return false;
}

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
// Takes the pending exception of a failed call and logs it: "js: FILE:LINE: MESSAGE" at kLogError.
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
// most size - 1 characters and a zero byte). False when args[first] is not a text (the calling
// script stops: JsStop::kNotAText).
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
