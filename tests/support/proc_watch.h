// What the runtime's tests watch of processes: the CPU time this process has used (to show that
// an idle loop or a closed link leaves nothing spinning) and whether a child is gone, that is,
// reaped and no longer signalable. Every wait has a bound.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace proc_watch {

// User and system CPU seconds of this whole process so far.
inline double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU seconds this process uses while the calling thread sleeps for ms.
inline double CpuSecondsWhileSleeping(int ms) {
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return CpuSeconds() - before;
}

// Whether no process pid exists any more (a zombie still does: it is gone once reaped).
inline bool Gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether pid is gone within ms.
inline bool WaitGone(pid_t pid, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Gone(pid)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace proc_watch
