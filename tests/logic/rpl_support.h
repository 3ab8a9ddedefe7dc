// Scaffolding for console-logic tests that talk to the mixing engine, the logic ports and the
// host: a running supervisor whose connector (layer 3) points at a raw reliable-UDP engine peer
// on 127.0.0.1, whose GPIO service (layer 8) writes unicast to a raw device peer on 127.0.0.1,
// and whose host link is one end of a local seqpacket pair that the test reads. Test layers stand
// in for the console logic (2) and the show profile service (4). The peers speak the wire form
// with the test host's own codec (tools/fake_host), never with the engine's.
//
// Code under test runs on transactions: `Run` starts one for the test console logic; `Serve`
// runs the code while that transaction serves a request sent by the given layer, so that
// "who asked" (the show profile service or somebody else) is what the code under test sees.
//
// Peers: `engine_.Next()` returns the next request the engine got (acknowledged, so the sender
// waits only for the answer), `engine_.Reply(request, "NEST{CH01=INDI{FAGN=0005}}")` answers it
// as the engine does (stamped as the reply to that request). The device peer works the same.
// Host side: `NextHost()` is the next frame the engine wrote to the host as text; `NextLog()` and
// `NextIndication()` skip the other kind. `TraceCapture` collects the engine's console traces.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "common/platform/log.h"
#include "mixlogic/logic/rpl_req.h"
#include "mixlogic/runtime/gpio_svc.h"
#include "mixlogic/runtime/rudp_connector.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/trace.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/uis.h"
#include "tests/engine/iflayer_support.h"
#include "tests/engine/txn_support.h"
#include "tools/fake_host/host_link.h"
#include "tools/peer_common/host_msg.h"

namespace rpl_test {

using iflayer_test::kLoopback;
using iflayer_test::Packet;
using txn_test::WaitFor;

// The message without its stamp items, as text: what a request or answer says.
inline std::string BodyText(fakehost::Msg msg) {
    std::erase_if(msg.items, [](const fakehost::Item& item) {
        return item.tag == fakehost::kTagKind || item.tag == fakehost::kTagReply ||
               item.tag == fakehost::kTagFrom;
    });
    return fakehost::MsgToText(msg);
}

// One request as a peer received it.
struct PeerRequest {
    Packet packet;
    fakehost::Msg msg;
    std::string body;      // BodyText of the message
    uint64_t address = 0;  // its item -4 (0 when unstamped)
    uint64_t kind = 0;     // its item -3
    std::chrono::steady_clock::time_point at;
};

// A raw reliable-UDP peer on 127.0.0.1 that acknowledges every data packet it reads and answers
// requests stamped as the engine and the logic-port devices do.
class Peer : public iflayer_test::RawPeer {
public:
    // The port the engine side listens on, where answers go.
    void set_answer_port(uint16_t port) { answer_port_ = port; }

    // The next data packet, acknowledged; nullopt when none came within timeout_ms. A packet
    // sent again because its ACK was late is acknowledged and skipped, as a real peer's
    // reliable-UDP layer does.
    std::optional<PeerRequest> Next(int timeout_ms = 3000) {
        std::optional<Packet> pk;
        for (;;) {
            pk = RecvData(timeout_ms);
            if (!pk) return std::nullopt;
            if (pk->mode() == 'M') Ack(*pk);  // a unicast send waits for this
            const auto id = std::make_pair(pk->from_port, pk->tid());
            if (std::find(seen_.begin(), seen_.end(), id) == seen_.end()) {
                seen_.push_back(id);
                break;
            }
        }
        PeerRequest r;
        r.at = std::chrono::steady_clock::now();
        r.packet = *pk;
        auto m = pk->msg();
        if (!m) {
            ADD_FAILURE() << "undecodable packet";
            return r;
        }
        r.msg = *m;
        r.body = BodyText(*m);
        if (const fakehost::Item* a = fakehost::FindItem(*m, fakehost::kTagReply))
            r.address = a->number;
        if (const fakehost::Item* k = fakehost::FindItem(*m, fakehost::kTagKind))
            r.kind = k->number;
        return r;
    }

