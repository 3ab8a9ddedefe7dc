// One owned file descriptor, closed when replaced or destroyed; -1 when none. Move-only; the
// owner's thread is the only one that touches it.
#pragma once

#include <unistd.h>

class c_unique_fd {
public:
    c_unique_fd() = default;
    explicit c_unique_fd(int fd) : m_fd(fd) {}
    ~c_unique_fd() { reset(); }
    c_unique_fd(c_unique_fd&& o) noexcept : m_fd(o.release()) {}
    c_unique_fd& operator=(c_unique_fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};
