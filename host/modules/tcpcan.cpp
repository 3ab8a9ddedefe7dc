// CAN over TCP: the server that CAN interface devices connect to. Each interface carries the
// module bus as a stream of 14-byte frames (identifier u32 big-endian, extended flag byte, length
// byte, 8 data bytes), the same in both directions.
//
// Threads: "tcpcan server" accepts connections into 8 slots and starts one "tcpcan client" per
// slot; each client thread reads whole frames from its own socket (outside the lock) and hands
// each to the receiver (the module manager's filter, which stamps the frame and puts it on the
// module ring on this same thread), or puts it on the receive queue while no receiver is set.
// TcpCan_TrySend, called by whichever thread sends a module command while nothing is queued
// ahead of it, writes a frame to every interface that takes it at once and refuses (writing
// nothing) when one would have to wait; TcpCan_Send, called by the module manager's send thread
// for the queued frames, writes one frame to every connected interface, waiting as below.
//
// Locking: `lock` guards the slot table and every write to the sockets, so the 14 bytes of one
// frame are never interleaved with another frame on one socket. A write waits at most
// kTcpCanSendTimeoutMs for room; an interface that stays full has its frame dropped (counted),
// and from then on it is written to only when it takes a frame at once, so one interface that
// stops reading costs the bus one time-out, not one per frame. A frame that only partly fitted
// keeps its tail in the slot and the tail goes out before the next frame, so the byte stream to
// an interface never loses its frame boundaries.
//
// Life: TcpCan_Init (or TcpCan_InitOn for tests) starts it; TcpCan_Shutdown wakes every thread
// through one event descriptor that all their polls watch, joins them, closes every socket and
// frees the queue, after which it can be started again. The receiver is not the server's: the
// module manager sets it when its frame layer starts and takes it away (waiting out a call in
// progress) when it stops, whether or not the server runs.
#include "host/modules/tcpcan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/net/net.h"
#include "common/platform/log.h"
#include "common/platform/thread.h"
#include "host/runtime/config.h"

namespace {

using quenda::kLogError;
using quenda::kLogInfo;
using quenda::kLogWarning;

constexpr size_t kWireSize = 14;

struct Slot {
    bool in_use = false;
    int sock = -1;
    uint32_t peer_addr = 0;  // network order
    uint16_t peer_port = 0;
    std::unique_ptr<SysThread> thread;  // kept after the thread ends until joined
    // Bytes of a frame that did not fit at once; they go before the next frame.
    uint8_t tail[kWireSize] = {};
    size_t tail_len = 0;
    // Set when a frame had to be dropped; then the slot gets frames only when it takes them at
    // once, cleared when one goes out whole.
    bool stalled = false;
};

struct Server {
    std::mutex lock;  // slots and socket writes
    Slot slots[kTcpCanClients];
    int listen_sock = -1;
    int wake_fd = -1;  // eventfd, readable once shut-down began (never read)
    RingQueuePtr rx;
    std::unique_ptr<SysThread> server_thread;
    uint16_t port = 0;
    uint32_t bind_addr = 0;  // host order
};

// Guards start and stop against each other; never held with the server lock by a server thread.
std::mutex g_life;
std::unique_ptr<Server> g_server;  // set under g_life and published through g_ready
std::atomic<bool> g_ready{false};
std::atomic<uint64_t> g_dropped{0};

// The receiver: held shared by a client thread while it calls it, exclusively to change it.
std::shared_mutex g_receiver_lock;
TcpCanReceiver g_receiver = nullptr;  // under g_receiver_lock
void* g_receiver_context = nullptr;   // under g_receiver_lock

void PutBe32(uint8_t* out, uint32_t v) {
    out[0] = uint8_t(v >> 24);
    out[1] = uint8_t(v >> 16);
    out[2] = uint8_t(v >> 8);
    out[3] = uint8_t(v);
}

uint32_t GetBe32(const uint8_t* in) {
    return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
}

void Encode(const CanFrame& frame, uint8_t (&wire)[kWireSize]) {
    PutBe32(wire, frame.identifier);
    wire[4] = uint8_t(frame.extended);
    wire[5] = uint8_t(frame.length);
    memcpy(wire + 6, frame.data, 8);
}

// Polls sock for events together with the shut-down event: 1 ready, 0 timed out, -1 stopping or
// failed. timeout_ms -1 waits without limit.
int WaitSock(int sock, short events, int wake_fd, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        pollfd p[2] = {{sock, events, 0}, {wake_fd, POLLIN, 0}};
        int wait_ms = timeout_ms;
        if (timeout_ms >= 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait_ms = left > 0 ? int(left) : 0;
        }
        const int r = poll(p, 2, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (p[1].revents) return -1;
        if (r == 0) return 0;
        return 1;
    }
}

// Sends what the socket takes now; the count sent, or -1 on a socket error.
ssize_t SendNow(int sock, const uint8_t* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = send(sock, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return -1;
        }
        done += size_t(n);
    }
    return ssize_t(done);
}

