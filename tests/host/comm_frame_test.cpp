// The engine link's frames on both transports, and the link names Comm_Connect accepts.
//
// TCP frames run over a local stream pair (the reader does not care what carries the stream);
// local-link frames over a seqpacket pair, the transport deckhost and mixlogic really use.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "host/runtime/comm.h"
#include "tests/host/comm_peer.h"

namespace {

using comm_peer::Bytes;
using comm_peer::Fd;
using comm_peer::Header;

// Plays the peer by hand on one end of a socket pair, while the Comm functions read or write
// frames on the other. Most tests queue all the peer's bytes before the reader runs on the same
// thread, so those bytes have to fit in the socket's buffer. Ending the peer's side afterwards
// makes a reader that wants more see the end of the link instead of waiting forever. The last test
// needs no socket pair and checks the link names alone.
struct Pair {
    Fd host, peer;
    explicit Pair(int type) {
        int fds[2];
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0) {
            host.reset(fds[0]);
            peer.reset(fds[1]);
        }
    }
};

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- TCP frames ----

struct RecvCase {
    const char* name;
    Bytes stream;  // everything the peer sends before it closes
    bool accepted;
    uint32_t length;  // when accepted
};

TEST(CommTcpFrame, TheReaderTakesWhatTheHeaderAndItsCheckWordAllow) {
    const Bytes sixteen(16, 0x33);
    // A header is eight bytes, the length and then its check word, both high byte first. The check
    // word equals the length XORed with 0xA5A55A5A: 16 (0x10) gives 0xA5A55A4A.
    const RecvCase cases[] = {
        {"the example header announces 16 bytes",
         Concat({0x00, 0x00, 0x00, 0x10, 0xA5, 0xA5, 0x5A, 0x4A}, sixteen), true, 16},
        {"a check word of zero is refused",
         Concat({0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00}, sixteen), false, 0},
        {"a check word that is not the length's is refused",
         Concat(Header(16, 0xA5A55A4B), sixteen), false, 0},
        {"an empty message is a frame", Header(0), true, 0},
        {"a header cut short", {0x00, 0x00, 0x00, 0x10, 0xA5, 0xA5}, false, 0},
        {"a body cut short", Concat(Header(16), Bytes(15, 0x33)), false, 0},
        {"one byte above the limit, whatever follows", Concat(Header(0x800001), Bytes(64, 0)),
         false, 0},
        {"nothing at all", {}, false, 0},
    };
    for (const RecvCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(SOCK_STREAM);
        // The longest stream here is 72 bytes, so the write finishes although nobody is reading
        // yet.
        ASSERT_TRUE(comm_peer::WriteAll(pair.peer.get(), c.stream.data(), c.stream.size()));
        ::shutdown(pair.peer.get(), SHUT_WR);
        // With the peer's sending side shut down, a header or body cut short ends in a null result
        // rather than a blocked read.
        std::unique_ptr<CommMsg> msg = Comm_RecvFrame(pair.host.get());
        ASSERT_EQ(msg != nullptr, c.accepted);
        if (!msg) continue;
        EXPECT_EQ(msg->length, c.length);
        // The body starts behind the eight header bytes; for the empty message both ranges are
        // empty.
        EXPECT_EQ(Bytes(msg->bytes.get(), msg->bytes.get() + msg->length),
                  Bytes(c.stream.begin() + 8, c.stream.begin() + 8 + c.length));
    }
}

TEST(CommTcpFrame, AFrameOfExactlyTheLimitIsRead) {
    Pair pair(SOCK_STREAM);
    Bytes body(kCommMaxFrame);
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so most lost
    // or shifted pieces would show.
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7);
    // A body of 0x800000 bytes does not fit in the socket's buffer, so writing it on the test's
    // own thread would block before the reader starts.
    std::thread writer([&] {
        const Bytes header = Header(kCommMaxFrame);
        comm_peer::WriteAll(pair.peer.get(), header.data(), header.size());
        comm_peer::WriteAll(pair.peer.get(), body.data(), body.size());
    });
    std::unique_ptr<CommMsg> msg = Comm_RecvFrame(pair.host.get());
    // Joined before any assertion, because an ASSERT that returns early would destroy a running
    // thread object, and that terminates the program.
    writer.join();
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->length, kCommMaxFrame);
    EXPECT_EQ(Bytes(msg->bytes.get(), msg->bytes.get() + msg->length), body);
}

TEST(CommTcpFrame, TheWriterSendsHeaderAndBodyAndReportsWhatWentOut) {
    Pair pair(SOCK_STREAM);
    const Bytes body = {1, 2, 3, 4, 5};
    ASSERT_TRUE(Comm_SendFrame(5, pair.host.get(), body.data()));
    // Eight header bytes and five of body. The check word ends in 0x5F, which is 0x5A XOR 5.
    Bytes got(13);
    ASSERT_TRUE(comm_peer::ReadExactly(pair.peer.get(), got.data(), got.size(), 1000));
    EXPECT_EQ(got, Concat({0x00, 0x00, 0x00, 0x05, 0xA5, 0xA5, 0x5A, 0x5F}, body));

    // No message: the header alone goes, and that is no success.
    EXPECT_FALSE(Comm_SendFrame(5, pair.host.get(), nullptr));
    Bytes header(8);
    ASSERT_TRUE(comm_peer::ReadExactly(pair.peer.get(), header.data(), header.size(), 1000));
    EXPECT_EQ(header, Header(5));

    EXPECT_FALSE(Comm_SendFrame(5, -1, body.data()));
    // Sending to a closed stream fails with EPIPE and by default raises SIGPIPE, which would end
    // the whole test program; the call has to come back with false.
    pair.peer.reset();
    EXPECT_FALSE(Comm_SendFrame(5, pair.host.get(), body.data()));
}

