// Scaffolding for the tests of the console object and its dispatcher: the engine, host and
// device peers of rpl_support.h, plus a way to post a message to the real console logic `g_acl`
// as a request of a chosen layer, the replies that request got back, and a reset of the console
// state the tests touch.
//
// Every case uses the one global g_acl. The fixture puts back what the cases change (console-wide
// attributes, flags, tables, the channel fields below, the configured-channel table) before and
// after each case, and closes the layer if a case left it open.
//
// `Dispatch(from, msg)` serves msg on a new transaction of layer `from` (the test console logic,
// id 2, stands for "anybody but the show profile service"; kLayerShc for the show profile
// service) through g_acl.handle_msg, the way a layer's post_msg serves a request, and returns
// every reply the console queued for it. `RunOn` runs code on a transaction and waits for it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "mixlogic/logic/acl.h"
#include "tests/logic/rpl_support.h"

namespace acl_test {

using namespace rpl_test;

// Puts the console state the tests touch back to its initial values.
inline void ResetAcl() {
    g_acl.m_met2_srsw = 1;
    g_acl.m_tmrm = 1;
    g_acl.m_tmrt = 3;
    g_acl.m_enbl = 0;
    g_acl.m_schg = 0;
    g_acl.m_changed.fill(0);
    g_acl.m_channel_changed.fill(0);
    g_acl.m_nsel_tbl.clear();
    g_acl.m_inde_tbl.clear();
    g_acl.m_tm01_tbl.clear();
    g_acl.m_tm02_tbl.clear();
    g_acl.m_preview.preview_kind = 0;
    g_acl.m_cr_mon.master_gain = -32768;
    for (c_acl::c_mon_base* mon : std::initializer_list<c_acl::c_mon_base*>{
             &g_acl.m_cr_mon, &g_acl.m_cr_hp, &g_acl.m_preview, &g_acl.m_studio})
        mon->loading_task_id = 0;
    for (auto& ch : g_acl.m_channels) {
        ch.onsw = 0;
        ch.srci = 0xFFFFFFFFu;
        ch.fsid[0] = ch.fsid[1] = 0xFFFFFFFFu;
        ch.psid = 0;
        ch.fagn = -32768;
        ch.prev = 0;
        ch.srcs = 0;
        ch.srct = 0;
        ch.ttox = 0;
        ch.enbl = 0xFFFF;
        ch.src_task_txn = 0;
        ch.hp_task_txn = 0;
    }
}

// The configured-channel table with channels n (1..64) configured, and the surround setting.
inline void ConfigureChannels(std::initializer_list<unsigned> numbers, bool surround = false) {
    std::array<uint8_t, 64> table{};
    for (unsigned n : numbers) table[n - 1] = 1;
    acl_set_channel_table_for_test(&table, surround);
}

class AclTest : public RplTest {
protected:
    void SetUp() override {
        ResetAcl();
        ConfigureChannels({});
        RplTest::SetUp();
        shc_.handler = [this](c_txn_dscr*, CMsg2* msg) {
            std::lock_guard lock(shc_mutex_);
            shc_got_.push_back(std::make_unique<CMsg2>(*msg));
            return true;
        };
    }
    void TearDown() override {
        if (g_acl.m_open.load()) RunOn([](c_txn_dscr*) { g_acl.close(); });
        RplTest::TearDown();
        acl_set_channel_table_for_test(nullptr, false);
        ResetAcl();
    }

    // Runs fn on a new transaction of the test console logic and waits until it returned.
    void RunOn(std::function<void(c_txn_dscr*)> fn) { Run(std::move(fn)).get(); }

    // Serves msg through g_acl as a request of layer `from` and returns the replies it got.
    // msg is served itself, not a copy (a copy would merge items of the same tag), and comes
    // back stamped as the request.
    std::vector<std::unique_ptr<CMsg2>> Dispatch(uint16_t from, CMsg2& msg) {
        std::vector<std::unique_ptr<CMsg2>> replies;
        c_layer* sender = from == kLayerShc ? static_cast<c_layer*>(&shc_) : &acl_;
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        EXPECT_TRUE(g_svsr.start_txn(sender, txn_test::Task([&, done](c_txn_dscr* txn) {
                                         txn_notify_started(txn);
                                         txn_stamp_request(txn, &msg);
                                         txn_serve_request(txn, &msg, &g_acl);
                                         while (auto reply = txn_pop_reply(txn))
                                             replies.push_back(std::move(reply));
                                         done->set_value();
                                     }),
                                     nullptr));
        fut.get();
        return replies;
    }

    // What the show profile service was sent so far (the test layer 4 answers nothing).
    std::vector<std::unique_ptr<CMsg2>> TakeShcRequests() {
        std::lock_guard lock(shc_mutex_);
        return std::move(shc_got_);
    }

    // The log lines written to the host up to a marker line logged now: everything logged before
    // this call, and nothing that a slower path might still log later.
    std::string LogsUntilNow() {
        host_log(7, "-- marker --");
        std::string all;
        for (;;) {
            const std::string line = NextLog();
            if (line.empty() || line.find("-- marker --") != std::string::npos) return all;
            all += line + "\n";
        }
    }

private:
    std::mutex shc_mutex_;
    std::vector<std::unique_ptr<CMsg2>> shc_got_;
};

// Message builders for requests.
inline CMsg2 Msg(uint32_t tag) {
    CMsg2 m;
    m.SetTag(tag);
    return m;
}

}  // namespace acl_test
