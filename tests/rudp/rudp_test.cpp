// Reliable UDP layer against a raw-wire peer on loopback: the sender's retry and answer rules,
// the server's classification, answers and duplicate suppression (aged on an injected clock),
// the retry table arithmetic and the duplicate table's lists.
#include "mixlogic/runtime/rudp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/rudp/rudp_peer.h"

namespace {

using namespace rudp_test;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

using Client = c_rudp_if_ex<CRUdpLayer3Client>;
using Server = c_rudp_if_ex<CRUdpLayer3Server>;

// Steady clock, so a change of the system time during a test cannot disturb the measurement. The
// result is cut down to whole milliseconds, which is one reason the lower bounds checked with it
// sit a little under the planned wait.
int64_t MsSince(SteadyClock::time_point t0) {
    return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - t0).count();
}

constexpr uint32_t kPing = FCC("PING");
constexpr uint32_t kValu = FCC("VALU");
constexpr uint32_t kMark = FCC("MARK");

// Comes out as 15 bytes on the wire: tag 4, item count 2, item name 4, item type 1, value 4.
// MessageBytes in the peer header builds the same bytes by hand, so tests can compare the two.
CMessage PingMessage(uint32_t value) {
    CMessage m;
    m.SetTag(kPing);
    m.SetLong(kValu, value);
    return m;
}

// ---------------------------------------------------------------------------------------------
// Retry table

struct RetryCase {
    // Number of tries and the whole time in milliseconds that they share.
    uint32_t tries, total;
    bool doubling;
    std::vector<uint32_t> expect;
};

TEST(RUdpRetries, SplitsTotalByExactIntegerArithmetic) {
    // Equal plans give each try total / tries and add the remainder to the last: 1000 over 3 is
    // 333, 333, 334. Doubling plans start at total / 2^tries, double from there, and let the last
    // try take what is left: 1000 over 4 starts at 1000 / 16 = 62, then 124 and 248, which leaves
    // 566. Zero tries give an empty plan.
    const RetryCase cases[] = {
        {3, 400, true, {50, 100, 250}}, {4, 1000, false, {250, 250, 250, 250}},
        {1, 700, true, {700}},          {3, 1000, false, {333, 333, 334}},
        {2, 1000, true, {250, 750}},    {4, 1000, true, {62, 124, 248, 566}},
        {0, 1000, false, {}},           {1, 5, false, {5}},
    };
    for (const auto& c : cases) {
        Client layer;
        layer.SetRetries(c.tries, c.total, c.doubling);
        std::vector<uint32_t> got(layer.Retries().begin(), layer.Retries().end());
        EXPECT_EQ(got, c.expect) << c.tries << " tries over " << c.total
                                 << (c.doubling ? " doubling" : " equal");
    }
}

TEST(RUdpRetries, ManyDoublingTriesStillSumToTotal) {
    // The counts straddle the width of a 32-bit shift. From 32 tries on, 2^tries exceeds the
    // total, so the starting share is 0 and the last try has to carry the remainder; the plan must
    // still have one entry per try.
    for (uint32_t tries : {20u, 31u, 32u, 40u, 100u}) {
        Client layer;
        layer.SetRetries(tries, 4000000000u, true);
        // Summed in 64 bits, because a 32-bit sum could wrap round and hide a plan that is too
        // long.
        uint64_t sum = 0;
        for (uint32_t t : layer.Retries()) sum += t;
        EXPECT_EQ(layer.Retries().size(), tries);
        EXPECT_EQ(sum, 4000000000u) << tries;
    }
}

TEST(RUdpRetries, ClientOpenGetsDefaultPlanButKeepsOwn) {
    Client plain;
    // Open on a client without a plan installs four equal tries of 250 ms. A plan set beforehand
    // survives Open, which the client fixture below relies on when it calls SetRetries first.
    ASSERT_TRUE(plain.Open(false, 0));
    std::vector<uint32_t> got(plain.Retries().begin(), plain.Retries().end());
    EXPECT_EQ(got, (std::vector<uint32_t>{250, 250, 250, 250}));

    Client planned;
    planned.SetRetries(3, 400, true);
    ASSERT_TRUE(planned.Open(false, 0));
    EXPECT_EQ(planned.Retries().size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Sending through a client

// Tries last a second each unless a test needs the real plan, so that a slow machine cannot turn
// an ACK that is merely late into an extra try.
class RUdpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        client.SetRetries(3, 3000, false);
        ASSERT_TRUE(client.Open(false, 0));
    }
    RUdpDest PeerDest() const { return {kLoopback, peer.Port()}; }
    // The peer's record once it holds `count` datagrams (or 3 s passed), after a quiet spell
    // in which a datagram too many would show up.
    std::vector<Datagram> SeenAfterQuiet(size_t count, int quiet_ms = 150) {
        // The 3 s limit keeps a missing datagram from hanging the test; the caller's size check
        // then reports the shortfall. With a count of 0 the loop is skipped and only the quiet
        // spell runs.
        auto deadline = SteadyClock::now() + milliseconds(3000);
        while (peer.Seen().size() < count && SteadyClock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(5));
        std::this_thread::sleep_for(milliseconds(quiet_ms));
        return peer.Seen();
    }

    // Silent by default, so a datagram beyond the scripted ones gets no answer. Declared before
    // the client, the peer is destroyed after it and keeps receiving for as long as the client
    // exists.
    ScriptPeer peer{Step::kSilent};
    Client client;
};

