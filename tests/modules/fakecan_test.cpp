// The simulated CAN interface checked from the console's side: the test listens on 127.0.0.1 as
// the console's CAN port does, takes fakecan's connection, and speaks 14-byte frames built here
// from the wire layout (identifier big-endian, extended byte, length, 8 data bytes; module
// frames to address A with command c carry A << 18 | 0xE0 << 7 | c, frames from module S carry
// 0xE0 << 18 | S << 7 | c, interface frames bit 26 and the command in the low 7 bits).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/peer_process.h"

namespace {

using peertest::Child;
using Bytes = std::vector<uint8_t>;

const std::string kBin = std::string(QUENDA_TEST_BIN_DIR) + "/fakecan";

struct Wire {
    uint32_t id = 0;
    uint8_t ext = 1;
    uint8_t len = 0;
    Bytes data;  // len bytes
};

uint32_t ToModule(uint8_t addr, uint8_t cmd) {
    return uint32_t(addr) << 18 | 0x7000 | cmd;
}
uint32_t FromModule(uint8_t addr, uint8_t cmd) {
    return 0xE0u << 18 | uint32_t(addr) << 7 | cmd;
}
uint32_t Interface(uint8_t cmd) {
    return 0x4000000u | cmd;
}

// The console's end: one listening socket on 127.0.0.1 and the accepted interface connection.
class Console {
public:
    Console() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(listen_, 4) != 0)
            return;
        socklen_t len = sizeof sa;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Console() {
        Drop();
        if (listen_ >= 0) close(listen_);
    }
    uint16_t port() const { return port_; }
    bool Accept(int timeout_ms = 3000) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    void Drop() {
        if (conn_ >= 0) close(conn_);
        conn_ = -1;
    }
    void Send(uint32_t id, const Bytes& data, uint8_t ext = 1) {
        uint8_t w[14] = {uint8_t(id >> 24),   uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id), ext,
                         uint8_t(data.size())};
        for (size_t i = 0; i < data.size() && i < 8; ++i) w[6 + i] = data[i];
        ASSERT_EQ(send(conn_, w, sizeof w, MSG_NOSIGNAL), 14);
    }
    // The next frame within timeout_ms.
    std::optional<Wire> Recv(int timeout_ms = 2000) {
        uint8_t w[14];
        size_t got = 0;
        while (got < sizeof w) {
            pollfd p{conn_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
            const ssize_t n = recv(conn_, w + got, sizeof w - got, 0);
            if (n <= 0) return std::nullopt;
            got += size_t(n);
        }
        Wire f;
        f.id = uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
        f.ext = w[4];
        f.len = w[5];
        f.data.assign(w + 6, w + 6 + (w[5] > 8 ? 8 : w[5]));
        return f;
    }
    // Expects the next frame to be exactly this one.
    void Expect(uint32_t id, const Bytes& data) {
        auto f = Recv();
        ASSERT_TRUE(f) << "no frame, expected id " << std::hex << id;
        EXPECT_EQ(f->id, id) << std::hex << f->id << " instead of " << id;
        EXPECT_EQ(f->ext, 1);
        EXPECT_EQ(f->data, data) << std::hex << id;
    }

private:
    int listen_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
};

