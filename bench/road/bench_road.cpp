// The whole road through the real programs, timed where it starts and ends on the wire.
//
// Key press to lamp: fakecan (the CAN interface, one four-strip fader module 1:0) sends a key
// frame over TCP to deckhost; the module manager hands the key to the surface script
// (onChnKeyDown), which writes NEST{CH01: WRIN{ONSW}} to mixlogic over the SEQPACKET pipe;
// mixlogic sends it to the mixing engine (fake_engine on 10.99.0.2) over reliable UDP; the
// engine's echo comes back the same way to deckhost (onRecvMsg), whose script lights the lamp,
// and the lamp frame goes back over TCP to fakecan. The lamp is lit only from the engine's
// answer, so every press crosses each kind of hop twice. The presses alternate between the ON
// key and the OFF key of strip 1, so that each one changes the lamps; each is timed from
// fakecan's send of the key-down frame to fakecan's read of the frame that lights the pressed
// key's lamp, both CLOCK_MONOTONIC stamps of fakecan itself ("stamp on"), so the control and
// output pipes of the benchmark are not in the figure. fake_engine's own stamp of the WRIN it
// read splits each press into the way out (key to engine) and the way back (engine to lamp).
// The two keys are reported apart: ON is some 30 ms slower by design (the console mutes the
// monitors the channel silences, reads their displays and waits 30 ms before it opens the
// channel), while OFF writes the channel at once and so shows the road's own cost; the ratio is
// taken on OFF.
//
// Fader move to engine: fakecan sends a fader frame; deckhost's fader thread sends WRNI{FA01}
// down the pipe; mixlogic sends it to the mixing engine at once. Timed from fakecan's send to
// fake_engine's read of the WRNI that carries the level of that move (both on CLOCK_MONOTONIC of
// the one machine). Moves are spaced well apart (mixlogic confirms each fader 50 ms after a move)
// and alternate between two positions, so that each move changes the level.
//
// References, measured in the same run once the console is down: raw ping-pong round trips
// between two threads of this process over the same kinds of hop, each message sized as on the
// road: TCP on 127.0.0.1 with 14-byte frames (TCP_NODELAY, as both ends of the CAN link), an
// AF_UNIX SOCK_SEQPACKET pair carrying frames as the engine link does (a 4-byte length message,
// then the body), and UDP from 10.99.0.1 to 10.99.0.2 with datagrams of a reliable-UDP request's
// size. A key press cannot be faster than one round trip of each, so raw_hops_sum is their sum
// and the ratio is the OFF presses' p50 over it; a fader move makes each hop once, so its floor is
// half of that sum. Round trips are spaced as the presses are (the programs sleep between events on
// the road, and waking up is part of each hop's cost), and the p50 of each is taken. The p99s
// are held against each other the same way (raw_hops_sum_p99: the sum of the hops' p99s), so a
// tail that the road adds shows in a ratio of its own.
//
// Idle: once the presses and moves are done, the console is left alone (the module signed up
// and alive, the engine link open, the scripts' timers running, the screen offscreen) for
// QUENDA_BENCH_IDLE_SECONDS (default 30: long enough to average over the module manager's
// 250 ms tick and the scripts' 200 ms one, short enough for the benchmark run), and the CPU time
// (user + system, /proc/PID/stat) that deckhost and mixlogic used meanwhile is printed as a share
// of one core. Above 1 % for either the benchmark fails, after printing every figure.
//
// Children: deckhost (which starts mixlogic itself and closes it on SIGTERM), fakecan and
// fake_engine, all from this program's own folder (bin/), each killed and reaped by its owner
// object on every way out, and each killed by the kernel should this process die first
// (PR_SET_PDEATHSIG). The peers' output is read line by line by one thread per peer into a list
// that a mutex guards; the main thread waits on it with a condition variable and a bound.
// The console runs in a scratch folder laid out as bin/ is, removed at the end.
//
// It needs the private network of tools/netns-run; run by hand outside one, it runs itself again
// through tools/netns-run. Exit status 77 when no namespace can be had, 1 when the console did
// not come up or a press or move got no answer (with the tail of the programs' output).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/process.h"
#include "common/platform/owned_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/console_folder.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMe = "bench_road";
constexpr uint16_t kCanPort = 20612;
constexpr uint16_t kHttpPort = 8090;
// Channels 1 to 4 on the four strips of fader module 1:0.
constexpr const char* kChannels = "fader='1:0 1,2,3,4'\n";