TEST_F(RUdpClientTest, AckOnFirstTrySendsExactWireForm) {
    peer.Script({Step::kAck});
    // The counter is advanced before use, so the packet must carry 0x11223344. Four different byte
    // values in the TID and in the message value make a swapped byte order visible.
    client.SetTidCounter(0x11223343);
    CMessage m = PingMessage(0x01020304);
    ASSERT_TRUE(client.SendMsg(&m, PeerDest())) << client.LastError();
    EXPECT_EQ(client.LastError(), 0u);

    auto seen = SeenAfterQuiet(1);
    ASSERT_EQ(seen.size(), 1u);
    Bytes expect = MakePacket({.tid = 0x11223344}, MessageBytes(kPing, kValu, 0x01020304));
    EXPECT_EQ(seen[0].bytes, expect);
}

TEST_F(RUdpClientTest, LostAcksAreRetriedWithTheSameTid) {
    peer.Script({Step::kSilent, Step::kSilent, Step::kAck});
    // Each try lasts 400 ms, so the third datagram leaves after about 800 ms and its ACK ends the
    // send.
    client.SetRetries(3, 1200, false);
    CMessage m = PingMessage(7);
    ASSERT_TRUE(client.SendMsg(&m, PeerDest())) << client.LastError();

    auto seen = SeenAfterQuiet(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].bytes, seen[0].bytes);
    EXPECT_EQ(seen[2].bytes, seen[0].bytes);
    // The counter still equals the TID on the wire after three datagrams: a TID is taken once per
    // message, not once per try. The server's duplicate check depends on this, since a repeat with
    // a new TID would be delivered again.
    EXPECT_EQ(Be32(seen[0].bytes.data() + 4), client.TidCounter());
}

TEST_F(RUdpClientTest, NakEndsTheSendAtOnce) {
    peer.Script({Step::kNak});
    CMessage m = PingMessage(7);
    EXPECT_FALSE(client.SendMsg(&m, PeerDest()));
    // The error code tells a refusal from silence. If the NAK were ignored, the send would run
    // through its three one-second tries and end with a timeout instead.
    EXPECT_EQ(client.LastError(), uint32_t(kRUdpErrNak));
    EXPECT_EQ(SeenAfterQuiet(1, 500).size(), 1u);
}

TEST_F(RUdpClientTest, NoAnswerTimesOutAfterEveryTry) {
    client.SetRetries(3, 400, true);  // 50, 100, 250 ms
    CMessage m = PingMessage(7);
    auto t0 = SteadyClock::now();
    EXPECT_FALSE(client.SendMsg(&m, PeerDest()));
    EXPECT_EQ(client.LastError(), uint32_t(kRUdpErrTimeout));
    // The plan adds up to 400 ms; 10 ms of slack allow for timer rounding.
    EXPECT_GE(MsSince(t0), 390);
    EXPECT_EQ(SeenAfterQuiet(3).size(), 3u);
}

TEST_F(RUdpClientTest, AnswersThatDoNotMatchAreIgnored) {
    const std::pair<Step, const char*> cases[] = {
        {Step::kAckOtherPort, "ACK from another port"},
        {Step::kAckWrongTid, "wrong TID"},
        {Step::kAckNineBytes, "9-byte answer"},
        {Step::kAckSevenBytes, "7-byte answer"},
        {Step::kAckVersion6, "version 6"},
        {Step::kAnswerBadCode, "answer code X"},
    };
    // Two tries of 80 ms each. The step is scripted twice per case so that both tries meet the
    // same wrong answer; with a single entry the second try would only meet silence.
    client.SetRetries(2, 160, false);
    size_t before = 0;
    for (const auto& [step, what] : cases) {
        peer.Script({step, step});
        CMessage m = PingMessage(7);
        EXPECT_FALSE(client.SendMsg(&m, PeerDest())) << what;
        EXPECT_EQ(client.LastError(), uint32_t(kRUdpErrTimeout)) << what;
        // The peer's record is not cleared between cases, so the count is taken relative to what
        // earlier cases left. Two new datagrams show that the bad answer neither ended the send
        // early nor set off an extra try.
        auto seen = SeenAfterQuiet(before + 2, 50);
        EXPECT_EQ(seen.size() - before, 2u) << what;
        before = seen.size();
    }
}

