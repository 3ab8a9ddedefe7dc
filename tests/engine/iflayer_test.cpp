// The interface layers on loopback: the mixing-engine connector against a raw UDP peer that
// speaks the reliable-UDP wire form with its own code (header bytes written and read here, the
// message body through the test host's independent codec), and the GPIO service between such a
// peer, the host link's GPIO handling and a test console logic. Ports are free ports picked at
// run time; nothing is sent anywhere but 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "mixlogic/runtime/gpio_svc.h"
#include "mixlogic/runtime/rudp_connector.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/uis.h"
#include "tests/engine/iflayer_support.h"
#include "tests/engine/txn_support.h"
#include "tools/peer_common/host_msg.h"

namespace {

using txn_test::TestLayer;
using txn_test::WaitFor;
using namespace iflayer_test;

// A port nobody holds right now.
uint16_t FreeUdpPort() {
    RawPeer probe;
    return probe.port();
}

// The outcome of a request sent through the connector from a transaction of the test logic.
struct RequestResult {
    bool sent = false;
    int32_t status = 0;
    std::string reply;  // "" when none came
};

// A slot pool with a test console logic (layer 2), the connector and the GPIO service, both
// on free loopback ports with short receive time-outs, and the raw engine peer as the target.
class IfLayerTest : public txn_test::EngineTest {
protected:
    void SetUp() override {
        Log_SetSink(txn_test::QuietSink);
        conn_cfg_.timeout_ms = 100;
        conn_cfg_.local_port = FreeUdpPort();
        conn_cfg_.engine_addr_net = htonl(kLoopback);
        conn_cfg_.engine_port = engine_.port();
        conn_.set_cfg(&conn_cfg_);
        gpio_cfg_.timeout_ms = 100;
        gpio_cfg_.local_port = FreeUdpPort();
        gpio_cfg_.group_net = htonl(kLoopback);  // writes go to the test's device, unicast
        gpio_cfg_.group_port = device_.port();
        gpio_.set_cfg(&gpio_cfg_);
        gpio_.set_upper(&uis_);
        ASSERT_TRUE(pool_.set_layer(&conn_));
        ASSERT_TRUE(pool_.set_layer(&gpio_));
        txn_test::EngineTest::SetUp();
        ASSERT_TRUE(conn_.m_open.load());
        ASSERT_TRUE(gpio_.m_open.load());
    }
    void TearDown() override {
        txn_test::EngineTest::TearDown();
        pool_.clear_layer(kLayerRpl);
        pool_.clear_layer(kLayerGpioSvc);
        uis_set_vmix_lpid_fn(nullptr);
    }

    // Sends `text` stamped as a request of a transaction of the test logic and waits up to
    // wait_ms for its reply.
    std::future<RequestResult> Request(const std::string& text, uint32_t wait_ms = 3000) {
        auto done = std::make_shared<std::promise<RequestResult>>();
        auto fut = done->get_future();
        auto msg = std::shared_ptr<CMsg2>(EngineMsg(text));
        EXPECT_TRUE(pool_.start_txn(&acl_,
                                    txn_test::Task([this, msg, done, wait_ms](c_txn_dscr* txn) {
                                        // The test thread is a transaction too: it waits for this
                                        // until told it started.
                                        txn_notify_started(txn);
                                        RequestResult r;
                                        txn_stamp_request(txn, msg.get());
                                        r.sent = conn_.post_msg(msg.get());
                                        {
                                            std::lock_guard lock(txn->m_mutex);
                                            r.status = txn->m_status;
                                        }
                                        if (r.sent) {
                                            deadline_rec d = txn_test::DeadlineIn(wait_ms);
                                            if (auto reply = txn_wait_reply(txn, &d))
                                                r.reply = TextOf(reply.get());
                                        }
                                        done->set_value(r);
                                    }),
                                    nullptr));
        return fut;
    }

    // Answers a request packet as the engine: ACK, then a reply stamped 2 with its address.
    void Answer(const Packet& request, const std::string& indi_item) {
        engine_.Ack(request);
        auto req = request.msg();
        ASSERT_TRUE(req);
        const fakehost::Item* addr = fakehost::FindItem(*req, fakehost::kTagReply);
        ASSERT_NE(addr, nullptr);
        engine_.SendText(conn_cfg_.local_port, "INDI{" + indi_item + ",FFFFFFFD=02,FFFFFFFC=" +
                                                   Hex16(addr->number) + "}");
    }

