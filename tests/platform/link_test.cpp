// The engine link: frames over a seqpacket pair (sizes at the edges, every way a frame can be
// malformed), the child program started on the link, its bounded stop, and the child-side
// lookup of its descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/child_link.h"
#include "common/platform/pipe_frame.h"

#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Tests the link from the inside out: frames over a socket pair within this process, then the
// lookups of the descriptor and of a sibling program, then a real child started through ChildLink.
// Frames holds both ends of its pair, so a test can send raw messages that pipe_write_frame would
// not produce. Link chooses the child's behaviour through LINK_CHILD_MODE, which has to be set
// before Start because the child reads it from its inherited environment. Durations come from a
// steady clock, so changes to the system time do not affect them.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The bytes depend on nothing but their index, so an expected body can be rebuilt from its length.
// They run 3, 10, 17 and wrap at 256: index 36 gives 255 and index 37 gives 6. As 7 is odd, the
// sequence repeats only after 256 bytes, which makes a shifted body compare unequal.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

std::string AsText(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// --- frames on a socketpair in this process ---

class Frames : public ::testing::Test {
protected:
    // Seqpacket sockets keep message boundaries, which these tests rely on to tell a length
    // message from a body.
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    }
    void TearDown() override {
        // An entry is -1 when the pair was not created or when a test has already closed that end.
        for (int fd : fds_) {
            if (fd >= 0) close(fd);
        }
    }
    // Bypasses pipe_write_frame so that a test decides what one message holds. MSG_NOSIGNAL turns
    // a send to a closed peer into an error instead of a SIGPIPE.
    void RawSend(const void* bytes, size_t len) {
        ASSERT_EQ(send(fds_[0], bytes, len, MSG_NOSIGNAL), static_cast<ssize_t>(len));
    }
    // Sends a length with no body, low byte first: 8 goes out as 08 00 00 00.
    void RawHeader(uint32_t len) {
        uint8_t h[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
        RawSend(h, 4);
    }
    // True only for an open link with an empty queue: a closed peer or an empty message makes recv
    // return 0. If a message is waiting, this call removes it whole, even though it asks for one
    // byte.
    bool NothingPending() {
        uint8_t b;
        return recv(fds_[1], &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    int fds_[2] = {-1, -1};
};

TEST_F(Frames, RoundTripsAtTheEdges) {
    // 4 is the size of the length message itself, and 65535 is the longest body accepted by
    // default. At 0 the vector's data pointer may be null, and the write must still succeed.
    for (size_t n : {size_t{0}, size_t{1}, size_t{4}, size_t{0xFFF8}, size_t{65535}}) {
        auto body = Pattern(n);
        ASSERT_EQ(pipe_write_frame(fds_[0], body.data(), body.size()), PipeStatus::kOk) << n;
        // Starts with old contents, so the reader has to replace them; for n = 0 the result must
        // end up empty.
        std::vector<uint8_t> got{1, 2, 3};
        ASSERT_EQ(pipe_read_frame(fds_[1], &got), PipeStatus::kOk) << n;
        EXPECT_EQ(got, body) << n;
    }
    EXPECT_TRUE(NothingPending());
}

TEST_F(Frames, LengthIsLittleEndianInItsOwnMessage) {
    const uint8_t body[] = {'a', 'b', 'c'};
    ASSERT_EQ(pipe_write_frame(fds_[0], body, sizeof body), PipeStatus::kOk);
    uint8_t buf[16];
    // The buffer has room for all 7 bytes, so receiving 4 and then 3 shows that length and body
    // travel as two messages.
    ASSERT_EQ(recv(fds_[1], buf, sizeof buf, 0), 4);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[1] | buf[2] | buf[3], 0);
    ASSERT_EQ(recv(fds_[1], buf, sizeof buf, 0), 3);
}

TEST_F(Frames, WriterRefusesTooLongWithoutTouchingTheLink) {
    auto big = Pattern(65536);
    EXPECT_EQ(pipe_write_frame(fds_[0], big.data(), big.size()), PipeStatus::kRefused);
    // The last argument is a limit set by the caller. 0xFFF9 is one above it and is refused,
    // although it would fit the default limit.
    EXPECT_EQ(pipe_write_frame(fds_[0], big.data(), 0xFFF9, 0xFFF8), PipeStatus::kRefused);
    EXPECT_EQ(pipe_write_frame(fds_[0], nullptr, 5), PipeStatus::kRefused);
    // A refusal must come before the length is sent; a length without its body would make the
    // reader take the next message for that body.
    EXPECT_TRUE(NothingPending());
    EXPECT_EQ(pipe_write_frame(fds_[0], big.data(), 0xFFF8, 0xFFF8), PipeStatus::kOk);
}

TEST_F(Frames, MalformedFramesBreakTheLink) {
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> messages;  // raw seqpackets the peer sends
    };
    auto header = [](uint32_t len) {
        return std::vector<uint8_t>{uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16),
                                    uint8_t(len >> 24)};
    };
    const Case cases[] = {
        {"short length message", {{1, 0, 0}}},
        {"long length message", {{1, 0, 0, 0, 0}}},
        {"body shorter than announced", {header(10), Pattern(9)}},
        {"body longer than announced", {header(10), Pattern(11)}},
        {"length above the limit", {header(65536), Pattern(16)}},
        {"length far above the limit", {header(0xFFFFFFFF)}},
    };
    for (const Case& c : cases) {
        int pair[2];
        // Every case gets a new pair, so bytes left over from one malformed frame cannot reach the
        // next.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        for (const auto& m : c.messages) {
            ASSERT_EQ(send(pair[0], m.data(), m.size(), MSG_NOSIGNAL), ssize_t(m.size()));
        }
        std::vector<uint8_t> got;
        // The sending end is still open here. In the last case no body follows the length, so the
        // reader has to give up on the length alone; waiting for a body would hang the test.
        EXPECT_EQ(pipe_read_frame(pair[1], &got), PipeStatus::kBroken) << c.what;
        close(pair[0]);
        close(pair[1]);
    }
}

