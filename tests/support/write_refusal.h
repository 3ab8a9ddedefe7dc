// A real write failure for tests, in this process and the programs it starts: while a
// WriteRefusal lives, every write that would make a regular file larger fails with EFBIG, as on
// a full disk. Files are still created, read, renamed and removed; pipes, sockets and terminals
// are not affected.
//
// It lowers the soft file-size limit to 0 with the size signal ignored (both are inherited by
// children, across exec too) and puts the old limit and signal action back when it goes. Tests
// run as root, for whom a read-only folder stops nothing, and the temporary files of the durable
// replace have names of their own, so nothing can be put in their way beforehand; the file-size
// limit holds for root as for everyone.
//
// The limit is the process's: one WriteRefusal at a time, and no other thread of the test may
// need to grow a file meanwhile (the test's own log sinks keep their lines in memory).
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

class WriteRefusal {
public:
    WriteRefusal() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(SIGXFSZ, &ignore, &saved_action_) != 0 ||
            getrlimit(RLIMIT_FSIZE, &saved_limit_) != 0) {
            std::perror("WriteRefusal");
            std::abort();
        }
        rlimit none = saved_limit_;
        none.rlim_cur = 0;
        if (setrlimit(RLIMIT_FSIZE, &none) != 0) {
            std::perror("WriteRefusal");
            std::abort();
        }
    }
    ~WriteRefusal() {
        setrlimit(RLIMIT_FSIZE, &saved_limit_);
        sigaction(SIGXFSZ, &saved_action_, nullptr);
    }
    WriteRefusal(const WriteRefusal&) = delete;
    WriteRefusal& operator=(const WriteRefusal&) = delete;

private:
    rlimit saved_limit_{};
    struct sigaction saved_action_ {};
};
