// A test's TCP client of a server on 127.0.0.1: one connection made at construction (blocking
// connect, so a listening server has accepted it into its backlog when the constructor returns),
// the descriptor owned and closed on destruction or Close(). Tests derive their protocol-specific
// readers from it; whether the connect succeeded is connected(), never an exception.
//
// rcvbuf > 0 shrinks the receive buffer before connecting, for tests of a client that falls
// behind. Not shared between threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

class LoopbackClient {
public:
    explicit LoopbackClient(uint16_t port, int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~LoopbackClient() { Close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};
