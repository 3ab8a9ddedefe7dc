// Requests per second of deckhost's web server, as a browser-like load generator (wrk) sees them,
// against nginx serving the same file on the same loopback. Run it with tools/netns-run.
//
// deckhost's server answers one connection at a time on its own thread and closes every
// connection after one HTTP/1.0 answer, so each request costs a TCP connect, an accept, the
// request parse, the dispatch and the close. Three loads, each wrk -t1 -c4 for a few seconds:
// - a small static file (css/style.css of the build's web files, copied into a scratch web folder);
// - a small registered page with the frame (head, navigation column, footer) and no login;
// - the same static file from nginx, the reference. nginx runs as our child with a generated
//   configuration in the scratch folder: one process (worker_processes 1, master_process off,
//   daemon off), access_log off, keepalive_timeout 0 so that it too closes every connection after
//   one answer, sendfile and open_file_cache at their defaults (off), listening on 127.0.0.1 only.
//   That makes it the floor of the same work: one connection and one file read per request.
// The static file is then served once more to each with wrk -t1 -c1: one connection at a time, so
// each request's own path (connect, answer, close) shows without the queueing of four clients.
//
// wrk speaks HTTP/1.1 with keep-alive; it honours "Connection: close" and reconnects. An answer
// without Content-Length ends at the close: wrk counts such an answer as a request and then, on
// the same end of file, as a read error, and reconnects twice, so one connection per answer is
// opened and dropped unused. deckhost sends Content-Length with every answer short enough to be
// held back whole (the static file and the framed page are), so this should not happen; the
// figures show it should it come back: wrk's socket errors, wrk's request count next to the
// number the deckhost server actually dispatched, and the connections the kernel accepted per
// answer (PassiveOpens of the namespace, which is ours alone). A plain
// client (kWrkConnections threads of connect, GET, read to the close) measures both servers once
// more with exactly one connection per request, with a ratio of its own.
//
// Ownership: every child (nginx, each wrk) is held by a ChildProcess that kills and reaps it when
// it goes, and each child also gets SIGKILL should this process die first (PR_SET_PDEATHSIG), so
// no path leaves a server running. The scratch folder is removed on every return. The deckhost
// server thread is stopped and joined before main returns. No lock is shared with the server
// thread except the dispatch counter, which is atomic.
//
// wrk or nginx missing: a line saying which and how to get it, exit status 77 (skipped).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/child_link.h"
#include "common/platform/log.h"
#include "host/web/http.h"
#include "host/web/http_pages.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMe = "bench_host_http";
constexpr int kWrkSeconds = 3;
constexpr int kWrkConnections = 4;
// wrk runs for kWrkSeconds; anything far beyond that is a hang.
constexpr int kWrkGraceMs = 20000;
constexpr int kServerTimeoutMs = 5000;
constexpr const char* kStaticPath = "/css/style.css";
constexpr const char* kFramedPath = "/bench_framed";

using Clock = std::chrono::steady_clock;

// A program by name: PATH first, then the admin folders (nginx lives in /usr/sbin, which a
// non-root PATH often lacks). Empty when not found.
std::string FindProgram(const char* name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream ss(path);
        std::string dir;
        while (std::getline(ss, dir, ':'))
            if (!dir.empty()) dirs.push_back(dir);
    }
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(dir);
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The working folder changed for the owner's lifetime (deckhost's data folder is the working
// folder); the old one is restored before the scratch folder is removed.
class WorkingFolder {
public:
    bool Enter(const fs::path& folder) {
        std::error_code error;
        old_ = fs::current_path(error);
        if (error) return false;
        fs::current_path(folder, error);
        entered_ = !error;
        return entered_;
    }
    ~WorkingFolder() {
        if (!entered_) return;
        std::error_code ignored;
        fs::current_path(old_, ignored);
    }

private:
    fs::path old_;
    bool entered_ = false;
};

// One child program (the tests' launcher), its stdout and stderr in a file, its stdin empty.
// Killed (SIGTERM, then SIGKILL after a bounded wait) and reaped when the owner goes unless it
// was reaped before, and killed should this process die first.
using quenda_test::ChildProcess;

