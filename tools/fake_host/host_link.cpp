// The test host's link end: frame I/O with poll-bounded reads, and the engine child process.
#include "tools/fake_host/host_link.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "common/platform/owned_fd.h"

// Carries length-prefixed frames over a socket that keeps message boundaries, and runs the child
// process at its other end. A frame is one message of four length bytes and, unless it is empty, a
// second with the body; the senders and ReadFrame must agree on this split. EngineProcess::Start
// creates the socket pair, gives one end to the child as kEngineLinkFd and keeps the other in fd_.
// Stop closes the link, waits for the child and kills it only if it stays. TempDir removes its
// directory on destruction unless told to keep it.
extern char** environ;

namespace fakehost {
namespace {

constexpr size_t kMaxFrame = 65535;
// Once a length has arrived its body is already on its way; this only bounds a stuck writer.
constexpr int kBodyWaitMs = 5000;

// The link is a SOCK_SEQPACKET socket, where a message goes out whole or not at all, so a short
// count is a failure and not a remainder to send. MSG_NOSIGNAL turns a closed peer into an error
// instead of a SIGPIPE.
bool SendMessage(int fd, const void* bytes, size_t len) {
    for (;;) {
        const ssize_t n = send(fd, bytes, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n >= 0 && static_cast<size_t>(n) == len;
    }
}

// 1 readable, 0 time-out, -1 error.
int WaitReadable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        // Hang-up and error events also count as readable; the recv that follows tells a closed
        // link from a broken one.
        return r < 0 ? -1 : (r == 0 ? 0 : 1);
    }
}

// The length of the next message (MSG_TRUNC reports it even when the buffer is shorter);
// 0 at the end of the link, -1 on an error.
ssize_t RecvMessage(int fd, void* buffer, size_t len) {
    for (;;) {
        const ssize_t n = recv(fd, buffer, len, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// init keeps the error number for Start to report, and the destructor releases value only if
// initialisation worked.
struct SpawnFileActions {
    posix_spawn_file_actions_t value;
    int init = posix_spawn_file_actions_init(&value);
    ~SpawnFileActions() {
        if (init == 0) posix_spawn_file_actions_destroy(&value);
    }
};

struct SpawnAttributes {
    posix_spawnattr_t value;
    int init = posix_spawnattr_init(&value);
    ~SpawnAttributes() {
        if (init == 0) posix_spawnattr_destroy(&value);
    }
};

}  // namespace

bool SendFrame(int fd, const uint8_t* body, size_t len) {
    if (len > 0xFFFFFFFFu) return false;
    if (!SendLength(fd, static_cast<uint32_t>(len))) return false;
    // An empty frame is the length message alone. A zero-length body message would make recv
    // return 0, which the reader takes for the end of the link.
    return len == 0 || SendBody(fd, body, len);
}

// Low byte first on any host: 258 is sent as 02 01 00 00. The number is not checked against the
// body that follows, if any.
bool SendLength(int fd, uint32_t announced) {
    const uint8_t header[4] = {
        static_cast<uint8_t>(announced), static_cast<uint8_t>(announced >> 8),
        static_cast<uint8_t>(announced >> 16), static_cast<uint8_t>(announced >> 24)};
    return SendMessage(fd, header, sizeof header);
}

bool SendBody(int fd, const uint8_t* body, size_t len) {
    return len > 0 && body && SendMessage(fd, body, len);
}

// timeout_ms covers the wait for the length. kTimeout means nothing was consumed, so the call can
// be repeated; once the length has been read, a missing body is kBroken.
ReadResult ReadFrame(int fd, std::vector<uint8_t>* body, int timeout_ms) {
    const int ready = WaitReadable(fd, timeout_ms);
    if (ready == 0) return ReadResult::kTimeout;
    if (ready < 0) return ReadResult::kBroken;
    uint8_t header[4];
    const ssize_t n = RecvMessage(fd, header, sizeof header);
    if (n == 0) return ReadResult::kClosed;
    // A Unix socket reports ECONNRESET when the peer closed with data still unread, so that counts
    // as an ordinary close.
    if (n < 0) return errno == ECONNRESET ? ReadResult::kClosed : ReadResult::kBroken;
    if (n != 4) return ReadResult::kBroken;
    const uint32_t len = uint32_t(header[0]) | uint32_t(header[1]) << 8 |
                         uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
    // Checked before the buffer is sized, so a wild length cannot cause a huge allocation.
    if (len > kMaxFrame) return ReadResult::kBroken;
    body->assign(len, 0);
    if (len == 0) return ReadResult::kFrame;
    // A negative timeout_ms waits without limit here too; any other value gives the body its own 5
    // seconds, even if timeout_ms is shorter.
    if (WaitReadable(fd, timeout_ms < 0 ? -1 : kBodyWaitMs) != 1) return ReadResult::kBroken;
    const ssize_t got = RecvMessage(fd, body->data(), len);
    if (got < 0 || static_cast<size_t>(got) != len) return ReadResult::kBroken;
    return ReadResult::kFrame;
}

EngineProcess::~EngineProcess() {
    Stop(2000);
}

bool EngineProcess::Start(const std::string& path, const std::string& workdir, int output_fd,
                          const std::vector<std::string>& extra_env, std::string* error) {
    auto fail = [error](const std::string& what, int code) {
        if (error) *error = what + ": " + std::strerror(code);
        return false;
    };
    // Refused while an earlier child is unreaped or its link is still open, as a second start
    // would lose track of them.
    if (pid_ > 0 || fd_ >= 0) return fail("start", EBUSY);
    int pair[2];
    // Close-on-exec keeps our end out of the child. If it held both ends, it would not see the
    // link close when we close ours.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return fail("socketpair", errno);
    }
    OwnedFd ours(pair[0]);
    OwnedFd theirs_low(pair[1]);
    // Every descriptor the child gets is first moved above the numbers it is dup'ed onto, so
    // no dup2 overwrites a source that a later one still needs.
    OwnedFd theirs(fcntl(theirs_low.get(), F_DUPFD_CLOEXEC, 10));
    if (theirs.get() < 0) return fail("dup", errno);
    OwnedFd output(output_fd >= 0 ? fcntl(output_fd, F_DUPFD_CLOEXEC, 10) : -1);
    if (output_fd >= 0 && output.get() < 0) return fail("dup", errno);

    SpawnFileActions actions;
    SpawnAttributes attributes;
    if (actions.init != 0) return fail("posix_spawn_file_actions_init", actions.init);
    if (attributes.init != 0) return fail("posix_spawnattr_init", attributes.init);
    posix_spawn_file_actions_t* fa = &actions.value;
    int rc = posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && output.get() >= 0) {
        rc = posix_spawn_file_actions_adddup2(fa, output.get(), STDOUT_FILENO);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, output.get(), STDERR_FILENO);
    } else if (rc == 0) {
        rc = posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, STDOUT_FILENO, STDERR_FILENO);
    }
    // dup2 clears close-on-exec on the new number, so the link survives the exec while the
    // high-numbered copies are closed by it.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, theirs.get(), kEngineLinkFd);
    if (rc == 0 && !workdir.empty()) rc = posix_spawn_file_actions_addchdir_np(fa, workdir.c_str());
    if (rc != 0) return fail("spawn file actions", rc);

    // A blocked or ignored signal would carry over into the child, so it starts with an empty mask
    // and the default SIGPIPE action. The flags below are what make both settings take effect.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    rc = posix_spawnattr_setsigmask(&attributes.value, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes.value, &defaults);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&attributes.value,
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc != 0) return fail("spawn attributes", rc);

    const std::string fd_var = "QUENDA_PIPE_FD=";
    std::vector<std::string> env;
    // An inherited value is dropped, so the entry added below is not shadowed by an older
    // descriptor number.
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, fd_var.c_str(), fd_var.size()) != 0) env.emplace_back(*e);
    }
    env.push_back(fd_var + std::to_string(kEngineLinkFd));
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // These pointers refer to the strings' own buffers, so env must not change from here until the
    // spawn.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};

    pid_t pid = -1;
    rc = posix_spawn(&pid, path.c_str(), fa, &attributes.value, argv, envp.data());
    if (rc != 0) return fail("start " + path, rc);
    // The members are set only after the spawn succeeds, so a failed start leaves the object ready
    // for another try.
    pid_ = pid;
    fd_ = ours.release();
    return true;
}