TEST_F(Frames, EndOfLinkIsBrokenEvenBetweenLengthAndBody) {
    RawHeader(8);
    // The exchange stores -1 in the slot, so TearDown does not close the same number twice.
    close(std::exchange(fds_[0], -1));
    std::vector<uint8_t> got;
    // This read takes the length and then meets the end of the link where the body should be; the
    // next one meets the end at once.
    EXPECT_EQ(pipe_read_frame(fds_[1], &got), PipeStatus::kBroken);
    EXPECT_EQ(pipe_read_frame(fds_[1], &got), PipeStatus::kBroken);
    auto body = Pattern(3);
    // Writing to a closed peer has to come back as a status; an unhandled SIGPIPE would end the
    // test program.
    EXPECT_EQ(pipe_write_frame(fds_[1], body.data(), body.size()), PipeStatus::kBroken);
}

// --- the child side ---

TEST(PipeFdFromEnv, AcceptsOnlyAnOpenSeqpacketSocket) {
    SavedEnv saved(kPipeFdEnv);
    int seq[2], stream[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, seq), 0);  // no CLOEXEC: the call adds it
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
    // Gives a well-formed number with no open descriptor behind it. That holds as long as nothing
    // opens a descriptor before the check below.
    int closed = dup(stream[0]);
    close(closed);

    unsetenv(kPipeFdEnv);
    EXPECT_EQ(pipe_fd_from_env(), -1);
    // Covers text that is not purely a number, a negative value, one too large for int, a closed
    // descriptor and a socket of the wrong type. The leading space matters because strtol and atoi
    // would skip it.
    for (std::string bad :
         {std::string(""), std::string("x3"), std::to_string(seq[0]) + "x", std::string("-1"),
          std::string("99999999999"), std::to_string(closed), std::to_string(stream[0]),
          std::string(" ").append(std::to_string(seq[0]))}) {
        setenv(kPipeFdEnv, bad.c_str(), 1);
        EXPECT_EQ(pipe_fd_from_env(), -1) << "'" << bad << "'";
    }
    setenv(kPipeFdEnv, std::to_string(seq[0]).c_str(), 1);
    EXPECT_EQ(pipe_fd_from_env(), seq[0]);
    // The pair was made without close-on-exec, so finding the flag here shows that the lookup set
    // it.
    EXPECT_TRUE(fcntl(seq[0], F_GETFD) & FD_CLOEXEC);
    for (int fd : {seq[0], seq[1], stream[0], stream[1]}) close(fd);
}

