// Child program with a seqpacket link (see child_link.h).
#include "common/platform/child_link.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/owned_fd.h"

extern char** environ;

namespace {

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    int init = posix_spawn_file_actions_init(&actions);
    ~SpawnActions() {
        if (init == 0) posix_spawn_file_actions_destroy(&actions);
    }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    int init = posix_spawnattr_init(&attr);
    ~SpawnAttr() {
        if (init == 0) posix_spawnattr_destroy(&attr);
    }
};

enum class Waited { kReaped, kRunning, kGone };

// Waits up to ms for the child to end and reaps it.
Waited WaitFor(pid_t pid, int ms, int* status) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return Waited::kReaped;
        // Reaped elsewhere: the number may belong to another process by now, so never signal it.
        if (r < 0 && errno != EINTR) return Waited::kGone;
        if (std::chrono::steady_clock::now() >= until) return Waited::kRunning;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The inherited environment with our variable replaced.
std::vector<std::string> ChildEnvironment(int child_fd) {
    std::vector<std::string> env;
    std::string prefix = std::string(kPipeFdEnv) + "=";
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
    }
    env.push_back(prefix + std::to_string(child_fd));
    return env;
}

}  // namespace

ChildLink::~ChildLink() {
    if (running() || fd_ >= 0) Stop(stop_wait_ms_);
}

int ChildLink::Start(const char* path, const ChildLinkOptions& options) {
    if (running() || fd_ >= 0) return EBUSY;
    if (!path || !*path || options.child_fd < 3) return EINVAL;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    OwnedFd ours(pair[0]);
    OwnedFd theirs_raw(pair[1]);
    // Move the descriptors the child gets above every number it will dup onto, so no dup2 in
    // the child overwrites a source it still needs (and none is a no-op that keeps CLOEXEC).
    int floor = options.child_fd + 1;
    OwnedFd theirs(fcntl(theirs_raw.get(), F_DUPFD_CLOEXEC, floor));
    if (theirs.get() < 0) return errno;
    OwnedFd log;
    if (options.output_fd >= 0) {
        log.reset(fcntl(options.output_fd, F_DUPFD_CLOEXEC, floor));
        if (log.get() < 0) return errno;
    } else if (options.log_path) {
        OwnedFd opened(open(options.log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (opened.get() < 0) return errno;
        log.reset(fcntl(opened.get(), F_DUPFD_CLOEXEC, floor));
        if (log.get() < 0) return errno;
    }

    SpawnActions fa;
    SpawnAttr sa;
    if (fa.init != 0) return fa.init;
    if (sa.init != 0) return sa.init;
    int rc = 0;
    if (log.get() >= 0) {
        if ((rc = posix_spawn_file_actions_adddup2(&fa.actions, log.get(), STDOUT_FILENO)) ||
            (rc = posix_spawn_file_actions_adddup2(&fa.actions, log.get(), STDERR_FILENO))) {
            return rc;
        }
    }
    if ((rc = posix_spawn_file_actions_adddup2(&fa.actions, theirs.get(), options.child_fd))) {
        return rc;
    }
    // The child starts with no blocked signals and default handling of the ones we change here
    // (SIGPIPE is ignored in this program), whatever thread starts it.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if ((rc = posix_spawnattr_setsigmask(&sa.attr, &none)) ||
        (rc = posix_spawnattr_setsigdefault(&sa.attr, &defaults)) ||
        (rc = posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))) {
        return rc;
    }

    std::vector<std::string> env = ChildEnvironment(options.child_fd);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};

    pid_t pid = -1;
    rc = posix_spawn(&pid, path, &fa.actions, &sa.attr, argv, envp.data());
    if (rc != 0) return rc;
    fd_ = ours.release();
    pid_ = pid;
    stop_wait_ms_ = options.stop_wait_ms;
    return 0;
}

void ChildLink::Shutdown() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

int ChildLink::Stop(int wait_ms) {
    if (wait_ms < 0) wait_ms = 0;
    Shutdown();
    if (fd_ >= 0) close(std::exchange(fd_, -1));
    if (pid_ <= 0) return -1;
    pid_t pid = std::exchange(pid_, -1);
    int status = 0;
    for (int signal : {0, SIGTERM, SIGKILL}) {
        if (signal != 0) kill(pid, signal);
        // A killed process goes at once unless the kernel holds it; give it a moment to be reaped.
        int bound = signal == SIGKILL ? std::max(wait_ms, 1000) : wait_ms;
        switch (WaitFor(pid, bound, &status)) {
            case Waited::kReaped:
                return status;
            case Waited::kGone:
                return -1;
            case Waited::kRunning:
                break;
        }
    }
    return -1;
}

int pipe_fd_from_env() {
    const char* text = std::getenv(kPipeFdEnv);
    // Digits only: strtol alone would also take blanks and a sign.
    if (!text || *text < '0' || *text > '9') return -1;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > INT_MAX) return -1;
    int fd = static_cast<int>(value);
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return -1;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return -1;
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return fd;
}

std::string Sys_FindSiblingProgram(const char* name, const char* env_var) {
    if (env_var) {
        const char* given = std::getenv(env_var);
        if (given && *given) return given;
    }
    if (!name || !*name) return {};
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string dir(self, static_cast<size_t>(n));
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return {};
    dir.resize(slash + 1);
    return dir + name;
}