class FakeCanTest : public ::testing::Test {
protected:
    // After frames that must stay unanswered: an interface status request is the marker. fakecan
    // handles frames in order on one thread, so its answer is the next frame only when nothing
    // answered the frames before it.
    void ExpectNothingBeforeMarker() {
        console_.Send(Interface(0x10), Bytes(8, 0));
        const auto f = console_.Recv();
        ASSERT_TRUE(f) << "no answer to the status request";
        EXPECT_EQ(f->id, Interface(0x11)) << std::hex << f->id << " answered before the marker";
    }
    void SetUp() override {
        ASSERT_NE(console_.port(), 0);
        can_ = std::make_unique<Child>(
            std::vector<std::string>{kBin, "--port", std::to_string(console_.port())});
        ASSERT_TRUE(can_->started());
        ASSERT_TRUE(console_.Accept());
        ASSERT_TRUE(can_->WaitFor("connected 127.0.0.1:"));
    }
    // The next frame from addr with command cmd, skipping every other frame.
    std::optional<Wire> NextFrom(uint8_t addr, uint8_t cmd) {
        while (auto f = console_.Recv()) {
            if (f->id == FromModule(addr, cmd)) return f;
        }
        return std::nullopt;
    }
    // Brings module addr through the whole sign-up as the console would.
    void SignUp(uint8_t addr, uint8_t seq) {
        console_.Send(ToModule(0xFF, 0x53), {seq});
        auto alive = NextFrom(addr, 0x54);
        ASSERT_TRUE(alive);
        EXPECT_EQ(alive->data, Bytes{seq});
        console_.Send(ToModule(addr, 0x52), {2});
        console_.Send(ToModule(0xFF, 0x53), {uint8_t(seq + 1)});
        alive = NextFrom(addr, 0x54);
        ASSERT_TRUE(alive);
        EXPECT_EQ(alive->data, Bytes{uint8_t(0x80 | (seq + 1))});
        const std::pair<uint8_t, uint8_t> steps[] = {
            {0x55, 0x56}, {0x58, 0x59}, {0x00, 0x10}, {0x01, 0x11}, {0x02, 0x15}};
        for (const auto& [ask, reply] : steps) {
            console_.Send(ToModule(addr, ask), {});
            ASSERT_TRUE(NextFrom(addr, reply));
        }
        console_.Send(ToModule(addr, 0x52), {3});
        ASSERT_TRUE(NextFrom(addr, 0x57));
    }
    std::vector<std::string> Dump(const std::string& addr) {
        can_->Send("dump " + addr);
        std::vector<std::string> model;
        while (auto line = can_->ReadLine(3000)) {
            if (*line == "end dump") break;
            if (line->rfind("model ", 0) == 0) model.push_back(line->substr(6 + addr.size() + 1));
        }
        return model;
    }

    Console console_;
    std::unique_ptr<Child> can_;
};

TEST_F(FakeCanTest, ModuleSignsUpStepByStep) {
    can_->Send("add fader:2 faders=6 encoders=2 motor=1 fw=2.5 hw=3");
    ASSERT_TRUE(can_->WaitFor("added 1:2 fader faders=6 encoders=2 keys=64 motor=1 variant=0x10"));
    const uint8_t a = 0x12;
    // Unconfigured: the alive answer carries the sequence without the configured bit.
    console_.Send(ToModule(0xFF, 0x53), {0x7E});
    console_.Expect(FromModule(a, 0x54), {0x7E});
    console_.Send(ToModule(a, 0x52), {2});
    EXPECT_TRUE(can_->WaitFor("configured 1:2"));
    console_.Send(ToModule(0xFF, 0x53), {0x7F});
    console_.Expect(FromModule(a, 0x54), {0xFF});
    console_.Send(ToModule(a, 0x55), {});
    console_.Expect(FromModule(a, 0x56), {});
    console_.Send(ToModule(a, 0x58), {});
    console_.Expect(FromModule(a, 0x59), {0x10, 0x03, 0x02, 0x05, 0x01, 0x01, 0x20, 0x24});
    console_.Send(ToModule(a, 0x00), {});
    console_.Expect(FromModule(a, 0x10), Bytes(8, 0));
    // Six faders: the second group first, so the first report finds the count complete.
    can_->Send("fader 1:2 5 0x1234");
    console_.Expect(FromModule(a, 0x42), {5, 0x12, 0x34});
    console_.Send(ToModule(a, 0x01), {});
    console_.Expect(FromModule(a, 0x12), {0, 0, 0x12, 0x34});
    console_.Expect(FromModule(a, 0x11), Bytes(8, 0));
    console_.Send(ToModule(a, 0x02), {});
    console_.Expect(FromModule(a, 0x15), Bytes(4, 0));
    console_.Send(ToModule(a, 0x52), {3});
    console_.Expect(FromModule(a, 0x57), {});
    EXPECT_TRUE(can_->WaitFor("working 1:2"));

    // A reset makes it unconfigured again.
    console_.Send(ToModule(a, 0x52), {0});
    EXPECT_TRUE(can_->WaitFor("reset 1:2"));
    console_.Send(ToModule(0xFF, 0x53), {0x00});
    console_.Expect(FromModule(a, 0x54), {0x00});
}