TEST(SiblingProgram, EnvironmentFirstThenNextToThisProgram) {
    const char* var = "QUENDA_TEST_SIBLING";
    SavedEnv saved(var);
    setenv(var, "/opt/elsewhere/mixlogic", 1);
    EXPECT_EQ(Sys_FindSiblingProgram("mixlogic", var), "/opt/elsewhere/mixlogic");
    // A variable that is set but empty counts as unset, so the search falls back to this program's
    // own folder.
    setenv(var, "", 1);
    std::string beside = Sys_FindSiblingProgram("mixlogic", var);
    EXPECT_EQ(fs::path(beside), fs::canonical(QUENDA_TEST_BIN_DIR) / "mixlogic");
    EXPECT_EQ(Sys_FindSiblingProgram("mixlogic", nullptr), beside);
    EXPECT_EQ(Sys_FindSiblingProgram("", nullptr), "");
}

// --- a real child on the link ---

// 0, 1, 2 and the link's number, plus this process's descriptors that an exec would keep.
std::string ExpectedChildFds(int link_fd) {
    // The set sorts by number and drops duplicates, matching the sorted list the child sends. With
    // link_fd 9 and nothing else inherited the result is "0,1,2,9".
    std::set<int> fds = {0, 1, 2, link_fd};
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        int flags = fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    std::string list;
    for (int fd : fds) {
        if (!list.empty()) list += ',';
        list += std::to_string(fd);
    }
    return list;
}