// Writes bytes to the slot's socket, waiting at most wait_ms in all for room. Returns how many
// went out (all of them, or fewer on time-out), -1 on a socket error. Under the server lock.
ssize_t SendWithin(Server& s, Slot& slot, const uint8_t* bytes, size_t length, int wait_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    size_t done = 0;
    for (;;) {
        const ssize_t n = SendNow(slot.sock, bytes + done, length - done);
        if (n < 0) return -1;
        done += size_t(n);
        if (done == length) return ssize_t(done);
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ssize_t(done);
        const int r = WaitSock(slot.sock, POLLOUT, s.wake_fd, int(left));
        if (r < 0) return ssize_t(done);  // stopping: what went out stays a tail
        if (r == 0) return ssize_t(done);
    }
}

// After `sent` bytes of a frame went to the slot: part of the frame on the wire means the rest
// must follow before anything else. Under the server lock.
void KeepRest(Slot& slot, const uint8_t (&wire)[kWireSize], size_t sent) {
    if (sent < kWireSize) {
        slot.tail_len = kWireSize - sent;
        memcpy(slot.tail, wire + sent, slot.tail_len);
        slot.stalled = true;
        return;
    }
    slot.stalled = false;
}

// One frame to one interface, under the server lock.
void SendToSlot(Server& s, Slot& slot, const uint8_t (&wire)[kWireSize]) {
    const int wait_ms = slot.stalled ? 0 : kTcpCanSendTimeoutMs;
    if (slot.tail_len > 0) {
        const ssize_t n = SendWithin(s, slot, slot.tail, slot.tail_len, wait_ms);
        if (n < 0) {
            // The client thread sees the failure on its own socket and frees the slot.
            slot.tail_len = 0;
            return;
        }
        memmove(slot.tail, slot.tail + n, slot.tail_len - size_t(n));
        slot.tail_len -= size_t(n);
        if (slot.tail_len > 0) {
            slot.stalled = true;
            g_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    const ssize_t n = SendWithin(s, slot, wire, kWireSize, wait_ms);
    if (n < 0) return;
    if (n == 0) {
        slot.stalled = true;
        g_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    KeepRest(slot, wire, size_t(n));
}

struct ClientArg {
    Server* server;
    unsigned index;
};

void ClientThread(void* arg) {
    const std::unique_ptr<ClientArg> a(static_cast<ClientArg*>(arg));
    Server& s = *a->server;
    Slot& slot = s.slots[a->index];
    int sock;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        sock = slot.sock;
    }
    for (;;) {
        uint8_t wire[kWireSize];
        size_t got = 0;
        while (got < kWireSize) {
            if (WaitSock(sock, POLLIN, s.wake_fd, -1) != 1) break;
            const ssize_t n = recv(sock, wire + got, kWireSize - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got < kWireSize) break;  // a partial frame is discarded with the connection
        CanFrame frame;
        frame.identifier = GetBe32(wire);
        frame.extended = wire[4] != 0 ? 1 : 0;
        frame.length = wire[5] > 8 ? 8 : wire[5];
        memcpy(frame.data, wire + 6, 8);
        std::shared_lock<std::shared_mutex> receiver(g_receiver_lock);
        if (g_receiver)
            g_receiver(g_receiver_context, frame);
        else
            Queue_Put(&frame, s.rx.get());  // a full queue loses the frame
    }
    {
        std::lock_guard<std::mutex> guard(s.lock);
        shutdown(slot.sock, SHUT_RDWR);
        close(slot.sock);
        slot.sock = -1;
        slot.in_use = false;
        slot.tail_len = 0;
        slot.stalled = false;
        // The handle stays: the server thread or the shut-down joins it.
    }
    Log_Printf(kLogInfo, "tcpcan: Client disconnected");
}

void ServerThread(void* arg) {
    Server& s = *static_cast<Server*>(arg);
    for (;;) {
        const int r = WaitSock(s.listen_sock, POLLIN, s.wake_fd, -1);
        if (r < 0) return;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const int sock =
            accept4(s.listen_sock, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
        if (sock < 0) continue;
        const int on = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

        std::unique_ptr<SysThread> finished;  // a slot's ended thread, joined outside the lock
        bool taken = false;
        bool started = false;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            for (unsigned i = 0; i < kTcpCanClients; ++i) {
                Slot& slot = s.slots[i];
                if (slot.in_use) continue;
                taken = true;
                // The previous thread of a free slot has left its loop; join it before reuse.
                if (slot.thread) {
                    slot.thread->Join();
                    slot.thread.reset();
                }
                slot.in_use = true;
                slot.sock = sock;
                slot.peer_addr = sa.sin_addr.s_addr;
                slot.peer_port = ntohs(sa.sin_port);
                slot.tail_len = 0;
                slot.stalled = false;
                auto ca = std::make_unique<ClientArg>(ClientArg{&s, i});
                slot.thread = Sys_StartThread("tcpcan client", &ClientThread, ca.get());
                if (slot.thread) ca.release();  // the thread owns it now
                if (!slot.thread) {
                    close(sock);
                    slot.sock = -1;
                    slot.in_use = false;
                } else {
                    started = true;
                }
                break;
            }
            if (!taken) {
                Log_Printf(kLogWarning, "tcpcan: cann't accept connection, MAX_CLIENTS reached\n");
                shutdown(sock, SHUT_RDWR);
                close(sock);
            }
        }
        if (started) {
            char text[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
            Log_Printf(kLogInfo, "tcpcan: Client connected %s:%u", text,
                       unsigned(ntohs(sa.sin_port)));
        }
    }
}

// Closes the server's own descriptors; the slots' sockets are closed by their threads.
void CloseServer(Server& s) {
    if (s.listen_sock >= 0) close(s.listen_sock);
    if (s.wake_fd >= 0) close(s.wake_fd);
    s.listen_sock = s.wake_fd = -1;
}

}  // namespace

uint16_t TcpCan_InitOn(uint32_t bind_addr_host_order, uint16_t port) {
    std::lock_guard<std::mutex> life(g_life);
    if (g_server) return g_server->port;
    Log_Printf(kLogInfo, "tcpcan: Initializing CAN-bus: [TCP-CAN]");
    auto s = std::make_unique<Server>();
    s->listen_sock = Net_ListenTcpAt(bind_addr_host_order, port, &s->port);
    if (s->listen_sock < 0) {
        const int error = errno;
        char text[INET_ADDRSTRLEN] = "?";
        const in_addr addr{htonl(bind_addr_host_order)};
        inet_ntop(AF_INET, &addr, text, sizeof text);
        Log_Printf(kLogError, "tcpcan: cannot listen on %s port %u%s: %s; no CAN interface can "
                   "connect until deckhost is started again", text, unsigned(port),
                   bind_addr_host_order == INADDR_ANY ? " (all interfaces)" : "",
                   std::strerror(error));
        Log_Printf(kLogError, "tcpcan: error creating server");
        return 0;
    }
    s->bind_addr = bind_addr_host_order;
    s->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s->rx.reset(Queue_New(sizeof(CanFrame), kTcpCanQueueSlots));
    if (s->wake_fd < 0 || !s->rx) {
        Log_Printf(kLogError, "tcpcan: error creating server");
        CloseServer(*s);
        return 0;
    }
    s->server_thread = Sys_StartThread("tcpcan server", &ServerThread, s.get());
    if (!s->server_thread) {
        Log_Printf(kLogError, "tcpcan: error creating server");
        CloseServer(*s);
        return 0;
    }
    g_server = std::move(s);
    g_ready.store(true, std::memory_order_release);
    return g_server->port;
}

bool TcpCan_Listening(uint32_t* bind_addr_host_order, uint16_t* port) {
    std::lock_guard<std::mutex> life(g_life);
    if (!g_server) return false;
    *bind_addr_host_order = g_server->bind_addr;
    *port = g_server->port;
    return true;
}

bool TcpCan_Init() {
    if (TcpCan_Ready()) return true;
    const int32_t port = Cfg_GetInt(kTcpCanPort, "tcpcan.port");
    char text[64];
    Cfg_GetString(text, "0.0.0.0", "tcpcan.bindIP", sizeof text);
    in_addr addr{};
    if (port < 0 || port > 65535 || inet_pton(AF_INET, text, &addr) != 1) {
        Log_Printf(kLogError, "tcpcan: bad setting tcpcan.bindIP \"%s\" or tcpcan.port %d", text,
                   int(port));
        Log_Printf(kLogError, "tcpcan: error creating server");
        return false;
    }
    return TcpCan_InitOn(ntohl(addr.s_addr), uint16_t(port)) != 0;
}

void TcpCan_Shutdown() {
    std::lock_guard<std::mutex> life(g_life);
    Server* s = g_server.get();
    if (!s) return;
    g_ready.store(false, std::memory_order_release);
    const uint64_t one = 1;
    if (write(s->wake_fd, &one, sizeof one) != sizeof one) {
        // An eventfd counter cannot overflow from one write; the polls see it regardless.
    }
    s->server_thread->Join();
    // No new slot can be taken now; every client thread sees the event and ends.
    for (Slot& slot : s->slots) {
        if (slot.thread) slot.thread->Join();
        slot.thread.reset();
    }
    CloseServer(*s);
    g_server.reset();
}

bool TcpCan_Ready() {
    return g_ready.load(std::memory_order_acquire);
}

bool TcpCan_Send(const CanFrame& frame) {
    if (!g_ready.load(std::memory_order_acquire)) return false;
    uint8_t wire[kWireSize];
    Encode(frame, wire);
    std::lock_guard<std::mutex> life(g_life);
    Server* s = g_server.get();
    if (!s) return false;
    std::lock_guard<std::mutex> guard(s->lock);
    for (Slot& slot : s->slots)
        if (slot.in_use && slot.sock >= 0) SendToSlot(*s, slot, wire);
    return true;
}

bool TcpCan_TrySend(const CanFrame& frame) {
    if (!g_ready.load(std::memory_order_acquire)) return false;
    uint8_t wire[kWireSize];
    Encode(frame, wire);
    // Whoever holds either lock may be waiting for an interface: the frame is queued instead.
    std::unique_lock<std::mutex> life(g_life, std::try_to_lock);
    if (!life.owns_lock() || !g_server) return false;
    Server& s = *g_server;
    std::unique_lock<std::mutex> guard(s.lock, std::try_to_lock);
    if (!guard.owns_lock()) return false;
    Slot* slots[kTcpCanClients];
    pollfd p[kTcpCanClients];
    nfds_t n = 0;
    for (Slot& slot : s.slots) {
        if (!slot.in_use || slot.sock < 0) continue;
        if (slot.tail_len > 0) return false;  // its tail goes first, and may have to wait
        slots[n] = &slot;
        p[n] = {slot.sock, POLLOUT, 0};
        ++n;
    }
    // With one interface its own send says whether there is room; with more, all must have room
    // before any is written, so that the frame goes to all or (queued) to all later.
    if (n > 1) {
        if (poll(p, n, 0) != int(n)) return false;
        for (nfds_t i = 0; i < n; ++i)
            if (!(p[i].revents & POLLOUT)) return false;
    }
    for (nfds_t i = 0; i < n; ++i) {
        Slot& slot = *slots[i];
        const ssize_t sent = SendNow(slot.sock, wire, kWireSize);
        if (sent < 0) continue;  // the client thread sees the failure and frees the slot
        if (sent == 0 && n == 1) return false;
        KeepRest(slot, wire, size_t(sent));
    }
    return true;
}

void TcpCan_SetReceiver(TcpCanReceiver receive, void* context) {
    std::unique_lock<std::shared_mutex> guard(g_receiver_lock);
    g_receiver = receive;
    g_receiver_context = context;
}

RingQueue* TcpCan_RxQueue() {
    if (!g_ready.load(std::memory_order_acquire)) return nullptr;
    return g_server->rx.get();
}

unsigned TcpCan_ClientCount() {
    std::lock_guard<std::mutex> life(g_life);
    if (!g_server) return 0;
    std::lock_guard<std::mutex> guard(g_server->lock);
    unsigned n = 0;
    for (const Slot& slot : g_server->slots) n += slot.in_use ? 1 : 0;
    return n;
}

uint64_t TcpCan_DroppedFrames() {
    return g_dropped.load(std::memory_order_relaxed);
}
