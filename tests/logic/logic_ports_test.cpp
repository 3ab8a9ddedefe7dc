// Logic ports against a raw device peer on loopback (the GPIO service writes to it unicast in
// place of the devices' multicast group): pin keys, the doubled writes, the order of the five
// outputs, the read's answer by pin 9 and its two 100 ms windows, and the transaction sleep.
#include "mixlogic/logic/logic_ports.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tests/logic/rpl_support.h"

namespace {

using namespace rpl_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class LogicPortsTest : public RplTest {
protected:
    // Bodies of the requests the device gets until it has been quiet for quiet_ms.
    std::vector<std::string> DeviceBodies(int quiet_ms = 150) {
        std::vector<std::string> bodies;
        while (auto r = device_.Next(quiet_ms)) bodies.push_back(r->body);
        return bodies;
    }
    // Answers a read with `text`. The read's windows are only 100 ms: on a loaded machine the
    // answer may miss the first, so a second request (same address) is answered as well.
    void AnswerRead(const PeerRequest& request, const std::string& text) {
        device_.Reply(request, text);
        if (auto again = device_.Next(250)) device_.Reply(*again, text);
    }
};

TEST_F(LogicPortsTest, LogicPortZeroSendsNothing) {
    std::atomic<bool> one{false}, five{false};
    auto done = Run([&](c_txn_dscr*) {
        one = gpio_write_attrb(0, 8, kGpioOn);
        five = gpio_write_pins(0, nullptr);
    });
    EXPECT_TRUE(DeviceBodies().empty());
    done.get();
    EXPECT_TRUE(one);
    EXPECT_TRUE(five);
}

// The key keeps the low 23 bits of the LPID above the pin; each write goes out twice, stamped.
TEST_F(LogicPortsTest, APinWriteGoesOutTwiceUnderItsKey) {
    const struct {
        uint32_t lpid;
        const char* body;
    } cases[] = {
        {3, "WRNI{00000307=C0}"},
        {0x00800003, "WRNI{00000307=C0}"},  // bit 23 cut
        {0xFF000003, "WRNI{00000307=C0}"},  // high bits cut
        {0x007FFFFF, "WRNI{7FFFFF07=C0}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lpid);
        std::atomic<bool> ok{false};
        auto done = Run([&](c_txn_dscr*) { ok = gpio_write_attrb(c.lpid, 7, kGpioOn); });
        std::vector<PeerRequest> got;
        while (auto r = device_.Next(150)) got.push_back(*r);
        done.get();
        EXPECT_TRUE(ok);
        ASSERT_EQ(got.size(), 2u);
        for (const auto& r : got) {
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.kind, 1u);
        }
        EXPECT_EQ(got[0].address, got[1].address);  // one request sent twice
    }
}

TEST_F(LogicPortsTest, TheFiveOutputsAreWrittenEightDownToFour) {
    const uint8_t values[5] = {0xC0, 0x80, 0xCA, 0x80, 0xC0};
    const struct {
        const char* name;
        const uint8_t* bytes;
        std::array<const char*, 5> expected;
    } cases[] = {
        {"no bytes: all off",
         nullptr,
         {"WRNI{00000508=80}", "WRNI{00000507=80}", "WRNI{00000506=80}", "WRNI{00000505=80}",
          "WRNI{00000504=80}"}},
        {"bytes 0 to 4",
         values,
         {"WRNI{00000508=C0}", "WRNI{00000507=80}", "WRNI{00000506=CA}", "WRNI{00000505=80}",
          "WRNI{00000504=C0}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> ok{false};
        auto done = Run([&](c_txn_dscr*) { ok = gpio_write_pins(5, c.bytes); });
        const std::vector<std::string> bodies = DeviceBodies();
        done.get();
        EXPECT_TRUE(ok);
        ASSERT_EQ(bodies.size(), 10u);
        for (size_t i = 0; i < 10; ++i) EXPECT_EQ(bodies[i], c.expected[i / 2]) << i;
    }
}

// What the answer holds becomes the five result bytes, pin 13 first.
TEST_F(LogicPortsTest, AReadAnswerIsTheReplyHoldingPinNine) {
    const struct {
        const char* name;
        const char* answer;
        std::array<uint8_t, 5> expected;
    } cases[] = {
        {"pins 9 and 13 only", "INDI{00000209=00,0000020D=01}", {1, 0, 0, 0, 0}},
        {"all five",
         "INDI{00000209=01,0000020A=00,0000020B=01,0000020C=00,0000020D=00}",
         {0, 0, 1, 0, 1}},
        {"pin 9 as a short reads 0", "INDI{00000209=0001,0000020A=01}", {0, 0, 0, 1, 0}},
        {"the verb is not looked at", "STAT{00000209=01}", {0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> ok{false};
        uint8_t out[5] = {9, 9, 9, 9, 9};
        auto done = Run([&](c_txn_dscr*) { ok = gpio_read_inputs(2, out); });
        auto req = device_.Next();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->body, "READ{00000209=01,0000020A=01,0000020B=01,0000020C=01,0000020D=01}");
        EXPECT_EQ(req->kind, 1u);
        AnswerRead(*req, c.answer);
        done.get();
        EXPECT_TRUE(ok);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 5),
                  std::vector<uint8_t>(c.expected.begin(), c.expected.end()));
    }
}

TEST_F(LogicPortsTest, RepliesWithoutPinNineAreDroppedAndTheWaitGoesOn) {
    std::atomic<bool> ok{false};
    uint8_t out[5] = {};
    auto done = Run([&](c_txn_dscr*) { ok = gpio_read_inputs(2, out); });
    auto req = device_.Next();
    ASSERT_TRUE(req);
    device_.Reply(*req, "INDI{0000020A=01}");
    AnswerRead(*req, "INDI{00000209=01}");
    done.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out[4], 1);
    EXPECT_EQ(out[3], 0);
}

TEST_F(LogicPortsTest, AnUnansweredFirstWindowSendsTheReadAgain) {
    std::atomic<bool> ok{false};
    uint8_t out[5] = {};
    auto done = Run([&](c_txn_dscr*) { ok = gpio_read_inputs(4, out); });
    auto first = device_.Next();
    ASSERT_TRUE(first);
    auto second = device_.Next();
    ASSERT_TRUE(second);
    EXPECT_GE(second->at - first->at, milliseconds(90));
    EXPECT_EQ(second->body, first->body);
    device_.Reply(*second, "INDI{00000409=01}");
    done.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out[4], 1);
}