TEST_F(FakeCanTest, SilentAndUnpluggedModulesDoNotAnswer) {
    can_->Send("add master:0");
    can_->Send("add phone:1 keys=128");
    can_->Sync();
    SignUp(0x40, 1);
    can_->Send("silent 4:0 on");
    can_->Sync();
    console_.Send(ToModule(0xFF, 0x53), {9});
    console_.Expect(FromModule(0x31, 0x54), {9});  // only the phone answers
    ExpectNothingBeforeMarker();
    // A silent module still shows what it is told.
    console_.Send(ToModule(0x40, 0x30), {0x2F, 0xFF});
    EXPECT_TRUE(can_->WaitFor("set 4:0 led 2F FF"));
    can_->Send("silent 4:0 off");
    can_->Send("unplug 3:1");
    can_->Sync();
    console_.Send(ToModule(0xFF, 0x53), {10});
    console_.Expect(FromModule(0x40, 0x54), {0x80 | 10});
    ExpectNothingBeforeMarker();
    // Unplugged, it forgets what it showed, and comes back unconfigured.
    console_.Send(ToModule(0x31, 0x30), {1, 0xFF});
    console_.Send(ToModule(0xFF, 0x53), {11});
    console_.Expect(FromModule(0x40, 0x54), {0x80 | 11});
    can_->Send("plug 3:1");
    can_->Sync();
    EXPECT_TRUE(Dump("3:1").empty());
    console_.Send(ToModule(0x31, 0x00), {});
    console_.Expect(FromModule(0x31, 0x19), Bytes(8, 0));  // 128 keys: the second report first
    console_.Expect(FromModule(0x31, 0x10), Bytes(8, 0));
    EXPECT_EQ(Dump("4:0"), std::vector<std::string>{"led 2F FF"});
}

TEST_F(FakeCanTest, InputIsSentInTheModuleLayout) {
    can_->Send("add fader:0 encoders=4");
    can_->Sync();
    const uint8_t a = 0x10;
    can_->Send("key 1:0 0x23 down");
    console_.Expect(FromModule(a, 0x40), {0x23});
    can_->Send("touch 1:0 2 down");
    console_.Expect(FromModule(a, 0x40), {0x25});
    can_->Send("touch 1:0 2 up");
    console_.Expect(FromModule(a, 0x41), {0x25});
    can_->Send("press 1:0 3");
    console_.Expect(FromModule(a, 0x40), {3});
    console_.Expect(FromModule(a, 0x41), {3});
    can_->Send("fader 1:0 1 50051");
    console_.Expect(FromModule(a, 0x42), {1, 0xC3, 0x83});
    can_->Send("encoder 1:0 2 3");
    console_.Expect(FromModule(a, 0x43), {2, 3, 0, 3});
    can_->Send("encoder 1:0 2 -5");
    console_.Expect(FromModule(a, 0x43), {0x82, 5, 0x7F, 0xFE});  // 15-bit value wraps
    can_->Send("push 1:0 1 down");
    console_.Expect(FromModule(a, 0x40), {0x81});
    // A key held at sign-up is in the key report.
    console_.Send(ToModule(a, 0x00), {});
    console_.Expect(FromModule(a, 0x10), {0, 0, 0, 0, 0x08, 0, 0, 0});
}

