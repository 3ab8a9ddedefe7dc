// CAN over TCP against raw loopback clients on an ephemeral port: the 14-byte wire form both
// ways, partial frames, the eight slots, shut-down and restart, the bind-address setting, and an
// interface that stops reading while another keeps up.
#include "host/modules/tcpcan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/log.h"
#include "host/runtime/config.h"
#include "tests/support/loopback_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Log lines kept for the assertions.
std::mutex g_log_lock;
std::vector<std::string> g_log;
void KeepLog(int, const char* text) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log.emplace_back(text);
}
bool Logged(const std::string& start) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    for (const std::string& line : g_log)
        if (line.rfind(start, 0) == 0) return true;
    return false;
}
std::string LoggedLine(const std::string& start) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    for (const std::string& line : g_log)
        if (line.rfind(start, 0) == 0) return line;
    return "";
}

template <typename F>
bool WaitUntil(F done, int timeout_ms = 5000) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// One CAN interface as a raw TCP client.
class Iface : public LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;
    bool Send(const void* bytes, size_t n) {
        return send(fd(), bytes, n, MSG_NOSIGNAL) == ssize_t(n);
    }
    // Reads exactly n bytes within timeout_ms.
    bool Read(void* out, size_t n, int timeout_ms = 5000) {
        auto* p = static_cast<uint8_t*>(out);
        size_t got = 0;
        const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (got < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd pf{fd(), POLLIN, 0};
            if (poll(&pf, 1, int(left)) != 1) return false;
            const ssize_t r = recv(fd(), p + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    // True when the server closed the connection within timeout_ms.
    bool ClosedWithin(int timeout_ms) {
        pollfd pf{fd(), POLLIN, 0};
        if (poll(&pf, 1, timeout_ms) != 1) return false;
        char c;
        return recv(fd(), &c, 1, 0) <= 0;
    }
};

std::vector<uint8_t> Wire(uint32_t id, uint8_t ext, uint8_t len, uint8_t first_data) {
    std::vector<uint8_t> w = {
        uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id), ext, len};
    for (int i = 0; i < 8; ++i) w.push_back(uint8_t(first_data + i));
    return w;
}

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Everything the interface has to read, until 200 ms pass with nothing more.
void Drain(Iface& iface, std::vector<uint8_t>& into) {
    uint8_t buf[65536];
    for (;;) {
        pollfd pf{iface.fd(), POLLIN, 0};
        if (poll(&pf, 1, 200) != 1) return;
        const ssize_t n = recv(iface.fd(), buf, sizeof buf, 0);
        if (n <= 0) return;
        into.insert(into.end(), buf, buf + n);
    }
}

class TcpCanTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_log_lock);
            g_log.clear();
        }
        Log_SetSink(&KeepLog);
        port_ = TcpCan_InitOn(INADDR_LOOPBACK, 0);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        TcpCan_Shutdown();
        Log_SetSink(nullptr);
    }
    // The queue's get may come back empty early (its event is auto-reset): look until the time
    // is up.
    bool NextFrame(CanFrame* out, int wait_ms = 2000) {
        const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
        do {
            if (Queue_Get(10, TcpCan_RxQueue(), out)) return true;
        } while (Clock::now() < until);
        return false;
    }
    uint16_t port_ = 0;
};

TEST_F(TcpCanTest, PartialFrameThenCloseYieldsNothingAndFreesTheSlot) {
    {
        Iface a(port_);
        ASSERT_TRUE(a.connected());
        ASSERT_TRUE(WaitUntil([] { return TcpCan_ClientCount() == 1; }));
        const auto w = Wire(0x1234567, 1, 3, 0);
        ASSERT_TRUE(a.Send(w.data(), 13));
    }
    ASSERT_TRUE(WaitUntil([] { return TcpCan_ClientCount() == 0; }));
    EXPECT_TRUE(WaitUntil([] { return Logged("tcpcan: Client disconnected"); }));
    // The slot is taken again and works; its frame is the marker: it is the first on the queue,
    // so the partial frame before it gave nothing.
    CanFrame f;
    Iface b(port_);
    ASSERT_TRUE(WaitUntil([] { return TcpCan_ClientCount() == 1; }));
    const auto w = Wire(0x0ABCDEF, 1, 2, 0x40);
    ASSERT_TRUE(b.Send(w.data(), w.size()));
    ASSERT_TRUE(NextFrame(&f));
    EXPECT_EQ(f.identifier, 0x0ABCDEFu);
}

