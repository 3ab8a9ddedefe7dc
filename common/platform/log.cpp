/*
 * Formats a printf-style line in a stack buffer, or in a heap string when it does not fit, and
 * passes the text to the function held in one atomic pointer. Log_Printf only wraps its arguments
 * for Log_VPrintf, where the level is clamped and the sink is loaded.
 */
#include "common/platform/log.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

void StderrSink(int level, const char* text) { std::fprintf(stderr, "<%d> %s\n", level, text); }

std::atomic<LogSink> g_sink{&StderrSink};

}  // namespace

void Log_VPrintf(int level, const char* format, va_list args) {
    if (level < 0) level = 0;
    if (level > 7) level = 7;
    // Size first so that a long line is never silently cut.
    char small[512];
    va_list copy;
    // The first vsnprintf uses up its argument list, so it works on a copy and args stays fresh
    // for the second pass.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    LogSink sink = g_sink.load(std::memory_order_acquire);
    // n excludes the terminator: 511 characters fit, 512 take the heap path.
    if (static_cast<size_t>(n) < sizeof small) {
        sink(level, small);
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, args);
    big.resize(static_cast<size_t>(n));
    sink(level, big.c_str());
}

void Log_Printf(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Log_VPrintf(level, format, args);
    va_end(args);
}

LogSink Log_SetSink(LogSink sink) {
    return g_sink.exchange(sink ? sink : &StderrSink, std::memory_order_acq_rel);
}