    RawPeer engine_;
    RawPeer device_;
    c_rudp_connector_cfg conn_cfg_;
    c_gpio_svc_cfg gpio_cfg_;
    c_uis uis_{pool_};  // the GPIO service's upper layer, not registered: no link is opened
    c_rudp_connector conn_;
    c_gpio_svc gpio_;
};

TEST_F(IfLayerTest, ARequestGoesToTheEngineAndItsReplyReachesTheWaitingTransaction) {
    auto result = Request("READ{CH01=01}");
    auto pk = engine_.RecvData();
    ASSERT_TRUE(pk);
    EXPECT_EQ(pk->mode(), 'M');  // unicast: acknowledged
    auto req = pk->msg();
    ASSERT_TRUE(req);
    // Stamped as a request of the test logic (layer 2) on its slot.
    const fakehost::Item* kind = fakehost::FindItem(*req, fakehost::kTagKind);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->number, 1u);
    const fakehost::Item* addr = fakehost::FindItem(*req, fakehost::kTagReply);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(addr->number >> 48, kLayerAcl);
    Answer(*pk, "CH01=05");
    RequestResult r = result.get();
    EXPECT_TRUE(r.sent) << r.status;
    EXPECT_EQ(r.reply.rfind("INDI{CH01=05,FFFFFFFD=02,FFFFFFFC=", 0), 0u) << r.reply;
    EXPECT_EQ(conn_.dropped_replies(), 0u);
}

TEST_F(IfLayerTest, ALostAckIsMadeGoodByTheRetry) {
    auto result = Request("READ{CH02=01}");
    auto first = engine_.RecvData();
    ASSERT_TRUE(first);  // not answered: its ACK is "lost"
    auto retry = engine_.RecvData();
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->tid(), first->tid());
    Answer(*retry, "CH02=07");
    RequestResult r = result.get();
    EXPECT_TRUE(r.sent);
    EXPECT_EQ(r.reply.rfind("INDI{CH02=07,", 0), 0u) << r.reply;
}

