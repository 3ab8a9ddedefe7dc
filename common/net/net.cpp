// IPv4 socket helpers of common/net/net.h.
//
// Every descriptor is created with SOCK_CLOEXEC (accept4 for accepted ones) and every send passes
// MSG_NOSIGNAL. Waits use poll and restart after a signal with the time that is left, so a signal
// neither shortens nor stretches a time-out. A function that fails closes whatever socket it made
// and keeps errno from the call that failed.
#include "common/net/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/net/net_parse.h"
#include "common/platform/local_if.h"

namespace {

sockaddr_in ToSockaddr(const NetAddr* addr) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr->addr;
    sa.sin_port = htons(addr->port);
    return sa;
}

void CloseKeepErrno(int sock) {
    const int err = errno;
    close(sock);
    errno = err;
}

// Waits for events on sock: 1 ready, 0 timed out, -1 error. timeout_ms of -1 waits without limit.
int WaitFor(int sock, short events, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    int wait_ms = timeout_ms;
    for (;;) {
        pollfd p{sock, events, 0};
        const int r = poll(&p, 1, wait_ms);
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
    }
}

bool SetNoDelay(int sock) {
    const int on = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool BindAny(int sock, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    return bind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// A blocking connect interrupted by a signal goes on in the background; wait for its outcome.
bool FinishInterruptedConnect(int sock) {
    if (WaitFor(sock, POLLOUT, -1) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    if (err != 0) {
        errno = err;
        return false;
    }
    return true;
}

}  // namespace

// ---- address parsing ----

namespace quenda::net_detail {

NetAddr* ParseAddr(const char* text, NetAddr* out, uint16_t def_port, bool resolve) {
    out->addr = 0;
    out->port = 0;
    if (text == nullptr) return nullptr;

    const char* colon = strchr(text, ':');
    const size_t host_len = colon ? static_cast<size_t>(colon - text) : strlen(text);
    if (host_len == 0 || host_len > 255) return nullptr;

    uint16_t port = def_port;
    if (colon) {
        // An empty port reads as 0 ("not given"); anything else must be a clean decimal number
        // in range, so "70000" or "12ab" cannot quietly become some other port.
        uint32_t value = 0;
        for (const char* p = colon + 1; *p; ++p) {
            if (*p < '0' || *p > '9') return nullptr;
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            if (value > 65535) return nullptr;
        }
        port = static_cast<uint16_t>(value);
    }

    char host[256];
    memcpy(host, text, host_len);
    host[host_len] = '\0';

    in_addr dotted{};
    uint32_t addr;
    if (inet_pton(AF_INET, host, &dotted) == 1) {
        addr = dotted.s_addr;
    } else {
        if (!resolve) return nullptr;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) return nullptr;
        addr = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(list);
    }
    out->addr = addr;
    out->port = port;
    return out;
}

}  // namespace quenda::net_detail

NetAddr* Net_ParseAddr(const char* text, NetAddr* out, uint16_t def_port) {
    return quenda::net_detail::ParseAddr(text, out, def_port, true);
}

void Net_PutLe32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

// ---- TCP ----

int Net_ConnectTcp(const NetAddr* addr, bool no_delay) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    // connect binds the socket to any local address and an ephemeral port by itself.
    const sockaddr_in sa = ToSockaddr(addr);
    bool ok = true;
    if (connect(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ok = errno == EINTR && FinishInterruptedConnect(sock);
    }
    if (ok && no_delay) ok = SetNoDelay(sock);
    if (!ok) {
        CloseKeepErrno(sock);
        return -1;
    }
    return sock;
}

int Net_ConnectTcpAsync(const NetAddr* addr, int* connected) {
    *connected = 0;
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    if (!SetNoDelay(sock)) {
        CloseKeepErrno(sock);
        return -1;
    }
    const sockaddr_in sa = ToSockaddr(addr);
    if (connect(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        *connected = 1;
        return sock;
    }
    if (errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EINTR) return sock;
    CloseKeepErrno(sock);
    return -1;
}

int Net_ListenTcp(uint16_t port) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    const int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || !BindAny(sock, port) ||
        listen(sock, SOMAXCONN) != 0) {
        CloseKeepErrno(sock);
        return -1;
    }
    return sock;
}

int Net_ListenTcpAt(uint32_t addr_host_order, uint16_t port, uint16_t* bound) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    const int on = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr_host_order);
    sa.sin_port = htons(port);
    socklen_t len = sizeof sa;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(sock, SOMAXCONN) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        CloseKeepErrno(sock);
        return -1;
    }
    *bound = ntohs(sa.sin_port);
    return sock;
}

