// Cmsg_SendRudp over loopback: the datagram's header, the size limit and the sequence numbers,
// checked on a plain UDP socket that receives what was sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/cmsg/cmsg.h"
#include "tests/cmsg/golden.h"

namespace {

// Owns one UDP descriptor and closes it on destruction. Copying is deleted because two owners
// would close the same descriptor twice.
class Socket {
public:
    // A failed socket call leaves -1 here; SetUp checks for it before the descriptor is used.
    Socket() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (m_fd >= 0) close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Each test gets a new fixture, and with it new sockets and a new client, which is why the first
// datagram sent in a test is expected to carry number 1.
class RudpSendTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(m_receiver.fd(), 0);
        ASSERT_GE(m_sender.fd(), 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the system picks a free one and tests running side by side
        // do not collide. getsockname then reads back which it was.
        ASSERT_EQ(bind(m_receiver.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ASSERT_EQ(getsockname(m_receiver.fd(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
        // The address stays in network byte order while the port is turned to host order.
        m_to = NetAddr{htonl(INADDR_LOOPBACK), ntohs(sa.sin_port)};
        // The client only borrows the descriptor; m_sender closes it.
        m_client.sock = m_sender.fd();
    }

    // The next datagram, or an empty one after a generous wait.
    Bytes Receive() {
        pollfd p{m_receiver.fd(), POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return {};
        // Larger than the 8192-byte limit on purpose: recv drops what does not fit, so a smaller
        // buffer could make an oversized datagram look correct.
        Bytes buf(9000);
        const ssize_t n = recv(m_receiver.fd(), buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }

    Socket m_receiver;
    Socket m_sender;
    NetAddr m_to{};
    RudpClient m_client;
};

// Sixteen bytes: four fixed ones, the big-endian sequence number and eight zeros. The parentheses
// in Bytes(8, 0) give eight zero bytes; braces would give the two bytes 8 and 0.
Bytes Header(uint32_t sequence) {
    return Cat({Bytes{3, 0, 2, 7}, Be32(sequence), Bytes(8, 0)});
}

TEST_F(RudpSendTest, LargestPayloadGoesAndOneMoreByteIsRefused) {
    // One byte over the limit: 8192 less the 16-byte header leaves 8176 for the payload.
    Bytes payload(8177);
    // The pattern takes 256 different values before it repeats, so a shifted or missing byte
    // shows.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    EXPECT_FALSE(Cmsg_SendRudp(&m_client, &m_to, payload.data(), 8177));
    EXPECT_EQ(m_client.sequence, 0u);  // a refused payload takes no number
    ASSERT_TRUE(Cmsg_SendRudp(&m_client, &m_to, payload.data(), 8176));
    // The first datagram to arrive is the one that was sent, numbered 1.
    const Bytes got = Receive();
    ASSERT_EQ(got.size(), 8192u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), Header(1));
    EXPECT_EQ(Bytes(got.begin() + 16, got.end()), Bytes(payload.begin(), payload.begin() + 8176));
}

TEST_F(RudpSendTest, SequenceRisesAndSkipsZero) {
    const uint8_t payload[] = {0xAB};
    // The client holds the last number used. The first send raises it to 0xFFFFFFFF, the next
    // would wrap to 0 and takes 1 instead, and the third takes 2.
    m_client.sequence = 0xFFFFFFFE;
    for (uint32_t expected : {0xFFFFFFFFu, 1u, 2u}) {
        ASSERT_TRUE(Cmsg_SendRudp(&m_client, &m_to, payload, 1));
        EXPECT_EQ(Receive(), Cat({Header(expected), Bytes{0xAB}}));
    }
}

TEST_F(RudpSendTest, FinishedBuilderIsSentAsPayload) {
    CmsgBuilder b;
    ASSERT_TRUE(Cmsg_Init(FCC("WRNI"), &b));
    ASSERT_TRUE(Cmsg_AddU16(&b, FCC("FA01"), 0));
    EXPECT_FALSE(Cmsg_SendRudpMsg(&b, &m_client, &m_to));  // not finished yet
    ASSERT_TRUE(Cmsg_Finish(&b));
    ASSERT_TRUE(Cmsg_SendRudpMsg(&b, &m_client, &m_to));
    // Number 1 shows that the refused attempt before Cmsg_Finish used up no number.
    EXPECT_EQ(Receive(), Cat({Header(1), Head(FCC("WRNI"), 1), ItemHead(FCC("FA01"), 8), Be16(0)}));
    Cmsg_Free(&b);
    // Freeing takes the finished message away, so the same builder is refused again.
    EXPECT_FALSE(Cmsg_SendRudpMsg(&b, &m_client, &m_to));
    EXPECT_FALSE(Cmsg_SendRudpMsg(nullptr, &m_client, &m_to));
}

TEST_F(RudpSendTest, RefusedWithoutClientOrSocket) {
    const uint8_t payload[] = {1};
    EXPECT_FALSE(Cmsg_SendRudp(nullptr, &m_to, payload, 1));
    // A client left as constructed has no socket set, and its refusal must leave the sequence at
    // 0.
    RudpClient none;
    EXPECT_FALSE(Cmsg_SendRudp(&none, &m_to, payload, 1));
    EXPECT_EQ(none.sequence, 0u);
    // An empty payload is a bare header.
    ASSERT_TRUE(Cmsg_SendRudp(&m_client, &m_to, nullptr, 0));
    // The refusals above did not go through m_client, so its first datagram is number 1.
    EXPECT_EQ(Receive(), Header(1));
}

}  // namespace