TEST_F(TcpCanTest, WireFramesBecomeCanFrames) {
    struct Case {
        uint32_t id;
        uint8_t ext, len;
        uint32_t want_ext, want_len;
    };
    const Case cases[] = {
        {0x1FFFFFFF, 1, 8, 1, 8},  {0x03FC7053, 0x80, 1, 1, 1},  // any non-zero byte is extended
        {0x00000123, 0, 2, 0, 2},   // standard frame kept as such (the frame layer drops it)
        {0x04007011, 1, 12, 1, 8},  // length above 8 read as 8, all 8 data bytes kept
        {0x00000000, 1, 0, 1, 0},
    };
    Iface a(port_);
    ASSERT_TRUE(WaitUntil([] { return TcpCan_ClientCount() == 1; }));
    uint8_t first = 0x10;
    for (const Case& c : cases) {
        const auto w = Wire(c.id, c.ext, c.len, first);
        ASSERT_TRUE(a.Send(w.data(), w.size()));
        CanFrame f;
        ASSERT_TRUE(NextFrame(&f));
        EXPECT_EQ(f.identifier, c.id);
        EXPECT_EQ(f.extended, c.want_ext);
        EXPECT_EQ(f.length, c.want_len);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(f.data[i], uint8_t(first + i));
        first = uint8_t(first + 0x10);
    }
}

TEST_F(TcpCanTest, EveryFrameReachesEveryInterfaceWhole) {
    Iface a(port_), b(port_);
    ASSERT_TRUE(WaitUntil([] { return TcpCan_ClientCount() == 2; }));
    constexpr int kFrames = 200;
    for (int i = 0; i < kFrames; ++i) {
        CanFrame f;
        f.identifier = 0x3FC7000u | uint32_t(i);
        f.extended = 1;
        f.length = uint32_t(i % 9);
        for (int j = 0; j < 8; ++j) f.data[j] = uint8_t(i + j);
        ASSERT_TRUE(TcpCan_Send(f));
    }
    for (Iface* iface : {&a, &b}) {
        std::vector<uint8_t> bytes(kFrames * 14);
        ASSERT_TRUE(iface->Read(bytes.data(), bytes.size()));
        for (int i = 0; i < kFrames; ++i) {
            const uint8_t* w = bytes.data() + i * 14;
            EXPECT_EQ(Be32(w), 0x3FC7000u | uint32_t(i));
            EXPECT_EQ(w[4], 1);
            EXPECT_EQ(w[5], i % 9);
            EXPECT_EQ(w[6], uint8_t(i));
            EXPECT_EQ(w[13], uint8_t(i + 7));
        }
    }
}

TEST_F(TcpCanTest, NinthInterfaceRefusedUntilOneLeaves) {
    std::vector<std::unique_ptr<Iface>> ifaces;
    for (unsigned i = 0; i < kTcpCanClients; ++i) {
        ifaces.push_back(std::make_unique<Iface>(port_));
        ASSERT_TRUE(ifaces.back()->connected());
    }
    ASSERT_TRUE(WaitUntil([] { return TcpCan_ClientCount() == kTcpCanClients; }));
    Iface ninth(port_);
    EXPECT_TRUE(ninth.ClosedWithin(5000));
    EXPECT_TRUE(WaitUntil(
        [] { return Logged("tcpcan: cann't accept connection, MAX_CLIENTS reached\n"); }));
    EXPECT_EQ(TcpCan_ClientCount(), kTcpCanClients);

    ifaces[3]->Close();
    ASSERT_TRUE(WaitUntil([] { return TcpCan_ClientCount() == kTcpCanClients - 1; }));
    Iface next(port_);
    ASSERT_TRUE(WaitUntil([] { return TcpCan_ClientCount() == kTcpCanClients; }));
    const auto w = Wire(0x777, 1, 1, 0);
    ASSERT_TRUE(next.Send(w.data(), w.size()));
    CanFrame f;
    ASSERT_TRUE(NextFrame(&f));
    EXPECT_EQ(f.identifier, 0x777u);
}