TEST_F(LogicPortsTest, ASilentDeviceFailsTheReadAfterTwoWindows) {
    std::atomic<bool> ok{true};
    uint8_t out[5] = {7, 7, 7, 7, 7};
    const auto start = steady_clock::now();
    auto done = Run([&](c_txn_dscr*) { ok = gpio_read_inputs(4, out); });
    EXPECT_EQ(DeviceBodies().size(), 2u);  // acknowledged, never answered
    done.get();
    const auto took = steady_clock::now() - start;
    EXPECT_FALSE(ok);
    EXPECT_GE(took, milliseconds(190));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), std::vector<uint8_t>(5, 0));
}

TEST_F(LogicPortsTest, ASleepEndsAtItsDeadlineOrWhenTheTransactionIsStopped) {
    std::atomic<bool> slept{false};
    const auto start = steady_clock::now();
    Run([&](c_txn_dscr*) {
        deadline_rec d{{0, 50000}, {}};
        set_deadline(&d);
        slept = txn_sleep(&d);
    }).get();
    EXPECT_TRUE(slept);
    EXPECT_GE(steady_clock::now() - start, milliseconds(45));

    std::atomic<bool> result{true};
    std::atomic<int32_t> status{0};
    std::atomic<bool> sleeping{false};
    uint32_t id = 0;
    auto done = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(pool_.start_txn(&acl_, txn_test::Task([&, done](c_txn_dscr* txn) {
        txn_notify_started(txn);
        deadline_rec d{{30, 0}, {}};
        set_deadline(&d);
        sleeping = true;
        result = txn_sleep(&d);
        status = StatusOf(txn);
        done->set_value();
    }),
                                &id));
    ASSERT_TRUE(WaitFor([&] { return sleeping.load(); }));
    ASSERT_TRUE(pool_.cancel_txn(&id));
    done->get_future().get();
    EXPECT_FALSE(result);
    EXPECT_EQ(status, kTxnStopped);
}

}  // namespace
