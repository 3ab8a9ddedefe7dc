// The local engine link (`engine:`) with link_child standing in for mixlogic: it echoes every
// frame, so what deckhost sends comes back as what the engine "said". Covers the order of the
// initial message, meter data and log lines on the way in, a send that is too long, an engine
// that dies (one log line, the reader ends, the child is reaped, nothing spins), a close that
// ends even an engine that ignores the end of its link and SIGTERM, and an engine started at
// deckhost's start ahead of the scripts' connect.
//
// Each case runs in a scratch folder of its own, which is the data folder (the engine's output
// goes to log/mixlogic.log there).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "host/runtime/comm.h"
#include "tests/host/comm_peer.h"
#include "tests/support/proc_watch.h"
#include "tests/support/scratch.h"

namespace {

using comm_peer::Bytes;
using comm_peer::Msg;
using comm_peer::Tag;
using proc_watch::Gone;
using Clock = std::chrono::steady_clock;

const std::string kBin = QUENDA_TEST_BIN_DIR;

std::vector<std::vector<uint16_t>> g_meters;
std::mutex g_meters_lock;
void OnMeters(const uint16_t* values, uint16_t count) {
    std::lock_guard lock(g_meters_lock);
    g_meters.emplace_back(values, values + count);
}

class CommPipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(queue_.ok());
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(scratch_.str().c_str()), 0);
        setenv("QUENDA_MIXLOGIC", (kBin + "/link_child").c_str(), 1);
        setenv("LINK_CHILD_MODE", "echo", 1);
        Comm_Init();
        Comm_SetMdatHook(&OnMeters);
        g_meters.clear();
    }
    void TearDown() override {
        Comm_Close();
        Comm_SetInitMsg(0, nullptr);
        Comm_SetMdatHook(nullptr);
        EXPECT_EQ(chdir(old_cwd_), 0);
    }
    bool Send(const Bytes& m) { return Comm_Send(int32_t(m.size()), m.data()); }
    // The pid of the engine the last connect started.
    pid_t EnginePid() {
        pid_t pid = -1;
        for (const comm_peer::LogLine& l : log_.Lines()) {
            const size_t at = l.text.find("(pid ");
            if (l.text.rfind("comm: engine ", 0) == 0 && at != std::string::npos) {
                pid = pid_t(std::atoi(l.text.c_str() + at + 5));
            }
        }
        return pid;
    }

    // How often the engine's log file says it came up.
    size_t Count(const std::string& what) {
        std::stringstream text;
        text << std::ifstream("log/mixlogic.log").rdbuf();
        return comm_peer::Count(text.str(), what);
    }
    // deckhost copies the engine's output into its log by itself, at its own pace: the count
    // once it has reached `at_least` (or after a generous bound).
    size_t CountOnceCopied(const std::string& what, size_t at_least) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        size_t count = Count(what);
        while (count < at_least && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            count = Count(what);
        }
        return count;
    }

    ScratchDir scratch_{"comm_pipe"};
    SavedEnv engine_env_{"QUENDA_MIXLOGIC"};
    SavedEnv mode_env_{"LINK_CHILD_MODE"};
    char old_cwd_[4096] = {};
    comm_peer::LogCapture log_;
    comm_peer::HostQueue queue_;
    const Bytes init_ =
        Msg(Tag("NEST")).Nested(Tag("CONF"), Msg(Tag("WRIN")).Text(Tag("CMSK"), "1"));
};

