// Scripts talking to the real mixlogic: the script host started as deckhost starts it (its hooks
// in the main loop's dispatch), the local engine link ("engine:") running mixlogic as a child on
// the socket pair, and the test's thread playing the window thread: it takes the host queue's
// messages, dispatches them and ticks the script host after every pass, as the main loop does.
//
// What this shows end to end: a request from a script is answered by mixlogic and the answer
// resumes the waiting call (engine message -> host queue id 53 -> the reply hook); an answer whose
// request counter is no longer awaited (its call gave up before it came) is an ordinary message
// for onRecvMsg; and a request mixlogic leaves unanswered ends with null after its time-out and
// the warning at the waiting call.
//
// The console logic answers a READ of its console-wide attributes (TMRM, ENBL) on its own, with
// no mixing engine: no fake engine runs here. A READ of a tag nobody serves gets no answer at all.
//
// The script time runs on the fixture's manual clock, so a time-out happens exactly when the test
// advances it and a slow (sanitizer) mixlogic cannot make a wait run out early; real time only
// bounds how long the test waits for mixlogic. mixlogic binds its fixed ports, so the program runs
// in the private network of tools/netns-run and skips outside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/runtime/comm.h"
#include "host/runtime/host_main.h"
#include "host/runtime/host_msg.h"
#include "host/runtime/host_queue.h"
#include "tests/scripting/js_host_support.h"
#include "tests/support/console_rig.h"

namespace {

using quenda::kLogWarning;
using Clock = std::chrono::steady_clock;

// What the window thread saw of one engine reply before it dispatched it.
struct SeenReply {
    uint32_t thread;
    uint32_t counter;
    std::string tag;
};

uint32_t Le32(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

class JsEngineLink : public js_host_test::JsHostFixture {
protected:
    void SetUp() override {
        if (!console_rig::InsideNamespace()) GTEST_SKIP() << "needs the network of tools/netns-run";
        ASSERT_TRUE(HostQueue_Open());
        queue_open_ = true;
        setenv("QUENDA_MIXLOGIC", (console_rig::kBin + "/mixlogic").c_str(), 1);
        Comm_Init();
        HostHooks hooks;
        Js_InstallHooks(&hooks, &host_);
        Host_SetHooks(hooks);
    }
    void TearDown() override {
        if (!queue_open_) return;
        Comm_Close();
        Host_SetHooks({});
        HostQueue_Close();
        // The working folder is still the scratch folder, where the engine logs.
        const std::string engine = console_rig::ReadFile("log/mixlogic.log");
        EXPECT_FALSE(engine.empty()) << "no engine output in log/mixlogic.log";
        EXPECT_EQ(engine.find("Sanitizer"), std::string::npos) << engine;
        EXPECT_EQ(engine.find("runtime error:"), std::string::npos) << engine;
    }

    // The scripts, then the engine link with mixlogic on it.
    void StartWithEngine(const std::string& script) {
        ASSERT_NO_FATAL_FAILURE(Start(script));
        ASSERT_TRUE(Comm_Connect("engine:")) << AllLines();
    }

    // One pass of the window thread: the next host message (within wait_ms) dispatched, then the
    // tick. Engine replies are noted before they go.
    void Pass(uint32_t wait_ms) {
        HostMsg msg;
        if (HostQueue_Take(wait_ms, &msg)) {
            if (msg.id == kHostMsgEngine) {
                const auto* comm = dynamic_cast<const CommMsg*>(msg.payload);
                if (comm && comm->kind == 2 && comm->length >= 4)
                    replies_.push_back(
                        {Le32(comm->reply), Le32(comm->reply + 4),
                         std::string(reinterpret_cast<const char*>(comm->bytes.get()), 4)});
            }
            Host_DispatchMsg(msg);
        }
        host_.Tick();
    }
    // Passes until done holds, for at most ms of real time (sanitizer builds start slowly).
    bool PumpUntil(const std::function<bool()>& done, int ms = 30000) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (Clock::now() >= until) return false;
            Pass(10);
        }
        return true;
    }
    // Passes for ms of real time, whatever comes.
    void PumpFor(int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) Pass(10);
    }

    bool queue_open_ = false;
    SavedEnv engine_env_{"QUENDA_MIXLOGIC"};
    std::vector<SeenReply> replies_;
};

// The script's engine messages: every INDI about the timer mode or ENBL that reached onRecvMsg,
// as text. (mixlogic also indicates things unasked, such as SCHG once the show has changed.)
const std::string kReceiver =
    "var received = [];\n"
    "function onRecvMsg(m) { if (m.id == 'INDI' && ('bTMRM' in m || 'dTMRM' in m || 'dENBL' in m))"
    " received.push(Object.keys(m).sort().join(' ') + ' ' + m.bTMRM + ' ' + m.dENBL); }\n";

