// The launcher of tests and benchmarks (see child_process.h).
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

// Start turns a ChildSpec into one list of descriptor pairs plus argument and environment arrays,
// and launches the child by fork or posix_spawn. Afterwards lines go out through to_ and come back
// through from_ and buf_. Collecting the child's status sets pid_ to -1, so a positive pid_ means
// a child that still has to be reaped; signalling, waiting, stopping and a second Start all depend
// on that.
extern char** environ;

namespace quenda_test {
namespace {

using Clock = std::chrono::steady_clock;

// Ties the spawn structure to a scope, so it is released on both the success and the failure
// return of Start.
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

// Never negative, because poll takes a negative time-out as no limit. Fractions are cut off, so
// 0.9 ms left counts as 0.
int MillisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(left);
}

}  // namespace

// Entries in add are not compared with those already there: to replace a variable, name it in drop
// as well, or it appears twice.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& add,
                                         const std::vector<std::string>& drop) {
    std::vector<std::string> env;
    // environ itself can be null, for instance after clearenv.
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        bool dropped = false;
        // The "=" makes the whole name match: dropping HOME leaves HOMEPAGE=x in place.
        for (const std::string& name : drop)
            dropped = dropped || entry.rfind(name + "=", 0) == 0;
        if (!dropped) env.push_back(entry);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

ChildProcess::~ChildProcess() {
    // Closing the input first lets a child that ends at end of input do so within the grace time.
    to_.reset();
    if (pid_ > 0) (void)Stop(exit_grace_, exit_signal_);
}

// Waits without a bound, so it is called only after SIGKILL. pid_ must be positive, since
// waitpid(-1) would collect any child of this process.
int ChildProcess::Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

bool ChildProcess::Start(const ChildSpec& spec) {
    if (pid_ > 0 || spec.argv.empty()) {
        error_ = pid_ > 0 ? EBUSY : EINVAL;
        return false;
    }
    // Everything the child is given is opened here, close-on-exec, and handed over as {ours,
    // theirs} pairs that the child dup2s into place, so posix_spawn and the fork path follow the
    // same plan. Files named relative to the child's folder are opened there.
    std::vector<OwnedFd> opened;
    std::vector<std::pair<int, int>> dups;
    // Takes the code by value, before closing the pipe ends can change errno.
    const auto fail = [this](int err) {
        error_ = err;
        to_.reset();
        from_.reset();
        return false;
    };
    // With dir "/tmp/a", the path "out.txt" opens "/tmp/a/out.txt", while an absolute path is used
    // as it is. The descriptor returned belongs to opened, so callers must not close it.
    const auto open_file = [&](const std::string& path, int flags) {
        const std::string where =
            spec.dir.empty() || path.empty() || path[0] == '/' ? path : spec.dir + "/" + path;
        const int fd = ::open(where.c_str(), flags | O_CLOEXEC, 0600);
        if (fd >= 0) opened.emplace_back(fd);
        return fd;
    };
    if (spec.stdin_pipe) {
        int p[2];
        // Close-on-exec keeps our end of the pipe out of the child, which would otherwise hold its
        // own input open and never see it end.
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno);
        opened.emplace_back(p[0]);
        to_.reset(p[1]);
        dups.emplace_back(p[0], 0);
    } else if (!spec.stdin_path.empty()) {
        const int fd = open_file(spec.stdin_path, O_RDONLY);
        if (fd < 0) return fail(errno);
        dups.emplace_back(fd, 0);
    } else if (spec.stdin_fd >= 0) {
        // Not added to opened: the descriptor stays the caller's and is still open after Start.
        dups.emplace_back(spec.stdin_fd, 0);
    }
    const bool own_stderr = !spec.stderr_path.empty();
    // Stays -1 when stdout is a pipe or inherited, and then stderr is left alone unless it has its
    // own file.
    int out = -1;
    if (spec.stdout_pipe) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno);
        from_.reset(p[0]);
        // Our copy of the write end closes when Start returns; while it stayed open, ReadLine
        // would never see the end of the pipe.
        opened.emplace_back(p[1]);
        dups.emplace_back(p[1], 1);
    } else if (spec.output_fd >= 0) {
        out = spec.output_fd;
    } else if (!spec.output_path.empty()) {
        out = open_file(spec.output_path, O_WRONLY | O_CREAT | O_TRUNC);
        if (out < 0) return fail(errno);
    } else if (spec.discard_output) {
        out = open_file("/dev/null", O_WRONLY);
        if (out < 0) return fail(errno);
    }
    if (out >= 0) {
        dups.emplace_back(out, 1);
        if (!own_stderr) dups.emplace_back(out, 2);
    }
    if (own_stderr) {
        const int fd = open_file(spec.stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd < 0) return fail(errno);
        dups.emplace_back(fd, 2);
    }
    // The child applies the pairs in order: a later pair wins over an earlier one with the same
    // target, and a source number that was an earlier target refers to the new file.
    dups.insert(dups.end(), spec.fds.begin(), spec.fds.end());
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);

    std::vector<std::string> args = spec.argv;
    std::vector<char*> argp;
    // These pointers lead into args, which must stay unchanged until the child has been started.
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> env_text = spec.env ? *spec.env : std::vector<std::string>{};
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // No env means our own environment; an env that is set but empty gives the child an empty one.
    char** env = spec.env ? envp.data() : environ;

    pid_t pid = -1;
    if (spec.die_with_parent) {
        // posix_spawn cannot tie the child's life to ours; fork can. The parent may have other
        // threads, so the child makes only async-signal-safe calls before exec.
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid < 0) return fail(errno);
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal would ever come, so the
            // child checks and leaves by itself. _exit skips the exit handlers and buffered output
            // copied from the parent.
            if (::getppid() != parent) ::_exit(127);
            if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) ::_exit(127);
            // Replaces the whole mask, and the mask survives exec.
            if (spec.block_stop_signals) ::pthread_sigmask(SIG_SETMASK, &stop, nullptr);
            for (const auto& [ours, theirs] : dups) {
                // dup2 onto the same number does nothing and would leave close-on-exec set, so the
                // descriptor would vanish at exec; clearing the flag keeps it.
                const int r = ours == theirs ? ::fcntl(theirs, F_SETFD, 0) : ::dup2(ours, theirs);
                if (r < 0) ::_exit(127);
            }
            // PATH is taken from this process's environment, not from env. If exec fails, Start
            // has already succeeded and the failure shows as exit code 127.
            if (spec.search_path)
                ::execvpe(argp[0], argp.data(), env);
            else
                ::execve(argp[0], argp.data(), env);
            ::_exit(127);
        }
    } else {
        SpawnActions fa;
        SpawnAttr attr;
        if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, spec.dir.c_str());
        // A pair with the same number on both sides clears close-on-exec (glibc 2.29 and later).
        for (const auto& [ours, theirs] : dups)
            posix_spawn_file_actions_adddup2(&fa.actions, ours, theirs);
        if (spec.block_stop_signals) {
            posix_spawnattr_setsigmask(&attr.attr, &stop);
            // Without this flag the mask set above would be ignored.
            posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK);
        }
        const int err =
            spec.search_path
                ? posix_spawnp(&pid, argp[0], &fa.actions, &attr.attr, argp.data(), env)
                : posix_spawn(&pid, argp[0], &fa.actions, &attr.attr, argp.data(), env);
        if (err != 0) return fail(err);
    }
    pid_ = pid;
    error_ = 0;
    exit_grace_ = spec.exit_grace;
    exit_signal_ = spec.exit_signal;
    return true;
}

