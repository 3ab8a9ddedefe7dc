// A child program started with one end of a local seqpacket link: how deckhost runs mixlogic.
//
// Start: a socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC); the child is started with
// posix_spawn from an explicit path (no shell, no PATH search) and no arguments, its end of the
// pair as descriptor `child_fd` (3 unless told otherwise) with that number in the environment
// variable QUENDA_PIPE_FD, its stdout and stderr appended to a log file, or given a descriptor of
// the caller's (deckhost passes a pipe whose other end it reads), or else shared with this
// program. Nothing else is inherited: every other descriptor is close-on-exec.
//
// Stop: shut the link down (the child sees the end of its link and exits 0 by design), wait a
// bounded time for it, then SIGTERM and wait again, then SIGKILL, and reap it. No step waits
// without a bound. A reader thread blocked on fd() must be joined between Shutdown() and Stop():
// Stop closes the descriptor.
//
// A ChildLink is owned by one thread (the engine link's, under its lock); the destructor stops a
// child that is still running. The child side finds its end with `pipe_fd_from_env`.
#pragma once

#include <sys/types.h>

#include <string>

inline constexpr const char* kPipeFdEnv = "QUENDA_PIPE_FD";

struct ChildLinkOptions {
    int child_fd = 3;                // descriptor number in the child, 3 or above
    const char* log_path = nullptr;  // child's stdout and stderr; null: inherited
    int output_fd = -1;  // or this descriptor (a pipe's write end) for both; stays the caller's
    int stop_wait_ms = 2000;         // bound of each wait when the destructor stops the child
};

class ChildLink {
public:
    ChildLink() = default;
    ~ChildLink();
    ChildLink(const ChildLink&) = delete;
    ChildLink& operator=(const ChildLink&) = delete;

    // Starts the program at `path`; 0, or the errno of the step that failed (nothing is left
    // open or running then). EBUSY when a child is already running.
    int Start(const char* path, const ChildLinkOptions& options);

    bool running() const { return pid_ > 0; }
    int fd() const { return fd_; }
    pid_t pid() const { return pid_; }

    // Ends both directions of the link; blocked reads and writes on fd() return at once.
    void Shutdown();
    // Shutdown, close, then wait up to wait_ms for the child, SIGTERM, wait up to wait_ms again,
    // SIGKILL, wait up to max(wait_ms, 1 s) once more. Returns the child's wait status, or -1 when
    // there was no child or it could not be reaped in time.
    int Stop(int wait_ms);

private:
    int fd_ = -1;
    pid_t pid_ = -1;
    int stop_wait_ms_ = 2000;
};

// Child side: the link descriptor named by QUENDA_PIPE_FD when it is an open seqpacket socket
// (made close-on-exec so the child's own children do not inherit it), else -1.
int pipe_fd_from_env();

// Where a program that ships next to this one lives: the path in env_var when that is set and not
// empty (tests), else `name` in the folder of /proc/self/exe. Empty when neither can be had.
std::string Sys_FindSiblingProgram(const char* name, const char* env_var);
