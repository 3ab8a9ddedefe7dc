// The script host: the one engine context that runs every script, its start and end, the loading
// of the script files, calls of script functions by name, replies to waiting requests, the timer
// tick and the reports of script errors and warnings.
//
// One context on the window thread serves all 16 script threads (js_host_thread.cpp): a script
// thread is a record whose suspended call is a generator kept as a persistent root, so no call
// needs a context or a machine stack of its own, and calls resume in any order. All of it belongs
// to one ScriptHost (script_host.h), the context's private.
//
// Start order: the context (8 MB heap limit) and the engine's self-hosted code, the
// global object of class "global" with the standard classes, then the script objects in their
// fixed order, the thread records and the timeouts, and last the script files. A failing step
// undoes what was made; until a start succeeds, and after Shutdown, every entry is a
// harmless no-op that reports failure. Shutdown releases every root before it destroys the
// context, so the host can be started again.
//
// Locking: the host's script lock (recursive) is held by every entry here while it touches the
// engine or the thread table; a native that leads to another CallFunction on the same thread
// takes it again.
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Warnings.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "common/cmsg/msg_tags.h"
#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "common/util/str.h"
#include "host/runtime/comm.h"
#include "host/scripting/js.h"
#include "host/scripting/js_internal.h"

namespace {

using quenda::kLogError;
using quenda::kLogInfo;
using quenda::kLogWarning;

constexpr uint32_t kHeapLimit = 8u * 1024 * 1024;
constexpr size_t kMaxCallValues = 32;
constexpr const char kScriptFolder[] = "scripts";
constexpr const char kScriptList[] = "scripts.def";

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// The engine's warnings of every kind. The engine of this host has no strict warnings (its
// option is gone), so the "strict " mark of the log line is always empty.
void WarningReporter(JSContext*, JSErrorReport* report) {
    const char* file = report->filename ? report->filename : "";
    const char* message = report->message().c_str();
    Log_Printf(kLogWarning, "js: %s:%u: %swarning: %s", file, report->lineno, "",
               message ? message : "");
}

bool ReadWholeFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return false;
    *text = buffer.str();
    return true;
}

// Compiles and runs one script file in the global scope, its path the file name of its
// messages. False (logged) when it does not compile or fails while it runs.
bool LoadScriptFile(JSContext* cx, const std::string& path) {
    std::string text;
    if (!ReadWholeFile(path, &text)) {
        Log_Printf(kLogError, "js: cannot read script file %s", path.c_str());
        return false;
    }
    JS::CompileOptions options(cx);
    options.setFileAndLine(path.c_str(), 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    JS::RootedValue ignored(cx);
    if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed) ||
        !JS::Evaluate(cx, options, source, &ignored)) {
        Js_ReportPendingException(cx);
        return false;
    }
    return true;
}

// The script list, scripts/scripts.def relative to the working folder: "source = FILE" lines
// name the files (relative to scripts/), loaded in order until the first that fails.
bool LoadScriptsDef(JSContext* cx) {
    char list[64];
    std::snprintf(list, sizeof list, "%s/%s", kScriptFolder, kScriptList);
    Log_Printf(kLogInfo, "js: loading scripts, using .def file %s", list);
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(list, "re"), &std::fclose);
    if (!file) return true;
    bool all = true;
    char line[512];
    while (Str_ReadConfigLine(sizeof line, file.get(), line)) {
        char key[256];
        char value[256];
        if (!Str_ParseKeyValue(line, sizeof key, key, value, sizeof value)) continue;
        if (std::strcmp(key, "source") != 0) continue;
        const std::string path = std::string(kScriptFolder) + "/" + value;
        if (!LoadScriptFile(cx, path)) {
            all = false;
            break;
        }
    }
    file.reset();
    Log_Printf(kLogInfo, "js: scripts loaded");
    return all;
}

