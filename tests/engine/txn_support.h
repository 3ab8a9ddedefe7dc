// Scaffolding for the transaction and layer tests: layers whose behaviour a test plugs in, a task
// that runs a function, a message that counts its deletions, and a fixture that builds its own
// slot pool and supervisor, opens the pool with three such layers registered (the test thread
// becomes slot 0) and closes it again.
//
// Test code runs on slot threads as often as on the test thread; gtest's assertions are safe
// from any thread, and every value a task hands back travels through an atomic or a promise.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/cmsg/cmsg2.h"
#include "common/platform/log.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/txn_pool.h"

namespace txn_test {

// Slot threads log their start and end; 79 of them per test would bury the test output.
inline void QuietSink(int, const char*) {}

class TestLayer : public c_layer {
public:
    explicit TestLayer(uint16_t id) : c_layer(id) {}

    bool open() override {
        ++opens;
        if (fail_open) return false;
        m_open = 1;
        if (on_open) on_open(this);
        return true;
    }
    void close() override {
        ++closes;
        m_open = 0;
    }
    bool handle_msg(c_txn_dscr* txn, CMsg2* msg) override {
        ++handled;
        return handler ? handler(txn, msg) : true;
    }
    bool discards_pending_replies() override { return discards; }
    void run(c_txn_dscr* txn) override {
        if (!txn->m_task && body) {
            body(txn);
            return;
        }
        c_layer::run(txn);
    }

    std::function<bool(c_txn_dscr*, CMsg2*)> handler;
    std::function<void(c_txn_dscr*)> body;  // run without a task descriptor
    std::function<void(TestLayer*)> on_open;
    bool fail_open = false;
    bool discards = true;
    std::atomic<int> opens{0}, closes{0}, handled{0};
};

// A task that runs a function on its slot.
class FnTask : public c_txn_dscr::c_task_dscr {
public:
    explicit FnTask(std::function<void(c_txn_dscr*)> fn) : fn_(std::move(fn)) {}
    void run() override { fn_(txn_current()); }

private:
    std::function<void(c_txn_dscr*)> fn_;
};

inline std::unique_ptr<c_txn_dscr::c_task_dscr> Task(std::function<void(c_txn_dscr*)> fn) {
    return std::make_unique<FnTask>(std::move(fn));
}

// A message that counts its deletions, to show who freed what.
inline std::atomic<int> g_counted_deleted{0};
class CountedMsg : public CMsg2 {
public:
    explicit CountedMsg(uint32_t tag) { SetTag(tag); }
    ~CountedMsg() override { ++g_counted_deleted; }
};

// Waits (bounded) until cond() holds.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline deadline_rec DeadlineIn(uint32_t ms) {
    deadline_rec d{{ms / 1000, (ms % 1000) * 1000}, {}};
    set_deadline(&d);
    return d;
}

// A reply as a peer would send it: stamped kind 2 and the request's address.
inline std::unique_ptr<CMsg2> ReplyTo(uint64_t address, uint32_t tag = FCC("INDI")) {
    auto reply = std::make_unique<CMsg2>();
    reply->SetTag(tag);
    reply->SetByte(kTagStampKind, kStampReply);
    reply->SetQuad(kTagStampAddr, address);
    return reply;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log_SetSink(QuietSink);
        ASSERT_TRUE(pool_.set_layer(&acl_));
        ASSERT_TRUE(pool_.set_layer(&shc_));
        ASSERT_TRUE(pool_.set_layer(&ssc_));
        ASSERT_TRUE(pool_.open());
    }
    void TearDown() override {
        pool_.close();
        pool_.clear_layer(kLayerAcl);
        pool_.clear_layer(kLayerShc);
        pool_.clear_layer(kLayerSsc);
        Log_SetSink(nullptr);
    }
    // Every started transaction has ended and given its slot back.
    bool AllIdle() {
        return WaitFor([this] { return pool_.busy_count() == 1; });
    }

    // Built first and ended last: the layers below and every transaction point into it.
    c_txn_pool pool_;
    c_svsr svsr_{pool_};
    TestLayer acl_{kLayerAcl};
    TestLayer shc_{kLayerShc};
    TestLayer ssc_{kLayerSsc};
};

}  // namespace txn_test
