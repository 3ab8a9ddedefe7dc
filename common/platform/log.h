// The one log call shared by every module of both programs.
//
// Log_Printf(level, format, ...) takes a severity from 0 (Emergency) to 7 (Debug) and a
// printf-style line that starts with a component prefix ("sys:", "http:", "acl:"). Where the
// line goes is decided by the program: deckhost installs its system log, mixlogic its SLOG
// forwarder. Until a sink is installed, lines go to stderr so that nothing is lost at start-up.
// The sink is called on the logging thread; it must be safe to call from any thread.
//
// Threads and locks: Log_Printf may be called from any thread and takes no lock of its own; the
// installed sink is one atomic pointer, swapped by Log_SetSink (normally once, at start, by the
// program's main thread), so a line is formatted by the calling thread and handed to whichever
// sink is installed when it is done. Any ordering between lines is the sink's.
#pragma once

#include <cstdarg>

namespace quenda {
enum LogLevel : int {
    kLogEmergency = 0,
    kLogAlert = 1,
    kLogCritical = 2,
    kLogError = 3,
    kLogWarning = 4,
    kLogNotice = 5,
    kLogInfo = 6,
    kLogDebug = 7,
};
}  // namespace quenda

// Receives one formatted line (no trailing newline) and its level, already clamped to 0..7.
using LogSink = void (*)(int level, const char* text);

void Log_Printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log_VPrintf(int level, const char* format, va_list args);

// Installs the sink; nullptr restores the stderr sink. Returns the previous sink.
LogSink Log_SetSink(LogSink sink);
