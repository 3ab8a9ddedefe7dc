// The 16 script threads and the suspension of their calls.
//
// A script thread is a record on the one engine context (js_host.cpp), not an OS thread: it says
// whether a call runs on it (Working), waits (Sleep, Wait) or is free (Idle). A call that may
// wait is a generator function. ThreadCall calls the function; when the result is a generator
// object the thread keeps it (a persistent root: the collector moves objects) and steps it with
// next(). A suspending native (host.sleep, host.sendCmsgRq) marks the thread Sleep or Wait and
// returns the suspend token; the script yields the token, next() returns to the host, and nothing
// of the call is left on the machine stack. ThreadResume steps the generator again with the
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
// Calls nest: a native may lead to another CallFunction on another thread while the first thread
// is still Working, so the running threads form a stack (CurrentThread is its top).
//
// The records, the suspended calls, the stack, the token and next() are the ScriptHost's
// (script_host.h). Window thread only; everything here runs under the host's script lock, taken
// by the entry points that lead here.
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Object.h>
#include <js/SavedFrameAPI.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>

#include <cassert>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cmsg/msg_tags.h"
#include "common/platform/log.h"
#include "host/runtime/comm.h"
#include "host/runtime/protolog.h"
#include "host/scripting/js_internal.h"

namespace {

using quenda::kLogError;
using quenda::kLogWarning;

void CopyTitle(ScriptThread* thread, const char* title) {
    const size_t length = title ? strnlen(title, kScriptTitleMax) : 0;
    std::memcpy(thread->title, title ? title : "", length);
    thread->title[length] = 0;
}

void RecordCaller(JSContext* cx, std::string* wait_file, unsigned* wait_line) {
    JS::AutoFilename file;
    unsigned line = 0;
    if (JS::DescribeScriptedCaller(cx, &file, &line)) {
        *wait_file = file.get() ? file.get() : "";
        *wait_line = line;
    } else {
        wait_file->clear();
        *wait_line = 0;
    }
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

// Pushes thread onto the host's running stack for as long as it lives.
class ScriptHost::RunningScope {
public:
    RunningScope(ScriptHost* host, ScriptThread* thread) : host_(host) {
        host_->running_.push_back(thread);
    }
    ~RunningScope() { host_->running_.pop_back(); }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

private:
    ScriptHost* host_;
};

void ScriptHost::EndCall(ScriptThread* thread) {
    SuspendedCall& call = CallOf(thread);
    call.generator.reset();
    call.stepping = false;
    thread->state = ScriptState::kIdle;
    // The script pages complete the request a finished call served here, when they exist.
}

bool ScriptHost::IsToken(const JS::Value& value) const {
    return token_ && value.isObject() && &value.toObject() == token_->get();
}

// Closes a generator whose yield the host cannot end: its finally blocks run, and cannot
// suspend (the thread is Working but no longer stepped).
void ScriptHost::Close(JSContext* cx, ScriptThread* thread, JS::HandleValue generator) {
    Log_Printf(kLogError, "script: \"%s\" yielded a value other than a suspension; call closed",
               thread->title);
    thread->state = ScriptState::kWorking;
    JS::RootedObject object(cx, &generator.toObject());
    JS::RootedValue close(cx);
    JS::RootedValue ignored(cx);
    RunningScope running(this, thread);
    if (!JS_GetProperty(cx, object, "return", &close) ||
        !JS::Call(cx, generator, close, JS::HandleValueArray::empty(), &ignored))
        Js_ReportPendingException(cx);
}

// Runs the thread's generator up to its next yield or its end. True when the call completed or
// suspended; false when it failed (logged).
bool ScriptHost::Step(JSContext* cx, ScriptThread* thread, JS::HandleValue first_value) {
    SuspendedCall& call = CallOf(thread);
    JS::RootedValue generator(cx, JS::ObjectValue(**call.generator));
    JS::RootedValue next(cx, next_->get());
    JS::RootedValue value(cx, first_value);
    JS::RootedValue result(cx);
    JS::RootedObject record(cx);
    JS::RootedValue done(cx);
    JS::RootedValue yielded(cx);
    for (;;) {
        bool ok = false;
        {
            RunningScope running(this, thread);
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

bool ScriptHost::StartThreads(JSContext* cx) {
    for (unsigned i = 0; i < kScriptThreads; ++i) {
        threads_[i] = ScriptThread{};
        threads_[i].number = i;
        calls_[i] = SuspendedCall{};
    }
    running_.clear();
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
    token_.emplace(cx, token);
    next_.emplace(cx, next);
    return true;
}

void ScriptHost::StopThreads() {
    for (unsigned i = 0; i < kScriptThreads; ++i) {
        calls_[i] = SuspendedCall{};
        threads_[i] = ScriptThread{};
        threads_[i].number = i;
    }
    running_.clear();
    token_.reset();
    next_.reset();
}

ScriptThread* ScriptHost::Thread(unsigned number) {
    return number < kScriptThreads && cx_ ? &threads_[number] : nullptr;
}

ScriptThread* ScriptHost::FindFreeThread() {
    if (!cx_) return nullptr;
    for (ScriptThread& thread : threads_)
        if (thread.state == ScriptState::kIdle) return &thread;
    return nullptr;
}

ScriptThread* ScriptHost::CurrentThread() {
    return running_.empty() ? nullptr : running_.back();
}

bool ScriptHost::ThreadCall(const char* title, JS::HandleObject this_obj, ScriptThread* thread,
                            JS::HandleValue fn, const JS::HandleValueArray& args) {
    JSContext* cx = cx_;
    if (!cx || !thread || thread->state != ScriptState::kIdle) return false;
    thread->state = ScriptState::kWorking;
    CopyTitle(thread, title);
    ++thread->invoke_count;
    assert(OnWindowThread());
    const uint64_t start = Now();
    JS::RootedObject self(cx, this_obj ? this_obj.get() : global());
    JS::RootedValue result(cx);
    bool ok = false;
    {
        RunningScope running(this, thread);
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
    thread->run_time += Now() - start;
    return ok;
}

bool ScriptHost::ThreadResume(ScriptThread* thread, JS::HandleValue value) {
    JSContext* cx = cx_;
    if (!cx || !thread) return false;
    SuspendedCall& call = CallOf(thread);
    if ((thread->state != ScriptState::kSleep && thread->state != ScriptState::kWait) ||
        !call.generator || call.stepping)
        return false;
    ++thread->invoke_count;
    thread->state = ScriptState::kWorking;
    const uint64_t start = Now();
    const bool ok = Step(cx, thread, value);
    thread->run_time += Now() - start;
    return ok;
}

// ---- suspension ----

bool ScriptHost::MaySuspend(JSContext* cx) {
    ScriptThread* thread = CurrentThread();
    if (!cx || !thread || thread->state != ScriptState::kWorking) return false;
    const SuspendedCall& call = CallOf(thread);
    return call.generator && call.stepping && CallerIsGeneratorBody(cx);
}

bool ScriptHost::SuspendSleep(JSContext* cx, uint32_t ms) {
    ScriptThread* thread = CurrentThread();
    if (!cx || !thread || thread->state != ScriptState::kWorking) return false;
    thread->state = ScriptState::kSleep;
    thread->deadline = Now() + ms;
    SuspendedCall& call = CallOf(thread);
    RecordCaller(cx, &call.wait_file, &call.wait_line);
    return true;
}

bool ScriptHost::SuspendForCmsg(JSContext* cx, CmsgTrailer* trailer, uint32_t ms) {
    ScriptThread* thread = CurrentThread();
    if (!cx || !trailer || !thread || thread->state != ScriptState::kWorking) return false;
    ++thread->request_counter;
    thread->state = ScriptState::kWait;
    thread->deadline = Now() + ms;
    trailer->kind = kStampRequest;
    trailer->thread = thread->number;
    trailer->counter = thread->request_counter;
    SuspendedCall& call = CallOf(thread);
    RecordCaller(cx, &call.wait_file, &call.wait_line);
    return true;
}

void ScriptHost::CancelSuspend() {
    ScriptThread* thread = CurrentThread();
    if (!thread || (thread->state != ScriptState::kWait && thread->state != ScriptState::kSleep))
        return;
    thread->state = ScriptState::kWorking;
    // The native still returns the token, which the script yields; the thread then goes on at
    // once with null, as a call that did not suspend.
    CallOf(thread).resume_now = true;
}

JS::Value ScriptHost::SuspendToken() const {
    return token_ ? JS::ObjectValue(**token_) : JS::UndefinedValue();
}

// The script position of the call a thread waits in (empty, 0 when none).
void ScriptHost::ThreadWaitPosition(const ScriptThread* thread, const char** file,
                                    unsigned* line) const {
    const SuspendedCall& call = CallOf(thread);
    *file = call.wait_file.c_str();
    *line = call.wait_line;
}

bool ScriptHost::ThreadStepping(const ScriptThread* thread) const {
    return CallOf(thread).stepping;
}

// ---- the suspension calls of the natives: through the context's host ----

bool Js_MaySuspend(JSContext* cx) {
    ScriptHost* host = ScriptHost::From(cx);
    return host && host->MaySuspend(cx);
}

bool Js_SuspendSleep(JSContext* cx, uint32_t ms) {
    ScriptHost* host = ScriptHost::From(cx);
    return host && host->SuspendSleep(cx, ms);
}

bool Js_SuspendForCmsg(JSContext* cx, CmsgTrailer* trailer, uint32_t ms) {
    ScriptHost* host = ScriptHost::From(cx);
    return host && host->SuspendForCmsg(cx, trailer, ms);
}

void Js_CancelSuspend(JSContext* cx) {
    if (ScriptHost* host = ScriptHost::From(cx)) host->CancelSuspend();
}

JS::Value Js_SuspendToken(JSContext* cx) {
    const ScriptHost* host = ScriptHost::From(cx);
    return host ? host->SuspendToken() : JS::UndefinedValue();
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
    args.rval().set(Js_SuspendToken(cx));
    return true;
}

bool Js_NativeSendCmsgRq(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!args.get(0).isObject()) return Js_StopScript(JsStop::kNotAMessage);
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
        args.rval().set(Js_SuspendToken(cx));
        return true;
    }
    ProtoLog_Hex(static_cast<uint32_t>(length), "COM:SNR", buffer);
    // No reply can come for a request that did not go out: the script goes on with null at
    // once instead of waiting out its time-out.
    if (!Comm_Send(static_cast<int32_t>(length), buffer)) {
        Js_CancelSuspend(cx);
        args.rval().set(Js_SuspendToken(cx));
        return true;
    }
    args.rval().set(Js_SuspendToken(cx));
    return true;
}

bool Js_NativeSetTitle(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ScriptThread* thread = Js_CurrentThread(cx);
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
