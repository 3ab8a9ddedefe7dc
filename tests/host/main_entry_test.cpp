// The deckhost program: SIGINT or SIGTERM ends it with exit code 0 through host message 62, also
// when the signal comes before its host queue exists. deckhost runs in a scratch folder (its data
// folder there is the working folder).
//
// How it meets a person starting it: --help and --version touch no file; a second deckhost on
// one data folder refuses to start and names the first; a web port that is taken is said at once,
// in the log and on the terminal, and the start-up report says the pages are not up. Each case
// runs in a private network namespace of its own, so the fixed ports are the test's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/owned_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/deckhost_child.h"
#include "tests/support/scratch.h"

namespace {

using namespace std::chrono_literals;

class Deckhost : public ::testing::Test {
protected:
    // Stop signals blocked from the start: one sent at once waits for deckhost to take it.
    void Start() { ASSERT_TRUE(deckhost_.Start(dir_.str(), nullptr, true)); }
    int WaitExit() { return deckhost_.WaitExit(); }

    ScratchDir dir_{"deckhost_entry"};
    deckhost_test::DeckhostChild deckhost_;
};

TEST_F(Deckhost, SigtermOrSigintWhileRunningEndsItWithExitCode0) {
    for (int sig : {SIGTERM, SIGINT}) {
        Start();
        std::this_thread::sleep_for(1s);  // past start-up, in the loop
        deckhost_.Signal(sig);
        const int status = WaitExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "signal " << sig << ": " << status;
    }
}

TEST_F(Deckhost, ASignalBeforeTheQueueExistsIsKeptUntilItCanBePosted) {
    Start();
    deckhost_.Signal(SIGTERM);
    const int status = WaitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::string Deckhost() {
    return std::string(QUENDA_TEST_BIN_DIR) + "/deckhost";
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Settings naming the ports, and scripts that open the engine link, as tools/run.sh's first run
// leaves a folder.
void PrepareFolder(const std::filesystem::path& dir, uint16_t web_port) {
    std::filesystem::create_directories(dir / "config");
    std::ofstream(dir / "config" / "host_cfg.xml")
        << "<?xml version=\"1.0\"?>\n<config version=\"1\">\n"
        << "\t<variable name=\"http.port\" value=\"" << web_port << "\" />\n</config>\n";
    std::filesystem::create_directories(dir / "scripts");
    std::ofstream(dir / "scripts" / "scripts.def") << "source = connect.js\n";
    std::ofstream(dir / "scripts" / "connect.js")
        << "function initGUI() { host.connect(\"engine:\"); }\n";
}

// An engine that notes each start (its pid, one line) in starts_file and waits to be stopped.
std::string WriteCountingEngine(const std::filesystem::path& dir,
                                const std::filesystem::path& starts_file) {
    const std::filesystem::path engine = dir / "engine.sh";
    std::ofstream(engine) << "#!/bin/sh\necho $$ >>'" << starts_file.string()
                          << "'\nexec sleep 60\n";
    std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
    return engine.string();
}

// For --help, --version and wrong options: what deckhost says and its exit code, run in dir.
struct Said {
    int exit_code = -1;  // -1: it did not end by itself
    std::string output;
};
Said RunIn(const std::filesystem::path& dir, const std::filesystem::path& output,
           std::vector<std::string> args) {
    quenda_test::ChildSpec spec;
    spec.argv = {Deckhost()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = dir.string();
    spec.output_path = output.string();
    Said said;
    said.exit_code = quenda_test::RunChild(spec, std::chrono::seconds(20));
    said.output = ReadAll(output);
    return said;
}

TEST(DeckhostOptions, HelpAndVersionPrintAndExit0WithoutCreatingAnyFile) {
    ScratchDir empty("deckhost_options");
    ScratchDir out("deckhost_options_out");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string shows;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: deckhost"},
        {{"-h"}, 0, "--set-password user|admin"},
        {{"--version"}, 0, "deckhost "},
        {{"--bogus"}, 2, "unknown option '--bogus'"},
        {{"--help", "extra"}, 2, "unexpected argument 'extra'"},
        {{"start"}, 2, "usage: deckhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Said said = RunIn(empty.path(), out.path() / "said.txt", c.args);
        EXPECT_EQ(said.exit_code, c.exit_code) << said.output;
        EXPECT_NE(said.output.find(c.shows), std::string::npos) << said.output;
        EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
    }
}

TEST(DeckhostInstance, ASecondDeckhostOnTheSameFolderRefusesAndNamesTheFirst) {
    ScratchDir dir("deckhost_instance");
    ScratchDir side("deckhost_instance_side");
    PrepareFolder(dir.path(), 8090);
    const std::filesystem::path starts = side.path() / "engine_starts";
    const std::string engine = WriteCountingEngine(side.path(), starts);
    quenda_test::ChildSpec spec;
    spec.argv = {Deckhost()};
    spec.dir = dir.str();
    spec.output_path = (side.path() / "first.out").string();
    spec.env = quenda_test::EnvironmentWith({"QUENDA_MIXLOGIC=" + engine},
                                            {"QUENDA_MIXLOGIC", "QUENDA_PIPE_FD"});
    quenda_test::ChildProcess first;
    ASSERT_TRUE(first.Start(spec));
    ASSERT_TRUE(deckhost_test::WaitForLog(dir.str(), "host: ready:", 20000));

    spec.output_path = (side.path() / "second.out").string();
    quenda_test::ChildProcess second;
    ASSERT_TRUE(second.Start(spec));
    const int status = second.WaitStatus(std::chrono::seconds(20));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string said = ReadAll(side.path() / "second.out");
    EXPECT_NE(said.find("another deckhost (pid " + std::to_string(first.pid()) + ") is running"),
              std::string::npos)
        << said;
    // A password cannot be set under the running one's feet either.
    const Said set = RunIn(dir.path(), side.path() / "set.out", {"--set-password", "admin"});
    EXPECT_EQ(set.exit_code, 1) << set.output;
    EXPECT_NE(set.output.find("stop it first"), std::string::npos) << set.output;

    // The first runs on with its own engine; the second started none.
    first.Signal(SIGTERM);
    const int first_status = first.WaitStatus(std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0) << first_status;
    const std::string engine_starts = ReadAll(starts);
    EXPECT_EQ(std::count(engine_starts.begin(), engine_starts.end(), '\n'), 1) << engine_starts;

    // Once the first has ended, the folder is free again.
    quenda_test::ChildProcess third;
    spec.output_path = (side.path() / "third.out").string();
    spec.block_stop_signals = true;
    ASSERT_TRUE(third.Start(spec));
    // Its own report: the first's is in the log already.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto reports = [&] {
        const std::string log = deckhost_test::Logs(dir.str());
        size_t count = 0;
        for (size_t at = log.find("engine link: mixlogic running"); at != std::string::npos;
             at = log.find("engine link: mixlogic running", at + 1))
            ++count;
        return count;
    };
    while (reports() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(reports(), 2u);
    third.Signal(SIGTERM);
    EXPECT_EQ(third.WaitStatus(std::chrono::seconds(20)), 0);
}

// Reads what the terminal shows (the pty's master) until it holds part, within a bound.
bool WaitForTerminal(int master, std::string* seen, const std::string& part, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen->find(part) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen->append(buffer, size_t(n));
    }
    return true;
}

TEST(DeckhostListeners, AWebPortThatIsTakenIsSaidAtOnceInTheLogAndOnTheTerminal) {
    constexpr uint16_t kPort = 8090;
    // Another program on the web port.
    const OwnedFd other(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(other.valid());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    ASSERT_EQ(bind(other.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(other.get(), 4), 0);

    ScratchDir dir("deckhost_listeners");
    PrepareFolder(dir.path(), kPort);
    // deckhost's standard output and error are a terminal, as when a person starts it.
    int master_fd = -1;
    int terminal_fd = -1;
    ASSERT_EQ(openpty(&master_fd, &terminal_fd, nullptr, nullptr, nullptr), 0);
    const OwnedFd master(master_fd);
    OwnedFd terminal(terminal_fd);
    quenda_test::ChildSpec spec;
    spec.argv = {Deckhost()};
    spec.dir = dir.str();
    spec.output_fd = terminal.get();
    spec.env = quenda_test::EnvironmentWith({"QUENDA_MIXLOGIC=/bin/false"},
                                            {"QUENDA_MIXLOGIC", "QUENDA_PIPE_FD"});
    quenda_test::ChildProcess deckhost;
    ASSERT_TRUE(deckhost.Start(spec));
    terminal.reset();

    const std::string error = "http: cannot listen on port 8090 (all interfaces): " +
                              std::string(strerror(EADDRINUSE));
    std::string shown;
    EXPECT_TRUE(WaitForTerminal(master.get(), &shown, error, 20000)) << shown;
    ASSERT_TRUE(deckhost_test::WaitForLog(dir.str(), "host: ready:", 20000));
    const std::string log = deckhost_test::Logs(dir.str());
    EXPECT_NE(log.find(error), std::string::npos) << log;
    EXPECT_NE(log.find("host: ready: web pages NOT listening (port 8090: " +
                       std::string(strerror(EADDRINUSE))),
              std::string::npos)
        << log;
    // The error comes before the report, not only once the port is free.
    EXPECT_LT(log.find(error), log.find("host: ready:"));
    EXPECT_EQ(log.find("http: server started"), std::string::npos) << log;

    deckhost.Signal(SIGTERM);
    // Read to its end (the terminal closes with deckhost), so that a full terminal never holds
    // deckhost up on its way out.
    std::string rest;
    EXPECT_FALSE(WaitForTerminal(master.get(), &rest, "\x01", 20000));
    EXPECT_EQ(deckhost.WaitStatus(std::chrono::seconds(20)), 0);
}

}  // namespace