TEST_F(FakeCanTest, OutputCommandsBecomeTheModel) {
    can_->Send("add fader:0 faders=4 motor=1");
    can_->Send("add production:0");
    can_->Send("add intercom:0");
    can_->Sync();
    const uint8_t f = 0x10, p = 0x60, i = 0xC0;
    const std::vector<std::pair<uint32_t, Bytes>> frames = {
        {ToModule(f, 0x30), {0x03, 0xFF, 0x14, 0x01, 0x05, 0x00}},
        {ToModule(f, 0x33), {0, 0x1C, 0x10, 0x08, 0x08, 0x08}},  // 7
        {ToModule(f, 0x33), {1, 0x35, 0x45, 0x67, 0x14, 0x74}},  // 42
        {ToModule(f, 0x33), {2, 0x08, 0x1C, 0x2A, 0x08, 0x08}},  // up arrow
        {ToModule(f, 0x33), {3, 0x04, 0x04, 0x04, 0x04, 0x04}},  // dot level 3
        {ToModule(f, 0x35), {0, 0, 'H', 'e', 'l', 'l', 'o'}},
        {ToModule(f, 0x35), {0, 5, ' ', 'W', 'o', 'r', 'l'}},
        {ToModule(f, 0x35), {1, 0, 'g', 'o', 'n', 'e', '!'}},
        {ToModule(f, 0x34), {1}},
        {ToModule(f, 0x37), {2, 4, 0x20, 0x24, 0x22, 0x26, 0x21}},  // level 23
        {ToModule(f, 0x36), {3, 0xA0, 0x1B}},
        {ToModule(f, 0x48), {2, 0x9C, 0x40, 0x80}},
        {ToModule(f, 0x38), {3, 128, 2, 2, 0, 255, 1, 255}},
        {ToModule(0xFF, 0x4B), {0, 96, 0, 60, 0x02, 0x58, 50, 1}},
        {ToModule(p, 0x3D), {0, 0, 5, 0x21, 0x01, 0x00, 0, 0}},
        {ToModule(p, 0x3A), {4, 0xFE}},
        {ToModule(p, 0x39), {4, 12, 'K', 'e', 'y'}},
        {ToModule(p, 0x39), {4, 28, 'T', 'w', 'o'}},
        {ToModule(p, 0x3B), {4, 0xFF, 0, 0, 0, 0x80, 0}},
        {ToModule(p, 0x3A), {5, 0xFF, 8}},
        {ToModule(p, 0x3C), {0, 7}},
        {ToModule(i, 0x3E), {0x16, 39, 12, 'A', 'B'}},
        {ToModule(i, 0x3E), {0x16, 57, 12, 'C'}},
        {ToModule(i, 0x3E), {0x11, 0, 31, 0x60, 2}},
        {ToModule(i, 0x3E), {0x26, 40, 38, 'Z'}},
        {ToModule(i, 0x3E), {0x20, 0, 26, 0x60, 13}},  // clears area 2 rows 26-38
    };
    for (const auto& [id, data] : frames) console_.Send(id, data);
    // The motorised fader goes to its target and reports where it stopped.
    console_.Expect(FromModule(f, 0x4A), {2, 0x9C, 0x40});
    ASSERT_TRUE(can_->WaitFor("clear C:0 oled 2 y38"));
    EXPECT_EQ(Dump("1:0"), (std::vector<std::string>{
                               "bar 02 23",
                               "bar 03 full",
                               "bright 00 255",
                               "bright 01 255",
                               "bright 02 2",
                               "bright 03 128",
                               "disp 00 number 7",
                               "disp 01 number 42",
                               "disp 02 arrow up",
                               "disp 03 dots 3",
                               "led 03 FF",
                               "led 14 01",
                               "motor 02 40000 mode 80",
                               "pid kp 96 ki 60 kd 600 vlim 50 acc 1",
                               "text 00 \"Hello Worl\"",
                           }));
    EXPECT_EQ(Dump("6:0"), (std::vector<std::string>{
                               "cbg 00 5",
                               "cbg 01 256",
                               "colour 04 FF0000/008000",
                               "dispset 7",
                               "label 04 y12 \"Key\" y28 \"Two\"",
                               "ledrow 05 2",
                               "pid kp 96 ki 60 kd 600 vlim 50 acc 1",
                           }));
    EXPECT_EQ(Dump("C:0"), (std::vector<std::string>{
                               "oled 1 y12 x39 f6 \"ABC\"",
                               "oledbar 1 y31 h2",
                               "pid kp 96 ki 60 kd 600 vlim 50 acc 1",
                           }));
}

