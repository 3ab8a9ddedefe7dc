// Scaffolding for the channel tests: the console object `g_acl` driven on real transactions,
// against the loopback peers of rpl_support.h.
//
// - The configured-channel table is installed for the test (all 64 channels by default) and put
//   back to the supervisor's at the end.
// - `ResetChannel(k)` rebuilds channel k as the console builds it at start-up (fresh record,
//   index and tag), so every case starts from the same record whatever the case before did; the
//   console's show-change state and the seam counters are reset with it. Cases run in one process
//   and share g_acl: a case resets what it touches in SetUp (all 64 channels).
// - An engine thread answers every request the way the mixing engine does: a write is echoed
//   with the value asked for, the CHST block is answered with `chst_` (or refused when it is
//   empty). `engine_rule_` may answer a request differently: it gets the request's text and
//   returns the answer text, "" for no answer at all, or nullopt for the usual echo.
// - A device thread collects every logic-port write (each write is sent twice; the copies are
//   folded by their stamp address).
// - `Request`/`Wrin` serve a channel request on a transaction as if layer `from` had sent it and
//   hand back the channel's answer as text ("" when it gave none).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mixlogic/logic/acl.h"
#include "tests/logic/rpl_support.h"

namespace channel_test {

using namespace rpl_test;

// A message from the test codec's text form, as the engine's CMsg2.
inline std::unique_ptr<CMsg2> MsgFromText(const std::string& text) {
    fakehost::Msg msg;
    std::string error;
    EXPECT_TRUE(fakehost::ParseMsgText(text, &msg, &error)) << text << ": " << error;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(fakehost::EncodeMsg(msg, &bytes, &error)) << error;
    return std::make_unique<CMsg2>(bytes.data(), bytes.size());
}

// The engine's message as the test codec's text, without stamp items.
inline std::string TextOfMsg(CMsg2* msg) {
    if (!msg) return "";
    std::vector<uint8_t> bytes(msg->GetSize());
    if (bytes.empty() || msg->Serialize(bytes.data()) != bytes.size()) return "?";
    fakehost::Msg decoded;
    if (!fakehost::DecodeMsg(bytes.data(), bytes.size(), &decoded)) return "?";
    return BodyText(decoded);
}

// One logic-port output write.
struct PinWrite {
    uint32_t lpid;
    uint8_t pin;
    uint8_t value;
    bool operator==(const PinWrite&) const = default;
};

inline void PrintTo(const PinWrite& w, std::ostream* os) {
    *os << "{lpid " << w.lpid << " pin " << int(w.pin) << " = " << std::hex << int(w.value)
        << std::dec << "}";
}

inline void ResetChannel(unsigned k) {
    acl::c_channel& ch = g_acl.m_channels[k];
    std::destroy_at(&ch);
    std::construct_at(&ch);
    ch.index = k;
    ch.obj_tag = acl_channel_tag(k);
}

class ChannelTest : public RplTest {
protected:
    void SetUp() override {
        RplTest::SetUp();
        if (HasFatalFailure()) return;
        std::array<uint8_t, 64> table;
        table.fill(1);
        acl_set_channel_table_for_test(&table, false);
        for (unsigned k = 0; k < 64; ++k) ResetChannel(k);
        g_acl.m_channel_changed.fill(0);
        g_acl.m_schg = 0;
        for (auto* counter :
             {&acl::g_channel_seam_calls.change_source, &acl::g_channel_seam_calls.primary_source,
              &acl::g_channel_seam_calls.talk, &acl::g_channel_seam_calls.hp_attr,
              &acl::g_channel_seam_calls.aux_master_gain})
            counter->store(0);
        running_ = true;
        engine_thread_ = std::thread([this] { EngineLoop(); });
        device_thread_ = std::thread([this] { DeviceLoop(); });
    }

    void TearDown() override {
        running_ = false;
        if (engine_thread_.joinable()) engine_thread_.join();
        if (device_thread_.joinable()) device_thread_.join();
        RplTest::TearDown();
        acl_set_channel_table_for_test(nullptr, false);
    }

    // Channel k's record.
    acl::c_channel& Ch(unsigned k) { return g_acl.m_channels[k]; }