// A write and a read of the timer mode, each answered by mixlogic: the read's answer shows the
// value the write left, so each answer is the one for its own request.
TEST_F(JsEngineLink, MixlogicsAnswersResumeTheWaitingCall) {
    ASSERT_NO_FATAL_FAILURE(StartWithEngine(
        kReceiver +
        "var wrote = 'none', got = 'none';\n"
        "function* onKey() {\n"
        "  var w = yield host.sendCmsgRq({id: 'WRIN', dTMRM: 2}, 2000);\n"
        "  wrote = w ? w.id + ': ' + Object.keys(w).sort().join(' ') + ' ' + w.dTMRM : 'null';\n"
        "  var r = yield host.sendCmsgRq({id: 'READ', dTMRM: 0, dENBL: 0}, 2000);\n"
        "  got = r ? r.id + ': ' + Object.keys(r).sort().join(' ') + ' ' + r.bTMRM + ' ' +"
        " r.dENBL : 'null';\n"
        "}\n"));
    ASSERT_TRUE(Call("onKey"));
    EXPECT_EQ(State(0), ScriptState::kWait);
    ASSERT_TRUE(PumpUntil([this] { return State(0) == ScriptState::kIdle; }))
        << AllLines() << console_rig::ReadFile("log/mixlogic.log");
    // The write is echoed as it was sent (a long); the read answers the stored byte and ENBL.
    EXPECT_EQ(Eval("wrote"), "INDI: dTMRM id 2") << AllLines();
    EXPECT_EQ(Eval("got"), "INDI: bTMRM dENBL id 2 0") << AllLines();
    ASSERT_EQ(replies_.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(replies_[i].thread, 0u);
        EXPECT_EQ(replies_[i].counter, i + 1);
        EXPECT_EQ(replies_[i].tag, "INDI");
    }
    // Each reply was its call's: nothing of them reached onRecvMsg, and no wait ran out.
    EXPECT_EQ(Eval("received.length"), "0") << Eval("received.join('|')");
    EXPECT_TRUE(Lines("timed out").empty()) << AllLines();
}

// The first request gives up at the first tick (a time-out of 0), so its answer comes while the
// same thread waits for its second request: the counter tells them apart, whichever answer
// mixlogic sends first.
TEST_F(JsEngineLink, AnAnswerToARequestThatTimedOutGoesToOnRecvMsg) {
    ASSERT_NO_FATAL_FAILURE(
        StartWithEngine(kReceiver +
                        "var first = 'none', second = 'none';\n"
                        "function* onKey() {\n"
                        "  first = yield host.sendCmsgRq({id: 'READ', dTMRM: 0}, 0);\n"
                        "  var r = yield host.sendCmsgRq({id: 'READ', dENBL: 0}, 2000);\n"
                        "  second = r ? r.id + ': ' + Object.keys(r).sort().join(' ') : 'null';\n"
                        "}\n"));
    ASSERT_TRUE(Call("onKey"));
    EXPECT_EQ(State(0), ScriptState::kWait);
    // The tick that follows the pass which made the call ends the first wait before any answer
    // can be dispatched; the call goes straight on to its second request.
    host_.Tick();
    EXPECT_EQ(Eval("first"), "null");
    EXPECT_EQ(State(0), ScriptState::kWait);
    ASSERT_TRUE(PumpUntil([this] {
        return State(0) == ScriptState::kIdle && Eval("received.length") == "1";
    })) << AllLines()
        << Eval("first") << Eval("second") << Eval("received.join('|')");
    EXPECT_EQ(Eval("first"), "null");
    EXPECT_EQ(Eval("second"), "INDI: dENBL id");
    // A fresh console's timer mode is 1.
    EXPECT_EQ(Eval("received[0]"), "bTMRM id 1 undefined");
    EXPECT_TRUE(Logged(kLogWarning, "js: scripts/main.js:5: warning: Cmsg request timed out 0:1"))
        << AllLines();
    // Both answers came back stamped for thread 0, the stale one with its old counter.
    ASSERT_EQ(replies_.size(), 2u);
    for (const SeenReply& r : replies_) {
        EXPECT_EQ(r.thread, 0u);
        EXPECT_EQ(r.tag, "INDI");
    }
    EXPECT_EQ(std::min(replies_[0].counter, replies_[1].counter), 1u);
    EXPECT_EQ(std::max(replies_[0].counter, replies_[1].counter), 2u);
}

// A READ of a tag the console logic does not serve gets no answer. Meanwhile another call's
// request is answered (the link works), and the unanswered wait holds until its time-out runs
// out on the script clock, however long mixlogic had to answer.
TEST_F(JsEngineLink, AnUnansweredRequestEndsWithNullAndAWarningAtTheCall) {
    ASSERT_NO_FATAL_FAILURE(
        StartWithEngine(kReceiver +
                        "var got = 'none', other = 'none';\n"
                        "function* onKey() {\n"
                        "  got = 'waiting';\n"
                        "  got = yield host.sendCmsgRq({id: 'READ', dQZQZ: 1}, 300);\n"
                        "}\n"
                        "function* probe() {\n"
                        "  var r = yield host.sendCmsgRq({id: 'READ', dENBL: 0}, 60000);\n"
                        "  other = r ? r.id : 'null';\n"
                        "}\n"));
    ASSERT_TRUE(Call("onKey"));
    ASSERT_TRUE(Call("probe"));
    ASSERT_TRUE(PumpUntil([this] { return State(1) == ScriptState::kIdle; })) << AllLines();
    EXPECT_EQ(Eval("other"), "INDI");
    PumpFor(500);
    EXPECT_EQ(State(0), ScriptState::kWait);
    clock_.Advance(299);
    Pass(1);
    EXPECT_EQ(State(0), ScriptState::kWait);
    clock_.Advance(1);
    Pass(1);
    EXPECT_EQ(State(0), ScriptState::kIdle);
    EXPECT_EQ(Eval("got"), "null");
    EXPECT_TRUE(Logged(kLogWarning, "js: scripts/main.js:6: warning: Cmsg request timed out 0:1"))
        << AllLines();
    // Only the probe was answered, and nothing came to onRecvMsg in place of the missing answer.
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0].thread, 1u);
    EXPECT_EQ(Eval("received.length"), "0");
}

}  // namespace
