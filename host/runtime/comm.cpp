// The engine link's state: which transport is open, the stored initial message, the TCP client
// thread and the local link to a mixlogic that deckhost started itself.
//
// At most one transport is open at a time; Comm_Connect closes the current one first. Each open
// transport is one object (TcpLink, PipeLink) shared by the link state and its thread, so a thread
// that outlives its Comm_Close (only when the close's bounded wait runs out) still finds its own
// object and never touches the next link's.
//
// TCP: the thread "CommTCP client" connects (non-blocking, with a bound, and woken at once by
// Comm_Close through an eventfd), sends the initial message first under Comm_Lock, then publishes
// the socket for senders and reads frames until the connection ends; then it pauses and
// reconnects while the link is running. The thread owns the socket and closes it exactly once;
// senders and Comm_Close only shut it down.
//
// Local link: `engine:` starts mixlogic (ChildLink), or takes the one Comm_StartEngine started
// at deckhost's start, sends the initial message first and starts the thread "CommPipe reader".
// A failed read ends the reader: it logs once, takes the link out of the state so that senders
// stop, and stops and reaps the child. There is no retry and no
// restart; the scripts connect again when they want a new engine.
//
// The engine's stdout and stderr are a pipe whose other end the thread "CommPipe output" copies
// into mixlogic.log (EngineLog, engine_log.h: stamped lines, a separator per start, a capped file
// with generations) until the engine and everything it started have closed it. Stopping the
// engine waits a bounded time for that thread, so its last lines are in the file before deckhost
// says the engine ended.
//
// Locking: Comm_Lock (recursive) guards everything in LinkState and serialises every send.
// Readers receive without it. Comm_Close releases it while it waits for a thread, and every such
// wait has a bound. Sends on the link sockets have a send time-out, so a peer that stops reading
// fails the send instead of holding the window thread.
#include "host/runtime/comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/net/net.h"
#include "common/platform/child_link.h"
#include "common/platform/data_folder.h"
#include "common/platform/log.h"
#include "common/platform/pipe_frame.h"
#include "common/platform/thread.h"
#include "common/util/str.h"
#include "common/util/version.h"
#include "host/runtime/engine_log.h"

namespace {

using quenda::kLogError;
using quenda::kLogInfo;
using quenda::kLogWarning;

constexpr int kTcpRetryMs = 100;         // between connect attempts
constexpr int kConnectBoundMs = 5000;    // one connect attempt
constexpr int kSendBoundMs = 5000;       // one send on a link socket
constexpr int kThreadEndBoundMs = 2000;  // Comm_Close's wait for a link's thread
constexpr int kEngineStopWaitMs = 2000;  // each step of stopping mixlogic
constexpr size_t kSchemeMax = 32;        // a scheme is shorter than this

// One run of the TCP client, from Comm_Connect to the end of its thread.
struct TcpLink {
    NetAddr addr{};
    std::atomic<int> state{1};  // 1 running, 2 stop requested, 0 thread ended
    int wake = -1;              // eventfd: readable once a stop is requested

