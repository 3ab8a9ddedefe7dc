// The launcher every test and benchmark starts its peers with (tests/support/child_process.h),
// checked on both of its ways to start a child: posix_spawn, and fork for children that must die
// with this process. Each case runs the same plan both ways, since a descriptor, folder or
// environment that one way hands over and the other drops would only show in the peer tests as
// a hang.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/scratch.h"

namespace {

using quenda_test::ChildProcess;
using quenda_test::ChildSpec;
using namespace std::chrono_literals;

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Launcher : public ::testing::TestWithParam<bool> {
protected:
    ChildSpec Spec(std::vector<std::string> argv) const {
        ChildSpec spec;
        spec.argv = std::move(argv);
        spec.die_with_parent = GetParam();
        return spec;
    }
};

TEST_P(Launcher, ControlLinesGoInAndOutputLinesComeBack) {
    ChildSpec spec = Spec({"/bin/cat"});
    spec.stdin_pipe = true;
    spec.stdout_pipe = true;
    ChildProcess child;
    ASSERT_TRUE(child.Start(spec)) << child.error();
    ASSERT_TRUE(child.Send("first"));
    ASSERT_TRUE(child.Send("second"));
    EXPECT_EQ(child.ReadLine(10000), "first");
    EXPECT_EQ(child.WaitFor("sec", 10000), "second");
    EXPECT_EQ(child.seen(), (std::vector<std::string>{"first", "second"}));
    child.CloseInput();
    EXPECT_EQ(child.ReadLine(10000), std::nullopt);  // the end of its output
    EXPECT_EQ(child.WaitExit(20s), 0);
    EXPECT_TRUE(child.Exited());
}

// Relative file names are the child's folder's, the environment is exactly the one given, and
// stderr goes where stdout goes unless it has a file of its own.
TEST_P(Launcher, FolderFilesAndEnvironmentAreTheSpecs) {
    ScratchDir dir("launcher");
    std::ofstream(dir.path() / "in.txt") << "from the file\n";
    const char* script = "pwd; cat; echo \"to stderr\" >&2; echo \"env=$LAUNCHER_X:${HOME-unset}\"";
    for (const bool own_stderr : {false, true}) {
        ChildSpec spec = Spec({"/bin/sh", "-c", script});
        spec.dir = dir.str();
        spec.stdin_path = "in.txt";
        spec.output_path = "out.txt";
        if (own_stderr) spec.stderr_path = "err.txt";
        spec.env = std::vector<std::string>{"LAUNCHER_X=given", "PATH=/usr/bin:/bin"};
        ASSERT_EQ(quenda_test::RunChild(spec, 20s), 0);
        const std::string out = ReadText(dir.path() / "out.txt");
        EXPECT_NE(out.find(std::filesystem::canonical(dir.path()).string() + "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("from the file\n"), std::string::npos) << out;
        EXPECT_NE(out.find("env=given:unset\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("to stderr") == std::string::npos, own_stderr) << out;
        if (own_stderr) {
            EXPECT_EQ(ReadText(dir.path() / "err.txt"), "to stderr\n");
        }
    }
}

TEST_P(Launcher, ExtraDescriptorsArriveUnderTheirNumbers) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    OwnedFd read_end(p[0]);
    {
        OwnedFd write_end(p[1]);
        ChildSpec spec = Spec({"/bin/sh", "-c", "echo on-three >&3"});
        spec.fds = {{write_end.get(), 3}};
        spec.discard_output = true;
        ASSERT_EQ(quenda_test::RunChild(spec, 20s), 0);
    }
    char buf[32] = {};
    EXPECT_EQ(read(read_end.get(), buf, sizeof buf - 1), 9);
    EXPECT_STREQ(buf, "on-three\n");
}

// Stop sends its signal and reaps; a child that ignores it is killed after the bound.
TEST_P(Launcher, StopSignalsThenKillsAndAlwaysReaps) {
    ChildSpec spec = Spec({"/bin/sh", "-c", "exec sleep 30"});
    ChildProcess polite;
    ASSERT_TRUE(polite.Start(spec));
    const pid_t pid = polite.pid();
    const int status = polite.Stop(20s, SIGTERM);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(polite.started());
    EXPECT_NE(kill(pid, 0), 0);  // reaped: the number is gone

    ChildSpec stubborn_spec = Spec({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 30"});
    stubborn_spec.stdout_pipe = true;
    ChildProcess stubborn;
    ASSERT_TRUE(stubborn.Start(stubborn_spec));
    ASSERT_EQ(stubborn.ReadLine(10000), "ready");  // the trap is set
    const int killed = stubborn.Stop(200ms, SIGTERM);
    ASSERT_TRUE(WIFSIGNALED(killed));
    EXPECT_EQ(WTERMSIG(killed), SIGKILL);
}

// A child that is gone when its owner goes is reaped there; one that outlives its grace is killed.
TEST_P(Launcher, TheOwnerReapsWhatItStarted) {
    pid_t pid = -1;
    {
        ChildSpec spec = Spec({"/bin/sh", "-c", "exec sleep 30"});
        spec.exit_signal = SIGTERM;
        spec.exit_grace = 20s;
        ChildProcess child;
        ASSERT_TRUE(child.Start(spec));
        pid = child.pid();
    }
    EXPECT_NE(kill(pid, 0), 0);
    {
        ChildProcess child(Spec({"/bin/sh", "-c", "exec sleep 30"}));
        ASSERT_TRUE(child.started());
        pid = child.pid();
    }
    EXPECT_NE(kill(pid, 0), 0);
}

// A program that cannot run: posix_spawn says so at once; the fork way starts a child that
// ends with 127, as a shell would.
TEST_P(Launcher, AMissingProgramIsReported) {
    ChildProcess child;
    const bool started = child.Start(Spec({"/nonexistent/program"}));
    if (GetParam()) {
        ASSERT_TRUE(started);
        EXPECT_EQ(child.WaitExit(20s), 127);
    } else {
        EXPECT_FALSE(started);
        EXPECT_EQ(child.error(), ENOENT);
        EXPECT_FALSE(child.started());
    }
}

INSTANTIATE_TEST_SUITE_P(BothWays, Launcher, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Fork") : std::string("Spawn");
                         });

}  // namespace
