// deckhost's entry: the platform start, then the main loop (Host_Main) until host message 62 or
// the end of the window; then the engine link is closed, so the engine ends with deckhost.
//
// SIGINT and SIGTERM end deckhost the same way as the reboot pages do: they post host message 62.
// They are blocked on every thread (the mask is set before the first thread starts and is
// inherited) and taken synchronously by the thread "Host signals", because a post takes the
// queue's mutex, which a signal handler must not. A signal that comes before the host queue
// exists is kept and posted as soon as it does.
//
// `deckhost --set-password user|admin` is the installation's way to set a web password: it reads
// one line from standard input (never from the command line, where other users of the machine
// could see it), writes the access file and exits without starting anything else.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/platform/log.h"
#include "common/platform/sys.h"
#include "common/platform/thread.h"
#include "host/runtime/comm.h"
#include "host/runtime/host_main.h"
#include "host/runtime/host_msg.h"
#include "host/web/http_auth.h"
#include "host/scripting/js.h"
#include "host/scripting/js_host_obj.h"
#include "host/gui/gui.h"
#include "host/gui/gui_win.h"
#include "host/modules/mod.h"
#include "host/modules/tcpcan.h"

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

// Turns the terminal's echo off while the password is typed, and back on however reading ends.
class NoEcho {
public:
    NoEcho() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        if (active_) fputs("New password: ", stderr);
    }
    ~NoEcho() {
        if (!active_) return;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        fputc('\n', stderr);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

int SetPasswordCommand(const char* role_name) {
    const HttpRole role = strcmp(role_name, "user") == 0    ? HttpRole::kUser
                          : strcmp(role_name, "admin") == 0 ? HttpRole::kAdmin
                                                            : HttpRole::kNone;
    if (role == HttpRole::kNone) {
        fprintf(stderr, "deckhost: --set-password takes user or admin, not '%s'\n", role_name);
        return 2;
    }
    char line[256];
    bool read = false;
    {
        NoEcho quiet;
        read = fgets(line, sizeof line, stdin) != nullptr;
    }
    size_t length = read ? strlen(line) : 0;
    const bool whole = length > 0 && line[length - 1] == '\n';
    if (read && !whole && !feof(stdin)) {
        explicit_bzero(line, sizeof line);
        fprintf(stderr, "deckhost: the password is longer than %zu characters\n", sizeof line - 2);
        return 1;
    }
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = 0;
    if (length == 0) {
        fprintf(stderr, "deckhost: no password on standard input\n");
        return 1;
    }
    Sys_Init();
    const bool ok = Http_LoadHtaccess() && Http_SetPassword(role, line);
    explicit_bzero(line, sizeof line);
    if (!ok) {
        fprintf(stderr, "deckhost: the %s password could not be set\n", role_name);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "--set-password") == 0) {
        if (argc != 3) {
            fprintf(stderr, "usage: deckhost --set-password user|admin  (password on stdin)\n");
            return 2;
        }
        return SetPasswordCommand(argv[2]);
    }
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Sys_Init();
    // Dropping the handle leaves the thread running by itself.
    if (!Sys_StartThread("Host signals", SignalThread, nullptr))
        Log_Printf(quenda::kLogError, "host: cannot start the signal thread");
    // The script host starts inside Host_Main, after the services its natives call.
    HostHooks hooks;
    ScriptHost script_host;
    Js_InstallHooks(&hooks, &script_host);
    // host.getVerInfo lists the control modules; the module manager keeps that list.
    script_host.SetModuleListSource([] { return Mod_ListText(64); });
    hooks.window_pump = GuiWin_LoopPump;
    hooks.gui_end = Gui_Shutdown;
    hooks.can_start = [] { TcpCan_Init(); };
    hooks.modules_start = [] { Mod_Init(); };
    hooks.modules_end = [] {
        Mod_Shutdown();
        TcpCan_Shutdown();
    };
    Host_SetHooks(hooks);
    const int status = Host_Main();
    // Bounded: the engine gets its time to end, then is stopped and reaped.
    Comm_Close();
    return status;
}