    TcpLink() = default;
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;
    ~TcpLink() {
        if (wake >= 0) close(wake);
    }
    void Wake() const {
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
    }
    // Waits up to ms, or less when a stop is requested.
    void Pause(int ms) const {
        pollfd p{wake, POLLIN, 0};
        while (poll(&p, 1, ms) < 0 && errno == EINTR) {
        }
    }
};

// What one started mixlogic writes on its stdout and stderr, on its way into mixlogic.log.
struct EngineOutput {
    OwnedFd read_end;
    std::shared_ptr<EngineLog> log;
    std::atomic<bool> done{false};  // the engine's side of the pipe is closed and all copied
};

// One started mixlogic and its link.
struct PipeLink {
    ChildLink child;
    std::atomic<bool> closing{false};  // Comm_Close has taken it: the reader leaves quietly
    std::atomic<bool> reader_done{false};
    std::shared_ptr<EngineOutput> output;  // null when the engine shares deckhost's output
    std::unique_ptr<SysThread> output_thread;
};

// Guarded by g_lock.
struct LinkState {
    std::vector<uint8_t> init_msg;
    std::shared_ptr<TcpLink> tcp;
    std::unique_ptr<SysThread> tcp_thread;
    int tcp_sock = -1;  // published while connected; owned by the TCP thread
    std::shared_ptr<PipeLink> pipe;
    std::unique_ptr<SysThread> pipe_reader;
    std::shared_ptr<EngineLog> engine_log;  // opened at the first start of the engine
    // mixlogic started at deckhost's start, before the scripts ask for it (Comm_StartEngine);
    // the scripts' first "engine:" takes it.
    std::shared_ptr<PipeLink> early;
};

std::recursive_mutex g_lock;
LinkState g_link;

void SetSendBound(int sock) {
    timeval tv{};
    tv.tv_sec = kSendBoundMs / 1000;
    tv.tv_usec = (kSendBoundMs % 1000) * 1000;
    (void)setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Waits until flag is true, at most ms; true when it became true.
bool WaitUntil(const std::atomic<bool>& flag, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!flag.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- TCP ----

// A connected, blocking socket with no-delay and the send bound, or -1. The connect itself is
// non-blocking so that a stop request or the bound ends it.
int ConnectBounded(const TcpLink& link) {
    int connected = 0;
    const int sock = Net_ConnectTcpAsync(&link.addr, &connected);
    if (sock < 0) return -1;
    if (!connected) {
        pollfd fds[2] = {{sock, POLLOUT, 0}, {link.wake, POLLIN, 0}};
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectBoundMs);
        int ready = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            ready = poll(fds, 2, int(std::max<int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) continue;
            break;
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (ready <= 0 || fds[1].revents != 0 || fds[0].revents == 0 ||
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            close(sock);
            return -1;
        }
    }
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(sock);
        return -1;
    }
    SetSendBound(sock);
    return sock;
}

void TcpThread(void* arg) {
    const std::unique_ptr<std::shared_ptr<TcpLink>> own(
        static_cast<std::shared_ptr<TcpLink>*>(arg));
    const std::shared_ptr<TcpLink> link = *own;
    while (link->state.load() == 1) {
        const int sock = ConnectBounded(*link);
        if (sock < 0) {
            if (link->state.load() != 1) break;
            link->Pause(kTcpRetryMs);
            continue;
        }
        bool published = false;
        {
            std::lock_guard lock(g_lock);
            // The initial message goes first: nobody else can send before the socket is published.
            if (link->state.load() == 1 && g_link.tcp == link &&
                (g_link.init_msg.empty() ||
                 Comm_SendFrame(uint32_t(g_link.init_msg.size()), sock, g_link.init_msg.data()))) {
                g_link.tcp_sock = sock;
                published = true;
            }
        }
        if (published) {
            // Logged once the socket is the link's, so whoever sees the line can send on it.
            Log_Printf(kLogInfo, "comm_tcp: connection to ACL established");
            while (std::unique_ptr<CommMsg> msg = Comm_RecvFrame(sock))
                Host_OnAclRecv(std::move(msg));
            Log_Printf(kLogWarning, "comm_tcp: connection to ACL broken, trying to reconnect");
            std::lock_guard lock(g_lock);
            if (g_link.tcp == link && g_link.tcp_sock == sock) g_link.tcp_sock = -1;
        }
        close(sock);
        // A peer that takes connections and drops them at once must not make this a busy loop.
        if (link->state.load() == 1) link->Pause(kTcpRetryMs);
    }
    link->state.store(0);
}

// Caller holds g_lock; no link is open.
bool TcpOpen(const char* address) {
    auto link = std::make_shared<TcpLink>();
    // A bad address is no failure of the open: its connects fail until the scripts connect again.
    Net_ParseAddr(address, &link->addr, kCommDefaultPort);
    const uint32_t a = ntohl(link->addr.addr);
    char text[32];
    if (link->addr.port != 0) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                      a & 255, unsigned(link->addr.port));
    } else {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                      a & 255);
    }
    Log_Printf(kLogInfo, "comm_tcp: opening communication socket to Quenda [%s]", text);
    link->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (link->wake < 0) {
        Log_Printf(kLogError, "comm_tcp: cannot make the wake-up event: %s", std::strerror(errno));
        return false;
    }
    g_link.tcp = link;
    auto arg = std::make_unique<std::shared_ptr<TcpLink>>(link);
    g_link.tcp_thread = Sys_StartThread("CommTCP client", TcpThread, arg.get());
    if (!g_link.tcp_thread) {
        Log_Printf(kLogError, "comm_tcp: cannot start the client thread");
        g_link.tcp.reset();
        return false;
    }
    (void)arg.release();  // the thread owns it now
    return true;
}

// ---- local link to mixlogic ----

