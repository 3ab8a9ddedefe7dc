// A log sink for script tests: while a JsLogCapture lives, every Log_Printf line is recorded
// with its level instead of going to the program's sink, which is put back afterwards. Script
// tests are single-threaded, so the lines need no lock.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/platform/log.h"

namespace js_test {

class JsLogCapture {
public:
    using Lines = std::vector<std::pair<int, std::string>>;

    JsLogCapture() {
        lines().clear();
        old_ = Log_SetSink(&Capture);
    }
    ~JsLogCapture() { Log_SetSink(old_); }
    JsLogCapture(const JsLogCapture&) = delete;
    JsLogCapture& operator=(const JsLogCapture&) = delete;

    const Lines& all() const { return lines(); }
    void clear() { lines().clear(); }

private:
    static Lines& lines() {
        static Lines l;
        return l;
    }
    static void Capture(int level, const char* text) { lines().emplace_back(level, text); }

    LogSink old_ = nullptr;
};

}  // namespace js_test