constexpr int kWarmupPresses = 20;
constexpr int kPresses = 300;
constexpr int kWarmupMoves = 10;
constexpr int kMoves = 200;
constexpr int kReferenceRounds = 500;
// Pauses between presses (and between reference round trips), and between fader moves: past
// mixlogic's confirmation of a fader 50 ms after its move, so that each move meets a quiet road.
constexpr int kPressGapMs = 20;
constexpr int kMoveGapMs = 80;
// Generous bounds for a program to come up and for one answer.
constexpr int kStartMs = 30000;
constexpr int kAnswerMs = 5000;
// Two fader positions whose levels differ (the module's fader law, 0..65535).
constexpr uint16_t kFaderPositions[2] = {40000, 30000};
// Sizes on the road: a CAN frame over TCP, the body of the NEST{CH01: WRIN{ONSW}} frame deckhost
// writes to the pipe, and the reliable-UDP datagram mixlogic sends the engine for it (the 16-byte
// header, the message with its request stamps), as seen on the wire of this build.
constexpr size_t kCanFrameBytes = 14;
constexpr size_t kPipeBodyBytes = 25;
constexpr size_t kUdpBytes = 73;

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The " t=S.UUUUUU" stamp at the end of a peer's line in nanoseconds, or -1.
int64_t StampNs(const std::string& line) {
    const size_t at = line.rfind(" t=");
    if (at == std::string::npos) return -1;
    long long s = 0, us = 0;
    if (std::sscanf(line.c_str() + at, " t=%lld.%6lld", &s, &us) != 2) return -1;
    return int64_t(s) * 1'000'000'000 + int64_t(us) * 1000;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Tail(const std::string& text, size_t bytes = 3000) {
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

// Every child of the run: started in the run's folder with stdin and stdout/stderr on
// descriptors of the caller's choice, killed if this program dies, and on the way out sent
// SIGTERM and given 5 s before it is killed; always reaped.
using quenda_test::ChildProcess;

bool StartChild(ChildProcess& child, std::vector<std::string> args, std::vector<std::string> env,
                const std::string& dir, int in_fd, int out_fd) {
    quenda_test::ChildSpec spec;
    spec.argv = std::move(args);
    spec.env = std::move(env);
    spec.dir = dir;
    spec.stdin_fd = in_fd;
    spec.output_fd = out_fd;
    spec.die_with_parent = true;
    spec.exit_signal = SIGTERM;
    spec.exit_grace = std::chrono::seconds(5);
    return child.Start(spec);
}

// A peer simulator with its control lines on a pipe and its output read by a thread of its own
// into a list of lines. The list only grows; callers look from an index they took earlier, so
// a line that came before a wait began is never mistaken for the answer.
class Peer {
public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { Stop(); }

    bool Start(std::vector<std::string> args, const std::string& dir) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        OwnedFd in_read(in[0]);
        to_.reset(in[1]);
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        OwnedFd out_write(out[1]);
        from_.reset(out[0]);
        if (!StartChild(child_, std::move(args), quenda_test::EnvironmentWith({}), dir,
                        in_read.get(), out_write.get()))
            return false;
        reader_ = std::thread([this] { Read(); });
        return true;
    }

    // "quit" and the end of its input; then a bounded wait, and it is killed if need be.
    void Stop() {
        if (to_.get() >= 0) {
            Say("quit");
            to_.reset();
        }
        (void)child_.Stop(std::chrono::seconds(3), 0);
        if (reader_.joinable()) reader_.join();
        from_.reset();
    }

    void Say(const std::string& line) {
        const std::string text = line + "\n";
        if (to_.get() >= 0 && write(to_.get(), text.data(), text.size()) != ssize_t(text.size()))
            std::fprintf(stderr, "%s: cannot write to a peer: %s\n", kMe, std::strerror(errno));
    }

    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }

    // The first line at index `from` or later for which match holds, waiting up to timeout_ms;
    // *index (when given) gets its index.
    std::optional<std::string> WaitFor(size_t from,
                                       const std::function<bool(const std::string&)>& match,
                                       int timeout_ms, size_t* index = nullptr) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::unique_lock<std::mutex> lock(mutex_);
        for (size_t i = from;; ++i) {
            while (i >= lines_.size()) {
                if (ended_ || cv_.wait_until(lock, until) == std::cv_status::timeout) {
                    if (i < lines_.size()) break;
                    return std::nullopt;
                }
            }
            if (match(lines_[i])) {
                if (index) *index = i;
                return lines_[i];
            }
        }
    }
    std::optional<std::string> WaitForPrefix(size_t from, const std::string& prefix, int timeout_ms,
                                             size_t* index = nullptr) {
        return WaitFor(
            from, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout_ms, index);
    }
    std::optional<std::string> WaitForPart(size_t from, const std::string& part, int timeout_ms) {
        return WaitFor(
            from, [&](const std::string& l) { return l.find(part) != std::string::npos; },
            timeout_ms);
    }

    // The lines with index from up to (not including) to.
    std::vector<std::string> Lines(size_t from, size_t to) {
        std::lock_guard<std::mutex> lock(mutex_);
        to = std::min(to, lines_.size());
        return from < to ? std::vector<std::string>(lines_.begin() + std::ptrdiff_t(from),
                                                    lines_.begin() + std::ptrdiff_t(to))
                         : std::vector<std::string>();
    }

    std::string Text(size_t last_lines = 40) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        const size_t first = lines_.size() > last_lines ? lines_.size() - last_lines : 0;
        for (size_t i = first; i < lines_.size(); ++i) text += lines_[i] + "\n";
        return text;
    }

