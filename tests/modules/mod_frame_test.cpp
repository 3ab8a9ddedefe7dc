// The CAN frame layer: identifiers of sent commands, the receive filter, the send path with its
// protocol-log lines (a lost command marked and counted), and the two frame threads between a
// loopback CAN interface and the module receive ring, with the bus statistics.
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

#include "common/platform/clock.h"
#include "host/modules/mod_manager.h"
#include "host/runtime/config.h"
#include "host/runtime/protolog.h"
#include "tests/support/loopback_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fills in one constant moment, so each log line the tests compare carries the same stamp,
// 04.03.2015 09:05:03.007.
void FixedTime(LocalTime* t) {
    *t = LocalTime{2015, 3, 4, 9, 5, 3, 7};
}

// A loopback TCP client reading CRLF lines or raw bytes.
class Client : public LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;
    // Reads until buffer_ holds at least n bytes, counting those left from earlier calls. On a
    // time-out, a closed connection or an error it returns false, and whatever did arrive stays
    // buffered.
    bool Fill(size_t n, int timeout_ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (buffer_.size() < n) {
            // The time left is worked out anew on each pass, so timeout_ms bounds the whole call
            // and not each read.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd(), POLLIN, 0};
            if (poll(&p, 1, int(left)) != 1) return false;
            char buf[4096];
            const ssize_t r = recv(fd(), buf, sizeof buf, 0);
            if (r <= 0) return false;
            buffer_.append(buf, size_t(r));
        }
        return true;
    }
    // The next line that starts with `start`, without its CRLF; "" when none came in time.
    std::string LineStarting(const std::string& start, int timeout_ms = 3000) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                // A line that does not match is already erased and is lost for good, so a test has
                // to ask for its lines in the order they are logged.
                if (line.rfind(start, 0) == 0) return line;
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // Asking for one byte more than is held makes Fill wait for new data; a half-received
            // line stays in the buffer until its CRLF comes.
            if (left <= 0 || !Fill(buffer_.size() + 1, int(left))) return "";
        }
    }
    // Gives fewer than n bytes when the buffer is short, so call Fill(n) first and check its
    // result.
    std::string Take(size_t n) {
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

private:
    std::string buffer_;
};

std::mutex g_sent_lock;
std::vector<CanFrame> g_sent;
void Capture(const CanFrame& f) {
    std::lock_guard<std::mutex> guard(g_sent_lock);
    g_sent.push_back(f);
}

// Identifier of a frame from src to dest with cmd, as a module would send it.
uint32_t ModuleId(uint8_t dest, uint8_t src, uint8_t cmd) {
    // The command is cut to seven bits so that it cannot run into the source at bit 7.
    // ModuleId(0xE0, 0x12, 0x54) is 0x3800000 | 0x900 | 0x54 = 0x3800954.
    return uint32_t(dest) << 18 | uint32_t(src) << 7 | (cmd & 0x7F);
}

TEST(ModFrame, IdentifiersOfSentCommands) {
    struct Case {
        ModAddr addr;
        uint8_t cmd;
        uint32_t id;
    };
    // For a command below 0x80 the address sits at bit 18 and the host's 0xE0 at bit 7: 0x12 with
    // 0x55 gives 0x480000 | 0x7000 | 0x55 = 0x487055. From 0x80 up, bit 26 stands in for the
    // address and the low seven bits carry the command, so 0xA0 ends in 0x20.
    const Case cases[] = {
        {0xFF, 0x53, 0x3FC7053},  // alive request to all modules
        {0x12, 0xA0, 0x4007020},  // interface commands ignore the address
        {0x00, 0xA0, 0x4007020}, {0x12, 0x55, 0x0487055},
        {0xE0, 0x7F, 0x380707F}, {0x45, 0x90, 0x4007010},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Mod_FrameId(c.addr, c.cmd), c.id) << std::hex << int(c.addr) << " " << int(c.cmd);
}