TEST_F(RUdpClientTest, IgnoredAnswersDoNotExtendTheWait) {
    peer.Script({Step::kJam});
    // One try of 200 ms. The limit of 2500 ms below lies well above that, to tolerate a slow
    // machine, and still under the 3 s for which the peer keeps answering.
    client.SetRetries(1, 200, false);
    CMessage m = PingMessage(7);
    auto t0 = SteadyClock::now();
    EXPECT_FALSE(client.SendMsg(&m, PeerDest()));
    EXPECT_EQ(client.LastError(), uint32_t(kRUdpErrTimeout));
    // The peer keeps answering wrongly for 3 s; a wait restarted by each answer would last that.
    EXPECT_LT(MsSince(t0), 2500);
}

TEST_F(RUdpClientTest, UnacknowledgedSendGoesOutOnceWithModeZero) {
    CMessage m = PingMessage(9);
    // Clearing m_ack makes SendMsg return once the datagram is out. The peer stays silent here, so
    // a send that did wait for an ACK would also fail.
    m.m_ack = 0;
    auto t0 = SteadyClock::now();
    ASSERT_TRUE(client.SendMsg(&m, PeerDest()));
    EXPECT_LT(MsSince(t0), 300);  // no ACK wait (the plan would take 400 ms)
    auto seen = SeenAfterQuiet(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes[1], 0);
    // A 16-byte header plus the 15-byte message.
    EXPECT_EQ(seen[0].bytes.size(), 16u + 15u);
}

TEST_F(RUdpClientTest, PayloadLimitIs1484Bytes) {
    peer.Script({Step::kAck});
    CMessage fits;
    fits.SetTag(kPing);
    // With the 16-byte header the largest payload makes a datagram of exactly 1500 bytes.
    fits.SetBytes(kValu, 1471, nullptr);  // 6 + 5 + 2 + 1471 = 1484
    ASSERT_EQ(fits.GetSize(), 1484);
    ASSERT_TRUE(client.SendMsg(&fits, PeerDest())) << client.LastError();

    CMessage over;
    over.SetTag(kPing);
    over.SetBytes(kValu, 1472, nullptr);
    ASSERT_EQ(over.GetSize(), 1485);
    // The size is checked before a TID is taken, so a refused message leaves the counter alone and
    // nothing reaches the peer.
    const uint32_t tid = client.TidCounter();
    EXPECT_FALSE(client.SendMsg(&over, PeerDest()));
    EXPECT_EQ(client.LastError(), uint32_t(kRUdpErrTooLarge));
    EXPECT_EQ(client.TidCounter(), tid);

    auto seen = SeenAfterQuiet(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes.size(), 16u + 1484u);
}

TEST_F(RUdpClientTest, MessageBeyondWireLimitIsTooLarge) {
    CMessage huge;
    // Each item fits by itself; only their sum, over 80000 bytes, passes the limit. The send must
    // fail on size even though GetSize has no usable number to compare with 1484.
    huge.SetBytes(1, 40000, nullptr);
    huge.SetBytes(2, 40000, nullptr);  // over 65535 bytes: GetSize cannot express it
    EXPECT_FALSE(client.SendMsg(&huge, PeerDest()));
    EXPECT_EQ(client.LastError(), uint32_t(kRUdpErrTooLarge));
    EXPECT_TRUE(SeenAfterQuiet(0).empty());
}

TEST(RUdpSend, RefusalsBeforeAnythingIsSent) {
    // Without a socket any datagram that got past the checks would fail as a send error (9010),
    // so these cases show which check stopped the send without putting anything on a network.
    Client closed;
    // A plan is needed here, or the missing-retries check could stop the sends before the check
    // under test is reached.
    closed.SetRetries(3, 400, true);
    const uint32_t tid = closed.TidCounter();
    CMessage m = PingMessage(1);

    EXPECT_FALSE(closed.SendMsg(nullptr, {kLoopback, 9}));
    EXPECT_EQ(closed.LastError(), uint32_t(kRUdpErrNoMessage));

    EXPECT_FALSE(closed.SendMsg(&m, {0xEFC0FF04, 2060}));  // 239.192.255.4
    EXPECT_EQ(closed.LastError(), uint32_t(kRUdpErrMulticastAck));
    EXPECT_FALSE(closed.SendMsg(&m, {0xE0000001, 2060}));
    EXPECT_EQ(closed.LastError(), uint32_t(kRUdpErrMulticastAck));
    EXPECT_EQ(closed.TidCounter(), tid);

    EXPECT_FALSE(closed.SendMsg(&m, {0xE0000000, 2060}));  // 224.0.0.0 itself is allowed
    EXPECT_EQ(closed.LastError(), uint32_t(kRUdpErrSend));

    Client no_tries;
    no_tries.SetRetries(0, 400, false);
    EXPECT_FALSE(no_tries.SendMsg(&m, {kLoopback, 9}));
    // The client has no socket either, so getting this error instead of the send error shows that
    // an empty plan is caught before the socket is touched.
    EXPECT_EQ(no_tries.LastError(), uint32_t(kRUdpErrNoRetries));
}

