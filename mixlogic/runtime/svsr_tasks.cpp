// The supervisor's service tasks and the save-and-load service (svsr_tasks.h).
#include "mixlogic/runtime/svsr_tasks.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/platform/deadline.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/svsr_store.h"

namespace {

constexpr int kRecordWaitMs = 1000;  // a client gets this long to send its record

// Reads exactly one record; false on a short record, a close, an error or a stalled peer.
bool recv_ctl_record(int fd, ctl_record* rec) {
    // The record travels as raw bytes in native layout, so both ends must agree on the struct's
    // size and field order.
    auto* p = reinterpret_cast<uint8_t*>(rec);
    size_t got = 0;
    while (got < sizeof *rec) {
        pollfd pfd{fd, POLLIN, 0};
        // The limit applies to each wait for more bytes. A stream may split the record: if 24
        // bytes come first, the next pass asks for the remaining 16.
        if (::poll(&pfd, 1, kRecordWaitMs) <= 0) return false;
        const ssize_t n = ::recv(fd, p + got, sizeof *rec - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

bool send_ctl_record(int fd, const ctl_record& rec) {
    const auto* p = reinterpret_cast<const uint8_t*>(&rec);
    size_t sent = 0;
    while (sent < sizeof rec) {
        // MSG_NOSIGNAL makes a peer that has already closed show up as an error here; without it
        // the send would raise SIGPIPE, whose default action ends the process.
        const ssize_t n = ::send(fd, p + sent, sizeof rec - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

// mkdtemp's six characters.
bool is_temp_suffix(std::string_view text) {
    if (text.size() != 6) return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Whether name is an exchange folder's; *pid gets its process (0 for the older pattern).
bool exchange_dir_name(std::string_view name, long* pid) {
    if (name.substr(0, 4) != "ctl-") return false;
    name.remove_prefix(4);
    *pid = 0;
    // The older pattern is tried first and leaves *pid at 0. "ctl-a1B2c3" matches here, while
    // "ctl-4321-a1B2c3" leaves "4321-a1B2c3", too long for a suffix, and is split at its dash into
    // 4321 and "a1B2c3".
    if (is_temp_suffix(name)) return true;
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || !is_temp_suffix(name.substr(dash + 1)))
        return false;
    long value = 0;
    for (const char c : name.substr(0, dash)) {
        // The range test comes before the multiplication: value is at most 100000000 here, so the
        // result is at most 1000000009 and fits even a 32-bit long.
        if (c < '0' || c > '9' || value > 100000000) return false;
        value = value * 10 + (c - '0');
    }
    *pid = value;
    // Zero is refused because callers read a pid of 0 as the older pattern.
    return value > 0;
}

bool process_alive(long pid) {
    // Signal 0 delivers nothing and only tests for existence. EPERM still means the process
    // exists, under another user. Zero and negative numbers are kept out because kill takes them
    // as process groups.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

}  // namespace

bool ctl_remove_exchange_dir(const std::string& dir) {
    // Opened without following a link: only a real folder of ours is emptied.
    OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
    // fd stays usable for unlinkat.
    const int list_fd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (!listing && list_fd >= 0) ::close(list_fd);
    if (listing) {
        // The service makes plain files only; anything else (a folder someone put there) stays,
        // and then the folder does too.
        while (const dirent* e = ::readdir(listing)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            ::unlinkat(fd.get(), e->d_name, 0);
        }
        ::closedir(listing);
    }
    // rmdir refuses a folder that is not empty, so anything that could not be unlinked makes this
    // return false.
    return ::rmdir(dir.c_str()) == 0;
}

int ctl_remove_stale_exchange_dirs(const std::string& parent_dir) {
    DIR* listing = ::opendir(parent_dir.c_str());
    if (!listing) return 0;
    // Names are collected first and removed after the listing is closed, so the parent does not
    // change while it is being read.
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(listing)) {
        long pid = 0;
        if (!exchange_dir_name(e->d_name, &pid)) continue;
        // This engine's own folder from an earlier service run is stale too.
        if (pid != 0 && pid != long(::getpid()) && process_alive(pid)) continue;
        stale.push_back(parent_dir + "/" + e->d_name);
    }
    ::closedir(listing);
    int removed = 0;
    for (const std::string& dir : stale)
        if (ctl_remove_exchange_dir(dir)) ++removed;
    return removed;
}

c_ctl_service::~c_ctl_service() {
    close();
}

bool c_ctl_service::open(const std::string& parent_dir, uint16_t port) {
    // Opening again first drops the earlier listener and its exchange folder.
    close();
    if (::mkdir(parent_dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    std::string templ = parent_dir + "/ctl-" + std::to_string(::getpid()) + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so from here on templ is the real folder name
    // and each later failure has to remove that folder.
    if (!::mkdtemp(templ.data())) return false;

    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        ::rmdir(templ.c_str());
        return false;
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // getsockname writes the bound address back into sa, which is how the actual port becomes
    // known when port is 0.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::rmdir(templ.c_str());
        return false;
    }
    // The members are set only after every step has succeeded, so a failed open leaves the service
    // in its closed state.
    m_listener = std::move(fd);
    m_port = ntohs(sa.sin_port);
    m_exchange_dir = templ;
    return true;
}

void c_ctl_service::close() {
    if (m_listener.valid()) ::shutdown(m_listener.get(), SHUT_RDWR);
    m_listener.reset();
    m_port = 0;
    // The empty check lets close run repeatedly: open, the task and the destructor all call it.
    if (!m_exchange_dir.empty()) ctl_remove_exchange_dir(m_exchange_dir);
    m_exchange_dir.clear();
}

bool c_ctl_service::serve_one(int timeout_ms) {
    if (!m_listener.valid()) return false;
    pollfd pfd{m_listener.get(), POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
    OwnedFd conn(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return false;
    ctl_record rec{};
    // An incomplete record gets no reply, just the end of the connection; the connection still
    // counts as served.
    if (recv_ctl_record(conn.get(), &rec)) {
        execute(rec);
        send_ctl_record(conn.get(), rec);
    }
    ::shutdown(conn.get(), SHUT_RDWR);
    return true;
}

bool c_ctl_service::resolve(const char* path, std::string* out) const {
    if (m_exchange_dir.empty() || !path || !*path) return false;
    std::string_view p(path);
    std::string_view name = p;
    if (p.front() == '/') {
        const size_t slash = p.rfind('/');
        // The folder is compared as text, so another spelling of the same folder is refused. With
        // exchange folder "/d/ctl-7-a1B2c3", both "show" and "/d/ctl-7-a1B2c3/show" give the same
        // file, while "sub/show" fails the slash test below.
        if (p.substr(0, slash) != m_exchange_dir) return false;
        name = p.substr(slash + 1);
    }
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return false;
    *out = m_exchange_dir + "/" + std::string(name);
    return true;
}

bool c_ctl_service::save(const char* path) {
    std::string full;
    if (!resolve(path, &full)) return false;
    // An existing file of that name is emptied at once, so a save that fails later does not bring
    // its old content back.
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // On success the stream owns fd; on failure fd is still open and must be closed here.
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        ::unlink(full.c_str());
        return false;
    }
    if (!svsr_store().save_to(file)) {  // closes file
        ::unlink(full.c_str());
        return false;
    }
    return true;
}

bool c_ctl_service::load(const char* path) {
    std::string full;
    if (!resolve(path, &full)) return false;
    OwnedFd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The store reads the very file checked here, not whatever the name points to by then.
    char via[64];
    // Opening this path reaches the file behind the descriptor, so fd must stay open until
    // load_from returns.
    std::snprintf(via, sizeof via, "/proc/self/fd/%d", fd.get());
    if (!svsr_store().load_from(via)) return false;
    // The reload runs on the serving thread before the reply is sent, so a client that reads 1
    // knows it has finished.
    if (m_after_load) m_after_load();
    return true;
}

void c_ctl_service::execute(ctl_record& rec) {
    // The path comes off the wire and may lack a terminator; this keeps string reads inside the
    // field and cuts a 32-character path to 31.
    rec.path[sizeof rec.path - 1] = 0;
    bool done = false;
    switch (rec.command) {
    case kCtlPing: done = true; break;
    case kCtlSave: done = save(rec.path); break;
    case kCtlLoad: done = load(rec.path); break;
    default: break;
    }
    // The request field doubles as the result, so the command is gone after this; an unknown
    // command yields 0.
    rec.command = done ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Task descriptors

void c_http_svc_task_dscr::run() {
    c_txn_dscr* txn = txn_current();
    if (!txn || !m_svc) return;
    txn->m_task_type = kTaskHttpServer;
    m_svc->run(txn);
}

void c_net_if_link_watch_task_dscr::run() {
    c_txn_dscr* txn = txn_current();
    if (!txn) return;
    txn->m_task_type = kTaskWatchNetIfLink;
    // This releases a starter blocked in start. Otherwise it would wait until run returns, which
    // here means until the task is stopped.
    txn_notify_started(txn);
    deadline_rec step{{1, 0}, {0, 0}};
    for (;;) {
        // The deadline is renewed on each pass; a passed one would make the sleep return at once
        // and the loop spin.
        set_deadline(&step);
        if (!txn_sleep_until(txn, &step)) break;
    }
}

void c_task_describer::run() {
    c_txn_dscr* txn = txn_current();
    if (!txn) return;
    txn->m_task_type = kTaskTxnDescriber;
    // The starter is released before the service opens, so a failed open shows only in the printed
    // line and the task's end.
    txn_notify_started(txn);
    c_ctl_service svc;
    if (!svc.open(m_parent_dir, m_port)) {
        std::printf("c_task_describer: cannot open the control service on port %u\n",
                    unsigned(m_port));
        std::fflush(stdout);
        return;
    }
    // deckhost names its backup files inside this folder.
    std::printf("c_task_describer: exchange folder %s, port %u\n", svc.exchange_dir().c_str(),
                unsigned(svc.port()));
    std::fflush(stdout);
    if (m_svsr) {
        m_svsr->note_ctl_service(svc.port(), svc.exchange_dir());
        // The callback is set before the first serve_one, so no load can miss its reload.
        svc.m_after_load = [svsr = m_svsr] { svsr->reload_after_load(); };
    }
    while (!txn->m_stop.load()) svc.serve_one(100);
    // The supervisor's note is cleared before the folder and port go away.
    if (m_svsr) m_svsr->note_ctl_service(0, {});
    svc.close();
}

void c_ntp_client_task_dscr::run() {
    c_txn_dscr* txn = txn_current();
    if (!txn) return;
    txn_notify_started(txn);
    txn->m_task_type = kTaskNtpClient;
    deadline_rec wait{{kNtpRereadSeconds, 0}, {0, 0}};
    // Settings are read before the first wait, then after each full 1800-second interval; a stop
    // ends the wait early.
    while (!txn->m_stop.load()) {
        if (m_svsr) m_svsr->load_ntp_cfg();
        set_deadline(&wait);
        if (!txn_sleep_until(txn, &wait)) break;
    }
}
