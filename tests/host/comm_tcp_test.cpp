// The TCP engine link against an engine of our own on 127.0.0.1: the initial message first on
// every connection, frames both ways, a broken stream dropped and the link made again, and a
// close that never waits long, even in the middle of a connect that does not complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "host/runtime/comm.h"
#include "tests/host/comm_peer.h"

namespace {

using comm_peer::Bytes;
using comm_peer::Msg;
using comm_peer::Tag;
using Clock = std::chrono::steady_clock;

class CommTcp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(queue_.ok());
        ASSERT_TRUE(engine_.ok());
        Comm_Init();
    }
    void TearDown() override {
        Comm_Close();
        Comm_SetInitMsg(0, nullptr);
    }
    bool Send(const Bytes& m) { return Comm_Send(int32_t(m.size()), m.data()); }
    void SetInit(const Bytes& m) { Comm_SetInitMsg(int32_t(m.size()), m.data()); }

    comm_peer::LogCapture log_;
    comm_peer::HostQueue queue_;
    comm_peer::TcpEngine engine_;
    const Bytes init_ =
        Msg(Tag("NEST")).Nested(Tag("CONF"), Msg(Tag("WRIN")).Text(Tag("CMSK"), "11"));
};

TEST_F(CommTcp, TheInitialMessageGoesFirstOnEveryConnection) {
    SetInit(init_);
    ASSERT_TRUE(Comm_Connect(engine_.Address().c_str()));
    EXPECT_TRUE(log_.WaitFor("comm_tcp: opening communication socket to Quenda [127.0.0.1:" +
                                 std::to_string(engine_.port()) + "]",
                             0));
    ASSERT_TRUE(engine_.Accept());
    EXPECT_EQ(engine_.ReadFrame(), init_);
    const auto up = log_.WaitFor("comm_tcp: connection to ACL established");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->level, 6);

    // Both ways once it is up; the send reports that it went out.
    const Bytes out = Msg(Tag("WRNI")).U16(Tag("FA01"), 0x0064);
    EXPECT_TRUE(Send(out));
    EXPECT_EQ(engine_.ReadFrame(), out);
    const Bytes in = Msg(Tag("INDI")).U8(Tag("CH01"), 1);
    ASSERT_TRUE(engine_.SendFrame(in));
    std::unique_ptr<CommMsg> got = queue_.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(comm_peer::BytesOf(*got), in);

    // A new initial message goes out at once, and is the one sent first from now on.
    const Bytes init2 =
        Msg(Tag("NEST")).Nested(Tag("CONF"), Msg(Tag("WRIN")).Text(Tag("CMSK"), "1"));
    SetInit(init2);
    EXPECT_EQ(engine_.ReadFrame(), init2);

    // The engine drops the connection: the link is made again, the initial message first.
    engine_.Drop();
    const auto broken = log_.WaitFor("comm_tcp: connection to ACL broken, trying to reconnect");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->level, 4);
    ASSERT_TRUE(engine_.Accept());
    EXPECT_EQ(engine_.ReadFrame(), init2);
    EXPECT_TRUE(Send(out));
    EXPECT_EQ(engine_.ReadFrame(), out);
}

TEST_F(CommTcp, ABrokenStreamDropsTheConnectionAndTheLinkIsMadeAgain) {
    SetInit(init_);
    ASSERT_TRUE(Comm_Connect(engine_.Address().c_str()));
    const Bytes in = Msg(Tag("INDI")).U8(Tag("CH01"), 1);
    const struct {
        const char* name;
        Bytes raw;
    } cases[] = {
        {"a bad check word", comm_peer::Header(uint32_t(in.size()), 0)},
        {"a length above 8 MiB", comm_peer::Header(kCommMaxFrame + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(engine_.Accept());
        ASSERT_EQ(engine_.ReadFrame(), init_);
        Bytes raw = c.raw;
        raw.insert(raw.end(), in.begin(), in.end());
        ASSERT_TRUE(engine_.Send(raw));
        EXPECT_TRUE(engine_.Dropped());
    }
    ASSERT_TRUE(engine_.Accept());
    EXPECT_EQ(engine_.ReadFrame(), init_);
    // Nothing of the broken frames reached the window thread.
    EXPECT_FALSE(queue_.Next(100));
    EXPECT_EQ(log_.Count("connection to ACL broken"), 2u);
}

TEST_F(CommTcp, ConnectsAreRetriedUntilTheEngineListens) {
    // A port nobody listens on yet.
    comm_peer::TcpEngine probe;
    const uint16_t port = probe.port();
    probe = comm_peer::TcpEngine();  // closes the first listener; the port is free again
    ASSERT_TRUE(Comm_Connect(("quenda:127.0.0.1:" + std::to_string(port)).c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(Send(init_)) << "nothing to send on yet";

    comm_peer::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    EXPECT_TRUE(comm_peer::Readable(listener.get(), 5000)) << "the link did not try again";
}

TEST_F(CommTcp, AnEmptyTextClosesAnOpenLink) {
    ASSERT_TRUE(Comm_Connect(engine_.Address().c_str()));
    ASSERT_TRUE(engine_.Accept());
    ASSERT_TRUE(log_.WaitFor("connection to ACL established"));
    const Bytes out = Msg(Tag("WRNI")).U16(Tag("FA01"), 1);
    EXPECT_TRUE(Send(out));
    const auto start = Clock::now();
    EXPECT_TRUE(Comm_Connect(""));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(engine_.ReadFrame(), out);
    EXPECT_TRUE(engine_.Dropped());
    EXPECT_FALSE(Send(out));
    EXPECT_FALSE(engine_.Pending(300)) << "a closed link does not come back";
    EXPECT_EQ(log_.Count("did not end in time"), 0u);
}

// A connect to a listener whose queue is full gets no answer at all (its SYNs are dropped), the
// way an engine behind a dead route would behave, without leaving the machine.
TEST_F(CommTcp, CloseDuringAConnectThatHangsReturnsWithinItsBound) {
    comm_peer::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    // Connects until one hangs: the queue is full from then on (nobody accepts).
    std::vector<comm_peer::Fd> fillers;
    bool hanging = false;
    for (int i = 0; i < 8 && !hanging; ++i) {
        fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        pollfd p{fillers.back().get(), POLLOUT, 0};
        hanging = ::poll(&p, 1, 300) == 0;
    }
    ASSERT_TRUE(hanging) << "could not fill the listener's queue";

    ASSERT_TRUE(Comm_Connect(("quenda:127.0.0.1:" + std::to_string(ntohs(sa.sin_port))).c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log_.Count("connection to ACL established"), 0u) << "the connect was meant to hang";
    const auto start = Clock::now();
    Comm_Close();
    const auto took = Clock::now() - start;
    // The close interrupts the connect: the thread ends at once instead of being left behind.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(log_.Count("did not end in time"), 0u) << log_.All();
}

}  // namespace
