// What the main-loop tests share: a scratch data folder, a script host that records the calls it
// is given, a log that keeps its lines, and Host_Main run on a thread of its own.
//
// The recorder, the log and the runner are process-wide because the hooks are plain function
// pointers; each keeps its records behind a mutex, and the waits on them are bounded.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/log.h"
#include "common/platform/sys.h"
#include "host/runtime/host_main.h"

namespace main_test {

using namespace std::chrono_literals;

// Host_Main's start steps write below the data folder, which is the working folder here: run
// every test in a fresh folder, removed at exit.
inline void EnterScratchFolder() {
    // The folder's name lives in a plain array: the clean-up runs after static objects made
    // during its registration are gone.
    static char made[] = "/tmp/host_main_test_XXXXXX";
    static const bool entered = [] {
        if (!mkdtemp(made)) std::abort();
        if (chdir(made) != 0) std::abort();
        Sys_Init();
        std::atexit([] {
            std::error_code ignored;
            if (chdir("/") == 0) std::filesystem::remove_all(made, ignored);
        });
        return true;
    }();
    (void)entered;
}

// One argument as the script host saw it; texts and bytes are copied (they die with the call).
struct Arg {
    char kind = 0;
    int64_t number = 0;
    bool has_text = false;
    std::string text;
    std::vector<uint8_t> bytes;
    void* object = nullptr;
};
struct Call {
    std::string function;
    std::string format;
    std::vector<Arg> args;
};

class Recorder {
public:
    static Recorder& Get() {
        static Recorder recorder;
        return recorder;
    }
    static bool ScriptCall(const char* function, const char* format, const ScriptArg* args,
                           size_t count) {
        Call call{function, format, {}};
        for (size_t i = 0; i < count; ++i) {
            Arg a;
            a.kind = args[i].kind;
            a.number = args[i].number;
            a.has_text = args[i].text != nullptr;
            if (a.has_text) a.text = args[i].text;
            if (args[i].bytes) a.bytes.assign(args[i].bytes, args[i].bytes + args[i].length);
            a.object = args[i].object;
            call.args.push_back(a);
        }
        Recorder& r = Get();
        std::unique_lock lock(r.mutex_);
        r.calls_.push_back(call);
        r.changed_.notify_all();
        // A test may hold the window thread here to fill the queue behind it.
        r.changed_.wait(lock, [&] { return !r.hold_; });
        return true;
    }

    void Clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    std::vector<Call> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // True once at least n calls were made; waits at most `limit`.
    bool WaitFor(size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
    }
    void Hold(bool hold) {
        std::lock_guard lock(mutex_);
        hold_ = hold;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    bool hold_ = false;
};

struct LogLine {
    int level;
    std::string text;
};
class LogCapture {
public:
    static LogCapture& Get() {
        static LogCapture capture;
        return capture;
    }
    void Install() { Log_SetSink(&Sink); }
    std::vector<LogLine> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool Has(int level, const std::string& text) {
        for (const LogLine& line : Lines())
            if (line.level == level && line.text == text) return true;
        return false;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    static void Sink(int level, const char* text) {
        LogCapture& c = Get();
        std::lock_guard lock(c.mutex_);
        c.lines_.push_back({level, text});
    }
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// Host_Main on a thread of its own. Start returns once start-up has reached the script host
// (the loop is then about to run); Stop posts message 62 and waits for Host_Main's result.
class HostRunner {
public:
    ~HostRunner() {
        if (thread_.joinable()) Stop();
    }
    bool Start(HostHooks hooks) {
        EnterScratchFolder();
        hooks.script_host_init = &OnScriptHostInit;
        {
            std::lock_guard lock(State().mutex);
            State().initialised = false;
        }
        Host_SetHooks(hooks);
        thread_ = std::thread([this] { status_ = Host_Main(); });
        std::unique_lock lock(State().mutex);
        return State().cond.wait_for(lock, 10s, [] { return State().initialised; });
    }
    int Stop() {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!Host_PostMsg(kHostMsgQuit) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return Join();
    }
    int Join() {
        thread_.join();
        Host_SetHooks({});
        return status_;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cond;
        bool initialised = false;
    };
    static Shared& State() {
        static Shared shared;
        return shared;
    }
    static void OnScriptHostInit() {
        std::lock_guard lock(State().mutex);
        State().initialised = true;
        State().cond.notify_all();
    }

    std::thread thread_;
    int status_ = -1;
};

}  // namespace main_test