// The engine's log file, its folder made when missing; empty (with the reason logged) when the
// file cannot be opened for appending: the engine then shares deckhost's own output.
std::string EngineLogPath() {
    const std::string folder = std::string(Sys_DataFolder()) + "/log";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        Log_Printf(kLogWarning,
                   "comm: cannot create %s: %s; the engine's output is not logged to a file",
                   folder.c_str(), std::strerror(errno));
        return {};
    }
    return folder + "/mixlogic.log";
}

// The engine's log, opened on the first call of the run; null (with the reason logged) when it
// cannot be had. Caller holds g_lock.
std::shared_ptr<EngineLog> OpenEngineLog() {
    if (g_link.engine_log && g_link.engine_log->is_open()) return g_link.engine_log;
    const std::string path = EngineLogPath();
    if (path.empty()) return nullptr;
    auto log = std::make_shared<EngineLog>();
    // Tried here, so that a file that cannot be opened costs the log file and not the engine.
    if (const int err = log->Open(path)) {
        Log_Printf(kLogWarning,
                   "comm: cannot open %s: %s; the engine's output is not logged to a file",
                   path.c_str(), std::strerror(err));
        return nullptr;
    }
    g_link.engine_log = log;
    return log;
}

// Copies the engine's output into its log until every writer has closed the pipe.
void OutputThread(void* arg) {
    const std::unique_ptr<std::shared_ptr<EngineOutput>> own(
        static_cast<std::shared_ptr<EngineOutput>*>(arg));
    const std::shared_ptr<EngineOutput> output = *own;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(output->read_end.get(), buffer, sizeof buffer);
        if (n > 0) {
            output->log->Append(std::string_view(buffer, size_t(n)));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    output->log->EndLine();
    output->done.store(true, std::memory_order_release);
}

void LogEngineEnd(int status) {
    if (status != -1 && WIFEXITED(status)) {
        Log_Printf(kLogInfo, "comm: engine ended with exit code %d", WEXITSTATUS(status));
    } else if (status != -1 && WIFSIGNALED(status)) {
        Log_Printf(kLogWarning, "comm: engine ended by signal %d", WTERMSIG(status));
    } else {
        Log_Printf(kLogWarning, "comm: engine did not end cleanly");
    }
}

// Stops the child (see ChildLink::Stop), lets its last output reach the log, and says how it
// ended. Called once per started engine, by whoever takes the link out of the state.
void EndEngine(PipeLink& pipe) {
    const int status = pipe.child.Stop(kEngineStopWaitMs);
    if (pipe.output) {
        // A process the engine started may still hold the pipe: then the thread is left to
        // finish by itself (it holds its own EngineOutput).
        if (WaitUntil(pipe.output->done, kThreadEndBoundMs)) {
            if (pipe.output_thread) pipe.output_thread->Join();
        } else {
            Log_Printf(kLogWarning, "comm: the engine's output is still open; not waiting for it");
        }
        pipe.output_thread.reset();
    }
    LogEngineEnd(status);
}

// One frame to mixlogic; caller holds g_lock. A frame that went out only in part leaves the link
// out of step, so a broken write ends the link: the reader then sees it and closes it for good.
bool PipeWrite(PipeLink& pipe, const uint8_t* bytes, uint32_t length) {
    switch (pipe_write_frame(pipe.child.fd(), bytes, length)) {
        case PipeStatus::kOk:
            return true;
        case PipeStatus::kRefused:
            Log_Printf(kLogWarning, "comm: message of %u bytes is too long for the engine link",
                       unsigned(length));
            return false;
        case PipeStatus::kBroken:
            pipe.child.Shutdown();
            return false;
    }
    return false;
}

void PipeThread(void* arg) {
    const std::unique_ptr<std::shared_ptr<PipeLink>> own(
        static_cast<std::shared_ptr<PipeLink>*>(arg));
    const std::shared_ptr<PipeLink> pipe = *own;
    // The descriptor stays open until this thread has ended or, below, is done with it.
    const int fd = pipe->child.fd();
    while (std::unique_ptr<CommMsg> msg = Comm_PipeReadFrame(fd)) Host_OnAclRecv(std::move(msg));

    bool mine = false;
    std::unique_ptr<SysThread> self;
    if (!pipe->closing.load()) {
        std::lock_guard lock(g_lock);
        if (!pipe->closing.load() && g_link.pipe == pipe) {
            g_link.pipe.reset();
            self = std::move(g_link.pipe_reader);  // nobody joins it now: it ends by itself
            mine = true;
        }
    }
    if (mine) {
        Log_Printf(kLogWarning, "comm: engine link closed");
        EndEngine(*pipe);
    }
    pipe->reader_done.store(true, std::memory_order_release);
}

// The pipe for the engine's output: the read end in output, the write end returned (-1 with the
// reason logged when there is no pipe: the engine then shares deckhost's output).
OwnedFd MakeOutputPipe(const std::shared_ptr<EngineLog>& log, EngineOutput* output) {
    if (!log) return {};
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        Log_Printf(kLogWarning, "comm: cannot make the engine's output pipe: %s",
                   std::strerror(errno));
        return {};
    }
    output->read_end.reset(ends[0]);
    output->log = log;
    return OwnedFd(ends[1]);
}

