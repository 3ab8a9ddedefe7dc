// The local engine link with the real mixlogic, in-process on deckhost's side, inside the private
// network of tools/netns-run (mixlogic binds its fixed ports and joins its groups), with
// fake_engine as the mixing engine on 10.99.0.2 so that mixlogic has something to time out on.
//
// Shown here: the initial message is served by mixlogic (its stamped reply comes back with the
// reply header filled), a fader message reaches the engine as mixlogic's write and its time-out
// comes back as an engine log line, logged as "acl: ..." at level 4; no meter data is ever
// posted; a killed mixlogic closes the link once and is reaped with nothing left spinning; a
// close ends mixlogic cleanly within its bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "host/runtime/comm.h"
#include "tests/host/comm_peer.h"
#include "tests/support/proc_watch.h"
#include "tests/support/console_rig.h"
#include "tests/support/scratch.h"

namespace {

using comm_peer::Bytes;
using comm_peer::Msg;
using comm_peer::Tag;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kKind = 0xFFFFFFFD, kFrom = 0xFFFFFFFF;
constexpr uint64_t kAddress = 0x0100000001000000ull;  // thread 1, request 1

bool Holds(const CommMsg& msg, const std::string& text) {
    const std::string bytes(reinterpret_cast<const char*>(msg.bytes.get()), msg.length);
    return bytes.find(text) != std::string::npos;
}

class CommEngine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!console_rig::InsideNamespace()) GTEST_SKIP() << "needs the network of tools/netns-run";
        ASSERT_TRUE(console_rig::PreparePeerNet());
        ASSERT_TRUE(queue_.ok());
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(scratch_.str().c_str()), 0);
        setenv("QUENDA_MIXLOGIC", (console_rig::kBin + "/mixlogic").c_str(), 1);
        engine_ = std::make_unique<console_rig::Child>(
            std::vector<std::string>{console_rig::kBin + "/fake_engine", "--bind", "10.99.0.2"},
            scratch_.str() + "/engine.out", console_rig::Environment(scratch_.str()));
        ASSERT_TRUE(engine_->ok());
        ASSERT_TRUE(engine_->WaitFor("ready svsr 10.99.0.2:4002")) << engine_->Output();
        Comm_Init();
        // The console's configuration, stamped as a request: the engine at 10.99.0.2, channel 1.
        const Bytes init =
            Msg(Tag("NEST"))
                .Nested(Tag("CONF"),
                        Msg(Tag("WRIN")).U32(Tag("ENGA"), 0x0200630A).Text(Tag("CMSK"), "1"))
                .U8(kKind, 1)
                .U64(kFrom, kAddress);
        Comm_SetInitMsg(int32_t(init.size()), init.data());
        opened_ = true;
    }
    void TearDown() override {
        if (!opened_) return;
        Comm_Close();
        Comm_SetInitMsg(0, nullptr);
        if (engine_) engine_->Say("quit");
        engine_.reset();
        EXPECT_EQ(chdir(old_cwd_), 0);
        const std::string console = console_rig::ReadFile(scratch_.str() + "/log/mixlogic.log");
        EXPECT_EQ(console.find("Sanitizer"), std::string::npos) << console;
        EXPECT_EQ(console.find("runtime error:"), std::string::npos) << console;
    }

    // Takes engine messages until one holds `text` (and is a reply, when asked); every one taken
    // is checked for meter data.
    std::unique_ptr<CommMsg> Until(const std::string& text, int ms = 30000, bool reply = false) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            std::unique_ptr<CommMsg> msg = queue_.Next(100);
            if (!msg) continue;
            EXPECT_FALSE(Holds(*msg, "MDAT")) << "meter data was posted";
            if (Holds(*msg, text) && (!reply || msg->kind == 2)) return msg;
        }
        return nullptr;
    }
    pid_t EnginePid() {
        for (const comm_peer::LogLine& l : log_.Lines()) {
            const size_t at = l.text.find("(pid ");
            if (l.text.rfind("comm: engine ", 0) == 0 && at != std::string::npos)
                return pid_t(std::atoi(l.text.c_str() + at + 5));
        }
        return -1;
    }
    // Connects and waits until mixlogic has answered the initial message and the mixing engine
    // is up (state 9).
    void Start() {
        ASSERT_TRUE(Comm_Connect("engine:"));
        // mixlogic reports some of its settings unasked; the answer is the one stamped as a reply.
        std::unique_ptr<CommMsg> reply = Until("CONF", 30000, true);
        ASSERT_TRUE(reply) << log_.All();
        EXPECT_EQ(reply->kind, 2);
        EXPECT_EQ(Bytes(reply->reply, reply->reply + 8), Bytes({1, 0, 0, 0, 1, 0, 0, 0}));
        EXPECT_TRUE(Holds(*reply, "CMSK"));
        ASSERT_TRUE(Until(std::string("STAT") + '\x07' + '\x09')) << log_.All();
    }

    ScratchDir scratch_{"comm_engine"};
    SavedEnv engine_env_{"QUENDA_MIXLOGIC"};
    char old_cwd_[4096] = {};
    bool opened_ = false;
    comm_peer::LogCapture log_;
    comm_peer::HostQueue queue_;
    std::unique_ptr<console_rig::Child> engine_;
};

TEST_F(CommEngine, TheInitialMessageIsServedAndAnEngineLogLineReachesTheLog) {
    Start();
    // A fader level that the mixing engine leaves unanswered (the level and the first check of
    // it): mixlogic logs its time-out. The engine knows the fader as channel 1's FAGN.
    engine_->Say("silence-next CH01 FAGN 2");
    engine_->Say("echo silenced");
    ASSERT_TRUE(engine_->WaitFor("silenced\n")) << engine_->Output();
    const Bytes fader = Msg(Tag("WRNI")).U16(Tag("FA01"), 0x0064);
    ASSERT_EQ(fader.size(), 13u);
    EXPECT_TRUE(Comm_Send(int32_t(fader.size()), fader.data()));
    EXPECT_TRUE(engine_->WaitFor("FA01")) << engine_->Output();
    const auto line = log_.WaitFor("acl: acl timeout: WRIN(FA01)", 30000);
    ASSERT_TRUE(line) << log_.All() << engine_->Output();
    EXPECT_EQ(line->level, 4);
    // The line also reaches the scripts, as an SLOG whose only item it is.
    EXPECT_TRUE(Until("acl timeout: WRIN(FA01)", 5000));
}

TEST_F(CommEngine, AKilledEngineClosesTheLinkOnceAndIsReaped) {
    Start();
    const pid_t pid = EnginePid();
    ASSERT_GT(pid, 0);
    ASSERT_NO_FATAL_FAILURE(comm_peer::KillEngineAndCheckTheLinkCloses(pid, log_));
    const Bytes fader = Msg(Tag("WRNI")).U16(Tag("FA01"), 0x0064);
    EXPECT_FALSE(Comm_Send(int32_t(fader.size()), fader.data()));
}

TEST_F(CommEngine, CloseEndsMixlogicCleanly) {
    Start();
    const pid_t pid = EnginePid();
    ASSERT_GT(pid, 0);
    const auto start = Clock::now();
    Comm_Close();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(proc_watch::WaitGone(pid, 0));
    EXPECT_TRUE(log_.WaitFor("comm: engine ended with exit code 0", 0)) << log_.All();
    EXPECT_EQ(log_.Count("comm: engine link closed"), 0u);
}

}  // namespace