    // Serves `text` (a WRIN, READ or WRNI message) for channel k on a transaction as if layer
    // `from` had sent it; the channel's answer as text, "" when none.
    std::string Request(unsigned k, const std::string& text, uint16_t from = kLayerAcl) {
        std::shared_ptr<CMsg2> msg = MsgFromText(text);
        auto answer = std::make_shared<std::promise<std::string>>();
        auto result = answer->get_future();
        c_layer* sender = from == kLayerShc ? static_cast<c_layer*>(&shc_) : &acl_;
        const std::function<void(c_txn_dscr*)> serve = [this, k, msg](c_txn_dscr* txn) {
            acl::c_channel& ch = Ch(k);
            if (msg->Tag() == kTagRead)
                ch.on_read(msg.get());
            else if (msg->Tag() == kTagWrni)
                ch.on_wrni(msg.get());
            else
                ch.on_msg(txn, msg.get());
        };
        EXPECT_TRUE(g_svsr.start_txn(sender, txn_test::Task([this, serve, answer](c_txn_dscr* txn) {
                                         txn_notify_started(txn);
                                         CMsg2 request;
                                         request.SetTag(kTagWrin);
                                         txn_stamp_request(txn, &request);
                                         t_served = &serve;
                                         txn_serve_request(txn, &request, &acl_);
                                         t_served = nullptr;
                                         // The channel's answer went to the frame that sent
                                         // the request.
                                         std::unique_ptr<CMsg2> reply = txn_pop_reply(txn);
                                         answer->set_value(TextOfMsg(reply.get()));
                                     }),
                                     nullptr));
        return result.get();
    }
    std::string Wrin(unsigned k, const std::string& items, uint16_t from = kLayerAcl) {
        return Request(k, "WRIN{" + items + "}", from);
    }

    // Runs fn on a transaction that serves no request.
    void OnTxn(std::function<void()> fn) {
        Run([&](c_txn_dscr*) { fn(); }).get();
    }

    // Everything the engine was asked so far (request texts), and forgetting it.
    std::vector<std::string> EngineRequests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void ClearEngineRequests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }
    // Logic-port writes once at least `expected` came (or after 2 s); then waits `settle_ms`
    // more for writes that should not come.
    std::vector<PinWrite> Pins(size_t expected, int settle_ms = 100) {
        WaitFor(
            [&] {
                std::lock_guard lock(mutex_);
                return pins_.size() >= expected;
            },
            std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
        std::lock_guard lock(mutex_);
        return pins_;
    }
    void ClearPins() {
        std::lock_guard lock(mutex_);
        pins_.clear();
    }
    // Host indications (not log lines) that arrive within timeout_ms of each other.
    std::vector<std::string> Indications(int timeout_ms = 300) {
        std::vector<std::string> out;
        for (;;) {
            std::string text = NextIndication(timeout_ms);
            if (text.empty()) return out;
            out.push_back(text);
        }
    }

    void SetEngineRule(std::function<std::optional<std::string>(const std::string&)> rule) {
        std::lock_guard lock(mutex_);
        engine_rule_ = std::move(rule);
    }
    void SetChst(std::vector<uint8_t> block) {
        std::lock_guard lock(mutex_);
        chst_ = std::move(block);
    }

private:
    void EngineLoop() {
        while (running_) {
            auto request = engine_.Next(20);
            if (!request) continue;
            std::optional<std::string> answer;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request->body);
                if (engine_rule_) answer = engine_rule_(request->body);
                if (!answer) answer = DefaultAnswer(request->body);
            }
            if (!answer->empty()) engine_.Reply(*request, *answer);
        }
    }

    // Called under mutex_.
    std::string DefaultAnswer(const std::string& body) {
        if (body.rfind("NEST{DATA=READ{CHST=", 0) == 0) {
            if (chst_.empty()) return "STAT{CODE=00000002}";
            std::string text = "NEST{DATA=INDI{CHST=[";
            char hex[4];
            for (size_t i = 0; i < chst_.size(); ++i) {
                std::snprintf(hex, sizeof hex, i ? ",%02X" : "%02X", chst_[i]);
                text += hex;
            }
            return text + "]}}";
        }
        // The display records the monitors read after a switch: blocks of their sizes.
        for (const auto& [tag, size] : {std::pair{"CRSR", 156}, std::pair{"STSR", 72}}) {
            if (body.rfind(std::string("NEST{DATA=READ{") + tag + "=", 0) != 0) continue;
            std::string text = std::string("NEST{DATA=INDI{") + tag + "=[01";
            for (int i = 1; i < size; ++i) text += ",00";
            return text + "]}}";
        }
        std::string answer = body;
        const size_t at = answer.find("=WRIN{");
        if (answer.rfind("NEST{", 0) != 0 || at == std::string::npos) return "";
        answer.replace(at, 6, "=INDI{");
        return answer;
    }

    void DeviceLoop() {
        uint64_t last_address = 0;
        while (running_) {
            auto request = device_.Next(20);
            if (!request) continue;
            if (request->address != 0 && request->address == last_address) continue;
            last_address = request->address;
            for (const fakehost::Item& item : request->msg.items) {
                if (item.tag == fakehost::kTagKind || item.tag == fakehost::kTagReply ||
                    item.tag == fakehost::kTagFrom || item.type != 7)
                    continue;
                std::lock_guard lock(mutex_);
                pins_.push_back({item.tag >> 8, uint8_t(item.tag), uint8_t(item.number)});
            }
        }
    }

    std::atomic<bool> running_{false};
    std::thread engine_thread_;
    std::thread device_thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<PinWrite> pins_;
    std::vector<uint8_t> chst_;
    std::function<std::optional<std::string>(const std::string&)> engine_rule_;
};

}  // namespace channel_test