TEST(RUdpSend, TidIsSeededFromClockAndSkipsZero) {
    // The clock's start value becomes the TID counter, and the first message uses the value after
    // it, 0x12346.
    SysManualClock clock(0x12345);
    ScriptPeer peer(Step::kAck);
    Client client(&clock);
    EXPECT_EQ(client.TidCounter(), 0x12345u);
    // One long try keeps a late ACK from causing a second datagram, which would upset the exact
    // count of three.
    client.SetRetries(1, 5000, false);
    ASSERT_TRUE(client.Open(false, 0));

    CMessage m = PingMessage(1);
    ASSERT_TRUE(client.SendMsg(&m, {kLoopback, peer.Port()})) << client.LastError();
    // Advancing from 0xFFFFFFFF wraps to 0, which is skipped, so the next two messages carry 1 and
    // 2.
    client.SetTidCounter(0xFFFFFFFF);
    ASSERT_TRUE(client.SendMsg(&m, {kLoopback, peer.Port()})) << client.LastError();
    ASSERT_TRUE(client.SendMsg(&m, {kLoopback, peer.Port()})) << client.LastError();

    auto seen = peer.Seen();  // every send was acknowledged, so the peer has recorded it
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(Be32(seen[0].bytes.data() + 4), 0x12346u);
    EXPECT_EQ(Be32(seen[1].bytes.data() + 4), 1u);
    EXPECT_EQ(Be32(seen[2].bytes.data() + 4), 2u);
}

// ---------------------------------------------------------------------------------------------
// Receiving through a server

// Binds the server to a port that was free a moment ago (on any address, as a server does).
bool OpenOnFreePort(Server& server, uint16_t* port) {
    // Port 0 lets the system pick a port, which is read back and released before the server binds
    // it. Another process can take it in between, so a failed Open is tried again with a newly
    // picked port, up to 20 times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        socklen_t len = sizeof sa;
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        close(fd);
        *port = ntohs(sa.sin_port);
        if (server.Open(true, *port)) return true;
    }
    return false;
}

class RUdpServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OpenOnFreePort(server, &port)); }

    void Send(const RawUdp& from, const PacketFields& fields, const Bytes& payload) {
        // A failed ASSERT inside a helper leaves only the helper; the calling test goes on and
        // fails at its next receive.
        ASSERT_TRUE(from.SendTo(port, MakePacket(fields, payload)));
    }
    // The answer the server sent back, or nothing within the time.
    std::optional<Bytes> Answer(const RawUdp& at, int ms = 2000) {
        auto d = at.Recv(ms);
        if (!d) return std::nullopt;
        // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
        // The port check shows that the server answers from the socket it receives on.
        EXPECT_EQ(d->from_port, port);
        return d->bytes;
    }

    // Must stand before the server, which holds a pointer to it. It drives the age of remembered
    // TIDs only: receive waits run in real time, or the timeout tests would hang on a clock that
    // stands still.
    SysManualClock clock{1000};
    Server server{&clock};
    uint16_t port = 0;
    RawUdp sender;
    CMessage msg;
};

TEST_F(RUdpServerTest, OpenNeedsAPortAndSizesBufferFromSocket) {
    Server other;
    EXPECT_FALSE(other.Open(true, 0));
    EXPECT_FALSE(other.IsOpen());

    CMessage m;
    Client client;
    ASSERT_TRUE(client.Open(false, 0));
    // Receiving is for servers only, so an open client is refused with its own error code rather
    // than waiting out the 10 ms.
    EXPECT_FALSE(client.ReceiveMsg(10, &m));
    EXPECT_EQ(client.LastError(), uint32_t(kRUdpErrNotServer));
    EXPECT_FALSE(server.ReceiveMsg(10, nullptr));
    EXPECT_EQ(server.LastError(), uint32_t(kRUdpErrNoMessage));

    // A server sends through its own packet buffer, which is far larger than a client's.
    RawUdp peer;
    CMessage big;
    // 4000 bytes would exceed the 1484-byte payload limit of a client. The ACK is switched off
    // first because a server opened this way has no plan to wait by.
    big.SetBytes(1, 4000, nullptr);
    big.m_ack = 0;
    EXPECT_TRUE(server.SendMsg(&big, {kLoopback, peer.Port()})) << server.LastError();
    auto d = peer.Recv(500);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes.size(), 16u + big.GetSize());
    // ...but has no retry plan of its own.
    big.m_ack = 1;
    EXPECT_FALSE(server.SendMsg(&big, {kLoopback, peer.Port()}));
    EXPECT_EQ(server.LastError(), uint32_t(kRUdpErrNoRetries));
}