TEST_F(IfLayerTest, ASilentEngineFailsTheSendWithStatusMinus1) {
    const auto start = std::chrono::steady_clock::now();
    RequestResult r = Request("READ{CH03=01}").get();
    EXPECT_FALSE(r.sent);
    EXPECT_EQ(r.status, kTxnTimeout);
    // Three tries were made before it gave up.
    int tries = 0;
    while (engine_.RecvData(50)) ++tries;
    EXPECT_EQ(tries, 3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(IfLayerTest, AClosedConnectorFailsWithMinus5AndCannotBeRestarted) {
    conn_.close();
    EXPECT_FALSE(conn_.m_open.load());
    RequestResult r = Request("READ{CH04=01}").get();
    EXPECT_FALSE(r.sent);
    EXPECT_EQ(r.status, kTxnFailed);
    EXPECT_FALSE(engine_.RecvData(100));
    EXPECT_FALSE(conn_.restart());
    EXPECT_FALSE(conn_.m_open.load());
}

TEST_F(IfLayerTest, PacketsFromAnotherAddressAreDroppedUnansweredAndCounted) {
    std::atomic<int> served{0};
    acl_.handler = [&](c_txn_dscr*, CMsg2* msg) {
        ++served;
        auto copy = std::make_unique<CMsg2>(*msg);
        copy->SetTag(FCC("INDI"));
        return txn_reply(std::move(copy));
    };
    RawPeer stranger(0x7F000002u);  // another address on this machine
    stranger.SendText(conn_cfg_.local_port, "WRIN{CH05=01,FFFFFFFD=01,FFFFFFFF=0002000000010001}");
    stranger.SendText(conn_cfg_.local_port, "INDI{CH05=01,FFFFFFFD=02,FFFFFFFC=0002000000010001}");
    ASSERT_TRUE(WaitFor([&] { return conn_.foreign_dropped() == 2; }));
    EXPECT_FALSE(stranger.Recv(200));  // no ACK, no answer
    EXPECT_EQ(served, 0);

    // The engine itself is still served, and the answer goes back to it.
    engine_.SendText(conn_cfg_.local_port, "WRIN{CH06=02,FFFFFFFD=01,FFFFFFFF=0000000000000009}");
    std::optional<Packet> pk;
    do {
        pk = engine_.Recv();
        ASSERT_TRUE(pk);
    } while (pk->is_ack());
    EXPECT_EQ(pk->text(),
              "INDI{CH06=02,FFFFFFFD=02,FFFFFFFF=0000000000000009,FFFFFFFC=0000000000000009}");
    engine_.Ack(*pk);
    EXPECT_EQ(served, 1);
    EXPECT_EQ(conn_.foreign_dropped(), 2u);
}

TEST_F(IfLayerTest, RepliesForAnUnknownLayerOrASlotNotWaitingAreDropped) {
    // Layer id 9: no such layer. Layer 2 slot 5: nobody waits there.
    engine_.SendText(conn_cfg_.local_port, "INDI{CH07=01,FFFFFFFD=02,FFFFFFFC=0009000000050001}");
    engine_.SendText(conn_cfg_.local_port, "INDI{CH07=02,FFFFFFFD=02,FFFFFFFC=0002000000050001}");
    // A reply without an address cannot be routed either.
    engine_.SendText(conn_cfg_.local_port, "INDI{CH07=03,FFFFFFFD=02}");
    ASSERT_TRUE(WaitFor([&] { return conn_.dropped_replies() == 3; }));
    EXPECT_EQ(acl_.handled, 0);
    // The receiver goes on: a request after them still works.
    auto result = Request("READ{CH08=01}");
    auto pk = engine_.RecvData();
    ASSERT_TRUE(pk);
    Answer(*pk, "CH08=09");
    EXPECT_EQ(result.get().reply.rfind("INDI{CH08=09,", 0), 0u);
}

TEST_F(IfLayerTest, TheEngineAddressCanBeChangedWhileOpen) {
    RawPeer other_engine(0x7F000002u);
    ASSERT_TRUE(conn_.set_engine_addr(0x7F000002u, other_engine.port()));
    EXPECT_EQ(conn_.target().port, other_engine.port());
    EXPECT_EQ(conn_cfg_.engine_port, other_engine.port());
    auto result = Request("READ{CH09=01}");
    auto pk = other_engine.RecvData();
    ASSERT_TRUE(pk);
    other_engine.Ack(*pk);
    // The old engine is now a stranger.
    engine_.SendText(conn_cfg_.local_port, "INDI{CH09=01,FFFFFFFD=02,FFFFFFFC=0002000000010001}");
    ASSERT_TRUE(WaitFor([&] { return conn_.foreign_dropped() == 1; }));
    const std::optional<fakehost::Msg> req = pk->msg();
    ASSERT_TRUE(req);
    const fakehost::Item* addr = fakehost::FindItem(*req, fakehost::kTagReply);
    ASSERT_NE(addr, nullptr);
    other_engine.SendText(conn_cfg_.local_port,
                          "INDI{CH09=03,FFFFFFFD=02,FFFFFFFC=" + Hex16(addr->number) + "}");
    EXPECT_EQ(result.get().reply.rfind("INDI{CH09=03,", 0), 0u);
}

// --- GPIO ---

std::mutex g_seen_mutex;
std::vector<std::string> g_seen;

// The host link remembers the last input states for the life of the process, so every test
// gets logic ports of its own: port 1 in a test's texts is g_port, port 2 is g_port + 1.
std::atomic<uint32_t> g_port{0};

uint32_t TwoMixersOnPort1(unsigned mixer) {
    return mixer == 3 || mixer == 5 ? g_port.load() : 0x7FFFFFu;
}

// Puts the test's own ports into the keys written for ports 1 and 2.
std::string WithTestPorts(std::string text) {
    char port[2][7];
    std::snprintf(port[0], sizeof port[0], "%06X", g_port.load());
    std::snprintf(port[1], sizeof port[1], "%06X", g_port.load() + 1);
    for (const char* sep : {"{", ","}) {
        for (int p = 0; p < 2; ++p) {
            const std::string from = std::string(sep) + (p == 0 ? "000001" : "000002");
            const std::string to = std::string(sep) + port[p];
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
                text.replace(at, from.size(), to);
        }
    }
    return text;
}

class GpioTest : public IfLayerTest {
protected:
    void SetUp() override {
        IfLayerTest::SetUp();
        {
            std::lock_guard lock(g_seen_mutex);
            g_seen.clear();
        }
        acl_.handler = [](c_txn_dscr*, CMsg2* msg) {
            std::lock_guard lock(g_seen_mutex);
            g_seen.push_back(TextOf(msg));
            return true;
        };
        g_port += 16;
        uis_set_vmix_lpid_fn(&TwoMixersOnPort1);
        // A host on the link, to see that nothing of the GPIO traffic reaches it.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, host_), 0);
        ASSERT_TRUE(uis_.attach_link(host_[1]));
    }
    void TearDown() override {
        uint8_t b;
        EXPECT_TRUE(recv(host_[0], &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN);
        uis_.close();
        close(host_[0]);
        IfLayerTest::TearDown();
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(g_seen_mutex);
        return g_seen;
    }
    // Sends an indication as a device would and waits until the service has taken it in.
    // Each packet is served on a transaction of its own, so the next one could overtake it:
    // an indication is waited for until the host link has handled it completely.
    void Indicate(const std::string& text) {
        const uint32_t before = uis_.gpio_indications();
        device_.SendText(gpio_cfg_.local_port, WithTestPorts(text));
        // The service acknowledges every packet it takes in.
        auto ack = device_.Recv();
        ASSERT_TRUE(ack && ack->is_ack()) << text;
        if (text.rfind("INDI{", 0) == 0) {
            ASSERT_TRUE(
                WaitFor([&] { return uis_.gpio_indications() != before; }, std::chrono::seconds(5)))
                << text;
        }
    }
    bool SeenCount(size_t n) {
        return WaitFor([&] { return Seen().size() >= n; }, std::chrono::seconds(5));
    }

    int host_[2] = {-1, -1};
};

TEST_F(GpioTest, ARampSwitchChangeReachesEveryMixerOnThatPortOnce) {
    Indicate("INDI{00000109=01}");  // port 1, pin 9: fader 5's ramp switch
    ASSERT_TRUE(SeenCount(2));
    EXPECT_EQ(Seen(), (std::vector<std::string>{
                          "NEST{VMIX=NEST{VM03=NEST{IN05=INDI{RAMP=01}}}}",
                          "NEST{VMIX=NEST{VM05=NEST{IN05=INDI{RAMP=01}}}}",
                      }));
    // The same state again, a state other than 0 or 1, a pin outside 9..13, a port no mixer
    // has, an item that is not a byte: nothing.
    Indicate("INDI{00000109=01}");
    Indicate("INDI{0000010A=02}");
    Indicate("INDI{00000108=01}");
    Indicate("INDI{0000020D=01}");
    Indicate("INDI{0000010B=0001}");
    // Pin 13 of port 1 to 0, as the last one: fader 1.
    Indicate("INDI{0000010D=00}");
    ASSERT_TRUE(SeenCount(4));
    const auto seen = Seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2], "NEST{VMIX=NEST{VM03=NEST{IN01=INDI{RAMP=00}}}}");
    EXPECT_EQ(seen[3], "NEST{VMIX=NEST{VM05=NEST{IN01=INDI{RAMP=00}}}}");
}

TEST_F(GpioTest, AStoredStateThatWasIgnoredStillCountsAsTheLastState) {
    Indicate("INDI{0000010C=02}");  // stored, nothing sent
    Indicate("INDI{0000010C=01}");  // a change
    ASSERT_TRUE(SeenCount(2));
    Indicate("INDI{0000010C=01}");
    Indicate("INDI{0000010C=00,0000010C=00}");  // two items in one indication: one change
    ASSERT_TRUE(SeenCount(4));
    const auto seen = Seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "NEST{VMIX=NEST{VM03=NEST{IN02=INDI{RAMP=01}}}}");
    EXPECT_EQ(seen[3], "NEST{VMIX=NEST{VM05=NEST{IN02=INDI{RAMP=00}}}}");
}

