// deckhost's entry: platform start, then the engine started on its link. It runs until SIGINT
// or SIGTERM, then closes the link, which ends the engine, and waits for it within a bound.
//
// The engine's stdout and stderr (its console traces and anything it prints before its link is
// up) are appended to <data folder>/log/mixlogic.log, a folder only this user can read. When
// that file cannot be had, the engine shares deckhost's own output instead, and the log says why.
//
// The main loop, the surface, the links and the scripts are started here as they are built.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "common/platform/child_link.h"
#include "common/platform/data_folder.h"
#include "common/platform/log.h"
#include "common/platform/sys.h"

namespace {

// The engine's log file, its folder made when missing; empty (with the reason logged) when the
// file cannot be opened for appending.
std::string EngineLogPath() {
    const std::string folder = std::string(Sys_DataFolder()) + "/log";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        Log_Printf(4, "host: cannot create %s: %s; the engine's output is not logged to a file",
                   folder.c_str(), std::strerror(errno));
        return {};
    }
    const std::string path = folder + "/mixlogic.log";
    // Tried here, so that a file that cannot be opened costs the log file and not the engine.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        Log_Printf(4, "host: cannot open %s: %s; the engine's output is not logged to a file",
                   path.c_str(), std::strerror(errno));
        return {};
    }
    close(fd);
    return path;
}

}  // namespace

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
    const std::string engine_log = EngineLogPath();
    ChildLinkOptions options;
    if (!engine_log.empty()) options.log_path = engine_log.c_str();
    ChildLink link;
    if (const int err = link.Start(engine.c_str(), options); err != 0) {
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
