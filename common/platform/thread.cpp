// Named threads and priorities (see thread.h).
#include "common/platform/thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "common/platform/log.h"
#include "common/util/str.h"

namespace {

std::atomic<int> g_thread_log_level{quenda::kLogInfo};

struct StartBlock {
    SysThreadFn fn;
    void* arg;
    char name[kSysThreadNameMax + 1];
    int log_level = quenda::kLogInfo;
};

unsigned long ThreadId() {
    return static_cast<unsigned long>(gettid());
}

void* ThreadEntry(void* raw) {
    std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(raw));
    // The kernel keeps 15 characters and a NUL.
    char short_name[16];
    Str_Copy(short_name, sizeof short_name, block->name);
    pthread_setname_np(pthread_self(), short_name);

    unsigned long id = ThreadId();
    const int level = block->log_level;
    Log_Printf(level, "sys: thread %lu started \"%s\"", id, block->name);
    block->fn(block->arg);
    Log_Printf(level, "sys: thread %lu exited \"%s\"", id, block->name);
    return nullptr;
}

// Nice values for the three levels the engine asks for; only their order matters.
int NiceFor(SysThreadPriority priority) {
    switch (priority) {
        case SysThreadPriority::kAboveNormal:
            return -2;
        case SysThreadPriority::kTimeCritical:
            return -10;
        case SysThreadPriority::kNormal:
            break;
    }
    return 0;
}

std::atomic<bool> g_priority_refusal_logged{false};

}  // namespace

SysThread::~SysThread() {
    if (joinable_) pthread_detach(handle_);
}

bool SysThread::Join() {
    if (!joinable_ || pthread_equal(handle_, pthread_self())) return false;
    if (pthread_join(handle_, nullptr) != 0) return false;
    joinable_ = false;
    return true;
}

std::unique_ptr<SysThread> Sys_StartThread(const char* name, SysThreadFn fn, void* arg) {
    if (!fn) return nullptr;
    std::unique_ptr<StartBlock> block(new (std::nothrow) StartBlock{fn, arg, {}});
    if (!block) return nullptr;
    Str_Copy(block->name, sizeof block->name, name ? name : "");
    block->log_level = g_thread_log_level.load(std::memory_order_relaxed);

    // The handle exists before the thread does, so a started thread is never reported as failed.
    std::unique_ptr<SysThread> thread(new (std::nothrow) SysThread());
    if (!thread) return nullptr;
    if (pthread_create(&thread->handle_, nullptr, &ThreadEntry, block.get()) != 0) return nullptr;
    block.release();  // now owned by the new thread
    thread->joinable_ = true;
    return thread;
}

void Sys_SetThreadPriority(SysThreadPriority priority) {
    // What this thread last asked for: asking again costs no system call. A refused request
    // counts as asked too (nothing depends on priorities; the refusal is logged once).
    thread_local int t_asked = INT_MIN;
    const int nice = NiceFor(priority);
    if (t_asked == nice) return;
    t_asked = nice;
    // On Linux setpriority with a thread id affects that thread alone.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0) return;
    int err = errno;
    if (!g_priority_refusal_logged.exchange(true)) {
        Log_Printf(quenda::kLogWarning, "sys: thread priorities unavailable (%s); running without",
                   std::strerror(err));
    }
}

void Sys_SetThreadLogLevel(int level) {
    g_thread_log_level.store(level, std::memory_order_relaxed);
}