int Net_Accept(int timeout_ms, int listen_sock, NetAddr* peer, bool no_delay) {
    if (listen_sock < 0) return -1;
    if (WaitFor(listen_sock, POLLIN, timeout_ms) != 1) return -1;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int sock;
    do {
        sock = accept4(listen_sock, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (sock < 0 && errno == EINTR);
    if (sock < 0) return -1;
    if (no_delay && !SetNoDelay(sock)) {
        CloseKeepErrno(sock);
        return -1;
    }
    if (peer) {
        peer->addr = sa.sin_addr.s_addr;
        peer->port = ntohs(sa.sin_port);
    }
    return sock;
}

void Net_Close(int sock) {
    if (sock < 0) return;
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

// ---- complete sends and receives ----

bool Net_SendTimeout(int length, int timeout_ms, int sock, const void* bytes) {
    if (sock < 0) return false;
    if (length <= 0) return true;
    auto p = static_cast<const uint8_t*>(bytes);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        if (timeout_ms != -1 && WaitFor(sock, POLLOUT, timeout_ms) != 1) return false;
        // With a time-out, send only what fits now and wait again for the rest, so that one
        // blocked send cannot outlast the time-out; without one, let the kernel block.
        const int flags = MSG_NOSIGNAL | (timeout_ms != -1 ? MSG_DONTWAIT : 0);
        const ssize_t n = send(sock, p, left, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking socket without a time-out: wait as long as it takes.
                if (timeout_ms == -1 && WaitFor(sock, POLLOUT, -1) != 1) return false;
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool Net_SendStr(const char* text, int sock, int timeout_ms) {
    if (text == nullptr) return false;
    const size_t len = strlen(text);
    if (len > INT32_MAX) return false;
    return Net_SendTimeout(static_cast<int>(len), timeout_ms, sock, text);
}

bool Net_SendPrintf(int sock, int timeout_ms, const char* format, ...) {
    if (format == nullptr) return false;
    // Most lines fit the stack buffer; a longer text is formatted again at its exact size.
    char small[10240];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return false;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        return Net_SendTimeout(n, timeout_ms, sock, small);
    }
    std::string big(static_cast<size_t>(n), '\0');
    vsnprintf(big.data(), big.size() + 1, format, again);
    va_end(again);
    return Net_SendTimeout(n, timeout_ms, sock, big.data());
}

int Net_RecvAll(int count, void* buffer, int sock) {
    if (sock < 0 || buffer == nullptr || count <= 0) return 0;
    auto p = static_cast<uint8_t*>(buffer);
    int got = 0;
    while (got < count) {
        const ssize_t n = recv(sock, p + got, static_cast<size_t>(count - got), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<int>(n);
    }
    return got;
}

// ---- UDP ----

int Net_UdpBind(const NetAddr* group, uint16_t port) {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    const int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        CloseKeepErrno(sock);
        return -1;
    }
    bool bound = false;
    if (group) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = group->addr;
        sa.sin_port = htons(port);
        bound = bind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    }
    if (!bound && !BindAny(sock, port)) {
        CloseKeepErrno(sock);
        return -1;
    }
    if (group) {
        ip_mreq mreq{};
        mreq.imr_multiaddr.s_addr = group->addr;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        // Without a multicast interface the socket still serves unicast; the caller goes on.
        (void)setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    }
    return sock;
}

int Net_UdpNew() {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    if (!BindAny(sock, 0)) {
        CloseKeepErrno(sock);
        return -1;
    }
    return sock;
}

int Net_RecvFromTimeout(int timeout_ms, int sock, NetAddr* from, void* buffer, int size) {
    if (sock < 0 || buffer == nullptr || size < 0) return -1;
    if (WaitFor(sock, POLLIN, timeout_ms) != 1) return -1;
    sockaddr_in sa{};
    iovec iov{buffer, static_cast<size_t>(size)};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = recvmsg(sock, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    // The kernel drops the tail of a datagram larger than the buffer and says so only here; a
    // cut datagram must never pass for a whole one.
    if (msg.msg_flags & MSG_TRUNC) {
        errno = EMSGSIZE;
        return -1;
    }
    if (from) {
        from->addr = sa.sin_addr.s_addr;
        from->port = ntohs(sa.sin_port);
    }
    return static_cast<int>(n);
}

int Net_SendTo(const NetAddr* to, int sock, const void* bytes, int length) {
    if (sock < 0 || to == nullptr || length < 0) return -1;
    const sockaddr_in sa = ToSockaddr(to);
    ssize_t n;
    do {
        n = sendto(sock, bytes, static_cast<size_t>(length), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

bool Sys_GetLocalIp(NetAddr* out) {
    if (!out) return false;
    *out = NetAddr{0, 0};
    std::vector<NetIfRecord> ifs;
    if (!Sys_ListLocalIfs(&ifs)) return false;
    bool found = false;
    out->addr = Sys_PickLocalIf(ifs, LocalIfRule{}, &found);
    return found;
}
