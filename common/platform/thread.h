// Named threads.
//
// Every thread of both programs starts through `Sys_StartThread`, so each one carries a name: the
// kernel keeps its first 15 characters (what ps, top and debuggers show), the log shows the name
// as given, up to 31 characters, in the "started" and "exited" lines at level 6 (or the level the
// program sets: mixlogic starts some eighty slot threads at once and logs them at Debug). The
// start record (function, argument, name) belongs to the new thread and is freed by it.
//
// The returned `SysThread` is the caller's handle. `Join` waits for the thread to end; a handle
// dropped without Join lets the thread run on by itself (detached), which is what long-lived
// threads of the design do. Join from the thread itself fails rather than deadlocking.
//
// Priorities are best effort (`setpriority` on the calling thread): nothing may depend on them,
// a refusal is logged once per program, real-time scheduling is never used. A thread asking for
// the priority it last asked for makes no system call.
//
// Threads and locks: any thread may start threads; a handle is used by the one thread that owns
// it (Join is not safe from two threads at once). Nothing here holds a lock while the new
// thread's function runs; the once-per-program refusal flag is atomic.
#pragma once

#include <pthread.h>

#include <memory>

using SysThreadFn = void (*)(void* arg);

inline constexpr int kSysThreadNameMax = 31;

class SysThread;
std::unique_ptr<SysThread> Sys_StartThread(const char* name, SysThreadFn fn, void* arg);
// The level of the "started" and "exited" lines of threads started from now on (default 6).
void Sys_SetThreadLogLevel(int level);

class SysThread {
public:
    ~SysThread();
    SysThread(const SysThread&) = delete;
    SysThread& operator=(const SysThread&) = delete;

    // Waits until the thread has ended; false when already joined or called on the thread itself.
    bool Join();

private:
    friend std::unique_ptr<SysThread> Sys_StartThread(const char*, void (*)(void*), void*);
    SysThread() = default;

    pthread_t handle_{};
    bool joinable_ = false;
};

// Starts fn(arg) on a new thread named `name` (null counts as empty; cut to 31 characters).
// Null when the thread cannot be started (fn and arg are then untouched).
std::unique_ptr<SysThread> Sys_StartThread(const char* name, SysThreadFn fn, void* arg);

enum class SysThreadPriority { kNormal, kAboveNormal, kTimeCritical };

// Sets the calling thread's priority, best effort.
void Sys_SetThreadPriority(SysThreadPriority priority);
