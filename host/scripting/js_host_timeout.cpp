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
// Locking: the script lock, held by the natives' callers and by the tick.
#include <js/Conversions.h>

#include <array>
#include <cmath>
#include <optional>

#include "host/scripting/js_internal.h"

namespace {

struct ScriptTimeout {
    bool set = false;
    uint64_t wake = 0;
    uint16_t sequence = 0;
    std::optional<JS::PersistentRootedValue> function;
    std::optional<JS::PersistentRootedObject> object;
};

std::array<ScriptTimeout, kScriptTimeouts> g_timeouts;

// Far beyond any real delay, and small enough that adding it to the clock cannot overflow.
constexpr double kMaxDelayMs = 9007199254740992.0;  // 2^53

void Free(ScriptTimeout& entry) {
    entry.set = false;
    entry.wake = 0;
    entry.function.reset();
    entry.object.reset();
}

void Clear(JSContext* cx, JS::HandleValue id_value) {
    if (id_value.isNull()) return;
    uint32_t id = 0;
    if (!JS::ToUint32(cx, id_value, &id)) {
        JS_ClearPendingException(cx);
        return;
    }
    const uint32_t entry = id >> 16;
    if (entry < 1 || entry > kScriptTimeouts) return;
    ScriptTimeout& timeout = g_timeouts[entry - 1];
    if (timeout.set && timeout.sequence == (id & 0xFFFF)) Free(timeout);
}

// setTimeout's work on args[first...]: (ms, function[, object]).
bool Set(JSContext* cx, const JS::CallArgs& args, unsigned first) {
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
        ScriptTimeout& entry = g_timeouts[i];
        if (entry.set) continue;
        entry.set = true;
        entry.wake = Js_Now() + static_cast<uint64_t>(ms);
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

}  // namespace

void Js_TimeoutsClear() {
    for (ScriptTimeout& entry : g_timeouts) {
        Free(entry);
        entry.sequence = 0;
    }
}

void Js_TimeoutsFire(uint64_t now) {
    JSContext* cx = Js_Context();
    if (!cx) return;
    for (ScriptTimeout& entry : g_timeouts) {
        if (!entry.set || entry.wake > now) continue;
        ScriptThread* thread = Js_FindFreeThread();
        if (!thread) return;
        JS::RootedValue function(cx, entry.function->get());
        JS::RootedObject object(cx, entry.object ? entry.object->get() : Js_Global());
        Free(entry);
        if (function.isObject() && JS::IsCallable(&function.toObject()))
            Js_ThreadCall("timeout", object, thread, function, JS::HandleValueArray::empty());
    }
}

bool Js_NativeSetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
    return Set(cx, JS::CallArgsFromVp(argc, vp), 0);
}

bool Js_NativeResetTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Clear(cx, args.get(0));
    return Set(cx, args, 1);
}

bool Js_NativeClearTimeout(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Clear(cx, args.get(0));
    args.rval().setNull();
    return true;
}
