// deckhost's entry: the platform start, then the main loop (Host_Main) until host message 62 or
// the end of the window; then the engine link is closed, so the engine ends with deckhost.
//
// SIGINT and SIGTERM end deckhost the same way as the reboot pages do: they post host message 62.
// They are blocked on every thread (the mask is set before the first thread starts and is
// inherited) and taken synchronously by the thread "Host signals", because a post takes the
// queue's mutex, which a signal handler must not. A signal that comes before the host queue
// exists is kept and posted as soon as it does.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/platform/log.h"
#include "common/platform/sys.h"
#include "common/platform/thread.h"
#include "host/runtime/comm.h"
#include "host/runtime/host_main.h"
#include "host/runtime/host_msg.h"

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Runs for the life of the process; the process's end ends it.
void SignalThread(void*) {
    const sigset_t set = StopSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        Log_Printf(quenda::kLogInfo, "host: %s, shutting down",
                   sig == SIGINT ? "interrupted" : "terminated");
        // Fails only while the queue is missing (not yet made, or already gone) or full.
        while (!Host_PostMsg(kHostMsgQuit))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int main() {
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Sys_Init();
    // Dropping the handle leaves the thread running by itself.
    if (!Sys_StartThread("Host signals", SignalThread, nullptr))
        Log_Printf(quenda::kLogError, "host: cannot start the signal thread");
    const int status = Host_Main();
    // Bounded: the engine gets its time to end, then is stopped and reaped.
    Comm_Close();
    return status;
}