TEST_F(CommPipe, TheInitialMessageGoesFirstThenMessagesFlowBothWays) {
    Comm_SetInitMsg(int32_t(init_.size()), init_.data());
    ASSERT_TRUE(Comm_Connect("engine:"));
    std::unique_ptr<CommMsg> first = queue_.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(comm_peer::BytesOf(*first), init_);

    const Bytes out = Msg(Tag("WRNI")).U16(Tag("FA01"), 0x0064);
    EXPECT_TRUE(Send(out));
    std::unique_ptr<CommMsg> back = queue_.Next();
    ASSERT_TRUE(back);
    EXPECT_EQ(comm_peer::BytesOf(*back), out);

    // The engine's output went to its log file, in a folder only this user can read.
    struct stat st {};
    ASSERT_EQ(stat("log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(CountOnceCopied("link_child: up", 1), 1u);
}

TEST_F(CommPipe, MeterDataNeverReachesTheScriptsAndLogLinesReachTheLog) {
    ASSERT_TRUE(Comm_Connect("engine:"));
    EXPECT_TRUE(Send(Msg(Tag("INDI")).U16Array(Tag("MDAT"), {0x0102, 0xFFF6})));
    const Bytes slog = Msg(Tag("SLOG")).Text(Tag("LOGW"), "acl timeout: WRIN(FA01)");
    EXPECT_TRUE(Send(slog));
    const Bytes marker = Msg(Tag("STAT")).U8(Tag("MARK"), 1);
    EXPECT_TRUE(Send(marker));

    // The log line, then the marker: the meter data in front of them never became a message 53.
    std::unique_ptr<CommMsg> first = queue_.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(comm_peer::BytesOf(*first), slog);
    std::unique_ptr<CommMsg> second = queue_.Next();
    ASSERT_TRUE(second);
    EXPECT_EQ(comm_peer::BytesOf(*second), marker);
    {
        std::lock_guard lock(g_meters_lock);
        ASSERT_EQ(g_meters.size(), 1u);
        EXPECT_EQ(g_meters[0], (std::vector<uint16_t>{0x0102, 0xFFF6}));
    }
    const auto line = log_.WaitFor("acl: acl timeout: WRIN(FA01)", 0);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 4);
}

TEST_F(CommPipe, AMessageTooLongForTheEngineIsRefusedAndTheLinkStays) {
    ASSERT_TRUE(Comm_Connect("engine:"));
    Bytes big = Msg(Tag("INDI")).Item(Tag("BLOB"), 3, {0xFF, 0xFF});
    big.resize(big.size() + 0xFFFF, 0x5A);
    EXPECT_FALSE(Send(big));
    EXPECT_TRUE(log_.WaitFor("too long for the engine link", 0));
    const Bytes small = Msg(Tag("INDI")).U8(Tag("CH01"), 1);
    EXPECT_TRUE(Send(small));
    std::unique_ptr<CommMsg> back = queue_.Next();
    ASSERT_TRUE(back);
    EXPECT_EQ(comm_peer::BytesOf(*back), small);
}

TEST_F(CommPipe, AnEngineThatDiesClosesTheLinkOnceAndIsReapedWithoutSpinning) {
    Comm_SetInitMsg(int32_t(init_.size()), init_.data());
    ASSERT_TRUE(Comm_Connect("engine:"));
    ASSERT_TRUE(queue_.Next());
    const pid_t pid = EnginePid();
    ASSERT_GT(pid, 0);

    ASSERT_NO_FATAL_FAILURE(comm_peer::KillEngineAndCheckTheLinkCloses(pid, log_));
    EXPECT_TRUE(log_.WaitFor("comm: engine ended by signal 9"));
    EXPECT_FALSE(Send(init_)) << "nothing to send on";

    // The scripts can start a new engine; it gets the initial message first.
    ASSERT_TRUE(Comm_Connect("engine:"));
    std::unique_ptr<CommMsg> first = queue_.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(comm_peer::BytesOf(*first), init_);
    EXPECT_NE(EnginePid(), pid);
}

TEST_F(CommPipe, CloseEndsTheEngineAndAStubbornOneWithinTheBound) {
    ASSERT_TRUE(Comm_Connect("engine:"));
    pid_t pid = EnginePid();
    ASSERT_GT(pid, 0);
    Comm_Close();
    EXPECT_TRUE(Gone(pid)) << "the engine outlived the close";
    EXPECT_TRUE(log_.WaitFor("comm: engine ended with exit code 0", 0));
    EXPECT_EQ(log_.Count("comm: engine link closed"), 0u) << "a close is no failure";

    // One that ignores both the end of its link and SIGTERM.
    setenv("LINK_CHILD_MODE", "stubborn", 1);
    ASSERT_TRUE(Comm_Connect("engine:"));
    pid = EnginePid();
    ASSERT_GT(pid, 0);
    // It says it is up just before it turns SIGTERM off; give it a moment after that.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Count("link_child: up") < 2 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    EXPECT_TRUE(Comm_Connect(""));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(Gone(pid));
    EXPECT_TRUE(log_.WaitFor("comm: engine ended by signal 9", 0)) << log_.All();
}

// mixlogic started ahead of the scripts (deckhost's start): their connect takes it instead of
// starting a second one, and it gets the initial message first; one that nobody asks for is
// stopped, and so is one left over when the scripts link elsewhere.
TEST_F(CommPipe, AnEngineStartedEarlyIsTakenByTheConnectOrStoppedWhenUnused) {
    Comm_StartEngine();
    const pid_t early = EnginePid();
    ASSERT_GT(early, 0);
    Comm_SetInitMsg(int32_t(init_.size()), init_.data());
    ASSERT_TRUE(Comm_Connect("engine:"));
    std::unique_ptr<CommMsg> first = queue_.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(comm_peer::BytesOf(*first), init_);
    EXPECT_EQ(EnginePid(), early);
    EXPECT_EQ(CountOnceCopied("link_child: up", 1), 1u);
    Comm_Close();
    EXPECT_TRUE(Gone(early));

    Comm_StartEngine();
    const pid_t unused = EnginePid();
    ASSERT_GT(unused, 0);
    ASSERT_NE(unused, early);
    Comm_DropUnusedEngine();
    EXPECT_TRUE(Gone(unused));
    EXPECT_TRUE(log_.WaitFor("comm: the engine started at start-up was not asked for", 0));

    Comm_StartEngine();
    const pid_t left = EnginePid();
    ASSERT_GT(left, 0);
    ASSERT_NE(left, unused);
    EXPECT_FALSE(Comm_Connect("nosuch:"));
    EXPECT_TRUE(Gone(left));
}

TEST_F(CommPipe, AnEngineThatCannotBeStartedIsReported) {
    setenv("QUENDA_MIXLOGIC", (scratch_.str() + "/no-such-engine").c_str(), 1);
    EXPECT_FALSE(Comm_Connect("engine:"));
    const auto line = log_.WaitFor("comm: CreateProcess failed (2).", 0);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 3);
    EXPECT_FALSE(Send(init_));
}

}  // namespace
