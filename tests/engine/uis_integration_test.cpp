// The engine as a program on its link, driven by fake_host exactly as deckhost drives it: the
// start line, stamped requests answered through a layer (echo_engine stands in an echo layer for
// the console logic), frames that must be dropped, a frame that breaks the link, and the engine
// ending with exit code 0 within a second of the host closing its end, also while it is blocked
// writing to the host. fake_host checks the reply stamps itself and reports failed checks in its
// exit status; each test also looks at what it printed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

extern char** environ;

namespace {

const std::string kBin = QUENDA_TEST_BIN_DIR;

struct RunResult {
    int status = -1;  // exit code, or -1 when the program did not end normally
    std::string out;
    std::string err;
};

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a program with stdin from `input`, collecting stdout and stderr; bounded to 60 s.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                     const std::vector<std::string>& env) {
    ScratchDir dir("uis_it");
    const std::string in_path = (dir.path() / "in").string();
    const std::string out_path = (dir.path() / "out").string();
    const std::string err_path = (dir.path() / "err").string();
    std::ofstream(in_path, std::ios::binary) << input;

    quenda_test::ChildSpec spec;
    spec.argv = argv;
    spec.env = env;
    spec.stdin_path = in_path;
    spec.output_path = out_path;
    spec.stderr_path = err_path;
    RunResult run;
    quenda_test::ChildProcess child;
    const bool started = child.Start(spec);
    EXPECT_TRUE(started) << argv[0];
    if (!started) return run;
    const int status = child.WaitStatus(std::chrono::seconds(60));
    if (status < 0) ADD_FAILURE() << argv[0] << " did not end within 60 s";
    if (status >= 0 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = ReadFile(out_path);
    run.err = ReadFile(err_path);
    return run;
}

// The inherited environment without the link variable (the engine gets its own from fake_host).
// Under ThreadSanitizer every program pauses a second at exit to catch late races; that pause is
// the sanitizer's, not the engine's, so it is switched off for the exit-time bounds to hold.
std::vector<std::string> Environment() {
    std::vector<std::string> env;
    std::string tsan = "TSAN_OPTIONS=atexit_sleep_ms=0";
    for (char** e = environ; e && *e; ++e) {
        const std::string var = *e;
        if (var.rfind("QUENDA_PIPE_FD=", 0) == 0) continue;
        if (var.rfind("TSAN_OPTIONS=", 0) == 0) {
            tsan = var + ":atexit_sleep_ms=0";
            continue;
        }
        env.push_back(var);
    }
    env.push_back(tsan);
    // The per-frame traces are below the default level; these tests look at them.
    env.push_back("QUENDA_TRACE_FRAMES=1");
    return env;
}

// Runs a fake_host script against an engine program. The waits get a generous default: an
// engine built with a sanitizer on a loaded machine takes seconds to start its 79 threads.
RunResult FakeHost(const std::string& engine, const std::string& script,
                   std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {kBin + "/fake_host", "--engine", kBin + "/" + engine};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunProgram(argv, "timeout 20000\n" + script, Environment());
}

bool HasLine(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(UisIntegration, MixlogicStartsAndItsStartLineReachesTheHostAsSlog) {
    const RunResult run = FakeHost("mixlogic", R"(
expect SLOG{LOGI="Ver. 1.0.9 started"}
# The console logic answers a console-wide write with its echo.
request WRIN{ENBL=00000005}
reply
close
exit 0 1000
)");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(HasLine(run.out, "< SLOG{LOGI=\"Ver. 1.0.9 started\"}")) << run.out;
    EXPECT_NE(run.out.find("< INDI{ENBL=00000005"), std::string::npos) << run.out;
    EXPECT_TRUE(HasLine(run.out, "exit 0")) << run.out;
    EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
}

TEST(UisIntegration, AStampedRequestIsAnsweredThroughTheLayerWithItsAddress) {
    const RunResult run = FakeHost("echo_engine", R"(
expect SLOG{LOGI="Ver. 1.0.9 started"}
request WRIN{CH01=INDI{PSID=000003E9,LABL="01"}}
reply
request4 READ{CH02=01}
reply
close
exit 0 1000
)");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // deckhost's address bytes (thread 1, request 1, each little-endian) come back unchanged.
    EXPECT_TRUE(HasLine(run.out,
                        "< INDI{CH01=INDI{PSID=000003E9,LABL=\"01\"},FFFFFFFD=02,"
                        "FFFFFFFF=0100000001000000,FFFFFFFC=0100000001000000}"))
        << run.out;
    EXPECT_TRUE(HasLine(run.out,
                        "< INDI{CH02=01,FFFFFFFD=02,FFFFFFFC=0100000002000000,"
                        "FFFFFFFF=0100000002000000}"))
        << run.out;
    // Each frame written leaves its two trace lines on the engine's stdout.
    EXPECT_GE(Count(run.err, " sending "), 3u) << run.err;
    EXPECT_GE(Count(run.err, "OK!\n"), 3u) << run.err;
}

TEST(UisIntegration, FramesWithoutARequestAreDroppedAndTheNextRequestIsAnswered) {
    const RunResult run = FakeHost("echo_engine", R"(
expect SLOG{LOGI="Ver. 1.0.9 started"}
# a length-0 frame
raw
# bytes that are no message
raw 01 02 03
# a whole message with one byte too many: WRIN{CH05=05} and 00
raw 57 52 49 4E 00 01 43 48 30 35 07 05 00
# a message stamped as a reply
send INDI{CH05=05,FFFFFFFD=02,FFFFFFFC=0100000009000000}
none 300 INDI
request WRIN{CH06=06}
reply
close
exit 0 1000
)");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "< INDI{"), 1u) << run.out;
    EXPECT_TRUE(HasLine(run.out,
                        "< INDI{CH06=06,FFFFFFFD=02,FFFFFFFF=0100000001000000,"
                        "FFFFFFFC=0100000001000000}"))
        << run.out;
}

TEST(UisIntegration, AHugeAnnouncedLengthEndsTheLinkWithExitZero) {
    const RunResult run = FakeHost("echo_engine", R"(
expect SLOG{LOGI="Ver. 1.0.9 started"}
len 0x7FFFFFFF
exit 0 1000
)");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(HasLine(run.out, "link closed")) << run.out;
    EXPECT_TRUE(HasLine(run.out, "exit 0")) << run.out;
}

TEST(UisIntegration, ClosingTheHostEndEndsTheEngineWithZeroWithinASecond) {
    const RunResult run = FakeHost("echo_engine", R"(
expect SLOG{LOGI="Ver. 1.0.9 started"}
close
exit 0 1000
)");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(HasLine(run.out, "exit 0")) << run.out;
}

TEST(UisIntegration, ClosingTheHostEndWhileTheEngineIsBlockedWritingEndsItWithZero) {
    // Twenty requests of 65 000 bytes, none of their answers read: the engine's writer blocks on
    // the full link, and the close must end it there.
    std::string blob;
    for (int i = 0; i < 65000; ++i) blob += i ? ",5A" : "5A";
    std::string script = "expect SLOG{LOGI=\"Ver. 1.0.9 started\"}\n";
    for (int i = 0; i < 20; ++i) script += "request WRIN{BLOB=[" + blob + "]}\n";
    script += "pause 500\nclose\nexit 0 1000\n";
    ScratchDir dir("uis_it_log");
    const std::string log = (dir.path() / "engine.log").string();
    const RunResult run = FakeHost("echo_engine", script, {"--output", log});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(HasLine(run.out, "exit 0")) << run.out;
    const std::string traces = ReadFile(log);
    // The last big write started and never finished.
    EXPECT_GE(Count(traces, " sending 65045 bytes\n"), 2u) << traces.substr(0, 2000);
    EXPECT_LT(Count(traces, "OK!\n"), Count(traces, " sending ")) << traces.substr(0, 2000);
}

TEST(UisIntegration, FakeHostReportsAFailedCheckInItsExitStatus) {
    const RunResult run = FakeHost("echo_engine", R"(
timeout 200
expect NOPE{
close
exit 0 1000
)");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(HasLine(run.out, "FAIL: expect: no message starting with NOPE{")) << run.out;
}

TEST(UisIntegration, WithoutALinkTheEngineSaysSoAndExitsNonZero) {
    const RunResult run = RunProgram({kBin + "/mixlogic"}, "", Environment());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("QUENDA_PIPE_FD"), std::string::npos) << run.err;
}

}  // namespace