// The arguments of a call by name, each rooted until the call has returned.
bool BuildArgs(JSContext* cx, const char* name, const char* format, const ScriptArg* args,
               size_t count, JS::RootedValueArray<kMaxCallValues>& values, size_t* built) {
    size_t n = 0;
    size_t next_arg = 0;
    for (const char* f = format ? format : ""; *f; ++f) {
        const char kind = *f;
        if (!std::strchr("bdiufsOCMW", kind)) continue;
        if (next_arg >= count) {
            Log_Printf(kLogError, "script: too few arguments, to call \"%s\"", name);
            return false;
        }
        const ScriptArg& arg = args[next_arg++];
        if (kind == 'M' || kind == 'W') {
            Log_Printf(kLogError, "script: VDCP arguments not available yet, to call \"%s\"", name);
            return false;
        }
        if (n >= kMaxCallValues) {
            Log_Printf(kLogError, "script: too many arguments, to call \"%s\"", name);
            return false;
        }
        JS::MutableHandleValue value = values[n];
        switch (kind) {
            case 'b':
                value.setBoolean(arg.number != 0);
                break;
            case 'd':
            case 'i':
                value.setInt32(static_cast<int32_t>(arg.number));
                break;
            case 'u':
                value.setNumber(static_cast<uint32_t>(arg.number));
                break;
            case 'f':
                value.setNumber(static_cast<double>(arg.number));
                break;
            case 's':
                if (!Js_NewStringZ(arg.text ? arg.text : "", cx, value)) return false;
                break;
            case 'O':
                value.set(arg.object ? *static_cast<const JS::Value*>(arg.object)
                                     : JS::NullValue());
                break;
            case 'C': {
                JS::RootedObject message(cx);
                if (!arg.bytes || !Js_CmsgToObject(cx, arg.bytes, arg.length, &message)) {
                    JS_ClearPendingException(cx);
                    return false;
                }
                value.setObject(*message);
                break;
            }
        }
        ++n;
    }
    *built = n;
    return true;
}

void LogPendingWithPosition(JSContext* cx, const JS::ExceptionStack& stack) {
    JS::ErrorReportBuilder builder(cx);
    if (!builder.init(cx, stack, JS::ErrorReportBuilder::WithSideEffects)) {
        JS_ClearPendingException(cx);
        Log_Printf(kLogError, "js: %s", "exception that cannot be reported");
        return;
    }
    const JSErrorReport* report = builder.report();
    const char* file = report && report->filename ? report->filename : "";
    const unsigned line = report ? report->lineno : 0;
    // The builder's text: an Error's "Name: message", any other thrown value its string form.
    const char* text = builder.toStringResult() ? builder.toStringResult().c_str() : "";
    Log_Printf(kLogError, "js: %s:%u: %s", file, line, text);
}

}  // namespace

// ---- the host object ----

ScriptHost::ScriptHost() {
    for (unsigned i = 0; i < kScriptThreads; ++i) threads_[i].number = i;
}

ScriptHost::~ScriptHost() {
    Shutdown();
}

ScriptHost* ScriptHost::From(JSContext* cx) {
    return cx ? static_cast<ScriptHost*>(JS_GetContextPrivate(cx)) : nullptr;
}

bool ScriptHost::OnWindowThread() const {
    return !cx_ || std::this_thread::get_id() == window_thread_;
}

void ScriptHost::SetClock(const SysClock* clock) {
    clock_.store(clock);
}

uint64_t ScriptHost::Now() const {
    const SysClock* clock = clock_.load();
    return clock ? clock->NowMs() : Sys_GetMs();
}

void ScriptHost::SetModuleListSource(JsModuleListSource source) {
    module_list_.store(source);
}

std::vector<std::string> ScriptHost::ModuleList() const {
    const JsModuleListSource source = module_list_.load();
    return source ? source() : std::vector<std::string>{};
}

uint64_t Js_Now(JSContext* cx) {
    const ScriptHost* host = ScriptHost::From(cx);
    return host ? host->Now() : Sys_GetMs();
}

ScriptThread* Js_CurrentThread(JSContext* cx) {
    ScriptHost* host = ScriptHost::From(cx);
    return host ? host->CurrentThread() : nullptr;
}

