// Scaffolding of the monitor tests: the rpl harness (rpl_support.h) with an engine peer that
// answers by itself, a way to serve a request and read its answer, and a reset of the monitors,
// channels and console flags of the global console object between cases.
//
// The automatic engine echoes every write (NEST{obj: WRIN{...}} -> NEST{obj: INDI{...}}, a flat
// WRIN -> INDI), answers the data-block reads of CRSR and STSR with the blocks the test set, and
// records every request body in order. A test can take over single requests with a hook: it
// (SetHook) returns the answer text, "" to leave the request unanswered, or nullopt for the
// default.
//
// Every case uses the global console object `g_acl`; `ResetConsole` puts back what these tests
// touch (it runs in SetUp), so the cases share one process.
#pragma once

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_util.h"
#include "tests/logic/rpl_support.h"

namespace mon_test {

using namespace rpl_test;

inline std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string text = "[";
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        if (i) text += ",";
        text += two;
    }
    return text + "]";
}

// The text of an engine-side message without its stamps, through the test codec.
inline std::string TextOfMsg(CMsg2* msg) {
    std::vector<uint8_t> bytes(msg->GetSize());
    if (bytes.empty() || msg->Serialize(bytes.data()) != bytes.size()) return "?";
    fakehost::Msg decoded;
    if (!fakehost::DecodeMsg(bytes.data(), bytes.size(), &decoded)) return "?";
    return BodyText(decoded);
}

class MonTest : public RplTest {
protected:
    void SetUp() override {
        RplTest::SetUp();
        ResetConsole();
        std::array<uint8_t, 64> table{};
        table.fill(1);
        acl_set_channel_table_for_test(&table, false);
        crsr_.assign(156, 0);
        stsr_.assign(72, 0);
        running_ = true;
        auto_engine_ = std::thread([this] { AutoEngine(); });
    }
    void TearDown() override {
        running_ = false;
        if (auto_engine_.joinable()) auto_engine_.join();
        acl_set_channel_table_for_test(nullptr, false);
        ResetConsole();
        RplTest::TearDown();
    }

    static void ResetConsole() {
        for (auto& ch : g_acl.m_channels) {
            ch.srct = 0;
            ch.onsw = 0;
            ch.rec1 = 0;
            ch.pho1 = 0;
            ch.prev = 0;
            ch.ttcr = 0;
            ch.ttst = 0;
            ch.ttpv = 0;
            std::memset(ch.srcn, 0, sizeof ch.srcn);
        }
        g_acl.m_rcmo_stat = 0;
        g_acl.m_schg = 0;
        g_acl.m_changed.fill(0);
        auto& cr = g_acl.m_cr_mon;
        auto& hp = g_acl.m_cr_hp;
        auto& pv = g_acl.m_preview;
        auto& st = g_acl.m_studio;
        for (acl::c_mon_base* m :
             {static_cast<acl::c_mon_base*>(&cr), static_cast<acl::c_mon_base*>(&hp),
              static_cast<acl::c_mon_base*>(&pv), static_cast<acl::c_mon_base*>(&st)}) {
            m->master_gain = -32768;
            m->gain_changed = 0;
            m->tag_changed = 0;
            m->src_tag = 0x30303030u;
            std::memset(m->src_name, 0, sizeof m->src_name);
        }
        cr.ssel = hp.ssel = st.ssel = 0;
        cr.srct = hp.srct = pv.srct = st.srct = 0;
        cr.srci = hp.srci = pv.srci = st.srci = 0xFFFFFFFFu;
        cr.fsid[0] = cr.fsid[1] = pv.fsid[0] = pv.fsid[1] = 0xFFFFFFFFu;
        cr.srci_changed = cr.ssel_changed = cr.lpid_changed = cr.mode_changed = 0;
        hp.srci_changed = hp.ssel_changed = hp.mode_changed = hp.indp_changed = 0;
        hp.pvmo_changed = 0;
        hp.indp = 2;
        hp.pvmo = 2;
        hp.fsid[0] = hp.fsid[1] = st.fsid[0] = st.fsid[1] = 0xFFFFFFFFu;
        pv.exid = 0xFFFFFFFFu;
        pv.exin[0] = pv.exin[1] = 0xFFFFFFFFu;
        hp.eq = acl::c_eq{};
        st.srci_changed = st.ssel_changed = st.lpid_changed = 0;
        cr.dign_changed = st.dign_changed = 0;
        cr.mute = pv.mute = st.mute = 1;
        cr.mucm = pv.mucm = st.mucm = 0;
        cr.mugn = pv.mugn = st.mugn = -32768;
        cr.dign = st.dign = 0;
        cr.dimd = st.dimd = 1;
        cr.dimc = st.dimc = 0;
        cr.saved_gain = st.saved_gain = -32768;
        cr.wlgt = st.wlgt = 0;
        cr.lpid = st.lpid = 0;
        cr.mode = hp.mode = 1;
        pv.sron = pv.exon = pv.preview_kind = 0;
    }

