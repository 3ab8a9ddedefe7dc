// A program run as a child process by a test or a benchmark: the one launcher of
// quenda_test_support.
//
// A ChildSpec says what to run and where its standard streams go: its stdin inherited, from a
// file, from a descriptor of ours, or a pipe the caller writes control lines into; its stdout a
// pipe the caller reads lines from with a time-out, or (with stderr) a file, or inherited; extra
// descriptors mapped to fixed numbers; a working folder; a whole environment or ours. The program
// is started from the path given (no shell; PATH only when search_path is set).
//
// A ChildProcess owns its child: when it goes, a child still running (after the spec's exit
// signal and grace time) is killed with SIGKILL and reaped, so a failing test or bench leaves
// nothing behind. `Detach` gives that duty up for a child the caller reaps itself. Every wait
// has a bound. One thread uses an object at a time; nothing here is shared.
//
// Two ways to start: posix_spawn (the default), or fork with PR_SET_PDEATHSIG for a child that
// must die with this process; both follow one plan of descriptors opened here and dup2'd into
// place in the child.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/owned_fd.h"

namespace quenda_test {

struct ChildSpec {
    std::vector<std::string> argv;  // argv[0] is the program: an explicit path...
    bool search_path = false;       // ...or a name looked up on PATH
    std::string dir;                // working folder; empty: ours
    std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: ours

    bool stdin_pipe = false;  // Send / CloseInput write to it
    std::string stdin_path;   // else read from this file
    int stdin_fd = -1;        // else from this descriptor of ours; else inherited

    bool stdout_pipe = false;  // ReadLine reads it; stderr stays ours
    int output_fd = -1;        // else stdout and stderr to this descriptor of ours
    std::string output_path;   // else stdout and stderr into this file (created or truncated)
    std::string stderr_path;   // stderr alone into this file instead
    bool discard_output = false;  // else stdout and stderr to /dev/null; else inherited

    std::vector<std::pair<int, int>> fds;  // {descriptor of ours, number in the child}
    bool block_stop_signals = false;  // SIGINT and SIGTERM blocked from the first instruction
    // The child is killed when this process dies, however it dies (started with fork and
    // PR_SET_PDEATHSIG instead of posix_spawn): for long benchmark runs.
    bool die_with_parent = false;
    // When the object goes: its input is closed, exit_signal sent (0: none) and the child given
    // exit_grace to end by itself (a peer ends with its control input) before it is killed.
    int exit_signal = 0;
    std::chrono::milliseconds exit_grace{0};
};

// This process's environment with every entry named in `drop` left out and `add` appended.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& add,
                                         const std::vector<std::string>& drop = {});

class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(const ChildSpec& spec) { (void)Start(spec); }
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program; false (nothing running, errno-style code in error()) when it could not.
    [[nodiscard]] bool Start(const ChildSpec& spec);
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int error() const { return error_; }

    // The stdin pipe: one line (a newline is added; false when it could not be written whole),
    // and the end of the input.
    bool Send(const std::string& line);
    void CloseInput() { to_.reset(); }

    // The next line from the stdout pipe, or nothing when none came within timeout_ms or the
    // pipe ended. Every line read is also kept in seen().
    std::optional<std::string> ReadLine(int timeout_ms);
    // Reads lines until one contains `part`; nothing when it did not come in time.
    std::optional<std::string> WaitFor(const std::string& part, int timeout_ms = 3000);
    const std::vector<std::string>& seen() const { return seen_; }

    void Signal(int sig) const;
    // The child's wait status once it has ended within `bound`, or -1 (still running).
    int WaitStatus(std::chrono::milliseconds bound);
    // Its exit code within the bound; -1 when it did not end or ended by a signal.
    int WaitExit(std::chrono::milliseconds bound);
    // Sends sig (0: none), gives it up to `bound` to end, then SIGKILL; always reaps. The wait
    // status, or -1 when there was no child.
    int Stop(std::chrono::milliseconds bound, int sig = SIGTERM);
    // True once the child has ended and been reaped (or there is none); never waits.
    bool Exited();
    // Hands the child over: the caller reaps it. The object forgets it.
    pid_t Detach();

private:
    int Reap();

    pid_t pid_ = -1;
    int error_ = 0;
    std::chrono::milliseconds exit_grace_{0};
    int exit_signal_ = 0;
    OwnedFd to_;
    OwnedFd from_;
    std::string buf_;
    std::vector<std::string> seen_;
};

// Runs the program to its end (at most `bound`) and gives its exit code, or -1.
int RunChild(const ChildSpec& spec, std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace quenda_test