void EngineProcess::CloseLink() {
    if (fd_ < 0) return;
    // shutdown acts on the socket itself, so the peer sees the end even if another descriptor
    // still refers to it.
    shutdown(fd_, SHUT_RDWR);
    close(std::exchange(fd_, -1));
}

// Checks at least once, even with ms 0, then every 2 ms until the deadline. status receives the
// raw waitpid value, to be read with WIFEXITED and its relatives.
bool EngineProcess::WaitExit(int ms, int* status) {
    if (pid_ <= 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (status) *status = st;
            return true;
        }
        if (r < 0 && errno != EINTR) {
            pid_ = -1;  // reaped elsewhere: never signal a number that may be reused
            return false;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void EngineProcess::Stop(int wait_ms) {
    CloseLink();
    if (pid_ <= 0) return;
    if (WaitExit(wait_ms, nullptr)) return;
    // Tested again because WaitExit sets pid_ to -1 when the child was reaped elsewhere, and kill
    // with -1 would signal every process we are allowed to.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // SIGKILL does not reap the child; this wait collects it so that no zombie remains.
        WaitExit(5000, nullptr);
    }
}

TempDir::~TempDir() {
    if (path_.empty() || keep_) return;
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error, which matters
    // in a destructor.
    std::filesystem::remove_all(path_, ignored);
}

bool TempDir::Make(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
    // mkdtemp overwrites the six X characters in place. path_ is set only on success, so after a
    // failed first call the destructor has nothing to delete.
    if (!mkdtemp(pattern.data())) return false;
    path_ = pattern;
    return true;
}

}  // namespace fakehost