    // Runs fn while a transaction serves a request sent by layer `from`; the future gives the
    // answer of that request as text ("" when none was sent).
    std::future<std::string> ServeReply(uint16_t from, std::function<void(c_txn_dscr*)> fn) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto fut = done->get_future();
        c_layer* sender = from == kLayerShc ? static_cast<c_layer*>(&shc_) : &acl_;
        EXPECT_TRUE(g_svsr.start_txn(sender, txn_test::Task([this, fn, done](c_txn_dscr* txn) {
                                         txn_notify_started(txn);
                                         CMsg2 request;
                                         request.SetTag(FCC("WRIN"));
                                         txn_stamp_request(txn, &request);
                                         t_served = &fn;
                                         txn_serve_request(txn, &request, &acl_);
                                         t_served = nullptr;
                                         std::unique_ptr<CMsg2> reply = txn_pop_reply(txn);
                                         done->set_value(reply ? TextOfMsg(reply.get()) : "");
                                     }),
                                     nullptr));
        return fut;
    }

    // Serves `text` (a message in the test codec's text form) to monitor `mon` as the nested
    // message of a request from `from`; the answer as text.
    std::string Request(acl::c_mon_base& mon, const std::string& text, uint16_t from = kLayerAcl) {
        fakehost::Msg m;
        std::string error;
        EXPECT_TRUE(fakehost::ParseMsgText(text, &m, &error)) << error;
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(fakehost::EncodeMsg(m, &bytes, &error)) << error;
        auto msg = std::make_shared<CMsg2>(bytes.data(), bytes.size());
        return ServeReply(from, [&mon, msg](c_txn_dscr* txn) { mon.dispatch_msg(msg.get(), txn); })
            .get();
    }

    // Request bodies the engine got so far (and forgets them).
    std::vector<std::string> TakeRequests() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        out.swap(requests_);
        return out;
    }
    // Every host frame that is not a log line, until none comes for `quiet_ms`.
    std::vector<std::string> DrainIndications(int quiet_ms = 300) {
        std::vector<std::string> out;
        for (;;) {
            std::string text = NextIndication(quiet_ms);
            if (text.empty()) return out;
            out.push_back(text);
        }
    }
    std::vector<std::string> DrainLogs(int quiet_ms = 300) {
        std::vector<std::string> out;
        for (;;) {
            std::string text = NextLog(quiet_ms);
            if (text.empty()) return out;
            out.push_back(text);
        }
    }

    void SetBlock(std::vector<uint8_t>& block, size_t at, uint8_t v) {
        std::lock_guard lock(mutex_);
        block[at] = v;
    }

    // Takes over the answers (see the top of the file); null gives them back.
    void SetHook(std::function<std::optional<std::string>(const PeerRequest&)> fn) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(fn);
    }

    std::vector<uint8_t> crsr_;
    std::vector<uint8_t> stsr_;
    std::mutex mutex_;

private:
    std::optional<std::string> DefaultAnswer(const PeerRequest& r) {
        const fakehost::Msg& m = r.msg;
        if (m.tag == fakehost::Tag("WRNI")) return std::nullopt;
        if (m.tag == fakehost::Tag("WRIN")) {
            fakehost::Msg indi;
            indi.tag = fakehost::Tag("INDI");
            for (const auto& item : m.items) {
                if (item.tag != fakehost::kTagKind && item.tag != fakehost::kTagReply &&
                    item.tag != fakehost::kTagFrom)
                    indi.items.push_back(item);
            }
            return fakehost::MsgToText(indi);
        }
        if (m.tag != fakehost::Tag("NEST")) return std::nullopt;
        for (const auto& item : m.items) {
            if (item.type != 6 || item.nested.empty()) continue;
            fakehost::Msg inner = item.nested[0];
            fakehost::Msg nest;
            nest.tag = fakehost::Tag("NEST");
            if (inner.tag == fakehost::Tag("WRIN")) {
                inner.tag = fakehost::Tag("INDI");
            } else if (inner.tag == fakehost::Tag("READ") && item.tag == fakehost::Tag("DATA") &&
                       !inner.items.empty()) {
                const uint32_t block = inner.items[0].tag;
                std::lock_guard lock(mutex_);
                const std::vector<uint8_t>* bytes = block == fakehost::Tag("CRSR")   ? &crsr_
                                                    : block == fakehost::Tag("STSR") ? &stsr_
                                                                                     : nullptr;
                if (!bytes) return std::nullopt;
                return "NEST{DATA=INDI{" + fakehost::TagToText(block) + "=" + HexBytes(*bytes) +
                       "}}";
            } else {
                return std::nullopt;
            }
            nest.items.push_back(item);
            nest.items.back().nested[0] = inner;
            return fakehost::MsgToText(nest);
        }
        return std::nullopt;
    }

    void AutoEngine() {
        while (running_) {
            auto r = engine_.Next(50);
            if (!r) continue;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(r->body);
            }
            std::function<std::optional<std::string>(const PeerRequest&)> fn;
            {
                std::lock_guard lock(mutex_);
                fn = hook_;
            }
            std::optional<std::string> answer;
            if (fn) answer = fn(*r);
            if (!answer) answer = DefaultAnswer(*r);
            if (answer && !answer->empty()) engine_.Reply(*r, *answer);
        }
    }

    std::function<std::optional<std::string>(const PeerRequest&)> hook_;
    std::atomic<bool> running_{false};
    std::thread auto_engine_;
    std::vector<std::string> requests_;
};

}  // namespace mon_test
