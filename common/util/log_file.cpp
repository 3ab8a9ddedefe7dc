// Log stamps and generations (see log_file.h).
#include "common/util/log_file.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

// Builds the time stamp of a log line and shifts a full log file into its numbered generations.
// The two routines share no state; each reports failure in its own way, an empty text or false
// with errno set.
void Log_FormatStamp(int64_t seconds, int millis, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = '\0';
    const time_t t = time_t(seconds);
    tm local{};
    if (!localtime_r(&t, &local)) return;
    const size_t n = std::strftime(out, size, "%a, %d %b %Y %H:%M:%S", &local);
    if (n == 0) {
        out[0] = '\0';
        return;
    }
    if (millis < 0 || millis > 999) return;
    // Five bytes are the dot, three digits and the NUL.
    if (size - n < 5) {
        out[0] = '\0';
        return;
    }
    std::snprintf(out + n, size - n, ".%03d", millis);
}

bool File_RotateGenerations(const char* path, int generations) {
    if (!path || !*path || generations < 1) {
        errno = EINVAL;
        return false;
    }
    const std::string base = path;
    auto generation = [&base](int n) { return base + "." + std::to_string(n); };
    if (::unlink(generation(generations).c_str()) != 0 && errno != ENOENT) return false;
    // Runs from the oldest down so that each target name is already vacated: with 3 generations,
    // .2 to .3, .1 to .2, then path to .1.
    for (int n = generations - 1; n >= 0; --n) {
        const std::string from = n == 0 ? base : generation(n);
        if (::rename(from.c_str(), generation(n + 1).c_str()) != 0 && errno != ENOENT) return false;
    }
    return true;
}