TEST_F(GpioTest, OnlyIndicationsFromTheDevicesAreTaken) {
    Indicate("WRIN{00000109=01}");
    Indicate("READ{0000010B=01}");
    // Give the service the time to serve them, then show that an indication still works.
    Indicate("INDI{0000010B=01}");
    ASSERT_TRUE(SeenCount(2));
    EXPECT_EQ(Seen()[0], "NEST{VMIX=NEST{VM03=NEST{IN03=INDI{RAMP=01}}}}");
    EXPECT_EQ(Seen().size(), 2u);
}

// Runs fn on a transaction of the test logic and waits for it.
void OnTxn(c_txn_pool& pool, TestLayer* layer, std::function<void(c_txn_dscr*)> fn) {
    std::promise<void> done;
    auto fut = done.get_future();
    ASSERT_TRUE(pool.start_txn(layer, txn_test::Task([&](c_txn_dscr* txn) {
                                   txn_notify_started(txn);
                                   fn(txn);
                                   done.set_value();
                               }),
                               nullptr));
    fut.get();
}

TEST_F(GpioTest, AHostWriteGoesToTheDevicesTwicePerPin) {
    // The device acknowledges, as unicast sends ask it to. A send whose acknowledgement came late
    // (a slow, sanitised run) is sent again with its transaction id: counted once.
    std::vector<std::string> got;
    std::set<uint32_t> seen;
    std::thread device([&] {
        while (auto pk = device_.RecvData(1000)) {
            device_.Ack(*pk);
            if (!seen.insert(pk->tid()).second) continue;
            auto m = pk->msg();
            ASSERT_TRUE(m);
            got.push_back(fakehost::TagToText(m->tag) + "{" + fakehost::TagToText(m->items[0].tag) +
                          "=" + std::to_string(m->items[0].number) + "}");
        }
    });
    auto write = EngineMsg("WRNI{GPIO=WRNI{LPID=00000003,PINN=[07,08],VALL=[C0,80]}}");
    OnTxn(pool_, &acl_, [&](c_txn_dscr* txn) { EXPECT_TRUE(uis_.handle_msg(txn, write.get())); });
    device.join();
    EXPECT_EQ(got, (std::vector<std::string>{"WRNI{00000307=192}", "WRNI{00000307=192}",
                                             "WRNI{00000308=128}", "WRNI{00000308=128}"}));
}

