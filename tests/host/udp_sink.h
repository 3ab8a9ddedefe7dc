// What the log tests watch syslog with: a datagram sink bound to 127.0.0.1 on an ephemeral port,
// and the machine's host name cut to the length a log keeps, as the datagrams should carry it.
// The sink owns its socket; every read has a bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace log_test {

class UdpSink {
public:
    UdpSink() {
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        getsockname(sock_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~UdpSink() { close(sock_); }
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;

    uint16_t port() const { return port_; }
    // The sink as a `log.syslogIP` value.
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The next datagram, or "" when none came within timeout_ms.
    std::string Next(int timeout_ms = 3000) {
        pollfd p{sock_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return "";
        char buf[2048];
        const ssize_t n = recv(sock_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }

private:
    int sock_ = -1;
    uint16_t port_ = 0;
};

// The host name, at most max characters.
inline std::string HostName(size_t max) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return std::string(host).substr(0, max);
}

}  // namespace log_test
