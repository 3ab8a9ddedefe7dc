// Fader moves through the console logic, timed from the host's frame to the mixing engine.
//
// A fader level leaves the host as WRNI{FAnn=level}; the engine serves it on a transaction of its
// own, sends WRNI{FAnn=level} to the mixing engine at once (acknowledged reliable UDP) and, 50 ms
// later, one WRIN confirmation for the newest level of the channel, which the mixing engine
// answers with a stamped INDI. Two figures come out of that path:
//
//   1. Latency of one move, host frame written to WRNI datagram read by the mixing engine, with
//      single moves 5 ms apart rotating over the 64 channels (so no level supersedes another).
//      The reference is the sum of the two raw hops the move has to make at least: one frame
//      through a seqpacket pair, and one datagram of the WRNI's size from 10.99.0.1 to
//      10.99.0.2, each measured one way between two threads with the same spacing.
//   2. 64 faders at 50 Hz for 5 s, evenly spread: every frame must give one WRNI, or be
//      superseded (the engine serves only the newest level of a channel whose frames wait, so a
//      frame without a WRNI counts as superseded when a later level of its channel arrived, else
//      as dropped); the figures are the counts, the confirmations, the engine's "!" lines (a
//      start that found no free transaction slot), and the most WRNIs in flight at once (frames
//      written whose WRNI had not arrived yet, counted afterwards from the two time stamps of
//      every frame that arrived).
//
// The mixing engine is split in two so that its connector side costs nothing per packet:
// fake_engine plays the supervisor only (its own connector socket moved out of the way), and the
// benchmark binds 10.99.0.2:5003 itself; one thread there acknowledges every packet, stamps each
// WRNI with CLOCK_MONOTONIC as it is read, and answers each WRIN{FAnn} with its echo stamped as
// a reply. The levels carry the measurement: every frame of a run has its own level, and the
// level modulo 64 is its channel index, so an arrival finds its frame without any shared queue.
// Send times are written by the main thread only and read after the arrivals are complete;
// arrival times are atomics written once by the receiver thread.
//
// It needs the private network of tools/netns-run (both addresses are local there) and exits 77
// without it; like the console's integration tests it makes 10.99.0.1 the source of packets to
// 10.99.0.2 and keeps qveth1 out of the console's choice of its own interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/process.h"
#include "common/platform/child_link.h"
#include "common/platform/owned_fd.h"
#include "tools/fake_host/host_link.h"
#include "tools/peer_common/host_msg.h"

extern char** environ;