// ---- local-link frames ----

Bytes LengthMessage(uint32_t n) {
    // Low byte first, the reverse of the TCP header: 100000 is 0x0186A0 and goes out as A0 86 01
    // 00.
    return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
}

bool SendMessage(int fd, const Bytes& m) {
    // On a seqpacket socket one send is one message, so its boundary reaches the reader.
    // MSG_NOSIGNAL turns a closed peer into an error result.
    return ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == ssize_t(m.size());
}

TEST(CommPipeFrame, AFrameIsALengthMessageThenABodyOfExactlyThatSize) {
    Pair pair(SOCK_SEQPACKET);
    // Larger than any one tagged message, within the cap: still a frame.
    Bytes big(100000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
    ASSERT_TRUE(SendMessage(pair.peer.get(), LengthMessage(uint32_t(big.size()))));
    ASSERT_TRUE(SendMessage(pair.peer.get(), big));
    // A length of 0 has no body message.
    ASSERT_TRUE(SendMessage(pair.peer.get(), LengthMessage(0)));
    // Follows the zero length directly. A reader that waited for an empty body would take this
    // length message as that body and lose its place.
    ASSERT_TRUE(SendMessage(pair.peer.get(), LengthMessage(3)));
    ASSERT_TRUE(SendMessage(pair.peer.get(), {7, 8, 9}));

    std::unique_ptr<CommMsg> msg = Comm_PipeReadFrame(pair.host.get());
    ASSERT_TRUE(msg);
    EXPECT_EQ(Bytes(msg->bytes.get(), msg->bytes.get() + msg->length), big);
    msg = Comm_PipeReadFrame(pair.host.get());
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->length, 0u);
    msg = Comm_PipeReadFrame(pair.host.get());
    ASSERT_TRUE(msg);
    EXPECT_EQ(Bytes(msg->bytes.get(), msg->bytes.get() + msg->length), Bytes({7, 8, 9}));
}

TEST(CommPipeFrame, AnythingElseIsABrokenLink) {
    struct Case {
        const char* name;
        std::vector<Bytes> messages;
    } const cases[] = {
        {"a length above the cap", {LengthMessage(kCommMaxFrame + 1), Bytes(16, 0)}},
        {"the largest length there is", {LengthMessage(0xFFFFFFFF)}},
        {"a length message of 3 bytes", {{3, 0, 0}}},
        {"a length message of 5 bytes", {{3, 0, 0, 0, 0}}},
        {"a body longer than announced", {LengthMessage(3), {1, 2, 3, 4}}},
        {"a body shorter than announced", {LengthMessage(3), {1, 2}}},
        {"the end of the link after the length", {LengthMessage(3)}},
        {"the end of the link", {}},
    };
    // A receive that offers exactly 3 bytes would cut a 4-byte message to fit and drop the rest,
    // so a body that is too long has to be detected, not just read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(SOCK_SEQPACKET);
        for (const Bytes& m : c.messages) ASSERT_TRUE(SendMessage(pair.peer.get(), m));
        // Messages already queued stay readable after the close, and only then does the reader
        // meet the end of the link.
        pair.peer.reset();
        EXPECT_FALSE(Comm_PipeReadFrame(pair.host.get()));
    }
}

// ---- link names ----

TEST(CommConnect, TheSchemeDecidesAndOnlyExactKnownSchemesOpenALink) {
    comm_peer::LogCapture log;
    EXPECT_TRUE(Comm_Connect(""));
    EXPECT_TRUE(Comm_Connect(nullptr));
    // Counted before the refused names below, since a refused attempt logs this text too.
    EXPECT_EQ(log.Count("Si: opening connection"), 0u) << "an empty text only closes";
    EXPECT_FALSE(Comm_Connect("quenda"));
    EXPECT_FALSE(Comm_Connect("engine"));
    EXPECT_FALSE(Comm_Connect("Engine:"));
    EXPECT_FALSE(Comm_Connect("QUENDA:127.0.0.1"));
    EXPECT_FALSE(Comm_Connect("quendax:127.0.0.1"));
    EXPECT_FALSE(Comm_Connect((std::string(32, 'e') + ":").c_str()));
    EXPECT_FALSE(Comm_Connect((std::string(31, 'e') + ":").c_str()));
    // The name is logged before its scheme is rejected. A wait of 0 suffices because the line was
    // written before Comm_Connect returned.
    EXPECT_TRUE(log.WaitFor("Si: opening connection to Engine:", 0));
    // None of them left a link behind.
    const uint8_t msg[] = {'I', 'N', 'D', 'I', 0, 0};
    // Sending fails when no link is open, so a refused name that had opened one anyway would show
    // here.
    EXPECT_FALSE(Comm_Send(sizeof msg, msg));
    Comm_Close();
}

}  // namespace