// Window thread (it becomes so): the context, its global object and the script objects.
bool ScriptHost::StartEngine() {
    if (!Js_EngineInit()) return false;
    JSContext* cx = JS_NewContext(kHeapLimit);
    if (!cx) return false;
    cx_ = cx;
    window_thread_ = std::this_thread::get_id();
    JS_SetContextPrivate(cx, this);
    if (!JS::InitSelfHostedCode(cx)) return false;
    JS::SetWarningReporter(cx, &WarningReporter);
    JS::RealmOptions options;
    JS::RootedObject global(
        cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) return false;
    global_.emplace(cx, global);
    outer_realm_ = JS::EnterRealm(cx, global);
    realm_entered_ = true;
    if (!JS::InitRealmStandardClasses(cx)) return false;
    if (!Js_DefineHost(cx, global)) return false;
    if (!Js_DefineGui(cx, global)) return false;
    if (!Js_DefineMod(cx, global)) return false;
    if (!Js_DefineLog(cx, global)) return false;
    // The phone objects (phoneUS, phoneEU, phoneZQ) follow here once they exist.
    if (!StartThreads(cx)) return false;
    ClearTimeouts();
    return true;
}

// Undoes a start or ends the host: every root goes before the context. Window thread.
void ScriptHost::TearDown() {
    ReleaseWindows();
    ClearTimeouts();
    StopThreads();
    global_.reset();
    if (realm_entered_) JS::LeaveRealm(cx_, outer_realm_);
    realm_entered_ = false;
    outer_realm_ = nullptr;
    if (cx_) JS_DestroyContext(cx_);
    cx_ = nullptr;
}

// Window thread (it becomes so).
bool ScriptHost::Start() {
    std::lock_guard lock(lock_);
    if (cx_) {
        assert(OnWindowThread());
        return true;
    }
    if (!StartEngine()) {
        Log_Printf(kLogError, "js: the script engine cannot be started");
        TearDown();
        return false;
    }
    LoadScriptsDef(cx_);
    // The script console pages (/script, /scrcon, /scrshw) are registered here once they exist.
    return true;
}

// Window thread.
void ScriptHost::Shutdown() {
    std::lock_guard lock(lock_);
    if (!cx_) return;
    assert(OnWindowThread());
    TearDown();
}

bool ScriptHost::Running() const {
    return cx_ != nullptr;
}

// ---- calls, replies, tick ----

// Window thread.
bool ScriptHost::CallFunction(const char* name, const char* format, const ScriptArg* args,
                              size_t count) {
    std::lock_guard lock(lock_);
    JSContext* cx = cx_;
    if (!cx || !name) return false;
    assert(OnWindowThread());
    ScriptThread* thread = FindFreeThread();
    if (!thread) {
        Log_Printf(kLogWarning, "script: no free thread, to call \"%s\"", name);
        return false;
    }
    JS::RootedObject global(cx, global_->get());
    JS::RootedValue function(cx);
    if (!Js_FindHandler(cx, global, name, true, &function)) {
        Log_Printf(kLogError, "script: function \"%s\" not found", name);
        return false;
    }
    JS::RootedValueArray<kMaxCallValues> values(cx);
    size_t built = 0;
    if (!BuildArgs(cx, name, format, args, count, values, &built)) return false;
    return ThreadCall(name, global, thread, function,
                      JS::HandleValueArray::subarray(values, 0, built));
}

bool Js_FindHandler(JSContext* cx, JS::HandleObject obj, const char* name, bool own_only,
                    JS::MutableHandleValue fn) {
    fn.setUndefined();
    JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> found(cx);
    JS::RootedObject holder(cx);
    const bool ok = own_only ? JS_GetOwnPropertyDescriptor(cx, obj, name, &found)
                             : JS_GetPropertyDescriptor(cx, obj, name, &found, &holder);
    if (!ok) {
        JS_ClearPendingException(cx);
        return false;
    }
    if (found.isNothing() || !found->isDataDescriptor()) return false;
    const JS::Value value = found->value();
    if (!value.isObject() || !JS::IsCallable(&value.toObject())) return false;
    fn.set(value);
    return true;
}