class Link : public ::testing::Test {
protected:
    void SetUp() override {
        // The path text lives in a member, so the pointer handed to the options stays valid for
        // the whole test.
        options_.log_path = log_path_storage_.assign((dir_ / "child.log").string()).c_str();
    }
    // Returns what Start returns: 0 for success, otherwise an errno value such as ENOENT or EBUSY.
    int StartChild(const char* mode) {
        setenv("LINK_CHILD_MODE", mode, 1);
        return link_.Start(child_.c_str(), options_);
    }
    // Blocks until a frame arrives or the link breaks. The marker text keeps a broken link apart
    // from an empty frame.
    std::string ReadText() {
        std::vector<uint8_t> body;
        if (pipe_read_frame(link_.fd(), &body) != PipeStatus::kOk) return "<broken>";
        return AsText(body);
    }
    std::string LogText() {
        std::ifstream in(dir_ / "child.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    SavedEnv mode_env_{"LINK_CHILD_MODE"};
    const std::string child_ = std::string(QUENDA_TEST_BIN_DIR) + "/link_child";
    ScratchDir scratch_;
    fs::path dir_ = scratch_.path();
    std::string log_path_storage_;
    ChildLinkOptions options_;
    // Declared last and therefore destroyed first, so a child still running is stopped before the
    // scratch folder and the log path go away.
    ChildLink link_;
};

TEST_F(Link, EchoesFramesAndTheChildExitsZeroWhenClosed) {
    ASSERT_EQ(StartChild("echo"), 0);
    ASSERT_TRUE(link_.running());
    const std::vector<size_t> sizes = {0, 1, 300, 65535, 0, 2};
    // All written before any is read back: frames stay whole and in order.
    for (size_t n : sizes) {
        auto body = Pattern(n);
        // Nothing is read back during this loop, so the whole batch has to fit into the socket
        // queues and what the child holds. With much more data the child would block on its echo
        // and this loop on its write, and neither would move.
        ASSERT_EQ(pipe_write_frame(link_.fd(), body.data(), body.size()), PipeStatus::kOk);
    }
    for (size_t n : sizes) {
        std::vector<uint8_t> got;
        ASSERT_EQ(pipe_read_frame(link_.fd(), &got), PipeStatus::kOk) << n;
        EXPECT_EQ(got, Pattern(n)) << n;
    }
    auto start = Clock::now();
    // With its peer gone, the child's read fails and it leaves its loop with exit code 0, well
    // before the time-out.
    int status = link_.Stop(5000);
    EXPECT_LT(MsSince(start), 5000) << "the child left on its own";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(link_.running());
    EXPECT_EQ(link_.fd(), -1);
    EXPECT_NE(LogText().find("link_child: up"), std::string::npos);
}

TEST_F(Link, ChildGetsItsEndAtTheGivenNumberAndNothingElse) {
    setenv(kPipeFdEnv, "77", 1);  // a stale value in our own environment is replaced
    options_.child_fd = 9;
    ASSERT_EQ(StartChild("fds"), 0);
    // The child already has its own copy of the environment, so removing the variable here does
    // not affect it.
    unsetenv(kPipeFdEnv);
    std::string report = ReadText();
    // "<link descriptor> <descriptors>": the standard streams, the link, and whatever this test
    // process itself inherited without close-on-exec (from the shell that runs it); none of the
    // descriptors the link made here.
    EXPECT_EQ(report, "9 " + ExpectedChildFds(9));
    int status = link_.Stop(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Link, ShutdownReleasesABlockedReader) {
    ASSERT_EQ(StartChild("echo"), 0);
    // Needs no lock: the reader writes it, and this thread looks at it only after join.
    PipeStatus seen = PipeStatus::kOk;
    std::thread reader([&] {
        std::vector<uint8_t> body;
        seen = pipe_read_frame(link_.fd(), &body);
    });
    // Gives the reader time to block in its read. Should it be slower than that, it finds the link
    // already shut down and the expected status is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    link_.Shutdown();
    reader.join();
    EXPECT_EQ(seen, PipeStatus::kBroken);
    // Shutdown ends the traffic but leaves the child to be collected, which still takes a Stop.
    int status = link_.Stop(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Link, ChildThatStaysIsTerminatedThenKilledWithinTheBound) {
    struct Case {
        const char* mode;
        int signal;
        int64_t min_ms;
    };
    // The time given to Stop applies to each stage. The sleeping child gets SIGTERM after 100 ms
    // and dies of it; the stubborn one ignores that and gets SIGKILL after another 100 ms, hence
    // the minimum of 200.
    for (const Case c : {Case{"sleep", SIGTERM, 100}, Case{"stubborn", SIGKILL, 200}}) {
        ASSERT_EQ(StartChild(c.mode), 0) << c.mode;
        // The stubborn child sends this after it has set SIGTERM to ignored. Stopping it sooner
        // could let SIGTERM end it and fail the signal check.
        ASSERT_EQ(ReadText(), "ready") << c.mode;
        auto start = Clock::now();
        int status = link_.Stop(100);
        int64_t took = MsSince(start);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.mode << " " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal) << c.mode;
        EXPECT_GE(took, c.min_ms - 5) << c.mode;
        EXPECT_LT(took, 5000) << c.mode;
        EXPECT_FALSE(link_.running());
    }
}

TEST_F(Link, DestructorStopsARunningChild) {
    pid_t pid = -1;
    {
        ChildLink scoped;
        setenv("LINK_CHILD_MODE", "echo", 1);
        ASSERT_EQ(scoped.Start(child_.c_str(), options_), 0);
        pid = scoped.pid();
    }
    // Signal 0 delivers nothing and only tests whether the process exists. A zombie would still
    // count as existing, so the failure shows that the child was also waited for.
    EXPECT_EQ(kill(pid, 0), -1) << "reaped, so no such process";
}

TEST_F(Link, StartFailuresLeaveNothingBehind) {
    // A program that cannot be run is reported by Start itself, not through a child that ends
    // early.
    EXPECT_EQ(link_.Start((dir_ / "no_such_program").c_str(), options_), ENOENT);
    EXPECT_FALSE(link_.running());
    EXPECT_EQ(link_.fd(), -1);

    ChildLinkOptions stdio_clash = options_;
    // Descriptor 2 is standard error, which the child needs for itself, so the link may not be
    // placed there.
    stdio_clash.child_fd = 2;
    EXPECT_EQ(link_.Start(child_.c_str(), stdio_clash), EINVAL);
    EXPECT_EQ(link_.Start(nullptr, options_), EINVAL);

    ChildLinkOptions no_log_folder = options_;
    std::string bad_log = (dir_ / "missing" / "child.log").string();
    no_log_folder.log_path = bad_log.c_str();
    EXPECT_EQ(link_.Start(child_.c_str(), no_log_folder), ENOENT);
    EXPECT_FALSE(link_.running());

    // The same object starts normally after the failures above, which shows that they left no
    // half-open state in it.
    ASSERT_EQ(StartChild("echo"), 0);
    EXPECT_EQ(link_.Start(child_.c_str(), options_), EBUSY);
    // The refused second Start did not disturb the running child: it still exits cleanly, which is
    // wait status 0.
    EXPECT_EQ(link_.Stop(5000), 0);
    EXPECT_EQ(link_.Stop(5000), -1) << "nothing left to stop";
}

}  // namespace
