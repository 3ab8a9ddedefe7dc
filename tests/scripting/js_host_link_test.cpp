// host.sendCmsgRq over the engine link to an engine of the test's own on 127.0.0.1: the request
// goes out with its trailer, the reply resumes the waiting call through the host's CmsgReply, a
// reply that does not match is left for onRecvMsg, and a silent peer ends the wait with null and the
// time-out warning at the waiting call's position. The link runs its own client thread; the
// script host runs on the test's thread.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/cmsg/msg_tags.h"
#include "host/runtime/comm.h"
#include "tests/host/comm_peer.h"
#include "tests/scripting/js_host_support.h"

namespace {

using comm_peer::Bytes;
using quenda::kLogWarning;

constexpr uint32_t kCh01 = 0x43483031;  // "CH01"

// A reply as the engine link hands it over: the header filled, the bytes of the message.
std::unique_ptr<CommMsg> Reply(uint32_t thread, uint32_t counter, const Bytes& bytes) {
    auto msg = CommMsg::Make(uint32_t(bytes.size()));
    msg->ClearHeader();
    msg->kind = kStampReply;
    for (int i = 0; i < 4; ++i) {
        msg->reply[i] = uint8_t(thread >> (8 * i));
        msg->reply[4 + i] = uint8_t(counter >> (8 * i));
    }
    std::memcpy(msg->bytes.get(), bytes.data(), bytes.size());
    return msg;
}

class JsHostLink : public js_host_test::JsHostFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine_.ok());
        Comm_Init();
    }
    void TearDown() override { Comm_Close(); }

    void StartConnected(const std::string& script) {
        ASSERT_NO_FATAL_FAILURE(Start(script));
        ASSERT_TRUE(Comm_Connect(engine_.Address().c_str()));
        ASSERT_TRUE(engine_.Accept());
        ASSERT_TRUE(log_.WaitFor("comm_tcp: connection to ACL established")) << AllLines();
    }

    comm_peer::TcpEngine engine_;
    const Bytes reply_ = comm_peer::Msg(kTagIndi).U32(kCh01, 33);
};

TEST_F(JsHostLink, ARequestGoesOutWithItsTrailerAndTheReplyResumesIt) {
    ASSERT_NO_FATAL_FAILURE(
        StartConnected("var got;\nfunction* onKey(ch) {\n  var r = yield host.sendCmsgRq({id: "
                       "'READ', dCH01: ch}, 500);\n"
                       "  got = r.id + ' ' + r.dCH01; }\n"));
    ASSERT_TRUE(CallD("onKey", 5));
    EXPECT_EQ(State(0), ScriptState::kWait);
    const auto sent = engine_.ReadFrame();
    ASSERT_TRUE(sent);
    const Bytes expected = {'R',  'E', 'A', 'D',  0,    3,    'C',  'H', '0', '1',  1,    0,
                            0,    0,   5,   0xFF, 0xFF, 0xFF, 0xFD, 7,   1,   0xFF, 0xFF, 0xFF,
                            0xFF, 9,   0,   0,    0,    0,    1,    0,   0,   0};
    EXPECT_EQ(*sent, expected);
    // A reply to another request of the thread is not this call's; it goes to onRecvMsg.
    EXPECT_FALSE(host_.CmsgReply(Reply(0, 2, reply_).get()));
    EXPECT_FALSE(host_.CmsgReply(Reply(16, 1, reply_).get()));
    auto request = Reply(0, 1, reply_);
    request->kind = kStampRequest;
    EXPECT_FALSE(host_.CmsgReply(request.get()));
    EXPECT_EQ(State(0), ScriptState::kWait);
    EXPECT_TRUE(host_.CmsgReply(Reply(0, 1, reply_).get()));
    EXPECT_EQ(State(0), ScriptState::kIdle);
    EXPECT_EQ(Eval("got"), "INDI 33");
    // The same reply again finds nobody waiting.
    EXPECT_FALSE(host_.CmsgReply(Reply(0, 1, reply_).get()));
}

TEST_F(JsHostLink, ASilentPeerEndsTheWaitWithNullAndAWarningAtTheCall) {
    ASSERT_NO_FATAL_FAILURE(
        StartConnected("var got = 'none';\nfunction* onKey() {\n  got = yield host.sendCmsgRq({id: "
                       "'READ'}, 500);\n}\n"
                       "function* late() { got = yield host.sendCmsgRq({id: 'READ'}, -5); }\n"
                       "function* now() { got = yield host.sendCmsgRq({id: 'READ'}, 0); }\n"));
    ASSERT_TRUE(Call("onKey"));
    Tick(499);
    EXPECT_EQ(State(0), ScriptState::kWait);
    Tick(1);
    EXPECT_EQ(State(0), ScriptState::kIdle);
    EXPECT_EQ(Eval("got"), "null");
    EXPECT_TRUE(Logged(kLogWarning, "js: scripts/main.js:3: warning: Cmsg request timed out 0:1"))
        << AllLines();
    // The reply that comes after the time-out is an ordinary message.
    EXPECT_FALSE(host_.CmsgReply(Reply(0, 1, reply_).get()));
    // A negative time-out waits the default second; 0 ends at the next tick.
    ASSERT_TRUE(Call("late"));
    Tick(999);
    EXPECT_EQ(State(0), ScriptState::kWait);
    Tick(1);
    EXPECT_EQ(State(0), ScriptState::kIdle);
    ASSERT_TRUE(Call("now"));
    EXPECT_EQ(State(0), ScriptState::kWait);
    Tick();
    EXPECT_EQ(State(0), ScriptState::kIdle);
    EXPECT_TRUE(Logged(kLogWarning, "js: scripts/main.js:6: warning: Cmsg request timed out 0:3"))
        << AllLines();
}

// A sleep, a request and a sleep in a helper called with yield*, resumed in another order than
// they suspended, with a compacting collection before each step.
TEST_F(JsHostLink, ARequestResumesAmongSleepsAcrossACompactingCollection) {
    ASSERT_NO_FATAL_FAILURE(StartConnected(
        "var trace = [];\n"
        "function big(tag) { var a = []; for (var i = 0; i < 3000; i++) a.push('v' + tag + i);"
        " return a; }\n"
        "function* sleeper() { var m = big(1); yield host.sleep(100); trace.push(m[2999]); }\n"
        "function* requester() { var m = big(2);\n"
        "  var r = yield host.sendCmsgRq({id: 'READ'}, 1000); trace.push(m[1500] + r.dCH01); }\n"
        "function* helper() { var h = big(3); yield host.sleep(50); return h[7]; }\n"
        "function* outer() { var m = big(4); var r = yield* helper(); trace.push(r + m[0]); }\n"));
    ASSERT_TRUE(Call("sleeper"));
    ASSERT_TRUE(Call("requester"));
    ASSERT_TRUE(Call("outer"));
    ASSERT_TRUE(engine_.ReadFrame());
    CompactingGc();
    ASSERT_TRUE(host_.CmsgReply(Reply(1, 1, reply_).get()));
    CompactingGc();
    Tick(50);
    CompactingGc();
    Tick(50);
    EXPECT_EQ(Busy(), 0u);
    EXPECT_EQ(Eval("trace.join(' ')"), "v2150033 v37v40 v12999") << AllLines();
}

}  // namespace