TEST_F(FakeCanTest, NumberDisplaysFromOneHundredAreNarrowWithAMarker) {
    can_->Send("add fader:0");
    can_->Sync();
    // 142: digits 4 and 2 narrowed ((4 >> 3 | 2) >> 1), bit 6 in rows 0 and 1.
    console_.Send(ToModule(0x10, 0x33), {0, 0x5D, 0x65, 0x37, 0x0C, 0x3C});
    ASSERT_TRUE(can_->WaitFor("set 1:0 disp 00"));
    EXPECT_EQ(Dump("1:0"), std::vector<std::string>{"disp 00 number 142"});
}

TEST_F(FakeCanTest, InterfaceStatusAndGpio) {
    can_->Send("status 81 00 00 00 00 02 01 07");
    can_->Sync();
    console_.Send(Interface(0x10), Bytes(8, 0));
    console_.Expect(Interface(0x11), {0x81, 0, 0, 0, 0, 2, 1, 7});
    can_->Send("gpio 13 on");
    console_.Expect(Interface(0x40), {13});
    can_->Send("gpio 13 off");
    console_.Expect(Interface(0x41), {13});
    can_->Send("gpio-state 01 02 03 04 05 06 07 08");
    console_.Expect(Interface(0x31), {1, 2, 3, 4, 5, 6, 7, 8});
    console_.Send(Interface(0x20), {0, 0x20, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(can_->WaitFor("gpio-out 00 20 00 00 00 00 00 00"));
    // Standard frames and frames from anyone but the console are not for the modules.
    can_->Send("add fader:0");
    can_->Sync();
    console_.Send(ToModule(0x10, 0x55), {}, 0);
    console_.Send(0x10u << 18 | 0x11u << 7 | 0x55, {});
    ExpectNothingBeforeMarker();
}

TEST_F(FakeCanTest, RawFramesAndReconnection) {
    can_->Send("frame 3FC7053 1 12 01 02 03 04 05 06 07 08");
    auto f = console_.Recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id, 0x3FC7053u);
    EXPECT_EQ(f->len, 12);  // the length byte goes out as given
    // The console goes away: the modules lose their sign-up and fakecan connects again.
    can_->Send("add fader:0");
    can_->Sync();
    SignUp(0x10, 20);
    EXPECT_TRUE(can_->WaitFor("working 1:0"));
    console_.Drop();
    EXPECT_TRUE(can_->WaitFor("disconnected: closed by the console"));
    EXPECT_TRUE(can_->WaitFor("reset 1:0"));
    ASSERT_TRUE(console_.Accept());
    EXPECT_TRUE(can_->WaitFor("connected 127.0.0.1:"));
    console_.Send(ToModule(0xFF, 0x53), {21});
    console_.Expect(FromModule(0x10, 0x54), {21});
}

TEST_F(FakeCanTest, BadControlLinesAreReported) {
    for (const char* wrong : {"add fader", "add fader:G", "add bogus:1", "add fader:1 motor=2",
                              "key 1:0 3 down", "fader 9:9 0 1", "status 01", "frobnicate"})
        can_->Send(wrong);
    const auto lines = can_->Sync();
    size_t errors = 0;
    for (const auto& l : lines) errors += l.rfind("error: cannot understand: ", 0) == 0;
    EXPECT_EQ(errors, 8u);
}

TEST(FakeCanProgram, HelpAndBadOptions) {
    {
        Child c({kBin, "--help"});
        std::string out;
        while (auto line = c.ReadLine(3000)) out += *line + "\n";
        EXPECT_EQ(c.Wait(3000), 0);
        EXPECT_NE(out.find("usage: fakecan"), std::string::npos);
        EXPECT_NE(out.find("unplug ADDR"), std::string::npos);
    }
    for (const std::vector<std::string>& args : {std::vector<std::string>{kBin, "--port", "0"},
                                                 {kBin, "--connect", "x"},
                                                 {kBin, "--nope"}}) {
        Child c(args);
        EXPECT_EQ(c.Wait(3000), 2);
    }
}

}  // namespace