TEST_F(GpioTest, AMalformedHostWriteWritesNothing) {
    const char* cases[] = {
        "WRNI{GPIO=WRNI{LPID=00000003,PINN=[07,08,06],VALL=[C0,80]}}",  // counts differ
        "WRNI{GPIO=WRNI{LPID=00000003,VALL=[C0]}}",                     // no PINN
        "WRNI{GPIO=WRNI{LPID=00000003,PINN=[0007],VALL=[00C0]}}",       // not byte blocks
        "WRNI{GPIO=WRIN{LPID=00000003,PINN=[07],VALL=[C0]}}",           // not a WRNI
        "WRNI{GPIO=01}",                                                // not a message
        "WRNI{GPIO=WRNI{LPID=00000000,PINN=[07],VALL=[C0]}}",           // port 0: none
    };
    for (const char* text : cases) {
        auto write = EngineMsg(text);
        OnTxn(pool_, &acl_,
              [&](c_txn_dscr* txn) { EXPECT_TRUE(uis_.handle_msg(txn, write.get())); });
        EXPECT_FALSE(device_.Recv(100)) << text;
    }
}

TEST_F(GpioTest, RestartReopensTheSocketOnItsPort) {
    // The group here is a unicast address, so the join after the reopen fails (and says so).
    testing::internal::CaptureStdout();
    bool restarted = true;
    OnTxn(pool_, &acl_, [&](c_txn_dscr*) { restarted = gpio_.restart(); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(restarted);
    EXPECT_NE(out.find("c_rudp_mcast_if_layer<p_t_cfg> ::join_grp: rudp_rx.JoinMcastGroup failure"),
              std::string::npos);
    EXPECT_EQ(gpio_.m_grp_net, 0u);
    EXPECT_EQ(gpio_.bound_port(), gpio_cfg_.local_port);
    // Still receiving on the port after the reopen.
    Indicate("INDI{0000010A=01}");
    ASSERT_TRUE(SeenCount(2));
}

}  // namespace