    // Sends `text` stamped as the reply to `request`.
    void Reply(const PeerRequest& request, const std::string& text) {
        fakehost::Msg msg;
        std::string error;
        ASSERT_TRUE(fakehost::ParseMsgText(text, &msg, &error)) << text << ": " << error;
        fakehost::SetItem(&msg, fakehost::MakeByte(fakehost::kTagKind, 2));
        fakehost::SetItem(&msg, fakehost::MakeQuad(fakehost::kTagReply, request.address));
        SendMsg(answer_port_, msg);
    }

private:
    uint16_t answer_port_ = 0;
    std::vector<std::pair<uint16_t, uint32_t>> seen_;  // (sender port, transfer id)
};

// A port nobody holds right now.
inline uint16_t FreeUdpPort() {
    iflayer_test::RawPeer probe;
    return probe.port();
}

// The replies a served request got, in order.
using Replies = std::vector<std::unique_ptr<CMsg2>>;

// The status left in a transaction.
inline int32_t StatusOf(c_txn_dscr* txn) {
    std::lock_guard lock(txn->m_mutex);
    return txn->m_status;
}

// Collects what the engine writes to its console (descriptor 1) while it lives, the Debug-level
// traces of each request included. One at a time.
class TraceCapture {
public:
    TraceCapture() : level_(engine_log_level()) {
        engine_set_log_level(quenda::kLogDebug);
        engine_trace_start();
        engine_trace_flush();
        ::testing::internal::CaptureStdout();
    }
    ~TraceCapture() {
        if (!taken_) Text();
    }
    // Everything traced so far; ends the capture.
    std::string Text() {
        engine_trace_flush(5000);
        taken_ = true;
        engine_set_log_level(level_);
        return ::testing::internal::GetCapturedStdout();
    }

private:
    const int level_;
    bool taken_ = false;
};

// Occurrences of `needle` in `text`.
inline int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

inline std::atomic<int> g_exit_calls{0};
inline void RecordExit(int) {
    ++g_exit_calls;
}

// The code Serve runs inside the served request, on the serving thread.
inline thread_local const std::function<void(c_txn_dscr*)>* t_served = nullptr;

class RplTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log_SetSink(txn_test::QuietSink);
        uis_set_exit_hook(&RecordExit);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, host_fds_), 0);
        ASSERT_TRUE(uis_.attach_link(host_fds_[0]));
        host_log_attach(&uis_);

        conn_cfg_.timeout_ms = 100;
        conn_cfg_.local_port = FreeUdpPort();
        conn_cfg_.engine_addr_net = htonl(kLoopback);
        conn_cfg_.engine_port = engine_.port();
        conn_.set_cfg(&conn_cfg_);
        engine_.set_answer_port(conn_cfg_.local_port);
        gpio_cfg_.timeout_ms = 100;
        gpio_cfg_.local_port = FreeUdpPort();
        gpio_cfg_.group_net = htonl(kLoopback);  // writes go to the test's device, unicast
        gpio_cfg_.group_port = device_.port();
        gpio_.set_cfg(&gpio_cfg_);
        gpio_.set_upper(&uis_);
        device_.set_answer_port(gpio_cfg_.local_port);

        acl_.handler = [](c_txn_dscr* txn, CMsg2*) {
            if (t_served) (*t_served)(txn);
            return true;
        };
        ASSERT_TRUE(pool_.set_layer(&acl_));
        ASSERT_TRUE(pool_.set_layer(&conn_));
        ASSERT_TRUE(pool_.set_layer(&shc_));
        ASSERT_TRUE(pool_.set_layer(&gpio_));
        ASSERT_TRUE(pool_.open());
        ASSERT_TRUE(conn_.m_open.load());
        ASSERT_TRUE(gpio_.m_open.load());
    }

    void TearDown() override {
        pool_.close();
        pool_.clear_layer(kLayerAcl);
        pool_.clear_layer(kLayerRpl);
        pool_.clear_layer(kLayerShc);
        pool_.clear_layer(kLayerGpioSvc);
        host_log_attach(nullptr);
        uis_.close();  // closes host_fds_[0]
        close(host_fds_[1]);
        uis_set_exit_hook(nullptr);
        Log_SetSink(nullptr);
    }

    // Runs fn on a new transaction of the test console logic (serving no request). The future
    // is ready when fn has returned.
    std::future<void> Run(std::function<void(c_txn_dscr*)> fn) {
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        EXPECT_TRUE(pool_.start_txn(&acl_, txn_test::Task([fn, done](c_txn_dscr* txn) {
            txn_notify_started(txn);
            fn(txn);
            done->set_value();
        }),
                                    nullptr));
        return fut;
    }

    // Runs fn on a new transaction while it serves, for the test console logic, a request sent
    // by layer `from` (kLayerAcl or kLayerShc).
    std::future<void> Serve(uint16_t from, std::function<void(c_txn_dscr*)> fn) {
        return ServeOn(from, &acl_, nullptr, std::move(fn), nullptr);
    }

    // Serves `request` (a plain WRIN when null; stamped here, served itself and not a copy) on a
    // new transaction of layer `from` through `target`; while it is served, the test console
    // logic's handler runs fn. Every reply queued for the request goes to *replies (when given)
    // before the future is ready. request and replies must outlive the future.
    std::future<void> ServeOn(uint16_t from, c_layer* target, CMsg2* request,
                              std::function<void(c_txn_dscr*)> fn, Replies* replies) {
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        c_layer* sender = from == kLayerShc ? static_cast<c_layer*>(&shc_) : &acl_;
        EXPECT_TRUE(pool_.start_txn(
            sender, txn_test::Task([target, request, fn, replies, done](c_txn_dscr* txn) {
                txn_notify_started(txn);
                CMsg2 plain;
                plain.SetTag(FCC("WRIN"));
                CMsg2* msg = request ? request : &plain;
                txn_stamp_request(txn, msg);
                t_served = fn ? &fn : nullptr;
                txn_serve_request(txn, msg, target);
                t_served = nullptr;
                while (auto reply = txn_pop_reply(txn)) {
                    if (replies) replies->push_back(std::move(reply));
                }
                done->set_value();
            }),
            nullptr));
        return fut;
    }

    // The next frame written to the host as text; "" when none came in time.
    std::string NextHost(int timeout_ms = 3000) {
        std::vector<uint8_t> body;
        if (fakehost::ReadFrame(host_fds_[1], &body, timeout_ms) != fakehost::ReadResult::kFrame)
            return "";
        fakehost::Msg msg;
        if (!fakehost::DecodeMsg(body.data(), body.size(), &msg)) return "?";
        return fakehost::MsgToText(msg);
    }
    // The next log line (SLOG frame) or the next other frame; "" when none came in time.
    std::string NextLog(int timeout_ms = 3000) { return NextOf(true, timeout_ms); }
    std::string NextIndication(int timeout_ms = 3000) { return NextOf(false, timeout_ms); }

    // The test's own engine, built first and ended last: the slot pool, its supervisor and the
    // host link (not registered: the test reads the host end of its link itself).
    c_txn_pool pool_;
    c_svsr svsr_{pool_};
    c_uis uis_{pool_};
    Peer engine_;
    Peer device_;
    c_rudp_connector_cfg conn_cfg_;
    c_gpio_svc_cfg gpio_cfg_;
    c_rudp_connector conn_;
    c_gpio_svc gpio_;
    txn_test::TestLayer acl_{kLayerAcl};
    txn_test::TestLayer shc_{kLayerShc};
    int host_fds_[2] = {-1, -1};
    // What the requests under test are handed: the connector and the host link.
    const c_rpl_peers peers_{&conn_, &uis_};

private:
    std::string NextOf(bool log, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            std::string text = NextHost(int(left.count()));
            if (text.empty()) return "";
            if ((text.rfind("SLOG{", 0) == 0) == log) return text;
        }
    }
};

}  // namespace rpl_test
