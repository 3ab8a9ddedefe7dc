// Shared fixture of the settings tests: each test runs in a fresh data folder of its own (the
// working folder, since the data folder is "." in a test run) with the settings started, every
// log line captured, and the settings ended and forgotten afterwards so the next test starts
// from nothing.
//
// RenameWatch counts the replacements of one file: the settings are written to a temporary file
// and renamed over the target, so one IN_MOVED_TO on the folder is one completed write.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "host/runtime/config.h"
#include "tests/support/scratch.h"

namespace cfg_test {

struct LogLine {
    int level;
    std::string text;
};

inline std::mutex g_log_lock;
inline std::vector<LogLine> g_log;

inline void CaptureLog(int level, const char* text) {
    std::lock_guard guard(g_log_lock);
    g_log.push_back({level, text});
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string Get(const char* name, const char* def = "<none>") {
    char buffer[4096];
    return Cfg_GetString(buffer, def, name, sizeof buffer);
}

class RenameWatch {
public:
    RenameWatch(const std::string& folder, std::string name) : name_(std::move(name)) {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    }
    ~RenameWatch() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Waits up to timeout_ms for replacements; returns how many arrived in that call.
    int Wait(int timeout_ms, bool stop_at_first) {
        int count = 0;
        const uint64_t end = Sys_GetMs() + static_cast<uint64_t>(timeout_ms);
        for (;;) {
            const uint64_t now = Sys_GetMs();
            if (now >= end) return count;
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(end - now)) <= 0) continue;
            alignas(inotify_event) char buffer[4096];
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name_ == event->name) ++count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (stop_at_first && count > 0) return count;
        }
    }

private:
    int fd_ = -1;
    std::string name_;
};

class CfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard guard(g_log_lock);
            g_log.clear();
        }
        Log_SetSink(CaptureLog);
        ASSERT_EQ(mkdir("config", 0700), 0);
    }

    void TearDown() override {
        Cfg_Shutdown();
        Log_SetSink(nullptr);
    }

    void Start() { ASSERT_TRUE(Cfg_Init()); }

    static std::string CfgFile() { return "config/host_cfg.xml"; }

    static bool Logged(int level, const std::string& part) {
        std::lock_guard guard(g_log_lock);
        for (const auto& line : g_log) {
            if (line.level == level && line.text.find(part) != std::string::npos) return true;
        }
        return false;
    }
    static size_t LogCount(const std::string& part) {
        std::lock_guard guard(g_log_lock);
        size_t n = 0;
        for (const auto& line : g_log) n += line.text.find(part) != std::string::npos;
        return n;
    }

    ScratchWorkDir dir_{"cfg_test"};
};

}  // namespace cfg_test
