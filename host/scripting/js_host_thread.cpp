// The 16 script threads and the suspension of their calls.
//
// A script thread is a record on the one engine context (js_host.cpp), not an OS thread: it says
// whether a call runs on it (Working), waits (Sleep, Wait) or is free (Idle). A call that may
// wait is a generator function. Js_ThreadCall calls the function; when the result is a generator
// object the thread keeps it (a persistent root: the collector moves objects) and steps it with
// next(). A suspending native (host.sleep, host.sendCmsgRq) marks the thread Sleep or Wait and
// returns the suspend token; the script yields the token, next() returns to the host, and nothing
// of the call is left on the machine stack. Js_ThreadResume steps the generator again with the
// value the wait ended with. A step whose yielded value is not the token of a marked thread is
// not a suspension the host knows how to end, so the call is closed (its finally blocks run).
// A plain function completes at once; it cannot suspend.
//
// Where a native may suspend: only when the script code that called it is the body of a
// generator that the host is stepping now, directly or through yield* (the frame below the
// caller is the engine's own generator resumption). A callback of a native (a sort comparator),
// a plain function (called directly or through Function.call/apply) and code run while loading
// cannot: the token would be returned to code that cannot yield it.
//
// Calls nest: a native may lead to another Js_CallFunction on another thread while the first
// thread is still Working, so the running threads form a stack (Js_CurrentThread is its top).
//
// Locking: everything here runs under the script lock (js_internal.h), taken by the callers.
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Object.h>
#include <js/SavedFrameAPI.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/log.h"
#include "host/runtime/comm.h"
#include "host/runtime/protolog.h"
#include "host/scripting/js_internal.h"