bool StartChild(ChildProcess& child, const std::vector<std::string>& args,
                const std::string& out_path) {
    quenda_test::ChildSpec spec;
    spec.argv = args;
    spec.stdin_path = "/dev/null";
    spec.output_path = out_path;
    spec.die_with_parent = true;
    spec.exit_signal = SIGTERM;
    spec.exit_grace = std::chrono::seconds(2);
    return child.Start(spec);
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

class Socket {
public:
    Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A port on 127.0.0.1 that nothing listens on right now (0 when none can be had). The namespace
// is ours alone, so nothing takes it before nginx binds it.
uint16_t FreePort() {
    Socket s;
    sockaddr_in sa = Loopback(0);
    socklen_t len = sizeof sa;
    if (s.fd() < 0 || bind(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(s.fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

bool Connects(uint16_t port) {
    Socket s;
    sockaddr_in sa = Loopback(port);
    return s.fd() >= 0 && connect(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// One HTTP/1.0 GET on a fresh connection; the whole answer (until the server closes), empty when
// the connection failed. Each receive waits at most a few seconds.
std::string Get(uint16_t port, const char* path) {
    Socket s;
    sockaddr_in sa = Loopback(port);
    if (s.fd() < 0 || connect(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
    timeval tv{5, 0};
    setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(s.fd(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return {};
    std::string answer;
    char buf[16384];
    ssize_t n;
    while ((n = recv(s.fd(), buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
    return answer;
}

// True when the answer is a 200 whose body is expected (or, with expected empty, any body that
// holds must_hold).
bool AnswerIs(const std::string& answer, const std::string& expected, const char* must_hold) {
    const size_t line_end = answer.find("\r\n");
    const size_t head_end = answer.find("\r\n\r\n");
    if (line_end == std::string::npos || head_end == std::string::npos) return false;
    const std::string status = answer.substr(0, line_end);
    if (status.rfind("HTTP/1.", 0) != 0 || status.find(" 200 ") == std::string::npos) return false;
    const std::string body = answer.substr(head_end + 4);
    return must_hold ? body.find(must_hold) != std::string::npos : body == expected;
}

struct WrkFigures {
    double rps = -1;
    long requests = -1;
    long connect_errors = 0, read_errors = 0, write_errors = 0, timeouts = 0;
    long non_2xx = 0;
    long socket_errors() const { return connect_errors + read_errors + write_errors + timeouts; }
};

// Runs wrk against url; false (with wrk's output on stderr) when it failed or printed no rate.
bool RunWrk(const std::string& wrk, const std::string& url, const fs::path& out,
            WrkFigures* figures, int connections = kWrkConnections) {
    ChildProcess child;
    if (!StartChild(child,
                    {wrk, "-t1", "-c" + std::to_string(connections),
                     "-d" + std::to_string(kWrkSeconds) + "s", "--timeout", "5s", url},
                    out.string())) {
        std::fprintf(stderr, "%s: cannot start wrk\n", kMe);
        return false;
    }
    const bool ok =
        child.WaitExit(std::chrono::milliseconds(kWrkSeconds * 1000 + kWrkGraceMs)) == 0;
    const std::string text = ReadFile(out);
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        const char* p = line.c_str() + start;
        long a, b, c, d;
        double x;
        if (std::sscanf(p, "Requests/sec: %lf", &x) == 1)
            figures->rps = x;
        else if (std::sscanf(p, "%ld requests in", &a) == 1)
            figures->requests = a;
        else if (std::sscanf(p, "Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &a,
                             &b, &c, &d) == 4) {
            figures->connect_errors = a;
            figures->read_errors = b;
            figures->write_errors = c;
            figures->timeouts = d;
        } else if (std::sscanf(p, "Non-2xx or 3xx responses: %ld", &a) == 1)
            figures->non_2xx = a;
    }
    if (!ok || figures->rps < 0 || figures->requests < 0) {
        std::fprintf(stderr, "%s: wrk %s failed:\n%s\n", kMe, url.c_str(), text.c_str());
        return false;
    }
    return true;
}

// TCP connections the kernel of this network namespace has accepted so far (PassiveOpens of
// /proc/net/snmp); -1 when it cannot be read. The namespace is ours alone, so the difference over
// a run is the connections that run made.
long PassiveOpens() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Tcp:", 0) != 0) continue;
        std::stringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "PassiveOpens") return std::atol(value.c_str());
    }
    return -1;
}

struct PlainFigures {
    double rps = -1;
    long answers = 0;
    long failures = 0;
};

// The reference client: kWrkConnections threads, each in a loop of connect, one HTTP/1.0 GET,
// read until the server closes, close, for kWrkSeconds. Every answer must be the whole 200 with
// the expected body; anything else counts as a failure. It makes exactly one connection per
// request whatever the server's framing, which wrk does not do for close-delimited answers.
PlainFigures RunPlainClient(uint16_t port, const char* path, const std::string& expected) {
    std::atomic<long> answers{0}, failures{0};
    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::seconds(kWrkSeconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWrkConnections; ++i)
        threads.emplace_back([&] {
            while (Clock::now() < until) {
                if (AnswerIs(Get(port, path), expected, nullptr))
                    answers.fetch_add(1, std::memory_order_relaxed);
                else
                    failures.fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (std::thread& t : threads) t.join();
    PlainFigures f;
    f.answers = answers.load();
    f.failures = failures.load();
    f.rps = double(f.answers) / std::chrono::duration<double>(Clock::now() - t0).count();
    return f;
}

void PrintFigures(const char* name, const WrkFigures& f) {
    std::printf("%s_rps: %.0f req/s\n", name, f.rps);
    std::printf("%s_socket_errors: %ld errors\n", name, f.socket_errors());
    std::printf("%s_non_2xx: %ld answers\n", name, f.non_2xx);
    if (f.socket_errors() > 0)
        std::fprintf(stderr,
                     "%s: %s socket errors: connect %ld, read %ld, write %ld, timeout %ld\n", kMe,
                     name, f.connect_errors, f.read_errors, f.write_errors, f.timeouts);
}

// The server's own log lines would mix with the figures; only warnings and worse are shown.
void QuietSink(int level, const char* text) {
    if (level <= quenda::kLogWarning) std::fprintf(stderr, "%s\n", text);
}

std::atomic<long> g_dispatched{0};

void CountingDispatch(HttpConn* conn) {
    g_dispatched.fetch_add(1, std::memory_order_relaxed);
    Http_Dispatch(conn);
}

constexpr const char kFramedBody[] = "<p>Benchmark page.</p>\n";

void FramedPage(void*, HttpConn* conn) {
    Http_Puts(conn, kFramedBody);
}

// The running deckhost server; stopped and joined when the owner goes.
class DeckhostServer {
public:
    uint16_t Start(const fs::path& web) {
        Http_SetWebFolder(web.c_str());
        Http_SetDispatch(&CountingDispatch);
        HttpServerOptions options;
        options.bind_addr = htonl(INADDR_LOOPBACK);
        options.timeout_ms = kServerTimeoutMs;
        port_ = Http_StartWith(options);
        return port_;
    }
    ~DeckhostServer() {
        if (port_ != 0) Http_Stop();
        Http_SetDispatch(nullptr);
        Http_SetWebFolder(nullptr);
    }

private:
    uint16_t port_ = 0;
};

// nginx.conf for the reference; see the top of this file for why each setting is what it is.
std::string NginxConfig(const fs::path& prefix, const fs::path& web, uint16_t port) {
    const std::string p = prefix.string();
    std::string conf;
    conf += "worker_processes 1;\n";
    conf += "daemon off;\n";
    conf += "master_process off;\n";
    conf += "pid " + p + "/nginx.pid;\n";
    conf += "error_log " + p + "/error.log warn;\n";
    conf += "events { worker_connections 64; }\n";
    conf += "http {\n";
    conf += "  types { text/css css; text/html html; }\n";
    conf += "  default_type application/octet-stream;\n";
    conf += "  access_log off;\n";
    conf += "  keepalive_timeout 0;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf += std::string("  ") + temp + "_temp_path " + p + "/" + temp + ";\n";
    conf += "  server {\n";
    conf += "    listen 127.0.0.1:" + std::to_string(port) + ";\n";
    conf += "    root " + web.string() + ";\n";
    conf += "  }\n";
    conf += "}\n";
    return conf;
}

int Run() {
    const std::string wrk = FindProgram("wrk");
    const std::string nginx = FindProgram("nginx");
    if (wrk.empty() || nginx.empty()) {
        std::fprintf(stderr, "%s: %s%s%s missing; install with tools/install-deps.sh bench\n", kMe,
                     wrk.empty() ? "wrk" : "", wrk.empty() && nginx.empty() ? " and " : "",
                     nginx.empty() ? "nginx" : "");
        return 77;
    }

    const std::string shipped = Sys_FindSiblingProgram("webfiles", nullptr);
    const fs::path source = fs::path(shipped) / "css" / "style.css";
    const std::string file = ReadFile(source);
    if (shipped.empty() || file.empty()) {
        std::fprintf(stderr, "%s: %s is missing; build the target quenda_webfiles\n", kMe,
                     source.c_str());
        return 1;
    }

    ScratchDir scratch(kMe);
    const fs::path data = scratch.path() / "data";
    const fs::path web = scratch.path() / "web";
    const fs::path nginx_prefix = scratch.path() / "nginx";
    std::error_code error;
    fs::create_directories(data / "config", error);
    if (!error) fs::create_directories(web / "css", error);
    if (!error) fs::create_directories(nginx_prefix, error);
    if (!error) fs::copy_file(source, web / "css" / "style.css", error);
    if (error) {
        std::fprintf(stderr, "%s: scratch folder: %s\n", kMe, error.message().c_str());
        return 1;
    }
    WorkingFolder working;
    if (!working.Enter(data)) {
        std::fprintf(stderr, "%s: cannot enter the scratch data folder\n", kMe);
        return 1;
    }

    const LogSink old_sink = Log_SetSink(&QuietSink);
    struct RestoreSink {
        LogSink sink;
        ~RestoreSink() { Log_SetSink(sink); }
    } restore_sink{old_sink};

    // ---- deckhost ----
    static char framed_arg[] = "";
    if (!Http_Register(kFramedPath, true, false, &FramedPage, framed_arg)) {
        std::fprintf(stderr, "%s: cannot register the page\n", kMe);
        return 1;
    }
    WrkFigures deck_static, deck_framed, deck_static_c1;
    long deck_static_served = 0, deck_framed_served = 0;
    long deck_static_conns = 0, deck_framed_conns = 0, nginx_conns = 0;
    PlainFigures deck_plain, nginx_plain;
    {
        DeckhostServer server;
        const uint16_t port = server.Start(web);
        if (port == 0) {
            std::fprintf(stderr, "%s: deckhost's server did not start\n", kMe);
            return 1;
        }
        if (!AnswerIs(Get(port, kStaticPath), file, nullptr) ||
            !AnswerIs(Get(port, kFramedPath), {}, "<!-- user part -->\n<p>Benchmark page.</p>")) {
            std::fprintf(stderr, "%s: deckhost's server does not answer as expected\n", kMe);
            return 1;
        }
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        long before = g_dispatched.load();
        long opens = PassiveOpens();
        if (!RunWrk(wrk, base + kStaticPath, scratch.path() / "wrk_static.out", &deck_static))
            return 1;
        deck_static_served = g_dispatched.load() - before;
        deck_static_conns = PassiveOpens() - opens;
        before = g_dispatched.load();
        opens = PassiveOpens();
        if (!RunWrk(wrk, base + kFramedPath, scratch.path() / "wrk_framed.out", &deck_framed))
            return 1;
        deck_framed_served = g_dispatched.load() - before;
        deck_framed_conns = PassiveOpens() - opens;
        if (!RunWrk(wrk, base + kStaticPath, scratch.path() / "wrk_static_c1.out", &deck_static_c1,
                    1))
            return 1;
        deck_plain = RunPlainClient(port, kStaticPath, file);
    }

    // ---- nginx ----
    WrkFigures nginx_static, nginx_static_c1;
    {
        const uint16_t port = FreePort();
        const fs::path conf = nginx_prefix / "nginx.conf";
        std::ofstream(conf) << NginxConfig(nginx_prefix, web, port);
        ChildProcess server;
        // -e: the log nginx writes before it has read the configuration, also kept in scratch.
        if (port == 0 ||
            !StartChild(server,
                        {nginx, "-p", nginx_prefix.string() + "/", "-e",
                         (nginx_prefix / "startup.log").string(), "-c", conf.string()},
                        (nginx_prefix / "nginx.out").string())) {
            std::fprintf(stderr, "%s: cannot start nginx\n", kMe);
            return 1;
        }
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!Connects(port) && !server.Exited() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!server.started() || !AnswerIs(Get(port, kStaticPath), file, nullptr)) {
            std::fprintf(stderr, "%s: nginx did not serve the file:\n%s%s%s\n", kMe,
                         ReadFile(nginx_prefix / "nginx.out").c_str(),
                         ReadFile(nginx_prefix / "startup.log").c_str(),
                         ReadFile(nginx_prefix / "error.log").c_str());
            return 1;
        }
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + kStaticPath;
        const long opens = PassiveOpens();
        if (!RunWrk(wrk, url, scratch.path() / "wrk_nginx.out", &nginx_static)) return 1;
        nginx_conns = PassiveOpens() - opens;
        if (!RunWrk(wrk, url, scratch.path() / "wrk_nginx_c1.out", &nginx_static_c1, 1)) return 1;
        nginx_plain = RunPlainClient(port, kStaticPath, file);
        // SIGQUIT: nginx's graceful stop; ChildProcess still kills it when that does not work.
        (void)server.Stop(std::chrono::seconds(3), SIGQUIT);
    }

    // Connections per answer as the kernel counted them: 1 is one connection per request.
    const auto per_answer = [](long conns, long answers) {
        return conns >= 0 && answers > 0 ? double(conns) / double(answers) : -1.0;
    };
    std::printf("# wrk -t1 -c%d -d%ds, every answer on its own connection; %s is %zu bytes\n",
                kWrkConnections, kWrkSeconds, kStaticPath, file.size());
    PrintFigures("deckhost_static", deck_static);
    std::printf("deckhost_static_wrk_requests: %ld requests\n", deck_static.requests);
    std::printf("deckhost_static_served: %ld requests\n", deck_static_served);
    std::printf("deckhost_static_connections_per_answer: %.2f connections\n",
                per_answer(deck_static_conns, deck_static_served));
    PrintFigures("deckhost_framed", deck_framed);
    std::printf("deckhost_framed_wrk_requests: %ld requests\n", deck_framed.requests);
    std::printf("deckhost_framed_served: %ld requests\n", deck_framed_served);
    std::printf("deckhost_framed_connections_per_answer: %.2f connections\n",
                per_answer(deck_framed_conns, deck_framed_served));
    PrintFigures("nginx_static", nginx_static);
    std::printf("nginx_static_connections_per_answer: %.2f connections\n",
                per_answer(nginx_conns, nginx_static.requests));
    std::printf(
        "# ratio = deckhost_static_rps / nginx_static_rps, both under wrk (1: as fast as "
        "nginx; lower: slower)\n");
    std::printf("ratio: %.2f\n", nginx_static.rps > 0 ? deck_static.rps / nginx_static.rps : 0.0);
    std::printf("# wrk -t1 -c1 -d%ds: the same file, one connection at a time\n", kWrkSeconds);
    PrintFigures("deckhost_static_c1", deck_static_c1);
    PrintFigures("nginx_static_c1", nginx_static_c1);
    std::printf("# ratio = deckhost_static_c1_rps / nginx_static_c1_rps\n");
    std::printf("ratio: %.2f\n",
                nginx_static_c1.rps > 0 ? deck_static_c1.rps / nginx_static_c1.rps : 0.0);
    std::printf("# the same file with a plain client: %d threads, one connection per request\n",
                kWrkConnections);
    std::printf("deckhost_static_plain_rps: %.0f req/s\n", deck_plain.rps);
    std::printf("deckhost_static_plain_failures: %ld requests\n", deck_plain.failures);
    std::printf("nginx_static_plain_rps: %.0f req/s\n", nginx_plain.rps);
    std::printf("nginx_static_plain_failures: %ld requests\n", nginx_plain.failures);
    std::printf("# ratio = deckhost_static_plain_rps / nginx_static_plain_rps\n");
    std::printf("ratio: %.2f\n", nginx_plain.rps > 0 ? deck_plain.rps / nginx_plain.rps : 0.0);
    return 0;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    try {
        return Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kMe, e.what());
        return 1;
    }
}