// One interface never reads: after its buffers fill, its frames are dropped and counted, it
// costs the bus one send time-out, and the other interface gets every frame. What the stalled
// interface finally reads is still whole frames in order.
TEST_F(TcpCanTest, StalledInterfaceDoesNotStopTheOthers) {
    Iface stalled(port_, 4096);
    Iface live(port_, 1 << 20);
    ASSERT_TRUE(WaitUntil([] { return TcpCan_ClientCount() == 2; }));

    std::atomic<bool> done{false};
    std::atomic<size_t> received{0};
    std::vector<uint8_t> got;
    std::thread reader([&] {
        uint8_t buf[65536];
        while (true) {
            pollfd pf{live.fd(), POLLIN, 0};
            if (poll(&pf, 1, 100) != 1) {
                if (done.load()) break;
                continue;
            }
            const ssize_t n = recv(live.fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
            received.store(got.size());
        }
    });

    const uint64_t dropped_before = TcpCan_DroppedFrames();
    uint32_t sent = 0;
    uint32_t after_drop = 0;
    while (sent < 2000000 && after_drop < 2000) {
        CanFrame f;
        f.identifier = sent & 0x1FFFFFFF;
        f.extended = 1;
        f.length = 8;
        ASSERT_TRUE(TcpCan_Send(f));
        ++sent;
        if (TcpCan_DroppedFrames() > dropped_before) ++after_drop;
    }
    ASSERT_GT(TcpCan_DroppedFrames(), dropped_before) << "the stalled interface never filled up";
    // The live interface has every frame, in order.
    const size_t want = size_t(sent) * 14;
    EXPECT_TRUE(WaitUntil([&] { return received.load() >= want; }, 10000));
    done.store(true);
    reader.join();
    ASSERT_EQ(got.size(), want);
    for (uint32_t i = 0; i < sent; ++i) ASSERT_EQ(Be32(got.data() + size_t(i) * 14), i) << i;

    // The stalled interface: whole frames with rising identifiers, some missing.
    std::vector<uint8_t> stale;
    Drain(stalled, stale);
    ASSERT_EQ(stale.size() % 14, 0u);
    ASSERT_LT(stale.size() / 14, size_t(sent));
    int64_t last = -1;
    for (size_t i = 0; i < stale.size(); i += 14) {
        const int64_t id = Be32(stale.data() + i);
        ASSERT_GT(id, last);
        ASSERT_EQ(stale[i + 4], 1);
        ASSERT_EQ(stale[i + 5], 8);
        last = id;
    }
}

// The send without waiting: it writes while both interfaces take frames at once, refuses (and
// writes nothing to either) once one of them is full, and the waiting send then carries on, so
// each interface reads whole frames in the order they were sent, none lost and none twice.
TEST_F(TcpCanTest, TrySendWritesToAllAtOnceOrToNone) {
    Iface small(port_, 4096);
    Iface big(port_, 1 << 20);
    ASSERT_TRUE(WaitUntil([] { return TcpCan_ClientCount() == 2; }));
    auto frame = [](uint32_t n) {
        CanFrame f;
        f.identifier = n;
        f.extended = 1;
        f.length = 8;
        return f;
    };
    uint32_t sent = 0;
    while (sent < 1000000 && TcpCan_TrySend(frame(sent))) ++sent;
    ASSERT_LT(sent, 1000000u) << "the small interface never filled up";
    ASSERT_GT(sent, 0u);
    // The waiting send writes the refused frame once the small interface reads.
    const uint64_t dropped = TcpCan_DroppedFrames();
    std::vector<uint8_t> got_small, got_big;
    std::thread reader([&] { Drain(small, got_small); });
    ASSERT_TRUE(TcpCan_Send(frame(sent)));
    ++sent;
    reader.join();
    Drain(big, got_big);
    EXPECT_EQ(TcpCan_DroppedFrames(), dropped);
    for (const auto* got : {&got_small, &got_big}) {
        ASSERT_EQ(got->size(), size_t(sent) * 14);
        for (uint32_t i = 0; i < sent; ++i) ASSERT_EQ(Be32(got->data() + size_t(i) * 14), i) << i;
    }
}

TEST(TcpCanLife, NotRunningThenRestartable) {
    CanFrame f;
    EXPECT_FALSE(TcpCan_Ready());
    EXPECT_FALSE(TcpCan_Send(f));
    EXPECT_FALSE(TcpCan_TrySend(f));
    EXPECT_EQ(TcpCan_RxQueue(), nullptr);
    for (int round = 0; round < 2; ++round) {
        const uint16_t port = TcpCan_InitOn(INADDR_LOOPBACK, 0);
        ASSERT_NE(port, 0);
        EXPECT_EQ(TcpCan_InitOn(INADDR_LOOPBACK, 0), port);  // already running
        EXPECT_TRUE(TcpCan_Ready());
        Iface a(port);
        ASSERT_TRUE(WaitUntil([] { return TcpCan_ClientCount() == 1; }));
        // Shut-down ends the client thread that is waiting in its read.
        TcpCan_Shutdown();
        EXPECT_FALSE(TcpCan_Ready());
        EXPECT_EQ(TcpCan_ClientCount(), 0u);
        EXPECT_TRUE(a.ClosedWithin(2000));
    }
}

TEST(TcpCanLife, SettingsChooseAddressAndConnectLogsThePeer) {
    {
        std::lock_guard<std::mutex> guard(g_log_lock);
        g_log.clear();
    }
    Log_SetSink(&KeepLog);
    // Port 0 for an ephemeral port: the fixed one may be in use on this machine.
    Cfg_SetString("tcpcan.bindIP", "127.0.0.1");
    Cfg_SetInt("tcpcan.port", 0);
    ASSERT_TRUE(TcpCan_Init());
    EXPECT_TRUE(Logged("tcpcan: Initializing CAN-bus: [TCP-CAN]"));
    // The bound port is what a second InitOn reports while running.
    const uint16_t port = TcpCan_InitOn(0, 0);
    Iface a(port);
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(WaitUntil([] { return Logged("tcpcan: Client connected 127.0.0.1:"); }));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(a.fd(), reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(LoggedLine("tcpcan: Client connected"),
              "tcpcan: Client connected 127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    TcpCan_Shutdown();

    Cfg_SetString("tcpcan.bindIP", "not-an-address");
    EXPECT_FALSE(TcpCan_Init());
    EXPECT_TRUE(Logged("tcpcan: error creating server"));
    EXPECT_FALSE(TcpCan_Ready());
    Log_SetSink(nullptr);
}

}  // namespace