// Caller holds g_lock. Starts mixlogic on a new link, or returns null (logged).
std::shared_ptr<PipeLink> StartEngine(const std::string& program) {
    auto pipe = std::make_shared<PipeLink>();
    auto output = std::make_shared<EngineOutput>();
    // Closed here once the child has its copy: the child's end of the output is then its alone.
    OwnedFd output_write = MakeOutputPipe(OpenEngineLog(), output.get());
    ChildLinkOptions options;
    options.output_fd = output_write.get();
    options.stop_wait_ms = kEngineStopWaitMs;
    const int err = program.empty() ? ENOENT : pipe->child.Start(program.c_str(), options);
    output_write.reset();
    if (err != 0) {
        Log_Printf(kLogError, "comm: CreateProcess failed (%d).", err);
        return nullptr;
    }
    Log_Printf(kLogInfo, "comm: engine %s started (pid %d)", program.c_str(),
               int(pipe->child.pid()));
    if (output->log) {
        char text[96];
        Str_Format(text, sizeof text, "mixlogic %s started (pid %d)", Quenda_Version(),
                   int(pipe->child.pid()));
        output->log->Separator(text);
        auto arg = std::make_unique<std::shared_ptr<EngineOutput>>(output);
        pipe->output_thread = Sys_StartThread("CommPipe output", OutputThread, arg.get());
        if (pipe->output_thread) {
            (void)arg.release();  // the thread owns it now
            pipe->output = output;
        } else {
            // The engine's writes to a pipe nobody reads fail; it runs on without a log.
            Log_Printf(kLogError, "comm: cannot start the engine's output thread");
        }
    }
    SetSendBound(pipe->child.fd());
    return pipe;
}

void CloseLink();

// Caller holds g_lock. Stops the engine started early when nobody took it.
void DropEarlyEngine() {
    if (!g_link.early) return;
    const std::shared_ptr<PipeLink> early = std::move(g_link.early);
    Log_Printf(kLogInfo, "comm: the engine started at start-up was not asked for; stopping it");
    EndEngine(*early);
}

// Caller holds g_lock; no link is open.
bool PipeOpen() {
    std::shared_ptr<PipeLink> pipe = std::move(g_link.early);
    if (!pipe) pipe = StartEngine(Sys_FindSiblingProgram("mixlogic", "QUENDA_MIXLOGIC"));
    if (!pipe) return false;
    g_link.pipe = pipe;
    if (!g_link.init_msg.empty()) {
        PipeWrite(*pipe, g_link.init_msg.data(), uint32_t(g_link.init_msg.size()));
    }
    auto arg = std::make_unique<std::shared_ptr<PipeLink>>(pipe);
    g_link.pipe_reader = Sys_StartThread("CommPipe reader", PipeThread, arg.get());
    if (!g_link.pipe_reader) {
        Log_Printf(kLogError, "comm: cannot start the engine link's reader");
        g_link.pipe.reset();
        EndEngine(*pipe);
        return false;
    }
    (void)arg.release();  // the thread owns it now
    return true;
}

}  // namespace

void Comm_Init() {
    std::lock_guard lock(g_lock);
    g_link.init_msg.clear();
}

std::recursive_mutex& Comm_Lock() {
    return g_lock;
}

std::string Comm_StateText() {
    std::lock_guard lock(g_lock);
    char text[128];
    if (g_link.pipe) {
        if (g_link.pipe->reader_done.load()) return "mixlogic has ended (see log/mixlogic.log)";
        Str_Format(text, sizeof text, "mixlogic running (pid %d)", int(g_link.pipe->child.pid()));
        return text;
    }
    if (g_link.tcp) {
        char addr[INET_ADDRSTRLEN] = "?";
        const in_addr in{g_link.tcp->addr.addr};
        inet_ntop(AF_INET, &in, addr, sizeof addr);
        Str_Format(text, sizeof text, "TCP to %s:%u, %s", addr, unsigned(g_link.tcp->addr.port),
                   g_link.tcp_sock >= 0 ? "connected" : "connecting");
        return text;
    }
    return "not open (the scripts have not opened it)";
}