TEST(ModFrame, ReceiveFilter) {
    struct Case {
        uint32_t id;
        uint32_t extended;
        bool kept;
        uint8_t cmd, src, type, id_nibble;
    };
    // Rows for dropped frames leave the last four fields at zero, as the loop does not compare
    // them. In the kept rows with a bit above 25 set, the command is the low seven bits plus 0x80:
    // 0x10000091 leaves 0x11 and gives 0x91.
    const Case cases[] = {
        {ModuleId(0xE0, 0x12, 0x54), 1, true, 0x54, 0x12, 1, 2},
        {ModuleId(0xE5, 0x12, 0x54), 1, false},  // another host id
        {ModuleId(0xEF, 0x12, 0x54), 1, true, 0x54, 0x12, 1, 2},
        {ModuleId(0xF0, 0x4A, 0x40), 1, true, 0x40, 0x4A, 4, 10},
        {ModuleId(0xFF, 0xDE, 0x7F), 1, true, 0x7F, 0xDE, 13, 14},
        {ModuleId(0x80, 0x31, 0x10), 1, true, 0x10, 0x31, 3, 1},  // type 8 devices
        {ModuleId(0x85, 0x31, 0x10), 1, false},
        {ModuleId(0x12, 0x31, 0x10), 1, false},  // module to module
        {ModuleId(0xFF, 0xE0, 0x53), 1, false},  // our own frame echoed
        {ModuleId(0xE0, 0x12, 0x54), 0, false},  // standard frame
        {0x4000011, 1, true, 0x91, 0xFF, 0xFF, 0},
        {0x1FFFFF11, 1, true, 0x91, 0xFF, 0xFF, 0},  // other bits do not matter
        {0x10000091, 1, true, 0x91, 0xFF, 0xFF, 0},
        {0x08000041, 1, true, 0xC1, 0xFF, 0xFF, 0},
        {0x4000011, 0, false},
    };
    for (const Case& c : cases) {
        CanFrame f;
        f.identifier = c.id;
        f.extended = c.extended;
        f.length = 3;
        f.data[0] = 0xAA;
        // Lies beyond the length of 3 on purpose: the message must carry all eight data bytes,
        // whatever the length says.
        f.data[7] = 0x55;
        ModMsg m;
        const bool kept = Mod_FrameToMsg(f, 1234, &m);
        ASSERT_EQ(kept, c.kept) << std::hex << c.id;
        if (!kept) continue;
        EXPECT_EQ(m.cmd, c.cmd) << std::hex << c.id;
        EXPECT_EQ(m.src, c.src) << std::hex << c.id;
        EXPECT_EQ(m.type, c.type) << std::hex << c.id;
        EXPECT_EQ(m.id, c.id_nibble) << std::hex << c.id;
        EXPECT_EQ(m.length, 3);
        EXPECT_EQ(m.data[0], 0xAA);
        EXPECT_EQ(m.data[7], 0x55);
        EXPECT_EQ(m.time, 1234u);
    }
}

class ModFrameLog : public ::testing::Test {
protected:
    void SetUp() override {
        Cfg_SetString("log.syslogIP", "0.0.0.0");
        Cfg_SetInt("log.protoLogAny", 0);
        // Closed first, so that the log opens afresh with the settings made above even if an
        // earlier test left it open.
        ProtoLog_Close();
        ProtoLog_SetTimeSource(&FixedTime);
        ASSERT_TRUE(ProtoLog_InitOn(0));
        log_ = std::make_unique<Client>(ProtoLog_Port());
        ASSERT_TRUE(log_->connected());
        // The listener takes the client on its own thread: wait until a line reaches it.
        for (int i = 0; i < 500; ++i) {
            // Sent again on each try, since a line written before the client is taken may never
            // reach it. Surplus ready lines do no harm: later searches for CAN lines skip them.
            ProtoLog_Line("TST:RDY", "ready");
            if (!log_->LineStarting("TST:RDY", 10).empty()) break;
        }
        // g_sent outlives the fixture, so frames captured by an earlier test would otherwise be
        // counted in this one.
        std::lock_guard<std::mutex> guard(g_sent_lock);
        g_sent.clear();
    }
    // Stops the frame threads before the interface they work on, and closes the log last so that
    // it outlasts both. This also runs after tests that started neither.
    void TearDown() override {
        Mod_FrameStop(mm);
        TcpCan_Shutdown();
        log_.reset();
        ProtoLog_Close();
        ProtoLog_SetTimeSource(nullptr);
    }
    std::unique_ptr<Client> log_;
    // Must stay declared before mm: members are initialised in this order, and mm binds to the
    // object owned here.
    std::unique_ptr<ModManager> owned_ = std::make_unique<ModManager>();
    ModManager& mm = *owned_;
};

