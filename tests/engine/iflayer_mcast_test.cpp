// The GPIO service on its real group and ports, which only a private network namespace may
// carry: run through tools/netns-run. Outside such a namespace (no qveth0 interface) every case
// skips, so that nothing is ever sent to a real multicast group.
//
// A logic-port device is played by a raw socket on the group port joined to the group; it checks
// that writes reach the group unacknowledged, that its input reports sent to the group reach the
// console logic, and that a restart leaves and joins the group again.
#include <net/if.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "mixlogic/runtime/gpio_svc.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/uis.h"
#include "tests/engine/iflayer_support.h"
#include "tests/engine/txn_support.h"

namespace {

using namespace iflayer_test;
using txn_test::WaitFor;

constexpr uint32_t kGroup = 0xEFC0FF04u;  // 239.192.255.4

std::mutex g_seen_mutex;
std::vector<std::string> g_seen;

uint32_t Mixer2OnPort4(unsigned mixer) {
    return mixer == 2 ? 4 : 0;
}

class GpioMcastTest : public txn_test::EngineTest {
protected:
    void SetUp() override {
        if (if_nametoindex("qveth0") == 0) GTEST_SKIP() << "not inside tools/netns-run";
        Log_SetSink(txn_test::QuietSink);
        cfg_.timeout_ms = 100;  // group, ports: the real ones
        gpio_.set_cfg(&cfg_);
        gpio_.set_upper(&uis_);
        uis_set_vmix_lpid_fn(&Mixer2OnPort4);
        acl_.handler = [](c_txn_dscr*, CMsg2* msg) {
            std::lock_guard lock(g_seen_mutex);
            g_seen.push_back(TextOf(msg));
            return true;
        };
        ASSERT_TRUE(pool_.set_layer(&gpio_));
        txn_test::EngineTest::SetUp();
        // The supervisor joins the group once every layer is open.
        ASSERT_EQ(gpio_.m_grp_net, cfg_.group_net);

        device_ = std::make_unique<RawPeer>(0, cfg_.group_port);
        ip_mreq mreq{};
        mreq.imr_multiaddr.s_addr = htonl(kGroup);
        ASSERT_EQ(setsockopt(device_->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
        int loop = 1;
        setsockopt(device_->fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    }
    void TearDown() override {
        if (if_nametoindex("qveth0") == 0) return;
        txn_test::EngineTest::TearDown();
        pool_.clear_layer(kLayerGpioSvc);
        uis_set_vmix_lpid_fn(nullptr);
    }
    size_t SeenCount() { return Seen().size(); }
    std::vector<std::string> Seen() {
        std::lock_guard lock(g_seen_mutex);
        return g_seen;
    }

    c_gpio_svc_cfg cfg_;
    c_uis uis_{pool_};  // the GPIO service's upper layer, not registered: no link is opened
    c_gpio_svc gpio_;
    std::unique_ptr<RawPeer> device_;
};

TEST_F(GpioMcastTest, WritesReachTheGroupTwiceWithoutAskingForAnAck) {
    std::promise<bool> done;
    auto fut = done.get_future();
    ASSERT_TRUE(pool_.start_txn(&acl_, txn_test::Task([&](c_txn_dscr* txn) {
        txn_notify_started(txn);
        done.set_value(gpio_write_attrb(3, 7, 0xC0));
    }),
                                nullptr));
    EXPECT_TRUE(fut.get());
    for (int i = 0; i < 2; ++i) {
        auto pk = device_->RecvData();
        ASSERT_TRUE(pk);
        EXPECT_EQ(pk->mode(), 0) << "a group cannot acknowledge";
        EXPECT_EQ(pk->text().rfind("WRNI{00000307=C0,FFFFFFFD=01,", 0), 0u) << pk->text();
    }
}

TEST_F(GpioMcastTest, InputReportsOnTheGroupReachTheConsoleLogicAlsoAfterARestart) {
    device_->SendText(cfg_.local_port, "INDI{0000040B=01}", kGroup);
    ASSERT_TRUE(WaitFor([&] { return SeenCount() == 1; }));
    EXPECT_EQ(Seen()[0], "NEST{VMIX=NEST{VM02=NEST{IN03=INDI{RAMP=01}}}}");

    EXPECT_TRUE(gpio_.restart());
    EXPECT_EQ(gpio_.m_grp_net, htonl(kGroup));
    device_->SendText(cfg_.local_port, "INDI{0000040B=00}", kGroup);
    ASSERT_TRUE(WaitFor([&] { return SeenCount() == 2; }));
    EXPECT_EQ(Seen()[1], "NEST{VMIX=NEST{VM02=NEST{IN03=INDI{RAMP=00}}}}");
}

}  // namespace
