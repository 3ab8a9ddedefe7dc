// A script host of the test's own: a ScriptHost object (host_) with a manual clock, a scratch
// working folder holding scripts/scripts.def and the script files a test writes, and the log
// captured. The test's thread is the host's window thread.
//
// The fixture changes the process's working folder (the host reads scripts/ relative to it) and
// puts it back when the test ends; it ends the host first, so every root is released before the
// folder goes. The host owns the thread's one engine context while it runs: a test that holds
// the host must not make a bare JsContext of its own.
#pragma once

#include <gtest/gtest.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "host/scripting/js.h"
#include "tests/support/scratch.h"

namespace js_host_test {

// Every log line while it lives, with its level; under a lock, since a link's thread logs too.
class HostLog {
public:
    using Lines = std::vector<std::pair<int, std::string>>;
    HostLog() {
        {
            std::lock_guard lock(Mutex());
            Store().clear();
        }
        old_ = Log_SetSink(&Capture);
    }
    ~HostLog() { Log_SetSink(old_); }
    HostLog(const HostLog&) = delete;
    HostLog& operator=(const HostLog&) = delete;

    Lines all() const {
        std::lock_guard lock(Mutex());
        return Store();
    }
    void clear() {
        std::lock_guard lock(Mutex());
        Store().clear();
    }
    // True once a line holding part has been logged, waiting up to ms for it.
    bool WaitFor(const std::string& part, int ms = 10000) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (const auto& [level, line] : all())
                if (line.find(part) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static Lines& Store() {
        static Lines l;
        return l;
    }
    static void Capture(int level, const char* text) {
        std::lock_guard lock(Mutex());
        Store().emplace_back(level, text);
    }
    LogSink old_ = nullptr;
};

class JsHostFixture : public ::testing::Test {
protected:
    JsHostFixture() {
        std::filesystem::create_directories(scratch_.path() / "scripts");
        host_.SetClock(&clock_);
    }
    ~JsHostFixture() override { host_.Shutdown(); }

    // scripts/<name> with text; scripts.def is just another file here.
    void WriteScript(const std::string& name, const std::string& text) {
        std::ofstream(scratch_.path() / "scripts" / name, std::ios::binary) << text;
    }
    // scripts.def listing the files in order, then the files themselves.
    void WriteScripts(const std::vector<std::pair<std::string, std::string>>& files) {
        std::string def;
        for (const auto& [name, text] : files) {
            def += "source = " + name + "\n";
            WriteScript(name, text);
        }
        WriteScript("scripts.def", def);
    }
    // One script file, started.
    void Start(const std::string& text) {
        WriteScripts({{"main.js", text}});
        ASSERT_TRUE(host_.Start());
    }

    // Runs text in the global scope and gives its value as a string ("<error: ...>" on failure).
    std::string Eval(const std::string& text) {
        JSContext* cx = host_.cx();
        if (!cx) return "<no host>";
        JS::CompileOptions options(cx);
        options.setFileAndLine("probe.js", 1);
        JS::SourceText<mozilla::Utf8Unit> source;
        JS::RootedValue value(cx);
        if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed) ||
            !JS::Evaluate(cx, options, source, &value)) {
            JS::RootedValue exception(cx);
            JS_GetPendingException(cx, &exception);
            JS_ClearPendingException(cx);
            JS::RootedString s(cx, JS::ToString(cx, exception));
            JS_ClearPendingException(cx);
            return "<error: " + (s ? std::string(JS_EncodeStringToUTF8(cx, s).get()) : "?") + ">";
        }
        JS::RootedString s(cx, JS::ToString(cx, value));
        if (!s) return "<unprintable>";
        return JS_EncodeStringToUTF8(cx, s).get();
    }

    bool Call(const char* name, const char* format = "", const ScriptArg* args = nullptr,
              size_t count = 0) {
        return host_.CallFunction(name, format, args, count);
    }
    bool CallD(const char* name, int64_t a) {
        ScriptArg arg;
        arg.kind = 'd';
        arg.number = a;
        return host_.CallFunction(name, "d", &arg, 1);
    }

    void Tick(uint64_t advance_ms = 0) {
        clock_.Advance(advance_ms);
        host_.Tick();
    }

    // Moves every object the collector can move: what survives this survives anything.
    void CompactingGc() {
        JSContext* cx = host_.cx();
        JS::PrepareForFullGC(cx);
        JS::NonIncrementalGC(cx, JS::GCOptions::Shrink, JS::GCReason::API);
    }

    ScriptState State(unsigned n) { return host_.Thread(n)->state; }
    unsigned Busy() {
        unsigned busy = 0;
        for (unsigned i = 0; i < kScriptThreads; ++i)
            if (State(i) != ScriptState::kIdle) ++busy;
        return busy;
    }

    // The captured lines that contain text.
    std::vector<std::string> Lines(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& [level, line] : log_.all())
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }
    bool Logged(int level, const std::string& line) const {
        for (const auto& [l, text] : log_.all())
            if (l == level && text == line) return true;
        return false;
    }
    std::string AllLines() const {
        std::string all;
        for (const auto& [level, line] : log_.all())
            all += std::to_string(level) + " " + line + "\n";
        return all;
    }

    ScratchWorkDir scratch_{"js_host"};
    SysManualClock clock_{1000};
    HostLog log_;
    ScriptHost host_;  // last: it ends before the clock, the log and the folder
};

}  // namespace js_host_test