TEST_F(ModFrameLog, SentCommandsThroughTheSink) {
    Mod_SetSendSink(mm, &Capture);
    const uint8_t seq = 5;
    Mod_SendCmd(mm, kModAll, 0x53, &seq, 1);
    // The F:F is the address 0xFF split into its two hex digits. The number before the bracket is
    // the real length, while all eight data bytes are printed.
    EXPECT_EQ(log_->LineStarting("CAN:SND"),
              "CAN:SND:04.03.2015 09:05:03.007:F:F [0x53] 1 [05 00 00 00 00 00 00 00]");
    Mod_SendCmdBytes(mm, 0x12, 0xA0, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(log_->LineStarting("CAN:SND"),
              "CAN:SND:04.03.2015 09:05:03.007:1:2 [0xA0] 8 [01 02 03 04 05 06 07 08]");
    // Refused before anything is sent or logged.
    const uint8_t nine[9] = {};
    Mod_SendCmd(mm, 0x12, 0x30, nine, 9);
    Mod_SendCmd(mm, 0x12, 0x30, nullptr, 2);
    Mod_SendCmdBytes(mm, 0x12, 0x30, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // A null pointer is accepted when the length is zero. As its line is the next CAN:SND found,
    // the three refused commands above cannot have logged one.
    Mod_SendCmd(mm, 0x12, 0x55, nullptr, 0);
    EXPECT_EQ(log_->LineStarting("CAN:SND"),
              "CAN:SND:04.03.2015 09:05:03.007:1:2 [0x55] 0 [00 00 00 00 00 00 00 00]");

    std::lock_guard<std::mutex> guard(g_sent_lock);
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[0].identifier, 0x3FC7053u);
    EXPECT_EQ(g_sent[0].extended, 1u);
    EXPECT_EQ(g_sent[0].length, 1u);
    EXPECT_EQ(g_sent[0].data[0], 5);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(g_sent[0].data[i], 0);  // zero-filled
    EXPECT_EQ(g_sent[1].identifier, 0x4007020u);
    EXPECT_EQ(g_sent[1].data[7], 8);
    EXPECT_EQ(g_sent[2].identifier, 0x0487055u);
    EXPECT_EQ(g_sent[2].length, 0u);
}

TEST_F(ModFrameLog, CommandWithoutRoomIsMarkedAndCounted) {
    // No send ring (the frame layer is not running): the command is lost, and says so.
    const uint32_t before = mm.stats.dropped_tx.load();
    Mod_SendCmdBytes(mm, 0x12, 0x31, {7});
    EXPECT_EQ(log_->LineStarting("CAN:SND"),
              "CAN:SND:04.03.2015 09:05:03.007:1:2 [0x31] 1 [07 00 00 00 00 00 00 00] (dropped)");
    EXPECT_EQ(mm.stats.dropped_tx.load(), before + 1);

    // Once started, the layer has room for the command although no CAN client is connected, so the
    // next line carries no mark and the count stays put.
    ASSERT_TRUE(Mod_FrameStart(mm));
    Mod_SendCmdBytes(mm, 0x12, 0x31, {8});
    EXPECT_EQ(log_->LineStarting("CAN:SND"),
              "CAN:SND:04.03.2015 09:05:03.007:1:2 [0x31] 1 [08 00 00 00 00 00 00 00]");
    EXPECT_EQ(mm.stats.dropped_tx.load(), before + 1);
}

// Both frame threads between a loopback interface and the module ring.
TEST_F(ModFrameLog, FramesBothWaysThroughTheThreads) {
    {
        std::lock_guard<std::recursive_mutex> guard(mm.Lock());
        // Taking a sample also clears the running counters, so the sample at the end covers just
        // this test's traffic.
        Mod_TakeStatsSample(mm);  // start from zero counters
    }
    ASSERT_TRUE(Mod_FrameStart(mm));
    const uint16_t port = TcpCan_InitOn(INADDR_LOOPBACK, 0);
    ASSERT_NE(port, 0);
    Client iface(port);
    ASSERT_TRUE(iface.connected());
    // A connect can succeed before the interface has taken the client, so this waits up to 2.5
    // seconds for it to be counted.
    for (int i = 0; i < 500 && TcpCan_ClientCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(TcpCan_ClientCount(), 1u);

    // Builds the 14 bytes of a frame on the wire: the identifier in four bytes, high byte first,
    // then the extended flag, the length and eight data bytes.
    auto wire = [](uint32_t id, uint8_t ext, uint8_t len, uint8_t d0) {
        std::vector<uint8_t> w = {uint8_t(id >> 24),
                                  uint8_t(id >> 16),
                                  uint8_t(id >> 8),
                                  uint8_t(id),
                                  ext,
                                  len,
                                  d0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0};
        return w;
    };
    const auto standard = wire(ModuleId(0xE0, 0x13, 0x54), 0, 1, 0x82);
    const auto alive = wire(ModuleId(0xE0, 0x12, 0x54), 1, 1, 0x81);
    // The standard frame goes first: had the filter let it through, it would be the first message
    // in the ring, with source 0x13.
    ASSERT_EQ(send(iface.fd(), standard.data(), 14, MSG_NOSIGNAL), 14);
    // Read before the send, so it is a lower bound for the time stamped on the message.
    const uint64_t before = Sys_GetMs();
    ASSERT_EQ(send(iface.fd(), alive.data(), 14, MSG_NOSIGNAL), 14);

    ModMsg msg;
    bool got = false;  // a get may come back empty early: look until the time is up
    for (int i = 0; i < 300 && !got; ++i) got = Queue_Get(10, Mod_RecvRing(mm), &msg);
    ASSERT_TRUE(got);
    EXPECT_EQ(msg.src, 0x12);  // the standard frame before it never arrived
    EXPECT_EQ(msg.cmd, 0x54);
    EXPECT_EQ(msg.length, 1);
    EXPECT_EQ(msg.data[0], 0x81);
    EXPECT_GE(msg.time, before);
    EXPECT_LE(msg.time, Sys_GetMs());
    EXPECT_EQ(log_->LineStarting("CAN:RCV"),
              "CAN:RCV:04.03.2015 09:05:03.007:1:2 [0x54] 1 [81 00 00 00 00 00 00 00]");

    Mod_SendCmdBytes(mm, 0x12, 0x52, {2});
    ASSERT_TRUE(iface.Fill(14, 3000));
    const std::string out = iface.Take(14);
    // The identifier is 0x12 << 18 | 0x7000 | 0x52 = 0x00487052, followed by extended 1, length 1
    // and the data byte 2.
    const uint8_t want[14] = {0x00, 0x48, 0x70, 0x52, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(out.data(), want, 14));

    std::lock_guard<std::recursive_mutex> guard(mm.Lock());
    Mod_TakeStatsSample(mm);
    const uint32_t i = mm.stats.index;
    // Two frames came in but one is counted: the frame refused by the filter does not enter the
    // statistics.
    EXPECT_EQ(mm.stats.rx_fps[i], 1u);
    EXPECT_EQ(mm.stats.rx_bps[i], 48u);
    EXPECT_EQ(mm.stats.tx_fps[i], 1u);
    EXPECT_EQ(mm.stats.tx_bps[i], 48u);
    EXPECT_EQ(mm.stats.rx_frames.load(), 0u);
    // With no traffic since the last sample, this one moves to the next slot and stores zero
    // there.
    Mod_TakeStatsSample(mm);
    EXPECT_EQ(mm.stats.index, (i + 1) % 512);
    EXPECT_EQ(mm.stats.rx_fps[mm.stats.index], 0u);
}

TEST(ModFrameStats, SampleIndexWrapsAt512) {
    const auto owned = std::make_unique<ModManager>();
    ModManager& mm = *owned;
    std::lock_guard<std::recursive_mutex> guard(mm.Lock());
    // A full round of 512 samples overwrites every slot and comes back to the slot it began from.
    for (int i = 0; i < 512; ++i) Mod_TakeStatsSample(mm);
    const uint32_t start = mm.stats.index;
    // Raises the counter by hand in place of real traffic; the next sample must store the 3 in the
    // slot it moves to.
    mm.stats.tx_frames.fetch_add(3);
    Mod_TakeStatsSample(mm);
    EXPECT_EQ(mm.stats.index, (start + 1) % 512);
    EXPECT_EQ(mm.stats.tx_fps[mm.stats.index], 3u);
    // Puts the index on the last slot so that the step to 0 is tested wherever the samples above
    // ended.
    mm.stats.index = 511;
    Mod_TakeStatsSample(mm);
    EXPECT_EQ(mm.stats.index, 0u);
}

}  // namespace
