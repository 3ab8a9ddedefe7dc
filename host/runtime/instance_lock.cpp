// The instance lock (see instance_lock.h).
#include "host/runtime/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// The pid in the file, 0 when there is none (yet).
pid_t ReadPid(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

InstanceLock::Result InstanceLock::Take(const std::string& folder) {
    path_ = folder + "/deckhost.lock";
    holder_ = 0;
    fd_.reset(open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd_) return Result::kFailed;
    int rc;
    while ((rc = flock(fd_.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK) {
            fd_.reset();
            errno = error;
            return Result::kFailed;
        }
        // The holder writes its pid just after it locks; give it a moment to have done so.
        for (int tries = 0; tries < 20 && (holder_ = ReadPid(fd_.get())) == 0; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fd_.reset();
        return Result::kHeld;
    }
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%d\n", int(getpid()));
    // The pid is for the message of a second start only; the lock holds without it.
    if (ftruncate(fd_.get(), 0) != 0 || pwrite(fd_.get(), text, size_t(length), 0) != length) {
    }
    return Result::kTaken;
}