namespace {

constexpr int kChannels = 64;
constexpr int kWarmupMoves = 200;
constexpr int kLatencyMoves = 3000;
constexpr int kReferenceHops = 1000;
constexpr int64_t kMoveSpacingNs = 5'000'000;
constexpr int kRateHz = 50;
constexpr int kSustainSeconds = 5;
// Levels are the frames' identities: 1..32767, the channel index in level % 64. The latency run
// and the sustained run use ranges of their own; level 0 is what the engine restores at start.
constexpr int kLevelSlots = 32768;
constexpr int kLatencyBase = 64;
constexpr int kSustainBase = 4096;
static_assert(kLatencyBase + kWarmupMoves + kLatencyMoves <= kSustainBase);
static_assert(kSustainBase + kChannels * kRateHz * kSustainSeconds < kLevelSlots);

constexpr uint16_t kConnectorPort = 5003;            // where the console sends its engine requests
constexpr uint16_t kConsoleReplyPort = 6003;         // where the console takes the engine's answers
constexpr const char* kSupervisorOnlyPort = "5999";  // fake_engine's connector, unused here
constexpr int kReadTimeoutMs = 10000;

// Reliable-UDP packet layout (16-byte header: type 3, mode, kind 2, version 7, TID big-endian,
// 8 zero bytes; 8-byte answer: type, 'A', kind, version, TID).
constexpr size_t kHeaderBytes = 16;
constexpr size_t kAnswerBytes = 8;
constexpr uint8_t kPacketType = 3;
constexpr uint8_t kKindMsg = 2;
constexpr uint8_t kVersion = 7;
constexpr uint8_t kModeAck = 'M';
constexpr uint8_t kModeReply = 'T';

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntilNs(int64_t at) {
    timespec ts{};
    ts.tv_sec = time_t(at / 1'000'000'000);
    ts.tv_nsec = long(at % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Joins on every way out, so an early return never leaves a joinable thread behind.
class JoiningThread {
public:
    JoiningThread() = default;
    template <class F>
    explicit JoiningThread(F f) : t_(std::move(f)) {}
    ~JoiningThread() { Join(); }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;
    JoiningThread& operator=(JoiningThread&& o) noexcept {
        Join();
        t_ = std::move(o.t_);
        return *this;
    }
    void Join() {
        if (t_.joinable()) t_.join();
    }

private:
    std::thread t_;
};

uint32_t GetBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// FA01..FA64 for channel index 0..63.
uint32_t FaderTag(int k) {
    const int n = k + 1;
    return fakehost::Tag("FA00") + (uint32_t(n / 10) << 8) + uint32_t(n % 10);
}

// The channel index of FAnn, else -1.
int FaderIndex(uint32_t tag) {
    if ((tag >> 16) != (fakehost::Tag("FA00") >> 16)) return -1;
    const int d1 = int((tag >> 8) & 0xFF) - '0', d2 = int(tag & 0xFF) - '0';
    if (d1 < 0 || d1 > 9 || d2 < 0 || d2 > 9) return -1;
    const int n = d1 * 10 + d2;
    return n >= 1 && n <= kChannels ? n - 1 : -1;
}

// The first FAnn item of msg holding a 16-bit level; its channel index, else -1.
int FindLevel(const fakehost::Msg& msg, uint16_t* level) {
    for (const fakehost::Item& it : msg.items) {
        const int k = FaderIndex(it.tag);
        if (k >= 0 && it.type == 8) {
            *level = uint16_t(it.number);
            return k;
        }
    }
    return -1;
}

std::vector<uint8_t> Encode(const fakehost::Msg& msg) {
    std::vector<uint8_t> bytes;
    std::string error;
    fakehost::EncodeMsg(msg, &bytes, &error);
    return bytes;
}

// Stamped as deckhost stamps a request: kind 1 and the requester's address.
void StampAsHost(fakehost::Msg* msg) {
    msg->items.push_back(fakehost::MakeByte(fakehost::kTagKind, 1));
    msg->items.push_back(fakehost::MakeQuad(fakehost::kTagFrom, 0x0100000001000000ull));
}

// The host's fader move: WRNI{FAnn=level} for the channel the level names.
std::vector<uint8_t> FaderFrame(int level) {
    fakehost::Msg msg;
    msg.tag = fakehost::Tag("WRNI");
    fakehost::Item fa;
    fa.tag = FaderTag(level % kChannels);
    fa.type = 8;
    fa.number = uint64_t(level);
    msg.items.push_back(fa);
    StampAsHost(&msg);
    return Encode(msg);
}

std::vector<uint8_t> Request(const char* text) {
    fakehost::Msg msg;
    std::string error;
    fakehost::ParseMsgText(text, &msg, &error);
    StampAsHost(&msg);
    return Encode(msg);
}

// Reads frames until one whose text starts with prefix; false when the link failed first.
bool ReadUntil(int fd, const std::string& prefix) {
    std::vector<uint8_t> body;
    for (;;) {
        if (fakehost::ReadFrame(fd, &body, kReadTimeoutMs) != fakehost::ReadResult::kFrame)
            return false;
        fakehost::Msg msg;
        if (!fakehost::DecodeMsg(body.data(), body.size(), &msg)) continue;
        if (fakehost::MsgToText(msg).rfind(prefix, 0) == 0) return true;
    }
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The engine's trace lines that are exactly "!" (no transaction slot free), and the lines it
// says its trace dropped (when the trace buffer overflows, "!" lines may be among them).
void CountTrace(const std::string& path, long* no_slot, long* dropped) {
    *no_slot = 0;
    *dropped = 0;
    std::istringstream in(ReadText(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line == "!") ++*no_slot;
        unsigned n = 0;
        if (std::sscanf(line.c_str(), "trace: %u lines dropped", &n) == 1) *dropped += long(n);
    }
}

// The mixing engine's connector side: acknowledges, timestamps WRNI levels, answers WRIN
// confirmations. All members but the atomics belong to the receiver thread once it runs.
class EngineConnector {
public:
    EngineConnector() : arrival_ns_(std::make_unique<std::atomic<int64_t>[]>(kLevelSlots)) {
        for (auto& c : last_confirmed_) c.store(-1);
    }
    ~EngineConnector() { Stop(); }
    EngineConnector(const EngineConnector&) = delete;
    EngineConnector& operator=(const EngineConnector&) = delete;

    bool Open() {
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock_ < 0 || !Bench_BindIpv4(sock_, "10.99.0.2", kConnectorPort)) return false;
        tid_ = uint32_t(NowNs());
        thread_ = JoiningThread([this] { Run(); });
        return true;
    }
    void Stop() {
        stop_.store(true);
        thread_.Join();
        if (sock_ >= 0) close(sock_);
        sock_ = -1;
    }

    // When the WRNI carrying level was read, or 0.
    int64_t Arrival(int level) const { return arrival_ns_[size_t(level)].load(); }
    uint64_t matched() const { return matched_.load(); }
    uint64_t duplicates() const { return duplicates_.load(); }
    uint64_t foreign() const { return foreign_wrni_.load(); }
    uint64_t confirmations() const { return confirmations_.load(); }
    int last_confirmed(int k) const { return last_confirmed_[k].load(); }
    size_t wrni_bytes() const { return wrni_bytes_.load(); }

private:
    void Run() {
        std::vector<uint8_t> buf(65536);
        while (!stop_.load()) {
            pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = recvfrom(sock_, buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &from_len);
            const int64_t at = NowNs();
            if (n > 0) OnPacket(at, from, buf.data(), size_t(n));
        }
    }

    void OnPacket(int64_t at, const sockaddr_in& from, const uint8_t* data, size_t len) {
        // Answers to our own replies need nothing further.
        if (len == kAnswerBytes || len < kHeaderBytes) return;
        if (data[0] != kPacketType || data[3] != kVersion || data[1] == kModeReply) return;
        const uint32_t tid = GetBe32(data + 4);
        if (data[1] != 0) {
            const uint8_t ack[kAnswerBytes] = {data[0], 'A',     data[2], kVersion,
                                               data[4], data[5], data[6], data[7]};
            sendto(sock_, ack, sizeof ack, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
                   sizeof from);
        }
        // Every transaction sends from its own client: a repeat is the same port and TID again.
        auto [last, fresh] = last_tid_.try_emplace(from.sin_port, tid);
        if (!fresh && last->second == tid) return;
        last->second = tid;
        fakehost::Msg msg;
        if (data[2] != kKindMsg ||
            !fakehost::DecodeMsg(data + kHeaderBytes, len - kHeaderBytes, &msg))
            return;
        uint16_t level = 0;
        const int k = FindLevel(msg, &level);
        if (k < 0) return;
        if (msg.tag == fakehost::Tag("WRNI")) {
            if (level == 0 || level % kChannels != k) {
                foreign_wrni_.fetch_add(1);
                return;
            }
            int64_t none = 0;
            if (arrival_ns_[level].compare_exchange_strong(none, at)) {
                wrni_bytes_.store(len);
                matched_.fetch_add(1);
            } else {
                duplicates_.fetch_add(1);
            }
        } else if (msg.tag == fakehost::Tag("WRIN")) {
            confirmations_.fetch_add(1);
            last_confirmed_[k].store(level);
            Confirm(from, msg, k, level);
        }
    }

    // INDI{FAnn=level} stamped as the reply to the confirmation, acknowledged mode.
    void Confirm(const sockaddr_in& from, const fakehost::Msg& request, int k, uint16_t level) {
        const fakehost::Item* addr = fakehost::FindItem(request, fakehost::kTagReply);
        if (!addr || addr->type != 9) return;
        fakehost::Msg indi;
        indi.tag = fakehost::Tag("INDI");
        fakehost::Item fa;
        fa.tag = FaderTag(k);
        fa.type = 8;
        fa.number = level;
        indi.items.push_back(fa);
        indi.items.push_back(fakehost::MakeByte(fakehost::kTagKind, 2));
        indi.items.push_back(fakehost::MakeQuad(fakehost::kTagReply, addr->number));
        std::vector<uint8_t> packet(kHeaderBytes, 0);
        packet[0] = kPacketType;
        packet[1] = kModeAck;
        packet[2] = kKindMsg;
        packet[3] = kVersion;
        if (++tid_ == 0) tid_ = 1;
        PutBe32(packet.data() + 4, tid_);
        const std::vector<uint8_t> payload = Encode(indi);
        packet.insert(packet.end(), payload.begin(), payload.end());
        sockaddr_in to = from;
        to.sin_port = htons(kConsoleReplyPort);
        sendto(sock_, packet.data(), packet.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    int sock_ = -1;
    uint32_t tid_ = 0;
    std::map<uint16_t, uint32_t> last_tid_;
    std::unique_ptr<std::atomic<int64_t>[]> arrival_ns_;
    std::atomic<int> last_confirmed_[kChannels];
    std::atomic<uint64_t> matched_{0}, duplicates_{0}, foreign_wrni_{0}, confirmations_{0};
    std::atomic<size_t> wrni_bytes_{0};
    std::atomic<bool> stop_{false};
    JoiningThread thread_;
};

// Reads whatever the engine sends the host, so its writes never back up, and counts the
// confirmations it reports as timed out.
class HostDrain {
public:
    explicit HostDrain(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    ~HostDrain() { Stop(); }
    HostDrain(const HostDrain&) = delete;
    HostDrain& operator=(const HostDrain&) = delete;
    void Stop() {
        stop_.store(true);
        thread_.Join();
    }
    uint64_t timeouts() const { return timeouts_.load(); }

private:
    void Run() {
        std::vector<uint8_t> body;
        constexpr std::string_view kTimeout = "acl timeout: WRIN(FA";
        while (!stop_.load()) {
            const fakehost::ReadResult r = fakehost::ReadFrame(fd_, &body, 100);
            if (r == fakehost::ReadResult::kTimeout) continue;
            if (r != fakehost::ReadResult::kFrame) break;
            const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
            if (text.find(kTimeout) != std::string_view::npos) timeouts_.fetch_add(1);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> timeouts_{0};
    JoiningThread thread_;
};

// Waits until every level in [first, first + n) has arrived or `ms` passed; how many arrived.
int WaitArrivals(const EngineConnector& conn, int first, int n, int ms) {
    const int64_t until = NowNs() + int64_t(ms) * 1'000'000;
    for (;;) {
        int got = 0;
        for (int i = 0; i < n; ++i) got += conn.Arrival(first + i) != 0 ? 1 : 0;
        if (got == n || NowNs() >= until) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t at = size_t(p * double(v.size()));
    if (at >= v.size()) at = v.size() - 1;
    return v[at];
}

// One-way time of a hop between two threads: the sender writes sample i (its number in the first
// four bytes) every 5 ms, the receiver stamps it as it reads it. p50 and p99 in microseconds, or
// -1.
struct OneWay {
    double p50 = -1, p99 = -1;
};
template <class Send, class Recv>
OneWay OneWayTimes(Send send, Recv recv, size_t size) {
    std::vector<int64_t> sent(kReferenceHops, 0);
    std::vector<std::atomic<int64_t>> got(kReferenceHops);
    for (auto& g : got) g.store(0);
    JoiningThread reader([&] {
        std::vector<uint8_t> in(65536);
        for (int i = 0; i < kReferenceHops; ++i) {
            size_t n = 0;
            if (!recv(&in, &n)) return;
            const int64_t at = NowNs();
            if (n < 4) return;
            const uint32_t k = GetBe32(in.data());
            if (k < uint32_t(kReferenceHops)) got[k].store(at);
        }
    });
    std::vector<uint8_t> out(std::max<size_t>(size, 4), 0x5A);
    int64_t next = NowNs() + kMoveSpacingNs;
    for (int i = 0; i < kReferenceHops; ++i, next += kMoveSpacingNs) {
        SleepUntilNs(next);
        PutBe32(out.data(), uint32_t(i));
        sent[size_t(i)] = NowNs();
        if (!send(out)) break;
    }
    reader.Join();
    std::vector<double> us;
    for (int i = 0; i < kReferenceHops; ++i)
        if (got[size_t(i)].load() != 0)
            us.push_back(double(got[size_t(i)].load() - sent[size_t(i)]) / 1000.0);
    if (us.size() != size_t(kReferenceHops)) return OneWay{};
    return {Percentile(us, 0.50), Percentile(us, 0.99)};
}

OneWay SeqpacketOneWay(size_t frame_size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return OneWay{};
    OwnedFd a(pair[0]), b(pair[1]);
    return OneWayTimes(
        [&](const std::vector<uint8_t>& out) {
            return fakehost::SendFrame(a.get(), out.data(), out.size());
        },
        [&](std::vector<uint8_t>* in, size_t* n) {
            if (fakehost::ReadFrame(b.get(), in, kReadTimeoutMs) != fakehost::ReadResult::kFrame)
                return false;
            *n = in->size();
            return true;
        },
        frame_size);
}

OneWay UdpOneWay(size_t datagram_size) {
    OwnedFd a(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    OwnedFd b(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (a.get() < 0 || b.get() < 0 || !Bench_BindIpv4(a.get(), "10.99.0.1", 0) ||
        !Bench_BindIpv4(b.get(), "10.99.0.2", 0))
        return OneWay{};
    sockaddr_in to{};
    socklen_t len = sizeof to;
    getsockname(b.get(), reinterpret_cast<sockaddr*>(&to), &len);
    return OneWayTimes(
        [&](const std::vector<uint8_t>& out) {
            return sendto(a.get(), out.data(), out.size(), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(out.size());
        },
        [&](std::vector<uint8_t>* in, size_t* n) {
            pollfd p{b.get(), POLLIN, 0};
            if (poll(&p, 1, kReadTimeoutMs) != 1) return false;
            const ssize_t got = recv(b.get(), in->data(), in->size(), 0);
            if (got <= 0) return false;
            *n = size_t(got);
            return true;
        },
        datagram_size);
}

// The fake_engine child: its control lines on a pipe, told to quit and reaped on the way out.
class SupervisorPeer {
public:
    ~SupervisorPeer() {
        if (pid_ <= 0) return;
        if (control_ < 0 || write(control_, "quit\n", 5) != 5) kill(pid_, SIGTERM);
        if (control_ >= 0) close(control_);
        int status = 0;
        for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    bool Start(const std::string& out_path) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        OwnedFd read_end(fds[0]);
        control_ = fds[1];
        return Bench_Spawn({Sys_FindSiblingProgram("fake_engine", nullptr), "--bind", "10.99.0.2",
                            "--port", kSupervisorOnlyPort},
                           out_path.c_str(), read_end.get(), &pid_) &&
               Bench_WaitForText(out_path, "ready svsr", kReadTimeoutMs);
    }

private:
    pid_t pid_ = -1;
    int control_ = -1;
};

int Fail(const char* what) {
    std::fprintf(stderr, "bench_console_fader: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    if (!Bench_InsideNamespace()) {
        std::fprintf(stderr, "bench_console_fader: needs the private network of tools/netns-run\n");
        return 77;
    }
    if (!Bench_PreparePeerNet()) return Fail("cannot set the namespace's routes");

    fakehost::TempDir dir;
    if (!dir.Make("bench_console_fader")) return Fail("no scratch folder");
    // The engine keeps its data under the scratch folder, never in the user's own.
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    const std::string engine_log = dir.path() + "/mixlogic.out";

    // Listening before the engine starts, so the levels it restores at start are acknowledged.
    EngineConnector conn;
    if (!conn.Open()) return Fail("cannot bind 10.99.0.2:5003");
    SupervisorPeer supervisor;
    if (!supervisor.Start(dir.path() + "/fake_engine.out"))
        return Fail("fake_engine did not start");

    fakehost::EngineProcess engine;
    {
        OwnedFd log(open(engine_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        std::string error;
        if (log.get() < 0 ||
            !engine.Start(Sys_FindSiblingProgram("mixlogic", nullptr), dir.path(), log.get(), {},
                          &error) ||
            !ReadUntil(engine.fd(), "SLOG{LOGI=\"Ver.")) {
            std::fprintf(stderr, "bench_console_fader: mixlogic did not start: %s\n",
                         error.c_str());
            return 1;
        }
    }
    const std::string conf_text =
        "NEST{CONF=WRIN{ENGA=0200630A,CMSK=\"" + std::string(kChannels, '1') + "\"}}";
    const std::vector<uint8_t> conf = Request(conf_text.c_str());
    if (!fakehost::SendFrame(engine.fd(), conf.data(), conf.size()) ||
        !ReadUntil(engine.fd(), "NEST{SUPV=INDI{STAT=09}}"))
        return Fail("the mixing engine did not become ready");

    HostDrain drain(engine.fd());
    // The engine restores every configured channel's level once it sees the mixing engine.
    for (int i = 0; i < 300 && conn.foreign() < uint64_t(kChannels); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    int status = 0;
    std::vector<int64_t> sent_ns(kLevelSlots, 0);
    std::vector<uint8_t> frame;

    // 1. Single moves, 5 ms apart, each to the next channel.
    const int moves = kWarmupMoves + kLatencyMoves;
    int64_t next = NowNs() + kMoveSpacingNs;
    for (int i = 0; i < moves; ++i, next += kMoveSpacingNs) {
        const int level = kLatencyBase + i;
        frame = FaderFrame(level);
        SleepUntilNs(next);
        sent_ns[size_t(level)] = NowNs();
        if (!fakehost::SendFrame(engine.fd(), frame.data(), frame.size()))
            return Fail("the engine link failed");
    }
    const size_t frame_size = frame.size();
    const int arrived = WaitArrivals(conn, kLatencyBase, moves, 5000);
    std::vector<double> latency_us;
    for (int i = kWarmupMoves; i < moves; ++i) {
        const int level = kLatencyBase + i;
        if (const int64_t at = conn.Arrival(level); at != 0)
            latency_us.push_back(double(at - sent_ns[size_t(level)]) / 1000.0);
    }
    const size_t wrni_size = conn.wrni_bytes();
    if (arrived != moves || wrni_size == 0) {
        std::fprintf(stderr, "bench_console_fader: %d of %d single moves reached the engine\n",
                     arrived, moves);
        status = 1;
    }
    const double p50 = Percentile(latency_us, 0.50), p99 = Percentile(latency_us, 0.99);
    const OneWay pipe_hop = SeqpacketOneWay(frame_size);
    const OneWay udp_hop = UdpOneWay(wrni_size);
    const double ref_pipe = pipe_hop.p50, ref_udp = udp_hop.p50;
    if (latency_us.empty() || ref_pipe < 0 || ref_udp < 0) return Fail("the latency run failed");
    std::printf("fader_move_to_wrni_p50: %.1f us\n", p50);
    std::printf("fader_move_to_wrni_p99: %.1f us\n", p99);
    std::printf("seqpacket_oneway_%zub_p50: %.1f us\n", frame_size, ref_pipe);
    std::printf("udp_oneway_%zub_p50: %.1f us\n", wrni_size, ref_udp);
    std::printf("raw_hops_p50: %.1f us\n", ref_pipe + ref_udp);
    std::printf("ratio: %.2f\n", p50 / (ref_pipe + ref_udp));
    std::printf("raw_hops_p99: %.1f us\n", pipe_hop.p99 + udp_hop.p99);
    std::printf("ratio: %.2f\n", p99 / (pipe_hop.p99 + udp_hop.p99));
    std::fflush(stdout);

    // 2. 64 faders at 50 Hz: a frame every 312.5 us, channel after channel.
    long no_slot_before = 0, trace_dropped_before = 0;
    CountTrace(engine_log, &no_slot_before, &trace_dropped_before);
    const uint64_t confirmations_before = conn.confirmations();
    const uint64_t duplicates_before = conn.duplicates();
    const uint64_t timeouts_before = drain.timeouts();
    const int frames = kChannels * kRateHz * kSustainSeconds;
    const int64_t interval_ns = 1'000'000'000 / (kChannels * kRateHz);
    const int64_t start = NowNs() + 20'000'000;
    int sent = 0;
    for (; sent < frames; ++sent) {
        const int level = kSustainBase + sent;
        frame = FaderFrame(level);
        SleepUntilNs(start + sent * interval_ns);
        sent_ns[size_t(level)] = NowNs();
        if (!fakehost::SendFrame(engine.fd(), frame.data(), frame.size())) break;
    }
    const double span_s = double(NowNs() - start) / 1e9;
    const int wrnis = WaitArrivals(conn, kSustainBase, sent, 5000);
    // Confirmations come 50 ms after the newest level, or later after time-outs: settle.
    {
        uint64_t seen = conn.confirmations();
        const int64_t until = NowNs() + 10'000'000'000;
        for (int quiet = 0; quiet < 60 && NowNs() < until; ++quiet) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (conn.confirmations() != seen) {
                seen = conn.confirmations();
                quiet = 0;
            }
        }
    }
    std::vector<double> sustained_us;
    // In flight: written by the host, not yet read by the mixing engine. Dropped frames never
    // land, so only frames that arrived count; an arrival at the same instant as a send goes
    // first.
    std::vector<std::pair<int64_t, int>> flight;
    for (int i = 0; i < sent; ++i) {
        const int level = kSustainBase + i;
        if (const int64_t at = conn.Arrival(level); at != 0) {
            sustained_us.push_back(double(at - sent_ns[size_t(level)]) / 1000.0);
            flight.emplace_back(sent_ns[size_t(level)], +1);
            flight.emplace_back(at, -1);
        }
    }
    std::sort(flight.begin(), flight.end());
    int in_flight = 0, most_in_flight = 0;
    for (const auto& [at, step] : flight)
        most_in_flight = std::max(most_in_flight, in_flight += step);
    int final_confirmed = 0;
    for (int k = 0; k < kChannels; ++k) {
        // The last level sent to channel k.
        int last = kSustainBase + sent - 1;
        while (last >= kSustainBase && last % kChannels != k) --last;
        if (last >= kSustainBase && conn.last_confirmed(k) == last) ++final_confirmed;
    }
    const uint64_t confirmations = conn.confirmations() - confirmations_before;
    const uint64_t timeouts = drain.timeouts() - timeouts_before;

    drain.Stop();
    engine.Stop(2000);
    long no_slot = 0, trace_dropped = 0;
    CountTrace(engine_log, &no_slot, &trace_dropped);
    // A sanitizer build of the engine reports there; a figure from a faulty run is no figure.
    const std::string log_text = ReadText(engine_log);
    if (log_text.find("Sanitizer") != std::string::npos ||
        log_text.find("runtime error:") != std::string::npos) {
        std::fprintf(stderr, "bench_console_fader: the engine reported a fault:\n%s\n",
                     log_text.c_str());
        status = 1;
    }

    // A frame without a WRNI is superseded when a later level of its channel got one (the host
    // link serves only the newest level of a channel still waiting), else dropped.
    int superseded = 0;
    {
        std::vector<bool> later_arrived(kChannels, false);
        for (int i = sent - 1; i >= 0; --i) {
            const int level = kSustainBase + i;
            const bool arrived = conn.Arrival(level) != 0;
            if (!arrived && later_arrived[size_t(level % kChannels)]) ++superseded;
            if (arrived) later_arrived[size_t(level % kChannels)] = true;
        }
    }
    const int dropped = sent - wrnis - superseded;
    std::printf("sustained_frames_sent: %d frames\n", sent);
    std::printf("sustained_send_span: %.3f s\n", span_s);
    std::printf("sustained_wrnis_received: %d wrnis\n", wrnis);
    std::printf("sustained_superseded: %d frames\n", superseded);
    std::printf("sustained_dropped: %d frames\n", dropped);
    std::printf("sustained_duplicate_wrnis: %llu wrnis\n",
                static_cast<unsigned long long>(conn.duplicates() - duplicates_before));
    std::printf("sustained_confirmations_received: %llu wrins\n",
                static_cast<unsigned long long>(confirmations));
    std::printf("sustained_final_levels_confirmed: %d channels\n", final_confirmed);
    std::printf("sustained_confirmation_timeouts: %llu events\n",
                static_cast<unsigned long long>(timeouts));
    std::printf("sustained_no_slot_events: %ld events\n", no_slot - no_slot_before);
    std::printf("sustained_trace_lines_dropped: %ld lines\n", trace_dropped - trace_dropped_before);
    std::printf("sustained_most_wrnis_in_flight: %d wrnis\n", most_in_flight);
    std::printf("sustained_move_to_wrni_p50: %.1f us\n", Percentile(sustained_us, 0.50));
    std::printf("sustained_move_to_wrni_p99: %.1f us\n", Percentile(sustained_us, 0.99));
    if (sent != frames) {
        std::fprintf(stderr, "bench_console_fader: the engine link failed after %d frames\n", sent);
        status = 1;
    }
    if (dropped != 0) status = 1;
    return status;
}
