// The fixture of the console object and dispatcher tests: the harness of logic_support.h with no
// channel configured and the engine and device peers left raw (the cases answer requests
// themselves), a way to post a message to the case's console (`console_`) as a request of a
// chosen layer, and what the show profile service was sent.
//
// `Dispatch(from, msg)` serves msg on a new transaction of layer `from` (the test console logic,
// id 2, stands for "anybody but the show profile service"; kLayerShc for the show profile
// service) through console_.handle_msg, the way a layer's post_msg serves a request, and returns
// every reply the console queued for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mixlogic/logic/acl.h"
#include "tests/logic/logic_support.h"

namespace acl_test {

using namespace logic_test;

class AclTest : public LogicTest {
protected:
    AclTest() : LogicTest(Options{.channels = {}, .echo_engine = false, .pin_recorder = false}) {}

    void SetUp() override {
        LogicTest::SetUp();
        if (HasFatalFailure()) return;
        shc_.handler = [this](c_txn_dscr*, CMsg2* msg) {
            std::lock_guard lock(shc_mutex_);
            shc_got_.push_back(std::make_unique<CMsg2>(*msg));
            return true;
        };
    }

    // Serves msg through console_ as a request of layer `from` and returns the replies it got.
    // msg is served itself, not a copy (a copy would merge items of the same tag), and comes
    // back stamped as the request.
    Replies Dispatch(uint16_t from, CMsg2& msg) {
        Replies replies;
        ServeOn(from, &console_, &msg, nullptr, &replies).get();
        return replies;
    }

    // What the show profile service was sent so far (the test layer 4 answers nothing).
    Replies TakeShcRequests() {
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
    Replies shc_got_;
};

// Message builders for requests.
inline CMsg2 Msg(uint32_t tag) {
    CMsg2 m;
    m.SetTag(tag);
    return m;
}

}  // namespace acl_test
