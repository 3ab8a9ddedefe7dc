// The scripts' one-shot timeouts: 64 entries, each a function (and the object to call it on)
// with a wake time of the host clock.
//
// A script sees an entry through its id, (entry + 1) << 16 | sequence: the sequence grows each
// time the entry is taken, so the id of a timeout that has fired, or been cleared and taken
// again, no longer matches and clearing it changes nothing. An entry is in use exactly while its
// `set` flag is up (a wake time of 0 is an ordinary time for a clock that starts at 0); its
// function and object are persistent roots only while it is set.
//
// The timer tick fires due entries in entry order, each on a free script thread; when no thread
// is free the scan stops and the rest wait for a later tick. An entry is freed before its
// function runs, so the function may set a new timeout, even in the same entry.
//
// The table is the ScriptHost's (script_host.h); the natives reach it through their context.
// Window thread; under the script lock, held by the natives' callers and by the tick.
#include <js/Conversions.h>

#include <cmath>
#include <optional>

#include "host/scripting/js_internal.h"

namespace {

// Far beyond any real delay, and small enough that adding it to the clock cannot overflow.
constexpr double kMaxDelayMs = 9007199254740992.0;  // 2^53

template <typename Entry>
void Free(Entry& entry) {
    entry.set = false;
    entry.wake = 0;
    entry.function.reset();
    entry.object.reset();
}

}  // namespace

void ScriptHost::ClearTimeout(JSContext* cx, JS::HandleValue id_value) {
    if (id_value.isNull()) return;
    uint32_t id = 0;
    if (!JS::ToUint32(cx, id_value, &id)) {
        JS_ClearPendingException(cx);
        return;
    }
    const uint32_t entry = id >> 16;
    if (entry < 1 || entry > kScriptTimeouts) return;
    Timeout& timeout = timeouts_[entry - 1];
    if (timeout.set && timeout.sequence == (id & 0xFFFF)) Free(timeout);
}

bool ScriptHost::SetTimeout(JSContext* cx, const JS::CallArgs& args, unsigned first) {
    double ms = 0;
    if (!JS::ToNumber(cx, args.get(first), &ms)) return false;
    if (!(ms > 0)) ms = 0;
    ms = std::min(std::trunc(ms), kMaxDelayMs);
    JS::HandleValue function = args.get(first + 1);
    if (!function.isObject() || !JS::IsCallable(&function.toObject())) {
        JS_ReportErrorASCII(cx, "setTimeout needs a function");
        return false;
    }
    JS::HandleValue object = args.get(first + 2);
    for (uint32_t i = 0; i < kScriptTimeouts; ++i) {
        Timeout& entry = timeouts_[i];
        if (entry.set) continue;
        entry.set = true;
        entry.wake = Now() + static_cast<uint64_t>(ms);
        ++entry.sequence;
        entry.function.emplace(cx, function);
        if (object.isObject()) entry.object.emplace(cx, &object.toObject());
        args.rval().setNumber((i + 1) << 16 | entry.sequence);
        return true;
    }
    Js_ReportWarning(cx, "No free timeout slot");
    args.rval().setNull();
    return true;
}

void ScriptHost::ClearTimeouts() {
    for (Timeout& entry : timeouts_) {
        Free(entry);
        entry.sequence = 0;
    }
}

void ScriptHost::FireTimeouts(uint64_t now) {
    JSContext* cx = cx_;
    if (!cx) return;
    for (Timeout& entry : timeouts_) {
        if (!entry.set || entry.wake > now) continue;
        ScriptThread* thread = FindFreeThread();
        if (!thread) return;
        JS::RootedValue function(cx, entry.function->get());
        JS::RootedObject object(cx, entry.object ? entry.object->get() : global());
        Free(entry);
        if (function.isObject() && JS::IsCallable(&function.toObject()))
            ThreadCall("timeout", object, thread, function, JS::HandleValueArray::empty());
    }
}

namespace {

// The host whose table a timeout native works on; null (with the engine error) for a context
// without one.
ScriptHost* HostOf(JSContext* cx, const char* native) {
    ScriptHost* host = ScriptHost::From(cx);
    if (!host) JS_ReportErrorASCII(cx, "%s: no script host", native);
    return host;
}

}  // namespace

bool Js_NativeSetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
    ScriptHost* host = HostOf(cx, "setTimeout");
    return host && host->SetTimeout(cx, JS::CallArgsFromVp(argc, vp), 0);
}

bool Js_NativeResetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ScriptHost* host = HostOf(cx, "resetTimeout");
    if (!host) return false;
    host->ClearTimeout(cx, args.get(0));
    return host->SetTimeout(cx, args, 1);
}

bool Js_NativeClearTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ScriptHost* host = HostOf(cx, "clearTimeout");
    if (!host) return false;
    host->ClearTimeout(cx, args.get(0));
    args.rval().setNull();
    return true;
}