TEST_F(RUdpServerTest, DeliversAndFillsRoutingFields) {
    Send(sender, {.mode = 'M', .tid = 77, .a = 0x1234, .b = 0xABCD, .c = 0xDEADBEEF},
         MessageBytes(kPing, kValu, 42));
    ASSERT_TRUE(server.ReceiveMsg(1000, &msg)) << server.LastError();
    EXPECT_EQ(server.LastError(), 0u);
    EXPECT_EQ(msg.Tag(), kPing);
    EXPECT_EQ(msg.GetLong(kValu), 42u);
    EXPECT_EQ(msg.m_peer_addr, kLoopback);
    // The values differ from one another and are not symmetric, so a swapped field or byte order
    // shows up. The answer below repeats type, kind and TID from the packet, with 77 in the last
    // byte.
    EXPECT_EQ(msg.m_hdr_a, 0x1234);
    EXPECT_EQ(msg.m_hdr_b, 0xABCD);
    EXPECT_EQ(msg.m_hdr_c, 0xDEADBEEFu);
    EXPECT_EQ(msg.m_ack_mode, 'M');
    EXPECT_EQ(msg.m_ack, 1);
    EXPECT_EQ(Answer(sender), (Bytes{3, 'A', 2, 7, 0, 0, 0, 77}));

    // The same msg object is used again, so the zero in m_hdr_a shows that old routing fields are
    // overwritten and not left over from the first packet.
    Send(sender, {.mode = 0, .tid = 78}, MessageBytes(kPing, kValu, 43));
    ASSERT_TRUE(server.ReceiveMsg(1000, &msg)) << server.LastError();
    EXPECT_EQ(msg.GetLong(kValu), 43u);
    EXPECT_EQ(msg.m_ack_mode, 0);
    EXPECT_EQ(msg.m_ack, 0);
    EXPECT_EQ(msg.m_hdr_a, 0);
    EXPECT_FALSE(Answer(sender, 150)) << "mode 0 is not answered";
}

// Each case is followed by a good marker packet from the same sender; the server answers in
// arrival order, so the first answer belongs to the case when it has one.
struct ReceiveCase {
    const char* what;
    Bytes datagram;
    uint32_t result;  // 0: delivered, 1: skipped (the marker comes first), else error
    std::optional<Bytes> answer;
};