bool Comm_Connect(const char* text) {
    CloseLink();
    if (!text || !*text) return true;
    Log_Printf(kLogInfo, "Si: opening connection to %s", text);
    const char* colon = std::strchr(text, ':');
    if (!colon || size_t(colon - text) >= kSchemeMax) return false;
    const std::string_view scheme(text, size_t(colon - text));
    std::lock_guard lock(g_lock);
    if (scheme == "engine") return PipeOpen();
    DropEarlyEngine();
    if (scheme == "quenda") return TcpOpen(colon + 1);
    return false;
}

namespace {

// Ends the open link (see Comm_Close); an engine started early stays.
void CloseLink() {
    std::unique_lock lock(g_lock);
    if (g_link.tcp) {
        const std::shared_ptr<TcpLink> link = std::move(g_link.tcp);
        std::unique_ptr<SysThread> thread = std::move(g_link.tcp_thread);
        int running = 1;
        link->state.compare_exchange_strong(running, 2);
        if (g_link.tcp_sock >= 0) {
            shutdown(g_link.tcp_sock, SHUT_RDWR);
            g_link.tcp_sock = -1;
        }
        link->Wake();
        lock.unlock();
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kThreadEndBoundMs);
        while (link->state.load() != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (link->state.load() == 0) {
            if (thread) thread->Join();
        } else {
            // Dropping the handle lets the thread end by itself; it holds its own TcpLink.
            Log_Printf(kLogWarning, "comm_tcp: the client thread did not end in time");
        }
        lock.lock();
    }
    if (g_link.pipe) {
        const std::shared_ptr<PipeLink> pipe = std::move(g_link.pipe);
        std::unique_ptr<SysThread> reader = std::move(g_link.pipe_reader);
        pipe->closing.store(true);
        pipe->child.Shutdown();
        lock.unlock();
        if (WaitUntil(pipe->reader_done, kThreadEndBoundMs)) {
            if (reader) reader->Join();
            EndEngine(*pipe);
        } else {
            // The reader still holds the link; its last reference stops the child (ChildLink's
            // own bounded stop), so the descriptor is never closed under a read.
            Log_Printf(kLogWarning, "comm: the engine link's reader did not end in time");
        }
    }
}

}  // namespace

void Comm_Close() {
    CloseLink();
    std::lock_guard lock(g_lock);
    DropEarlyEngine();
}

void Comm_StartEngine() {
    std::lock_guard lock(g_lock);
    if (g_link.early || g_link.pipe) return;
    // Without a program here the scripts' connect says so, if they make one.
    const std::string program = Sys_FindSiblingProgram("mixlogic", "QUENDA_MIXLOGIC");
    if (program.empty()) return;
    g_link.early = StartEngine(program);
}

void Comm_DropUnusedEngine() {
    std::lock_guard lock(g_lock);
    DropEarlyEngine();
}

bool Comm_Send(int32_t length, const uint8_t* bytes) {
    if (!bytes || length <= 0) return false;
    std::lock_guard lock(g_lock);
    return Comm_SendUnlocked(bytes, length);
}

bool Comm_SendUnlocked(const uint8_t* bytes, int32_t length) {
    if (!bytes || length <= 0) return false;
    // Callers hold it already; taking the recursive lock again costs little and keeps a caller
    // that forgot from interleaving its frame with another.
    std::lock_guard lock(g_lock);
    bool sent = false;
    if (g_link.tcp_sock >= 0) {
        if (Comm_SendFrame(uint32_t(length), g_link.tcp_sock, bytes)) {
            sent = true;
        } else {
            // The client thread sees its read fail, closes the socket and reconnects.
            shutdown(g_link.tcp_sock, SHUT_RDWR);
            g_link.tcp_sock = -1;
        }
    }
    if (g_link.pipe && PipeWrite(*g_link.pipe, bytes, uint32_t(length))) sent = true;
    return sent;
}

void Comm_SetInitMsg(int32_t length, const uint8_t* bytes) {
    std::lock_guard lock(g_lock);
    g_link.init_msg.clear();
    if (!bytes || length <= 0) return;
    Comm_SendUnlocked(bytes, length);
    g_link.init_msg.assign(bytes, bytes + length);
}
