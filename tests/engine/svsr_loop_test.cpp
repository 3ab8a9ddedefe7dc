// The supervisor opened with its network services, against a test engine on loopback: the poll,
// the silence report, the initialisation answer to state 6, the registration that follows, the
// service listeners on 127.0.0.1, and a close that ends every task. The test engine speaks the
// reliable-UDP wire form from its own bytes (header, then the tagged message), not through the
// engine's classes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "common/platform/child_link.h"
#include "common/platform/log.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/svsr_store.h"
#include "mixlogic/runtime/uis.h"
#include "mixlogic/web/km_http_svc.h"

namespace {

void QuietSink(int, const char*) {}

// A UDP socket on 127.0.0.1 and a free port.
int BindLoopbackUdp(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

uint16_t FreeUdpPort() {
    uint16_t port = 0;
    ::close(BindLoopbackUdp(&port));
    return port;
}

class TestEngine {
public:
    TestEngine() { m_fd = BindLoopbackUdp(&m_port); }
    ~TestEngine() { ::close(m_fd); }
    uint16_t port() const { return m_port; }

    // The next message whose SUPV item is a nested message tagged verb; null after timeout_ms.
    std::unique_ptr<CMsg2> Expect(uint32_t verb, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[2048];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 16 || buf[0] != 3 || buf[2] != 2 || buf[3] != 7) continue;
            EXPECT_EQ(buf[1], 0) << "the supervisor's engine messages are not acknowledged";
            auto msg = std::make_unique<CMsg2>(buf + 16, size_t(n) - 16);
            CMsg2* supv = msg->GetMsg(FCC("SUPV"));
            if (supv && supv->Tag() == verb) return std::make_unique<CMsg2>(*supv);
        }
        return nullptr;
    }

    void SendState(uint16_t to_port, uint8_t state, uint32_t ssip_wire, bool with_ssip) {
        CMsg2 indi;
        indi.SetTag(FCC("INDI"));
        indi.SetByte(FCC("STAT"), state);
        indi.SetLong(FCC("ENIP"), 0x0100007F);
        if (with_ssip) indi.SetLong(FCC("SSIP"), ssip_wire);
        CMsg2 nest;
        nest.SetTag(FCC("NEST"));
        nest.SetMsg(FCC("SUPV"), &indi);
        uint8_t packet[2048] = {3, 0, 2, 7};
        const uint32_t tid = ++m_tid;
        packet[4] = uint8_t(tid >> 24);
        packet[5] = uint8_t(tid >> 16);
        packet[6] = uint8_t(tid >> 8);
        packet[7] = uint8_t(tid);
        const uint16_t size = nest.Serialize(packet + 16);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(to_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(m_fd, packet, 16u + size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    uint32_t m_tid = 100;
};

class SvsrLoop : public ::testing::Test {
protected:
    void SetUp() override {
        Log_SetSink(&QuietSink);
        svsr_set_store(&store);
        store.set_str("general", "engine_addr", "127.0.0.1");
        char templ[] = "/tmp/svsr_loop_XXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        dir = templ;
        svsr_service_cfg cfg;
        cfg.enabled = true;
        cfg.svsr_port = FreeUdpPort();
        cfg.engine_svsr_port = engine.port();
        cfg.http_ports[0] = cfg.http_ports[1] = 0;
        cfg.ctl_port = 0;
        cfg.ctl_parent_dir = dir;
        svsr_.set_service_cfg(cfg);
        svsr_.set_http_services(&pages[0], &pages[1]);
        svsr_.set_host_sink([this](CMsg2* m) {
            std::lock_guard lock(mutex);
            to_host.push_back(std::make_unique<CMsg2>(*m));
        });
        ASSERT_TRUE(pool_.open());
    }
    void TearDown() override {
        pool_.close();
        svsr_.set_service_cfg(svsr_service_cfg{});
        svsr_.set_http_services(nullptr, nullptr);
        svsr_.set_host_sink(nullptr);
        svsr_set_store(nullptr);
        ::rmdir(dir.c_str());
        Log_SetSink(nullptr);
    }
    // Waits until the host got SUPV{STAT = state}.
    bool HostSawState(uint8_t state, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(mutex);
                for (auto& m : to_host) {
                    CMsg2* supv = m->GetMsg(FCC("SUPV"));
                    if (supv && supv->Find(FCC("STAT")) && supv->GetByte(FCC("STAT")) == state)
                        return true;
                }
                to_host.clear();
            }
            usleep(10000);
        }
        return false;
    }

    // The test's own engine: the slot pool and its supervisor with the network services on.
    c_txn_pool pool_;
    c_svsr svsr_{pool_};
    c_mem_cfg_store store;
    c_km_http_svc pages[2];
    TestEngine engine;
    std::string dir;
    std::mutex mutex;
    std::vector<std::unique_ptr<CMsg2>> to_host;
};

TEST_F(SvsrLoop, PollsReportsSilenceInitialisesAndRegisters) {
    // The poll goes out at once, and the engine counts as silent until it answers.
    std::unique_ptr<CMsg2> poll = engine.Expect(FCC("READ"), 3000);
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->GetByte(FCC("STAT")), 1);
    EXPECT_EQ(poll->GetLong(FCC("QIDE")), 0x0100007Fu);
    EXPECT_TRUE(HostSawState(0, 3000));