// Makes a single write: a short one answers false and is not continued, though its first part is
// already in the pipe.
bool ChildProcess::Send(const std::string& line) {
    const std::string l = line + "\n";
    return ::write(to_.get(), l.data(), l.size()) == ssize_t(l.size());
}

// Looks in the buffer before the clock, so a line already read is returned even with a time-out of
// 0. If one read brings "a\nb\nc", two calls give "a" and "b", and "c" waits for its newline; text
// without one is not returned when the pipe ends.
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
        // A time-out or an interrupted poll goes round again, and the deadline check above ends
        // the loop.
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
        // Each read gets just the time that remains, so many unrelated lines cannot stretch the
        // bound. Lines passed over are used up but stay in seen_.
        auto line = ReadLine(left);
        if (!line) return std::nullopt;
        if (line->find(part) != std::string::npos) return line;
    }
}

void ChildProcess::Signal(int sig) const {
    // The guard matters: kill with -1 would signal every process we are allowed to reach.
    if (pid_ > 0) ::kill(pid_, sig);
}

// Checks the child before the clock, so a bound of 0 still makes one check, which Exited relies
// on. The status is given once; a later call finds no child and answers -1.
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
    // A wait status is not the exit code: exit code 3 arrives as 768 and has to be unpacked.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildProcess::Stop(std::chrono::milliseconds bound, int sig) {
    if (pid_ <= 0) return -1;
    if (sig != 0) Signal(sig);
    // A bound of 0 skips the wait and goes straight to SIGKILL.
    const int status = bound.count() > 0 ? WaitStatus(bound) : -1;
    if (status >= 0 || pid_ <= 0) return status;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait needs no bound.
    return Reap();
}

// Collects the child and drops its status: after true, WaitExit can only answer -1.
bool ChildProcess::Exited() {
    return pid_ <= 0 || WaitStatus(std::chrono::milliseconds(0)) >= 0;
}

pid_t ChildProcess::Detach() {
    to_.reset();
    from_.reset();
    // With pid_ at -1 the destructor leaves the child alone.
    return std::exchange(pid_, -1);
}

// On a time-out the child is stopped and reaped as the object goes out of scope, so nothing is
// left running.
int RunChild(const ChildSpec& spec, std::chrono::milliseconds bound) {
    ChildProcess child;
    if (!child.Start(spec)) return -1;
    return child.WaitExit(bound);
}

}  // namespace quenda_test
