// An owned file descriptor: the one RAII holder of a descriptor in both programs, their tests,
// benchmarks and peers.
//
// Exactly one OwnedFd owns a descriptor at a time: it closes it when it goes, when it is reset to
// another one, or when it is overwritten by a move; `release` hands the number back to the caller,
// who then owns it. -1 means "none" and is never closed. Moving leaves the source empty; copying
// is not possible. The holder is a plain value with no lock: one thread owns it at a time, like
// the descriptor itself (a descriptor may be shared for reading and writing between threads, but
// closing it is its owner's alone, after those threads are done with it).
#pragma once

#include <unistd.h>

#include <utility>

class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives up ownership: the caller closes the number it gets.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes what is held (if anything) and takes fd.
    void reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) ::close(old);
    }

private:
    int fd_ = -1;
};