private:
    void Read() {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(from_.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, size_t(n));
            std::vector<std::string> complete;
            size_t start = 0;
            for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
                complete.push_back(pending.substr(start, nl - start));
            pending.erase(0, start);
            if (complete.empty()) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (std::string& l : complete) lines_.push_back(std::move(l));
            }
            cv_.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        cv_.notify_all();
    }

    ChildProcess child_;
    OwnedFd to_, from_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;  // guarded by mutex_
    bool ended_ = false;              // guarded by mutex_
};

// deckhost's system logs (dir/logs) and its own output, as one text.
std::string DeckhostLogs(const std::string& dir) {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir + "/logs", ec)) all += ReadFile(e.path());
    return all + ReadFile(dir + "/deckhost.out");
}

bool WaitForLog(const std::string& dir, const std::string& text, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (DeckhostLogs(dir).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Whether fakecan's model of module 1:0 holds entry, asked with "dump 1:0" until timeout_ms.
bool WaitForModel(Peer& can, const std::string& entry, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        const size_t from = can.Count();
        can.Say("dump 1:0");
        size_t end = from;
        if (!can.WaitForPrefix(from, "end dump", kAnswerMs, &end)) return false;
        for (const std::string& line : can.Lines(from, end))
            if (line == "model " + entry) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

struct Stats {
    double p50 = -1, p99 = -1, mean = -1;
};

Stats Summarise(std::vector<double> us) {
    Stats s;
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    const auto at = [&](double p) {
        size_t i = size_t(std::ceil(p * double(us.size()))) - 1;
        return us[std::min(i, us.size() - 1)];
    };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.mean = std::accumulate(us.begin(), us.end(), 0.0) / double(us.size());
    return s;
}

void PrintStats(const char* name, const Stats& s) {
    std::printf("%s_p50: %.1f us\n", name, s.p50);
    std::printf("%s_p99: %.1f us\n", name, s.p99);
    std::printf("%s_mean: %.1f us\n", name, s.mean);
}

// ---- idle ----

// User plus system CPU time of a process so far, in seconds; -1 when it cannot be read.
double CpuSeconds(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Field 3 (state) is the first here; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    if (!fields) return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The process named `name` whose parent is `parent`, or -1.
pid_t ChildNamed(pid_t parent, const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
        const std::string stat = ReadFile(e.path() / "stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name)
            return pid_t(std::stol(pid));
    }
    return -1;
}

// CPU shares of one core, in percent, over an idle stretch.
struct IdleFigures {
    double deckhost = -1, mixlogic = -1, seconds = 0;
};

// The idle stretch's length: QUENDA_BENCH_IDLE_SECONDS, 30 by default.
int IdleSeconds() {
    const char* text = std::getenv("QUENDA_BENCH_IDLE_SECONDS");
    const int seconds = text ? std::atoi(text) : 30;
    return seconds > 0 ? seconds : 30;
}

constexpr double kIdleCpuLimit = 1.0;  // percent of one core

// ---- the console ----

// Microseconds of each press and move that counted. Presses by key: [0] ON, [1] OFF.
struct RoadFigures {
    std::vector<double> key_to_lamp[2], key_to_engine[2], engine_to_lamp[2];
    std::vector<double> fader_to_engine;
};

// The four programs up and the surface showing channel 1 off; then the presses and the moves.
class Console {
public:
    explicit Console(std::string bin) : bin_(std::move(bin)) {}
    ~Console() { Stop(); }

    // Every program started and the console ready; false with the reason on stderr.
    bool Start() {
        dir_ = scratch_.str();
        const std::string laid = console_folder::Lay(dir_, bin_, {kCanPort, kHttpPort, kChannels});
        if (!laid.empty()) return Fail(laid);

        if (!engine_.Start({bin_ + "/fake_engine", "--bind", "10.99.0.2"}, dir_) ||
            !engine_.WaitForPrefix(0, "ready svsr", kStartMs))
            return Fail("fake_engine did not start:\n" + engine_.Text());

        deckhost_out_.reset(
            open((dir_ + "/deckhost.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        OwnedFd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (deckhost_out_.get() < 0 || null_in.get() < 0 ||
            !StartChild(deckhost_, {bin_ + "/deckhost"}, console_folder::DeckhostEnvironment(bin_),
                        dir_, null_in.get(), deckhost_out_.get()))
            return Fail("cannot start deckhost");

        if (!can_.Start({bin_ + "/fakecan", "--port", std::to_string(kCanPort)}, dir_))
            return Fail("cannot start fakecan");
        can_.Say("add fader:0");
        if (!can_.WaitForPrefix(0, "working 1:0", kStartMs))
            return Fail("the module did not sign up:\n" + can_.Text() + Tail(Logs()));
        if (!WaitForLog(dir_, "console: surface ready, 4 channels", kStartMs))
            return Fail("the surface did not come up:\n" + Tail(Logs()));
        // The mixing engine serves this console, and channel 1's OFF lamp is lit from its answer.
        if (!engine_.WaitForPart(0, "state 9", kStartMs))
            return Fail("the mixing engine did not become ready:\n" + engine_.Text() +
                        Tail(Logs()));
        if (!WaitForModel(can_, "1:0 led 01 FF", 10000))
            return Fail("channel 1's OFF lamp did not light:\n" + can_.Text() + Tail(Logs()));
        can_.Say("stamp on");
        return true;
    }

    void Stop() {
        can_.Stop();
        (void)deckhost_.Stop(std::chrono::seconds(20), SIGTERM);
        engine_.Stop();
    }

    // One press of key 0 (ON) or 1 (OFF) of strip 1; false when an answer did not come.
    bool Press(int key, RoadFigures* out) {
        const std::string k = "0" + std::to_string(key);
        const size_t can_from = can_.Count(), engine_from = engine_.Count();
        can_.Say("key 1:0 " + std::to_string(key) + " down");
        const auto sent = can_.WaitForPrefix(can_from, "sent 1:0 40 [" + k + "]", kAnswerMs);
        const auto lamp = can_.WaitForPrefix(can_from, "set 1:0 led " + k + " FF", kAnswerMs);
        const auto write = engine_.WaitForPart(
            engine_from, "CH01=WRIN{ONSW=" + std::string(key == 0 ? "01" : "00") + "}", kAnswerMs);
        if (!sent || !lamp || !write)
            return Fail(std::string("no ") +
                        (!sent   ? "key frame"
                         : !lamp ? "lamp"
                                 : "engine write") +
                        " for a press of key " + k + ":\n" + can_.Text() + engine_.Text() +
                        Tail(Logs()));
        // The release, then quiet, so that the next press starts on an idle road.
        const size_t up_from = can_.Count();
        can_.Say("key 1:0 " + std::to_string(key) + " up");
        if (!can_.WaitForPrefix(up_from, "sent 1:0 41 [" + k + "]", kAnswerMs))
            return Fail("no key release frame:\n" + can_.Text());
        const int64_t t_key = StampNs(*sent), t_lamp = StampNs(*lamp), t_engine = StampNs(*write);
        if (t_key < 0 || t_lamp < 0 || t_engine < 0) return Fail("a line without its time stamp");
        if (out) {
            out->key_to_lamp[key].push_back(double(t_lamp - t_key) / 1000.0);
            out->key_to_engine[key].push_back(double(t_engine - t_key) / 1000.0);
            out->engine_to_lamp[key].push_back(double(t_lamp - t_engine) / 1000.0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPressGapMs));
        return true;
    }

    // deckhost's and mixlogic's CPU over `seconds` of nothing happening; false when mixlogic
    // cannot be found or its figures read.
    bool Idle(int seconds, IdleFigures* out) {
        const pid_t deck = deckhost_.pid();
        const pid_t mix = ChildNamed(deck, "mixlogic");
        if (mix < 0) return Fail("mixlogic does not run under deckhost");
        const double deck0 = CpuSeconds(deck), mix0 = CpuSeconds(mix);
        const int64_t t0 = NowNs();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double deck1 = CpuSeconds(deck), mix1 = CpuSeconds(mix);
        const double wall = double(NowNs() - t0) / 1e9;
        if (deck0 < 0 || mix0 < 0 || deck1 < 0 || mix1 < 0)
            return Fail("cannot read the CPU times of deckhost and mixlogic");
        out->deckhost = 100.0 * (deck1 - deck0) / wall;
        out->mixlogic = 100.0 * (mix1 - mix0) / wall;
        out->seconds = wall;
        return true;
    }

    // One move of fader 0 of the module to position; false when the engine did not get it.
    bool Move(uint16_t position, RoadFigures* out) {
        // The module's fader law, then tenths of a dB cut toward zero, as a 16-bit code.
        const int code =
            int(std::trunc((29.7629127 * std::log(double(position)) - 322.0586453) * 10));
        char want[32];
        std::snprintf(want, sizeof want, "WRNI{FA01=%04X", unsigned(uint16_t(int16_t(code))));
        const size_t can_from = can_.Count(), engine_from = engine_.Count();
        can_.Say("fader 1:0 0 " + std::to_string(position));
        const auto sent = can_.WaitForPrefix(can_from, "sent 1:0 42 [00", kAnswerMs);
        const auto got = engine_.WaitFor(
            engine_from,
            [&](const std::string& l) {
                return l.rfind("rx ", 0) == 0 && HasIgnoringCase(l, want);
            },
            kAnswerMs);
        if (!sent || !got)
            return Fail(std::string("no ") + (!sent ? "fader frame" : "WRNI at the engine") +
                        " for a move to " + std::to_string(position) + " (" + want + "):\n" +
                        can_.Text() + engine_.Text() + Tail(Logs()));
        const int64_t t_move = StampNs(*sent), t_engine = StampNs(*got);
        if (t_move < 0 || t_engine < 0) return Fail("a line without its time stamp");
        if (out) out->fader_to_engine.push_back(double(t_engine - t_move) / 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(kMoveGapMs));
        return true;
    }

private:
    static bool HasIgnoringCase(const std::string& text, const std::string& part) {
        return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
                   return std::toupper(a) == std::toupper(b);
               }) != text.end();
    }

    std::string Logs() { return DeckhostLogs(dir_) + ReadFile(dir_ + "/log/mixlogic.log"); }

    bool Fail(const std::string& what) {
        std::fprintf(stderr, "%s: %s\n", kMe, what.c_str());
        return false;
    }

    std::string bin_;
    ScratchDir scratch_{"bench_road"};
    std::string dir_;
    // Stopped in the reverse of this order: fakecan, deckhost (and with it mixlogic), the engine.
    Peer engine_;
    OwnedFd deckhost_out_;
    ChildProcess deckhost_;
    Peer can_;
};

// ---- the raw hops ----

// One end of a hop: send and receive one message of the hop's kind (a frame of two messages on
// SEQPACKET). Receives wait at most kAnswerMs.
struct HopEnd {
    std::function<bool(const std::vector<uint8_t>&)> send;
    std::function<bool(std::vector<uint8_t>*)> recv;
};

bool WaitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, kAnswerMs) == 1;
}

bool RecvExactly(int fd, uint8_t* data, size_t n) {
    for (size_t got = 0; got < n;) {
        if (!WaitReadable(fd)) return false;
        const ssize_t r = recv(fd, data + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

HopEnd StreamEnd(int fd) {
    return {[fd](const std::vector<uint8_t>& m) {
                return send(fd, m.data(), m.size(), MSG_NOSIGNAL) == ssize_t(m.size());
            },
            [fd](std::vector<uint8_t>* m) { return RecvExactly(fd, m->data(), m->size()); }};
}

HopEnd SeqpacketEnd(int fd) {
    return {[fd](const std::vector<uint8_t>& m) {
                const uint32_t len = htonl(uint32_t(m.size()));
                return send(fd, &len, 4, MSG_NOSIGNAL) == 4 &&
                       send(fd, m.data(), m.size(), MSG_NOSIGNAL) == ssize_t(m.size());
            },
            [fd](std::vector<uint8_t>* m) {
                uint32_t len = 0;
                if (!WaitReadable(fd) || recv(fd, &len, 4, 0) != 4 || ntohl(len) != m->size())
                    return false;
                return WaitReadable(fd) && recv(fd, m->data(), m->size(), 0) == ssize_t(m->size());
            }};
}

HopEnd DatagramEnd(int fd, sockaddr_in to) {
    return {[fd, to](const std::vector<uint8_t>& m) {
                return sendto(fd, m.data(), m.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&to),
                              sizeof to) == ssize_t(m.size());
            },
            [fd](std::vector<uint8_t>* m) {
                return WaitReadable(fd) && recv(fd, m->data(), m->size(), 0) == ssize_t(m->size());
            }};
}

// p50 and p99 of kReferenceRounds round trips of `size`-byte messages from a to b and back, b
// echoing on a thread of its own, with kPressGapMs between rounds; -1 when one failed.
Stats RoundTrips(const HopEnd& a, const HopEnd& b, size_t size) {
    std::atomic<bool> echo_ok{true};
    std::thread echo([&] {
        std::vector<uint8_t> m(size);
        for (int i = 0; i < kReferenceRounds + kWarmupPresses; ++i)
            if (!b.recv(&m) || !b.send(m)) {
                echo_ok.store(false);
                return;
            }
    });
    std::vector<uint8_t> out(size, 0x5A), in(size);
    std::vector<double> us;
    for (int i = 0; i < kReferenceRounds + kWarmupPresses; ++i) {
        const int64_t t0 = NowNs();
        if (!a.send(out) || !a.recv(&in)) break;
        if (i >= kWarmupPresses) us.push_back(double(NowNs() - t0) / 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(kPressGapMs));
    }
    echo.join();
    if (!echo_ok.load() || us.size() != size_t(kReferenceRounds)) return Stats{};
    return Summarise(std::move(us));
}

Stats TcpRoundTrip() {
    OwnedFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (listener.get() < 0 || !Bench_BindIpv4(listener.get(), "127.0.0.1", 0) ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return Stats{};
    OwnedFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0 ||
        connect(client.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return Stats{};
    OwnedFd server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (server.get() < 0) return Stats{};
    const int one = 1;
    setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return RoundTrips(StreamEnd(client.get()), StreamEnd(server.get()), kCanFrameBytes);
}

Stats SeqpacketRoundTrip() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return Stats{};
    OwnedFd a(pair[0]), b(pair[1]);
    return RoundTrips(SeqpacketEnd(a.get()), SeqpacketEnd(b.get()), kPipeBodyBytes);
}

Stats UdpRoundTrip() {
    OwnedFd a(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    OwnedFd b(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (a.get() < 0 || b.get() < 0 || !Bench_BindIpv4(a.get(), "10.99.0.1", 0) ||
        !Bench_BindIpv4(b.get(), "10.99.0.2", 0))
        return Stats{};
    sockaddr_in to_a{}, to_b{};
    socklen_t len = sizeof to_a;
    getsockname(a.get(), reinterpret_cast<sockaddr*>(&to_a), &len);
    len = sizeof to_b;
    getsockname(b.get(), reinterpret_cast<sockaddr*>(&to_b), &len);
    return RoundTrips(DatagramEnd(a.get(), to_b), DatagramEnd(b.get(), to_a), kUdpBytes);
}

// This program's folder: deckhost and its peers are built next to it.
std::string OwnFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

int Run() {
    const std::string bin = OwnFolder();
    if (bin.empty()) {
        std::fprintf(stderr, "%s: cannot find my own folder\n", kMe);
        return 1;
    }
    for (const char* program : {"deckhost", "mixlogic", "fakecan", "fake_engine"})
        if (access((bin + "/" + program).c_str(), X_OK) != 0) {
            std::fprintf(stderr, "%s: %s/%s is missing; build it first\n", kMe, bin.c_str(),
                         program);
            return 1;
        }
    if (!Bench_PreparePeerNet()) {
        std::fprintf(stderr, "%s: cannot set the namespace's routes\n", kMe);
        return 1;
    }

    RoadFigures road;
    IdleFigures idle;
    {
        Console console(bin);
        if (!console.Start()) return 1;
        // Channel 1 starts off: the first press is ON, then OFF, and so on.
        for (int i = 0; i < kWarmupPresses + kPresses; ++i)
            if (!console.Press(i % 2, i >= kWarmupPresses ? &road : nullptr)) return 1;
        for (int i = 0; i < kWarmupMoves + kMoves; ++i)
            if (!console.Move(kFaderPositions[i % 2], i >= kWarmupMoves ? &road : nullptr))
                return 1;
        if (!console.Idle(IdleSeconds(), &idle)) return 1;
    }

    const Stats tcp_rtt = TcpRoundTrip();
    const Stats seqpacket_rtt = SeqpacketRoundTrip();
    const Stats udp_rtt = UdpRoundTrip();
    if (tcp_rtt.p50 < 0 || seqpacket_rtt.p50 < 0 || udp_rtt.p50 < 0) {
        std::fprintf(stderr, "%s: a reference round trip failed\n", kMe);
        return 1;
    }
    const double tcp = tcp_rtt.p50, seqpacket = seqpacket_rtt.p50, udp = udp_rtt.p50;
    const double raw_sum = tcp + seqpacket + udp;
    // The tail of each hop, summed as the p50s are: what the road's p99 is held against.
    const double raw_sum_p99 = tcp_rtt.p99 + seqpacket_rtt.p99 + udp_rtt.p99;

    std::vector<double> all = road.key_to_lamp[0];
    all.insert(all.end(), road.key_to_lamp[1].begin(), road.key_to_lamp[1].end());
    const Stats off = Summarise(road.key_to_lamp[1]);
    std::printf(
        "# key press to lamp through deckhost, mixlogic and the mixing engine: %d presses, the ON "
        "and OFF keys of strip 1 in turn, %d ms apart, each from fakecan's send of the key to "
        "its read of the lamp, split at fake_engine's read of the channel write\n",
        kPresses, kPressGapMs);
    std::printf(
        "# OFF: the channel write goes to the engine at once; this is the road's own cost\n");
    PrintStats("key_off_to_lamp", off);
    PrintStats("key_off_to_engine", Summarise(road.key_to_engine[1]));
    PrintStats("key_off_engine_to_lamp", Summarise(road.engine_to_lamp[1]));
    std::printf(
        "# ON: the console mutes the monitors the channel silences, reads their displays and "
        "waits 30 ms before the channel write, by design\n");
    PrintStats("key_on_to_lamp", Summarise(road.key_to_lamp[0]));
    PrintStats("key_on_to_engine", Summarise(road.key_to_engine[0]));
    PrintStats("key_on_engine_to_lamp", Summarise(road.engine_to_lamp[0]));
    std::printf(
        "# every press, ON and OFF: two groups ~30 ms apart, so the p50 falls between them; the "
        "figures above are the ones to compare\n");
    PrintStats("key_to_lamp", Summarise(std::move(all)));
    std::printf(
        "# raw round trips, p50 of %d, %d ms apart: TCP 127.0.0.1 %zu-byte frames, SEQPACKET "
        "frames of a %zu-byte body (length message + body), UDP 10.99.0.1 to 10.99.0.2 %zu-byte "
        "datagrams\n",
        kReferenceRounds, kPressGapMs, kCanFrameBytes, kPipeBodyBytes, kUdpBytes);
    std::printf("raw_tcp_rtt: %.1f us\n", tcp);
    std::printf("raw_seqpacket_rtt: %.1f us\n", seqpacket);
    std::printf("raw_udp_rtt: %.1f us\n", udp);
    std::printf("raw_hops_sum: %.1f us\n", raw_sum);
    std::printf("# ratio = key_off_to_lamp_p50 / raw_hops_sum (1: the road costs only its hops)\n");
    std::printf("ratio: %.2f\n", off.p50 / raw_sum);
    std::printf("raw_hops_sum_p99: %.1f us\n", raw_sum_p99);
    std::printf("# ratio = key_off_to_lamp_p99 / raw_hops_sum_p99\n");
    std::printf("ratio: %.2f\n", off.p99 / raw_sum_p99);

    const Stats fader = Summarise(road.fader_to_engine);
    std::printf(
        "# fader move to the mixing engine: %d moves of fader 1 of the module, %d ms apart, "
        "from fakecan's send of the move to fake_engine's read of the WRNI FA01 it became\n",
        kMoves, kMoveGapMs);
    PrintStats("fader_to_engine", fader);
    std::printf("fader_raw_hops_sum: %.1f us\n", raw_sum / 2);
    std::printf(
        "# ratio = fader_to_engine_p50 / fader_raw_hops_sum (one way over each hop: half of "
        "raw_hops_sum)\n");
    std::printf("ratio: %.2f\n", fader.p50 / (raw_sum / 2));
    std::printf("fader_raw_hops_sum_p99: %.1f us\n", raw_sum_p99 / 2);
    std::printf("# ratio = fader_to_engine_p99 / fader_raw_hops_sum_p99\n");
    std::printf("ratio: %.2f\n", fader.p99 / (raw_sum_p99 / 2));

    std::printf(
        "# idle: the console left alone for %.0f s after the presses and moves (module alive, "
        "engine link open, offscreen); CPU time of each program as a share of one core, at most "
        "%.0f %% each\n",
        idle.seconds, kIdleCpuLimit);
    std::printf("idle_deckhost_cpu: %.2f %%\n", idle.deckhost);
    std::printf("idle_mixlogic_cpu: %.2f %%\n", idle.mixlogic);
    if (idle.deckhost > kIdleCpuLimit || idle.mixlogic > kIdleCpuLimit) {
        std::fprintf(stderr, "%s: idle CPU above %.0f %% of a core\n", kMe, kIdleCpuLimit);
        return 1;
    }
    return 0;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    if (!Bench_InsideNamespace()) {
        // Once through tools/netns-run; a second time outside a namespace means none can be had.
        if (std::getenv("QUENDA_BENCH_ROAD_NETNS")) {
            std::fprintf(stderr, "%s: needs the private network of tools/netns-run\n", kMe);
            return 77;
        }
        setenv("QUENDA_BENCH_ROAD_NETNS", "1", 1);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        char* const args[] = {const_cast<char*>(QUENDA_NETNS_RUN), const_cast<char*>(self.c_str()),
                              nullptr};
        execv(QUENDA_NETNS_RUN, args);
        std::fprintf(stderr, "%s: cannot run %s: %s\n", kMe, QUENDA_NETNS_RUN,
                     std::strerror(errno));
        return 77;
    }
    unsetenv("QUENDA_BENCH_ROAD_NETNS");
    try {
        return Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kMe, e.what());
        return 1;
    }
}
