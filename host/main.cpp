// deckhost's entry: the platform start, then the main loop (Host_Main, with the parts of the
// program composed by App_Hooks) until kHostMsgQuit or the end of the window; then the engine
// link is closed, so the engine ends with deckhost.
//
// SIGINT and SIGTERM end deckhost the same way as the reboot pages do: they post kHostMsgQuit.
// They are blocked on every thread (the mask is set before the first thread starts and is
// inherited) and taken synchronously by the thread "Host signals", because a post takes the
// queue's mutex, which a signal handler must not. A signal that comes before the host queue
// exists is kept and posted as soon as it does.
//
// `deckhost --set-password user|admin` is the installation's way to set a web password: it reads
// one line from standard input (never from the command line, where other users of the machine
// could see it), writes the access file and exits without starting anything else.
//
// The options are read before anything touches the data folder: --help, --version and an
// unknown option create no file anywhere. Then the instance lock (instance_lock.h) is taken, so
// a second deckhost on the same data folder, or --set-password while deckhost runs there, ends
// at once with a message naming the running one, before it starts mixlogic or writes anything.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/platform/data_folder.h"
#include "common/platform/log.h"
#include "common/platform/sys.h"
#include "common/platform/thread.h"
#include "common/util/version.h"
#include "host/app.h"
#include "host/runtime/comm.h"
#include "host/runtime/host_main.h"
#include "host/runtime/host_msg.h"
#include "host/runtime/instance_lock.h"
#include "host/web/http_auth.h"

namespace {

constexpr char kUsage[] =
    "usage: deckhost [--set-password user|admin | --version | --help]\n"
    "\n"
    "Runs the console's control surface: the screen (a window, or offscreen without a display),\n"
    "the control modules over CAN/TCP, the scripts and the web pages. It starts mixlogic, the\n"
    "console engine, from the folder deckhost is in.\n"
    "\n"
    "  --set-password user|admin  set the web password of that login and exit; the password is\n"
    "                             read from standard input (asked for on a terminal), never\n"
    "                             taken from the command line\n"
    "  --version                  print the version and exit\n"
    "  -h, --help                 print this help and exit\n"
    "\n"
    "Data folder: the working folder, or ${XDG_DATA_HOME:-$HOME/.local/share}/Ossin/Halvane when\n"
    "the working folder holds a file config.ini. Settings in <data folder>/config/host_cfg.xml,\n"
    "logs in <data folder>/logs/ (deckhost) and <data folder>/log/mixlogic.log (mixlogic). One\n"
    "deckhost runs per data folder. Every setting: docs/SETTINGS.md.\n";

// Takes the instance lock of the data folder for the life of the process; false (said on
// standard error) when another deckhost holds it or it cannot be had.
bool TakeInstanceLock(InstanceLock* lock, const char* refusing) {
    char absolute[PATH_MAX];
    const std::string folder =
        realpath(Sys_DataFolder(), absolute) ? absolute : std::string(Sys_DataFolder());
    switch (lock->Take(folder)) {
        case InstanceLock::Result::kTaken:
            return true;
        case InstanceLock::Result::kHeld:
            if (lock->holder() > 0) {
                fprintf(stderr,
                        "deckhost: another deckhost (pid %d) is running on the data folder %s; "
                        "%s\n",
                        int(lock->holder()), folder.c_str(), refusing);
            } else {
                fprintf(stderr,
                        "deckhost: another deckhost is running on the data folder %s (%s is "
                        "locked); %s\n",
                        folder.c_str(), lock->path().c_str(), refusing);
            }
            return false;
        case InstanceLock::Result::kFailed:
            fprintf(stderr, "deckhost: cannot lock %s: %s\n", lock->path().c_str(),
                    strerror(errno));
            return false;
    }
    return false;
}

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
    // Asked before the password is: a running deckhost would neither see the new one nor keep it.
    Sys_Init();
    InstanceLock lock;
    if (!TakeInstanceLock(&lock, "stop it first, then set the password")) return 1;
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
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("deckhost %s\n", Quenda_Version());
        return 0;
    }
    if (argc > 1) {
        const bool known = strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 ||
                           strcmp(argv[1], "--version") == 0;
        const char* bad = known ? argv[2] : argv[1];
        fprintf(stderr, "deckhost: %s '%s'\n\n%s",
                bad[0] == '-' ? "unknown option" : "unexpected argument", bad, kUsage);
        return 2;
    }
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Sys_Init();
    // Held until the process ends, after mixlogic has been stopped.
    InstanceLock instance;
    if (!TakeInstanceLock(&instance, "not starting a second one")) return 1;
    // Dropping the handle leaves the thread running by itself.
    if (!Sys_StartThread("Host signals", SignalThread, nullptr))
        Log_Printf(quenda::kLogError, "host: cannot start the signal thread");
    // The parts of deckhost that are objects live here until the main loop has ended; every
    // part joins through the main loop's hooks (app.cpp). The Mod_* functions reach the module
    // manager while it is installed.
    App app;
    const ModInstallation modules_installed(app.modules);
    Host_SetHooks(App_Hooks(app));
    const int status = Host_Main();
    // Bounded: the engine gets its time to end, then is stopped and reaped.
    Comm_Close();
    return status;
}