namespace {

using quenda::kLogError;
using quenda::kLogWarning;

// What the host keeps of a thread besides the public record: the suspended generator and the
// script position of the call that suspended it (for the time-out warning).
struct ThreadCall {
    std::optional<JS::PersistentRootedObject> generator;
    bool stepping = false;    // the generator's next() runs now
    bool resume_now = false;  // a suspension was undone: the token's yield gives null at once
    std::string wait_file;
    unsigned wait_line = 0;
};

std::array<ScriptThread, kScriptThreads> g_threads;
std::array<ThreadCall, kScriptThreads> g_calls;
std::vector<ScriptThread*> g_running;  // the threads whose code runs now, innermost last
std::optional<JS::PersistentRootedObject> g_token;
std::optional<JS::PersistentRootedValue> g_next;  // the engine's own generator next()

ThreadCall& CallOf(const ScriptThread* thread) {
    return g_calls[thread->number];
}

// Pushes thread onto the running stack for as long as it lives.
class Running {
public:
    explicit Running(ScriptThread* thread) { g_running.push_back(thread); }
    ~Running() { g_running.pop_back(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

void CopyTitle(ScriptThread* thread, const char* title) {
    const size_t length = title ? strnlen(title, kScriptTitleMax) : 0;
    std::memcpy(thread->title, title ? title : "", length);
    thread->title[length] = 0;
}

void RecordCaller(JSContext* cx, ThreadCall& call) {
    JS::AutoFilename file;
    unsigned line = 0;
    if (JS::DescribeScriptedCaller(cx, &file, &line)) {
        call.wait_file = file.get() ? file.get() : "";
        call.wait_line = line;
    } else {
        call.wait_file.clear();
        call.wait_line = 0;
    }
}

void EndCall(ScriptThread* thread) {
    ThreadCall& call = CallOf(thread);
    call.generator.reset();
    call.stepping = false;
    thread->state = ScriptState::kIdle;
    // The script pages complete the request a finished call served here, when they exist.
}

bool IsToken(const JS::Value& value) {
    return g_token && value.isObject() && &value.toObject() == g_token->get();
}

// The engine's frame names are read as texts because the API gives no other view of a frame;
// they are those of this engine version and its tests pin them.
bool FrameIs(JSContext* cx, JS::HandleObject frame, bool self_hosted, const char* name) {
    JS::RootedString source(cx);
    if (JS::GetSavedFrameSource(cx, nullptr, frame, &source, JS::SavedFrameSelfHosted::Include) !=
            JS::SavedFrameResult::Ok ||
        !source)
        return false;
    bool is_self_hosted = false;
    if (!JS_StringEqualsLiteral(cx, source, "self-hosted", &is_self_hosted)) return false;
    if (is_self_hosted != self_hosted) return false;
    if (!name) return true;
    JS::RootedString display(cx);
    if (JS::GetSavedFrameFunctionDisplayName(cx, nullptr, frame, &display,
                                             JS::SavedFrameSelfHosted::Include) !=
            JS::SavedFrameResult::Ok ||
        !display)
        return false;
    bool equal = false;
    return JS_StringEqualsAscii(cx, display, name, &equal) && equal;
}

// True when the script code calling the running native is the body of a generator resumed by
// the engine's next(): its frame is a script's and the frame below it is next() itself or the
// engine's helper that resumes a generator on next()'s behalf.
bool CallerIsGeneratorBody(JSContext* cx) {
    JS::RootedObject top(cx);
    if (!JS::CaptureCurrentStack(cx, &top, JS::StackCapture(JS::MaxFrames(2))) || !top) {
        JS_ClearPendingException(cx);
        return false;
    }
    if (!FrameIs(cx, top, false, nullptr)) return false;
    JS::RootedObject below(cx);
    if (JS::GetSavedFrameParent(cx, nullptr, top, &below, JS::SavedFrameSelfHosted::Include) !=
            JS::SavedFrameResult::Ok ||
        !below)
        return false;
    return FrameIs(cx, below, true, "next") || FrameIs(cx, below, true, "InterpretGeneratorResume");
}

// Closes a generator whose yield the host cannot end: its finally blocks run, and cannot
// suspend (the thread is Working but no longer stepped).
void Close(JSContext* cx, ScriptThread* thread, JS::HandleValue generator) {
    Log_Printf(kLogError, "script: \"%s\" yielded a value other than a suspension; call closed",
               thread->title);
    thread->state = ScriptState::kWorking;
    JS::RootedObject object(cx, &generator.toObject());
    JS::RootedValue close(cx);
    JS::RootedValue ignored(cx);
    Running running(thread);
    if (!JS_GetProperty(cx, object, "return", &close) ||
        !JS::Call(cx, generator, close, JS::HandleValueArray::empty(), &ignored))
        Js_ReportPendingException(cx);
}

// Runs the thread's generator up to its next yield or its end. True when the call completed or
// suspended; false when it failed (logged).
bool Step(JSContext* cx, ScriptThread* thread, JS::HandleValue first_value) {
    ThreadCall& call = CallOf(thread);
    JS::RootedValue generator(cx, JS::ObjectValue(**call.generator));
    JS::RootedValue next(cx, g_next->get());
    JS::RootedValue value(cx, first_value);
    JS::RootedValue result(cx);
    JS::RootedObject record(cx);
    JS::RootedValue done(cx);
    JS::RootedValue yielded(cx);
    for (;;) {
        bool ok = false;
        {
            Running running(thread);
            call.stepping = true;
            call.resume_now = false;
            ok = JS::Call(cx, generator, next, JS::HandleValueArray(value), &result);
            call.stepping = false;
        }
        if (ok && result.isObject()) {
            record = &result.toObject();
            ok = JS_GetProperty(cx, record, "done", &done) &&
                 JS_GetProperty(cx, record, "value", &yielded);
        }
        if (!ok) {
            Js_ReportPendingException(cx);
            EndCall(thread);
            return false;
        }
        const bool marked =
            thread->state == ScriptState::kSleep || thread->state == ScriptState::kWait;
        if (JS::ToBoolean(done)) {
            // A suspending native whose token was never yielded: the call ended anyway, so its
            // mark must not keep the thread busy.
            if (marked)
                Log_Printf(kLogWarning, "js: %s:%u: warning: %s", call.wait_file.c_str(),
                           call.wait_line, "the call ended without yielding its suspension");
            EndCall(thread);
            return true;
        }
        if (!IsToken(yielded)) break;
        if (marked) return true;  // suspended
        if (!call.resume_now) break;
        value.setNull();  // a suspension undone by its native: go on at once
    }
    Close(cx, thread, generator);
    EndCall(thread);
    return false;
}

bool IsGeneratorObject(const JS::Value& value) {
    return value.isObject() && std::strcmp(JS::GetClass(&value.toObject())->name, "Generator") == 0;
}

// The delay of a native as whole milliseconds of an unsigned 32-bit number: truncated toward
// zero, NaN and negatives 0, anything larger the largest.
uint32_t WholeMs(double ms) {
    if (!(ms > 0)) return 0;
    if (ms >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(ms);
}

}  // namespace

bool Js_ThreadsStart(JSContext* cx) {
    for (unsigned i = 0; i < kScriptThreads; ++i) {
        g_threads[i] = ScriptThread{};
        g_threads[i].number = i;
        g_calls[i] = ThreadCall{};
    }
    g_running.clear();
    JS::RootedObject token(cx, JS_NewPlainObject(cx));
    if (!token) return false;
    // The next() of every generator, taken before any script can replace it.
    JS::RootedValue next(cx);
    JS::CompileOptions options(cx);
    options.setFileAndLine("host", 1);
    static constexpr char kNext[] = "Object.getPrototypeOf(function* () {}).prototype.next";
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, kNext, sizeof kNext - 1, JS::SourceOwnership::Borrowed) ||
        !JS::Evaluate(cx, options, source, &next) || !next.isObject()) {
        JS_ClearPendingException(cx);
        return false;
    }
    g_token.emplace(cx, token);
    g_next.emplace(cx, next);
    return true;
}

void Js_ThreadsStop() {
    for (unsigned i = 0; i < kScriptThreads; ++i) {
        g_calls[i] = ThreadCall{};
        g_threads[i] = ScriptThread{};
        g_threads[i].number = i;
    }
    g_running.clear();
    g_token.reset();
    g_next.reset();
}

ScriptThread* Js_Thread(unsigned number) {
    return number < kScriptThreads && Js_Context() ? &g_threads[number] : nullptr;
}

ScriptThread* Js_FindFreeThread() {
    if (!Js_Context()) return nullptr;
    for (ScriptThread& thread : g_threads)
        if (thread.state == ScriptState::kIdle) return &thread;
    return nullptr;
}

ScriptThread* Js_CurrentThread() {
    return g_running.empty() ? nullptr : g_running.back();
}

bool Js_ThreadCall(const char* title, JS::HandleObject this_obj, ScriptThread* thread,
                   JS::HandleValue fn, const JS::HandleValueArray& args) {
    JSContext* cx = Js_Context();
    if (!cx || !thread || thread->state != ScriptState::kIdle) return false;
    thread->state = ScriptState::kWorking;
    CopyTitle(thread, title);
    ++thread->invoke_count;
    const uint64_t start = Js_Now();
    JS::RootedObject self(cx, this_obj ? this_obj.get() : Js_Global());
    JS::RootedValue result(cx);
    bool ok = false;
    {
        Running running(thread);
        ok = JS_CallFunctionValue(cx, self, fn, args, &result);
    }
    if (!ok) {
        Js_ReportPendingException(cx);
        EndCall(thread);
    } else if (IsGeneratorObject(result)) {
        CallOf(thread).generator.emplace(cx, &result.toObject());
        ok = Step(cx, thread, JS::UndefinedHandleValue);
    } else {
        EndCall(thread);
    }
    thread->run_time += Js_Now() - start;
    return ok;
}

bool Js_ThreadResume(ScriptThread* thread, JS::HandleValue value) {
    JSContext* cx = Js_Context();
    if (!cx || !thread) return false;
    ThreadCall& call = CallOf(thread);
    if ((thread->state != ScriptState::kSleep && thread->state != ScriptState::kWait) ||
        !call.generator || call.stepping)
        return false;
    ++thread->invoke_count;
    thread->state = ScriptState::kWorking;
    const uint64_t start = Js_Now();
    const bool ok = Step(cx, thread, value);
    thread->run_time += Js_Now() - start;
    return ok;
}

// ---- suspension ----

bool Js_MaySuspend(JSContext* cx) {
    ScriptThread* thread = Js_CurrentThread();
    if (!cx || !thread || thread->state != ScriptState::kWorking) return false;
    const ThreadCall& call = CallOf(thread);
    return call.generator && call.stepping && CallerIsGeneratorBody(cx);
}

bool Js_SuspendSleep(JSContext* cx, uint32_t ms) {
    ScriptThread* thread = Js_CurrentThread();
    if (!cx || !thread || thread->state != ScriptState::kWorking) return false;
    thread->state = ScriptState::kSleep;
    thread->deadline = Js_Now() + ms;
    RecordCaller(cx, CallOf(thread));
    return true;
}

bool Js_SuspendForCmsg(JSContext* cx, CmsgTrailer* trailer, uint32_t ms) {
    ScriptThread* thread = Js_CurrentThread();
    if (!cx || !trailer || !thread || thread->state != ScriptState::kWorking) return false;
    ++thread->request_counter;
    thread->state = ScriptState::kWait;
    thread->deadline = Js_Now() + ms;
    trailer->kind = 1;
    trailer->thread = thread->number;
    trailer->counter = thread->request_counter;
    RecordCaller(cx, CallOf(thread));
    return true;
}

void Js_CancelSuspend(JSContext*) {
    ScriptThread* thread = Js_CurrentThread();
    if (!thread || (thread->state != ScriptState::kWait && thread->state != ScriptState::kSleep))
        return;
    thread->state = ScriptState::kWorking;
    // The native still returns the token, which the script yields; the thread then goes on at
    // once with null, as a call that did not suspend.
    CallOf(thread).resume_now = true;
}

JS::Value Js_SuspendToken() {
    return g_token ? JS::ObjectValue(**g_token) : JS::UndefinedValue();
}

// The script position of the call a thread waits in (empty, 0 when none).
void Js_ThreadWaitPosition(const ScriptThread* thread, const char** file, unsigned* line) {
    const ThreadCall& call = CallOf(thread);
    *file = call.wait_file.c_str();
    *line = call.wait_line;
}

bool Js_ThreadStepping(const ScriptThread* thread) {
    return CallOf(thread).stepping;
}

// ---- natives ----

bool Js_NativeSleep(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    double ms = 0;
    if (!JS::ToNumber(cx, args.get(0), &ms)) return false;
    if (!Js_MaySuspend(cx)) {
        JS_ReportErrorASCII(cx, "sleep: can't suspend here");
        return false;
    }
    if (!Js_SuspendSleep(cx, WholeMs(ms))) {
        args.rval().setNull();
        return true;
    }
    args.rval().set(Js_SuspendToken());
    return true;
}

bool Js_NativeSendCmsgRq(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!args.get(0).isObject()) return false;
    double ms = 1000;
    if (args.length() > 1) {
        double given = 0;
        if (JS::ToNumber(cx, args[1], &given) && given >= 0)
            ms = given;
        else
            JS_ClearPendingException(cx);
    }
    args.rval().setNull();
    if (!Js_MaySuspend(cx)) {
        JS_ReportErrorASCII(cx, "sendCmsgRq: can't suspend here");
        return false;
    }
    CmsgTrailer trailer;
    if (!Js_SuspendForCmsg(cx, &trailer, WholeMs(ms))) return true;
    JS::RootedObject message(cx, &args[0].toObject());
    uint8_t buffer[kJsCmsgBuffer];
    const size_t length = Js_ObjectToCmsg(cx, message, buffer, sizeof buffer, &trailer);
    if (length == 0) {
        Js_CancelSuspend(cx);
        args.rval().set(Js_SuspendToken());
        return true;
    }
    ProtoLog_Hex(static_cast<uint32_t>(length), "COM:SNR", buffer);
    // No reply can come for a request that did not go out: the script goes on with null at
    // once instead of waiting out its time-out.
    if (!Comm_Send(static_cast<int32_t>(length), buffer)) {
        Js_CancelSuspend(cx);
        args.rval().set(Js_SuspendToken());
        return true;
    }
    args.rval().set(Js_SuspendToken());
    return true;
}

bool Js_NativeSetTitle(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ScriptThread* thread = Js_CurrentThread();
    if (!thread || thread->state != ScriptState::kWorking) return true;
    if (!args.get(0).isString()) {
        thread->title[0] = 0;
        return true;
    }
    std::string title;
    if (!Js_StringToLatin1(cx, args[0].toString(), &title)) return false;
    CopyTitle(thread, title.c_str());
    return true;
}
