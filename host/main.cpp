// deckhost's entry: platform start, then the engine started on its link. It runs until SIGINT
// or SIGTERM, then closes the link, which ends the engine, and waits for it within a bound.
//
// The main loop, the surface, the links and the scripts are started here as they are built.
#include <csignal>
#include <cstring>
#include <string>

#include "common/platform/child_link.h"
#include "common/platform/data_folder.h"
#include "common/platform/log.h"
#include "common/platform/sys.h"

int main() {
    Sys_Init();
    Log_Printf(6, "host: data folder %s", Sys_DataFolder());

    // Signals are taken synchronously below, so block them before any thread exists.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const std::string engine = Sys_FindSiblingProgram("mixlogic", "QUENDA_MIXLOGIC");
    if (engine.empty()) {
        Log_Printf(3, "host: mixlogic not found next to deckhost");
        return 1;
    }
    ChildLink link;
    if (const int err = link.Start(engine.c_str(), ChildLinkOptions{}); err != 0) {
        Log_Printf(3, "host: cannot start %s: %s", engine.c_str(), std::strerror(err));
        return 1;
    }
    Log_Printf(6, "host: engine %s started (pid %d)", engine.c_str(), int(link.pid()));

    int sig = 0;
    sigwait(&stop_signals, &sig);
    Log_Printf(6, "host: %s, shutting down", sig == SIGINT ? "interrupted" : "terminated");
    const int status = link.Stop(2000);
    if (status != -1 && WIFEXITED(status))
        Log_Printf(6, "host: engine ended with exit code %d", WEXITSTATUS(status));
    else
        Log_Printf(4, "host: engine did not end cleanly");
    return 0;
}