namespace {

// The " t=S.UUUUUU" at the end of a line in microseconds, or -1.
int64_t StampUs(const std::string& line) {
    const size_t at = line.rfind(" t=");
    long long s = 0, us = 0;
    if (at == std::string::npos || std::sscanf(line.c_str() + at, " t=%lld.%6lld", &s, &us) != 2)
        return -1;
    return s * 1000000 + us;
}

int64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// With "stamp on" the lines carry CLOCK_MONOTONIC times that lie between the frame's two ends:
// an input frame's time before the console reads it, a change's time after the console sent
// the frame that made it. Without it the lines are as they always were.
TEST_F(FakeCanTest, StampedLinesCarryTheTimesOfTheirFrames) {
    can_->Send("add fader:0");
    can_->Sync();
    SignUp(0x10, 1);
    console_.Send(ToModule(0x10, 0x30), {0x00, 0xFF});
    can_->Send("key 1:0 0 down");
    console_.Expect(FromModule(0x10, 0x40), {0});
    for (const std::string& line : can_->Sync()) {
        EXPECT_NE(line.rfind("sent", 0), 0u) << line;
        EXPECT_EQ(line.find(" t="), std::string::npos) << line;
    }

    can_->Send("stamp on");
    const int64_t before_key = MonotonicUs();
    can_->Send("key 1:0 0 up");
    console_.Expect(FromModule(0x10, 0x41), {0});
    const int64_t after_key = MonotonicUs();
    const auto key = can_->WaitFor("sent ");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->rfind("sent 1:0 41 [00] t=", 0), 0u) << *key;
    EXPECT_GE(StampUs(*key), before_key);
    EXPECT_LE(StampUs(*key), after_key);

    // One frame, two changes: both lines carry the time the frame was read.
    const int64_t before_lamp = MonotonicUs();
    console_.Send(ToModule(0x10, 0x30), {0x00, 0x00, 0x01, 0xFF});
    const auto cleared = can_->WaitFor("clear 1:0 led 00 t=");
    const auto lit = can_->WaitFor("set 1:0 led 01 FF t=");
    ASSERT_TRUE(cleared && lit);
    EXPECT_GE(StampUs(*cleared), before_lamp);
    EXPECT_LE(StampUs(*cleared), MonotonicUs());
    EXPECT_EQ(StampUs(*cleared), StampUs(*lit));

    // Interface frames and several frames of one line each get their own "sent" line.
    can_->Send("gpio 3 on");
    can_->Send("press 1:0 2");
    const std::vector<std::string> sent = can_->Sync();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].rfind("sent interface 40 [03] t=", 0), 0u) << sent[0];
    EXPECT_EQ(sent[1].rfind("sent 1:0 40 [02] t=", 0), 0u) << sent[1];
    EXPECT_EQ(sent[2].rfind("sent 1:0 41 [02] t=", 0), 0u) << sent[2];
    EXPECT_LE(StampUs(sent[0]), StampUs(sent[1]));
    EXPECT_LE(StampUs(sent[1]), StampUs(sent[2]));
    console_.Expect(Interface(0x40), {3});
    console_.Expect(FromModule(0x10, 0x40), {2});
    console_.Expect(FromModule(0x10, 0x41), {2});

    // Off again: no "sent" lines, no times.
    can_->Send("stamp off");
    can_->Send("fader 1:0 0 100");
    console_.Expect(FromModule(0x10, 0x42), {0, 0, 100});
    console_.Send(ToModule(0x10, 0x30), {0x01, 0x00});
    const auto plain = can_->WaitFor("clear 1:0 led 01");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "clear 1:0 led 01");
    EXPECT_TRUE(can_->Sync().empty());
}

}  // namespace