TEST_F(RUdpServerTest, ClassifiesAnswersAndDeliversByTheHeader) {
    const Bytes good = MessageBytes(kPing, kValu, 5);
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes cut = good;
    cut.pop_back();
    // The answer and the result of ReceiveMsg are separate matters. A wrong payload kind or a
    // message that does not parse is still acknowledged, so the sender stops retrying, while the
    // caller gets an error. Refused types and modes get a NAK and are skipped, and type 0 gets one
    // even in mode 0. Version 6 and the datagram one byte short of a header vanish without an
    // answer.
    const ReceiveCase cases[] = {
        {"acknowledged", MakePacket({.tid = 10}, good), 0, Bytes{3, 'A', 2, 7, 0, 0, 0, 10}},
        {"mode 0", MakePacket({.mode = 0, .tid = 11}, good), 0, std::nullopt},
        {"other packet types pass", MakePacket({.type = 4, .tid = 12}, good), 0,
         Bytes{4, 'A', 2, 7, 0, 0, 0, 12}},
        {"type 2 refused", MakePacket({.type = 2, .tid = 13}, good), 1,
         Bytes{2, 'N', 2, 7, 0, 0, 0, 13}},
        {"type 0 refused", MakePacket({.type = 0, .mode = 0, .tid = 14}, good), 1,
         Bytes{0, 'N', 2, 7, 0, 0, 0, 14}},
        {"version 6 dropped", MakePacket({.version = 6, .tid = 15}, good), 1, std::nullopt},
        {"reply mode T refused", MakePacket({.mode = 'T', .tid = 16}, good), 1,
         Bytes{3, 'N', 2, 7, 0, 0, 0, 16}},
        {"payload kind 1", MakePacket({.kind = 1, .tid = 17}, good), kRUdpErrPayloadKind,
         Bytes{3, 'A', 1, 7, 0, 0, 0, 17}},
        {"trailing byte", MakePacket({.tid = 18}, trailing), kRUdpErrParse,
         Bytes{3, 'A', 2, 7, 0, 0, 0, 18}},
        {"cut message", MakePacket({.tid = 19}, cut), kRUdpErrParse,
         Bytes{3, 'A', 2, 7, 0, 0, 0, 19}},
        {"empty payload", MakePacket({.tid = 20}, {}), kRUdpErrParse,
         Bytes{3, 'A', 2, 7, 0, 0, 0, 20}},
        {"15-byte datagram", Bytes(15, 3), 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new socket per case means a new sender port, so the marker's repeated TID 1000 is not
        // taken for a duplicate and answers of different cases cannot mix.
        RawUdp from;
        ASSERT_TRUE(from.SendTo(port, c.datagram));
        Send(from, {.tid = 1000}, MessageBytes(kMark, kValu, 1));

        // For a skipped packet this one call must go on to the marker by itself. Delivered and
        // failed packets each use up a call, so the marker then needs the second call below.
        const bool ok = server.ReceiveMsg(1000, &msg);
        if (c.result == 0) {
            ASSERT_TRUE(ok) << server.LastError();
            EXPECT_EQ(msg.Tag(), kPing);
        } else if (c.result == 1) {
            ASSERT_TRUE(ok) << server.LastError();
            EXPECT_EQ(msg.Tag(), kMark) << "the case packet must not be delivered";
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(server.LastError(), c.result);
        }
        if (c.result != 1) {
            ASSERT_TRUE(server.ReceiveMsg(1000, &msg)) << server.LastError();
            EXPECT_EQ(msg.Tag(), kMark);
        }

        // The last two bytes are the marker's TID, 0x03E8 = 1000. When a case expects no answer,
        // this must be the first datagram back, which proves the silence without waiting for a
        // timeout.
        const Bytes marker_ack{3, 'A', 2, 7, 0, 0, 0x03, 0xE8};
        if (c.answer) {
            EXPECT_EQ(Answer(from), c.answer);
        }
        EXPECT_EQ(Answer(from), marker_ack);
    }
}

TEST_F(RUdpServerTest, RepeatIsAcknowledgedButDeliveredOnceUntilAged) {
    const Bytes packet = MakePacket({.tid = 5}, MessageBytes(kPing, kValu, 1));
    const Bytes ack{3, 'A', 2, 7, 0, 0, 0, 5};

    ASSERT_TRUE(sender.SendTo(port, packet));
    ASSERT_TRUE(server.ReceiveMsg(1000, &msg)) << server.LastError();
    EXPECT_EQ(Answer(sender), ack);

    ASSERT_TRUE(sender.SendTo(port, packet));
    // A repeat does not end the call: it is answered and the wait goes on until the 200 ms are
    // over. The ACK matters because the sender repeats exactly when the first one was lost.
    EXPECT_FALSE(server.ReceiveMsg(200, &msg));
    EXPECT_EQ(server.LastError(), uint32_t(kRUdpErrTimeout));
    EXPECT_EQ(Answer(sender), ack);

    clock.Advance(10000);  // exactly the age limit: still remembered
    ASSERT_TRUE(sender.SendTo(port, packet));
    EXPECT_FALSE(server.ReceiveMsg(200, &msg));
    EXPECT_EQ(Answer(sender), ack);

    // The packet was first seen at 1000 and the clock now reads 11001, an age of 10001 ms. The
    // repeat just before, at 11000, did not refresh the entry, or the packet would still count as
    // a duplicate here.
    clock.Advance(1);
    ASSERT_TRUE(sender.SendTo(port, packet));
    ASSERT_TRUE(server.ReceiveMsg(1000, &msg)) << server.LastError();
    EXPECT_EQ(Answer(sender), ack);
}

TEST_F(RUdpServerTest, RepeatsAreTrackedPerSender) {
    RawUdp second;
    const Bytes packet = MakePacket({.tid = 9}, MessageBytes(kPing, kValu, 1));
    ASSERT_TRUE(sender.SendTo(port, packet));
    ASSERT_TRUE(server.ReceiveMsg(1000, &msg));
    ASSERT_TRUE(second.SendTo(port, packet));
    ASSERT_TRUE(server.ReceiveMsg(1000, &msg)) << "same TID from another port is new";
    EXPECT_EQ(msg.m_peer_addr, kLoopback);

    // A new TID replaces the remembered one, so the old one counts as new again.
    Send(sender, {.tid = 10}, MessageBytes(kPing, kValu, 2));
    ASSERT_TRUE(server.ReceiveMsg(1000, &msg));
    ASSERT_TRUE(sender.SendTo(port, packet));
    ASSERT_TRUE(server.ReceiveMsg(1000, &msg));
    EXPECT_EQ(msg.GetLong(kValu), 1u);
}

TEST_F(RUdpServerTest, OversizedDatagramIsAReceiveErrorNotATruncatedMessage) {
    // The capacity counts payload alone: the second packet below is 31 bytes with its header and
    // still fits. Its delivery also shows that the oversized datagram left nothing behind in the
    // buffer.
    server.SetPacketCapacityForTest(16);
    Bytes big = MessageBytes(kPing, kValu, 1);  // 15 bytes
    big.push_back(0);
    big.push_back(0);  // 17: one past the room
    Send(sender, {.tid = 1}, big);
    EXPECT_FALSE(server.ReceiveMsg(1000, &msg));
    EXPECT_EQ(server.LastError(), uint32_t(kRUdpErrRecv));
    EXPECT_FALSE(Answer(sender, 100)) << "a truncated packet is not answered";

    Send(sender, {.tid = 2}, MessageBytes(kPing, kValu, 2));
    ASSERT_TRUE(server.ReceiveMsg(1000, &msg)) << server.LastError();
    EXPECT_EQ(msg.GetLong(kValu), 2u);
}

TEST_F(RUdpServerTest, WaitEndsWithTimeout) {
    auto t0 = SteadyClock::now();
    EXPECT_FALSE(server.ReceiveMsg(100, &msg));
    EXPECT_EQ(server.LastError(), uint32_t(kRUdpErrTimeout));
    EXPECT_GE(MsSince(t0), 90);

    // A closed server reports the wait failure.
    server.Close();
    // Without a socket the wait itself fails, which is reported with a different code from an
    // ordinary timeout.
    EXPECT_FALSE(server.IsOpen());
    EXPECT_FALSE(server.ReceiveMsg(100, &msg));
    EXPECT_EQ(server.LastError(), uint32_t(kRUdpErrMsgWait));
    // Reopening keeps the buffer and table.
    EXPECT_TRUE(server.Open(true, port));
}

TEST(RUdpEndToEnd, ClientToServerWithAck) {
    Server server;
    uint16_t port = 0;
    ASSERT_TRUE(OpenOnFreePort(server, &port));
    std::atomic<bool> got{false};
    CMessage received;
    // ReceiveMsg sends the ACK, so it has to run while SendMsg waits for one, hence the second
    // thread. The server is bound before the thread starts, so a datagram that arrives before the
    // wait begins is queued by the socket. The received message is read only after the join.
    std::thread rx([&] { got = server.ReceiveMsg(2000, &received); });

    Client client;
    client.SetRetries(3, 3000, false);
    ASSERT_TRUE(client.Open(false, 0));
    CMessage m = PingMessage(0xCAFE);
    m.SetString(FCC("TEXT"), "hello");
    EXPECT_TRUE(client.SendMsg(&m, {kLoopback, port})) << client.LastError();
    rx.join();
    ASSERT_TRUE(got) << server.LastError();
    EXPECT_EQ(received.GetLong(kValu), 0xCAFEu);
    EXPECT_STREQ(received.GetString(FCC("TEXT")), "hello");
    EXPECT_EQ(received.m_ack_mode, 'M');
}

TEST(RUdpSocket, MulticastOptionsNeedASocket) {
    CInetSocket s;
    EXPECT_FALSE(s.SetMulticastLoop(true));
    // The group address is passed in network byte order, unlike the host-order addresses that
    // SendMsg takes.
    EXPECT_FALSE(s.JoinMcastGroup(htonl(0xEFC0FF04)));
    // WaitForRead returns -1 when it cannot wait and 0 when nothing arrived in time; the two must
    // stay distinct for the server to report them differently.
    EXPECT_EQ(s.WaitForRead(0), -1);
    ASSERT_TRUE(s.Create());
    EXPECT_TRUE(s.SetMulticastLoop(true));
    EXPECT_EQ(s.WaitForRead(0), 0);
}

// ---------------------------------------------------------------------------------------------
// Duplicate table

TEST(RUdpDupTable, RemembersOneTidPerSenderAcrossCollidingBuckets) {
    CRUdpDupTable t;
    // Ports p and p + 17 share a bucket when the low address half is 1.
    std::vector<std::pair<uint32_t, uint16_t>> senders;
    // These forty ports step by 17 and so land in one long chain, which tests the search within a
    // bucket. The second group keeps the port and varies the address.
    for (uint16_t i = 0; i < 40; ++i) senders.push_back({0x7F000001, uint16_t(1000 + 17 * i)});
    for (uint16_t i = 0; i < 40; ++i) senders.push_back({0x0A000000u + i, 5003});

    // The call returns true for a duplicate and otherwise stores the TID. The 80 senders need
    // three blocks of 32 entries. In the later passes TID 2 replaces TID 1 in the same entry, so
    // the number in use stays at 80.
    for (auto [a, p] : senders) EXPECT_FALSE(t.DuplicateTestAndSet(1, a, p, 0));
    EXPECT_EQ(t.InUse(), 80u);
    EXPECT_EQ(t.PoolSize(), 96u);  // grown in blocks of 32
    for (auto [a, p] : senders) EXPECT_TRUE(t.DuplicateTestAndSet(1, a, p, 0));
    for (auto [a, p] : senders) EXPECT_FALSE(t.DuplicateTestAndSet(2, a, p, 0));
    for (auto [a, p] : senders) EXPECT_TRUE(t.DuplicateTestAndSet(2, a, p, 0));
    EXPECT_EQ(t.InUse(), 80u);
}

TEST(RUdpDupTable, AgeingFreesOnlyEntriesNotRefreshedWithinTheLimit) {
    CRUdpDupTable t;
    const uint32_t a = 0x7F000001;  // ports 100, 117, 134 share one bucket
    EXPECT_FALSE(t.DuplicateTestAndSet(1, a, 100, 0));
    EXPECT_FALSE(t.DuplicateTestAndSet(1, a, 117, 0));
    EXPECT_FALSE(t.DuplicateTestAndSet(1, a, 134, 0));
    // Refresh the first and last; the middle one of the chain stays old.
    EXPECT_FALSE(t.DuplicateTestAndSet(2, a, 100, 5000));
    EXPECT_FALSE(t.DuplicateTestAndSet(2, a, 134, 6000));

    // Port 117 was stored at 0, so its age is exactly the 10000 ms limit and it stays. One
    // millisecond later it goes, and it has to be unlinked from the middle of the chain without
    // losing the neighbours checked below.
    t.PurgeAged(10000);
    EXPECT_EQ(t.InUse(), 3u);
    t.PurgeAged(10001);
    EXPECT_EQ(t.InUse(), 2u);
    EXPECT_TRUE(t.DuplicateTestAndSet(2, a, 100, 10001));
    EXPECT_TRUE(t.DuplicateTestAndSet(2, a, 134, 10001));
    EXPECT_FALSE(t.DuplicateTestAndSet(1, a, 117, 10001)) << "aged entry forgotten";

    // Finding a duplicate at 10001 did not renew port 100: its age counts from 5000 and is now
    // 10500. Port 134 is at 9500 and port 117, stored anew, at 5499.
    t.PurgeAged(15500);  // port 100 (5000) goes, port 134 (6000) and 117 (10001) stay
    EXPECT_EQ(t.InUse(), 2u);
    EXPECT_FALSE(t.DuplicateTestAndSet(2, a, 100, 15500));
    EXPECT_TRUE(t.DuplicateTestAndSet(2, a, 134, 15500));
    EXPECT_TRUE(t.DuplicateTestAndSet(1, a, 117, 15500));

    t.PurgeAged(100000);
    EXPECT_EQ(t.InUse(), 0u);
    EXPECT_EQ(t.PoolSize(), 32u);  // entries went back to the free list and are reused
    // Exactly 32 new senders fill the one existing block. If purging lost even one entry, the pool
    // would have to grow to 64.
    for (uint16_t p = 0; p < 32; ++p) EXPECT_FALSE(t.DuplicateTestAndSet(1, a, p, 100000));
    EXPECT_EQ(t.PoolSize(), 32u);
}

TEST(RUdpDupTable, AgeIsMeasuredAcrossTheTickWrap) {
    CRUdpDupTable t;
    // The age is the unsigned 32-bit difference, which stays right when the tick count passes
    // zero: 0x00000100 - 0xFFFFF000 is 0x1100, or 4352 ms, so the entry stays. Comparing the two
    // times directly would put the stored one in the future.
    EXPECT_FALSE(t.DuplicateTestAndSet(1, 1, 1, 0xFFFFF000));
    t.PurgeAged(0x00000100);  // 0x1100 ms later
    EXPECT_TRUE(t.DuplicateTestAndSet(1, 1, 1, 0x00000100));
    // This sum wraps to 5905, a small number that still stands for an age of 10001 ms, one past
    // the limit.
    t.PurgeAged(uint32_t(0xFFFFF000u + 10001u));
    EXPECT_EQ(t.InUse(), 0u);
}

}  // namespace