    // Before the console configuration the engine's state is not taken.
    engine.SendState(svsr_.svsr_port(), 6, 0, false);
    EXPECT_FALSE(engine.Expect(FCC("WRIN"), 300));

    CMsg2 wrni;
    wrni.SetTag(FCC("WRNI"));
    wrni.SetString(FCC("CMSK"), "1");
    svsr_.handle_conf(&wrni);

    engine.SendState(svsr_.svsr_port(), 6, 0, false);
    std::unique_ptr<CMsg2> init = engine.Expect(FCC("WRIN"), 3000);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->GetByte(FCC("CMND")), 4);
    EXPECT_EQ(init->GetShort(FCC("APPT")), 2);
    EXPECT_EQ(init->GetShort(FCC("AMXM")), 2);
    EXPECT_TRUE(HostSawState(6, 3000));

    engine.SendState(svsr_.svsr_port(), 9, init->GetLong(FCC("SSIP")), true);
    EXPECT_TRUE(HostSawState(9, 3000));
    EXPECT_TRUE(svsr_.engine().registered);
    EXPECT_TRUE(svsr_.engine().ours);
    EXPECT_EQ(svsr_.startup_show_requests(), 1u);
}

TEST_F(SvsrLoop, ServicesListenOnLoopbackAndCloseEndsEverything) {
    for (int i = 0; i < 300 && (!svsr_.ctl_port() || !svsr_.http_port(0) || !svsr_.http_port(1));
         ++i)
        usleep(10000);
    EXPECT_NE(svsr_.ctl_port(), 0);
    EXPECT_NE(svsr_.http_port(0), 0);
    EXPECT_NE(svsr_.http_port(1), 0);
    // Six transactions besides slot 0: two HTTP tasks, link watch, describer, time settings,
    // the supervisor loop.
    EXPECT_EQ(pool_.busy_count(), 7u);

    const auto start = std::chrono::steady_clock::now();
    pool_.close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(svsr_.ctl_port(), 0);
    EXPECT_EQ(svsr_.svsr_port(), 0);
}

std::atomic<int> g_exits{0};
void RecordExit(int) {
    ++g_exits;
}

// A reader blocked on the host link sees no stop: close must end the link first.
TEST(SvsrClose, EndsTheHostLinkBeforeStoppingItsReader) {
    Log_SetSink(&QuietSink);
    uis_set_exit_hook(&RecordExit);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    const char* old = getenv(kPipeFdEnv);
    const std::string saved = old ? old : "";
    setenv(kPipeFdEnv, std::to_string(fds[1]).c_str(), 1);
    c_txn_pool pool;
    c_svsr svsr(pool);
    c_uis host(pool);
    ASSERT_TRUE(pool.set_layer(&host));
    ASSERT_TRUE(pool.open());
    ASSERT_TRUE(host.link_valid());
    usleep(50000);  // the reader is now waiting on the link

    const auto start = std::chrono::steady_clock::now();
    pool.close();  // the host end stays open: only closing the link can end the read
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(pool.busy_count(), 0u);
    EXPECT_EQ(g_exits.load(), 0);  // an expected end of the link is no failure

    pool.clear_layer(kLayerUil);
    ::close(fds[0]);
    if (old)
        setenv(kPipeFdEnv, saved.c_str(), 1);
    else
        unsetenv(kPipeFdEnv);
    uis_set_exit_hook(nullptr);
    Log_SetSink(nullptr);
}

}  // namespace