// Window thread.
bool ScriptHost::CmsgReply(const CommMsg* msg) {
    if (!msg || msg->kind != kStampReply) return false;
    auto le32 = [](const uint8_t* b) {
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    };
    const uint32_t number = le32(msg->reply);
    const uint32_t counter = le32(msg->reply + 4);
    if (number >= kScriptThreads) return false;
    std::lock_guard lock(lock_);
    JSContext* cx = cx_;
    ScriptThread* thread = Thread(number);
    if (!cx || !thread) return false;
    assert(OnWindowThread());
    if (thread->state != ScriptState::kWait || thread->request_counter != counter ||
        ThreadStepping(thread))
        return false;
    JS::RootedObject reply(cx);
    JS::RootedValue value(cx, JS::NullValue());
    if (msg->bytes && Js_CmsgToObject(cx, msg->bytes.get(), msg->length, &reply) && reply)
        value.setObject(*reply);
    else
        JS_ClearPendingException(cx);
    ThreadResume(thread, value);
    return true;
}

// Window thread.
void ScriptHost::Tick() {
    std::lock_guard lock(lock_);
    if (!cx_) return;
    assert(OnWindowThread());
    const uint64_t now = Now();
    for (ScriptThread& slot : threads_) {
        ScriptThread* thread = &slot;
        if (thread->deadline > now || ThreadStepping(thread)) continue;
        if (thread->state == ScriptState::kSleep) {
            ThreadResume(thread, JS::UndefinedHandleValue);
        } else if (thread->state == ScriptState::kWait) {
            const char* file = "";
            unsigned line = 0;
            ThreadWaitPosition(thread, &file, &line);
            Log_Printf(kLogWarning, "js: %s:%u: warning: Cmsg request timed out %lu:%lu", file,
                       line, static_cast<unsigned long>(thread->number),
                       static_cast<unsigned long>(thread->request_counter));
            ThreadResume(thread, JS::NullHandleValue);
        }
    }
    FireTimeouts(now);
}

uint64_t ScriptHost::NextDueIn() {
    std::lock_guard lock(lock_);
    if (!cx_) return UINT64_MAX;
    assert(OnWindowThread());
    uint64_t due = UINT64_MAX;
    for (const ScriptThread& thread : threads_)
        if ((thread.state == ScriptState::kSleep || thread.state == ScriptState::kWait) &&
            !ThreadStepping(&thread))
            due = std::min(due, thread.deadline);
    if (FindFreeThread())
        for (const Timeout& entry : timeouts_)
            if (entry.set) due = std::min(due, entry.wake);
    if (due == UINT64_MAX) return UINT64_MAX;
    const uint64_t now = Now();
    return due > now ? due - now : 0;
}

// ---- the main loop's hooks ----

namespace {

// The host the main loop's hooks drive. The hooks are plain function pointers without a word of
// their own, so the one binding Js_InstallHooks makes is kept here; it does not own the host.
ScriptHost* g_hooked = nullptr;

}  // namespace

void Js_InstallHooks(HostHooks* hooks, ScriptHost* host) {
    if (!hooks || !host) return;
    g_hooked = host;
    // Each hook runs on the window thread; the host's entry points assert it.
    hooks->script_call = [](const char* name, const char* format, const ScriptArg* args,
                            size_t count) {
        return g_hooked->CallFunction(name, format, args, count);
    };
    hooks->cmsg_reply = [](const CommMsg* msg) { return g_hooked->CmsgReply(msg); };
    hooks->js_tick = [] {
        g_hooked->Tick();
        const uint64_t in = g_hooked->NextDueIn();
        return in == UINT64_MAX ? kHostNoTimer : in;
    };
    hooks->script_host_init = [] {
        if (g_hooked->Start()) g_hooked->CallFunction("initGUI", "", nullptr, 0);
    };
    hooks->script_host_end = [] { g_hooked->Shutdown(); };
}

// ---- reports ----

void Js_ReportWarning(JSContext* cx, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    JS::AutoFilename file;
    unsigned line = 0;
    if (!cx || !JS::DescribeScriptedCaller(cx, &file, &line)) line = 0;
    Log_Printf(kLogWarning, "js: %s:%u: warning: %s", file.get() ? file.get() : "", line, text);
}

void Js_ReportPendingException(JSContext* cx) {
    // An uncatchable end (no exception pending) has nothing to report.
    if (!cx || !JS_IsExceptionPending(cx)) return;
    JS::ExceptionStack stack(cx);
    if (!JS::StealPendingExceptionStack(cx, &stack)) {
        JS_ClearPendingException(cx);
        return;
    }
    LogPendingWithPosition(cx, stack);
}
