// The launcher of tests and benchmarks (see child_process.h).
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace quenda_test {
namespace {

using Clock = std::chrono::steady_clock;

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

int MillisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(left);
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& add,
                                         const std::vector<std::string>& drop) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        bool dropped = false;
        for (const std::string& name : drop)
            dropped = dropped || entry.rfind(name + "=", 0) == 0;
        if (!dropped) env.push_back(entry);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

ChildProcess::~ChildProcess() {
    to_.reset();
    if (pid_ > 0 && exit_grace_.count() > 0) (void)WaitStatus(exit_grace_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        Reap();
    }
}

void ChildProcess::Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

bool ChildProcess::Start(const ChildSpec& spec) {
    if (pid_ > 0 || spec.argv.empty()) {
        error_ = pid_ > 0 ? EBUSY : EINVAL;
        return false;
    }
    SpawnActions fa;
    SpawnAttr attr;
    // The child changes folder first, so relative paths below are taken from its folder.
    if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, spec.dir.c_str());
    OwnedFd child_in, child_out;
    if (spec.stdin_pipe) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return error_ = errno, false;
        child_in.reset(p[0]);
        to_.reset(p[1]);
        posix_spawn_file_actions_adddup2(&fa.actions, child_in.get(), 0);
    } else if (!spec.stdin_path.empty()) {
        posix_spawn_file_actions_addopen(&fa.actions, 0, spec.stdin_path.c_str(), O_RDONLY, 0);
    } else if (spec.stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa.actions, spec.stdin_fd, 0);
    }
    if (spec.stdout_pipe) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return error_ = errno, false;
        from_.reset(p[0]);
        child_out.reset(p[1]);
        posix_spawn_file_actions_adddup2(&fa.actions, child_out.get(), 1);
    } else if (!spec.output_path.empty()) {
        posix_spawn_file_actions_addopen(&fa.actions, 1, spec.output_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (spec.stderr_path.empty()) posix_spawn_file_actions_adddup2(&fa.actions, 1, 2);
    } else if (spec.discard_output) {
        posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
        if (spec.stderr_path.empty()) posix_spawn_file_actions_adddup2(&fa.actions, 1, 2);
    }
    if (!spec.stderr_path.empty())
        posix_spawn_file_actions_addopen(&fa.actions, 2, spec.stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (const auto& [ours, theirs] : spec.fds)
        posix_spawn_file_actions_adddup2(&fa.actions, ours, theirs);
    if (spec.block_stop_signals) {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        posix_spawnattr_setsigmask(&attr.attr, &stop);
        posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK);
    }

    std::vector<std::string> args = spec.argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> env_text = spec.env ? *spec.env : std::vector<std::string>{};
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char** env = spec.env ? envp.data() : environ;

    pid_t pid = -1;
    const int err = spec.search_path
                        ? posix_spawnp(&pid, argp[0], &fa.actions, &attr.attr, argp.data(), env)
                        : posix_spawn(&pid, argp[0], &fa.actions, &attr.attr, argp.data(), env);
    if (err != 0) {
        error_ = err;
        to_.reset();
        from_.reset();
        return false;
    }
    pid_ = pid;
    error_ = 0;
    exit_grace_ = spec.exit_grace;
    return true;
}

bool ChildProcess::Send(const std::string& line) {
    const std::string l = line + "\n";
    return ::write(to_.get(), l.data(), l.size()) == ssize_t(l.size());
}

std::optional<std::string> ChildProcess::ReadLine(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            seen_.push_back(line);
            return line;
        }
        const int left = MillisLeft(deadline);
        if (left <= 0 || !from_) return std::nullopt;
        pollfd p{from_.get(), POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) continue;
        char tmp[4096];
        const ssize_t n = ::read(from_.get(), tmp, sizeof tmp);
        if (n <= 0) return std::nullopt;
        buf_.append(tmp, size_t(n));
    }
}

std::optional<std::string> ChildProcess::WaitFor(const std::string& part, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int left = MillisLeft(deadline);
        if (left <= 0) return std::nullopt;
        auto line = ReadLine(left);
        if (!line) return std::nullopt;
        if (line->find(part) != std::string::npos) return line;
    }
}

void ChildProcess::Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::WaitStatus(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return -1;
    const auto deadline = Clock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return status;
        }
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int ChildProcess::WaitExit(std::chrono::milliseconds bound) {
    const int status = WaitStatus(bound);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildProcess::Stop(std::chrono::milliseconds bound) {
    Signal(SIGTERM);
    const int status = WaitStatus(bound);
    if (status >= 0 || pid_ <= 0) return status;
    const pid_t pid = pid_;
    ::kill(pid, SIGKILL);
    int killed = 0;
    while (::waitpid(pid, &killed, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return killed;
}

pid_t ChildProcess::Detach() {
    to_.reset();
    from_.reset();
    return std::exchange(pid_, -1);
}

int RunChild(const ChildSpec& spec, std::chrono::milliseconds bound) {
    ChildProcess child;
    if (!child.Start(spec)) return -1;
    return child.WaitExit(bound);
}

}  // namespace quenda_test
