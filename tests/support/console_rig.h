// The console as the integration tests run it: peer programs (fake_engine, fake_gpio, fake_host
// driving mixlogic) started as children with their control lines on a pipe and their output in a
// file, inside the private network of tools/netns-run. Each test owns a scratch folder; every
// child is reaped (killed after a bounded wait) when its object goes away.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace console_rig {

const std::string kBin = QUENDA_TEST_BIN_DIR;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program with its stdin on a pipe we write control lines into and its output in a file. When
// the object goes, its input ends and it has 3 s to finish by itself before it is killed.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& out_path,
          const std::vector<std::string>& env)
        : out_(out_path) {
        quenda_test::ChildSpec spec;
        spec.argv = argv;
        spec.env = env;
        spec.stdin_pipe = true;
        spec.output_path = out_path;
        spec.exit_grace = std::chrono::seconds(3);
        (void)process_.Start(spec);
    }
    bool ok() const { return process_.started(); }
    void Say(const std::string& line) { ASSERT_TRUE(process_.Send(line)); }
    std::string Output() const { return ReadFile(out_); }
    // Waits until the output holds what (generous: sanitizer builds start slowly).
    bool WaitFor(const std::string& what, int ms = 20000) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (Output().find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::string out_;
    quenda_test::ChildProcess process_;
};

inline std::vector<std::string> Environment(const std::string& data) {
    return quenda_test::EnvironmentWith({"XDG_DATA_HOME=" + data},
                                        {"QUENDA_PIPE_FD", "XDG_DATA_HOME"});
}

inline bool InsideNamespace() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "10.99.0.1", &sa.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

inline bool RunIp(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    quenda_test::ChildSpec spec;
    spec.argv = std::move(args);
    spec.search_path = true;
    return quenda_test::RunChild(spec) == 0;
}

// Routes and links of the namespace for a console on 10.99.0.1 and its peers on 10.99.0.2: the
// local route of 10.99.0.2 prefers 10.99.0.1 as source, so the console speaks from its own
// address, and qveth1 is no multicast link, so the console takes qveth0 as its interface.
inline bool PreparePeerNet() {
    return RunIp({"route", "replace", "local", "10.99.0.2", "dev", "qveth1", "table", "local",
                  "proto", "kernel", "scope", "host", "src", "10.99.0.1"}) &&
           RunIp({"link", "set", "qveth1", "multicast", "off"});
}

inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A test that runs the console against its peers in the private network. SetUp (skipped outside
// the namespace) prepares the network; a case's fixture then starts fake_engine on 10.99.0.2
// (StartEngine), fake_gpio if it needs the logic ports (StartGpio), and fake_host driving the
// engine program under test (StartHost, which waits for the start line). TearDown ends the host
// session and checks that the engine ended cleanly: an exit status other than 0 (a sanitizer's
// report included) shows up as a FAIL line of fake_host, and the engine's own output holds no
// sanitizer report. Children are reaped when their objects go.
class ConsoleRigTest : public ::testing::Test {
protected:
    explicit ConsoleRigTest(const char* scratch_prefix) : scratch_(scratch_prefix) {}

    void SetUp() override {
        if (!InsideNamespace()) GTEST_SKIP() << "needs the private network of tools/netns-run";
        ASSERT_TRUE(PreparePeerNet());
    }
    void TearDown() override {
        if (host_) {
            host_->Say("close");
            host_->Say("exit 0 5000");
            host_->Say("echo closed");
            EXPECT_TRUE(host_->WaitFor("closed\n")) << host_->Output();
            EXPECT_EQ(host_->Output().find("FAIL"), std::string::npos) << host_->Output();
            const std::string console = ReadFile(Dir() + "/console.out");
            EXPECT_EQ(console.find("Sanitizer"), std::string::npos) << console;
            EXPECT_EQ(console.find("runtime error:"), std::string::npos) << console;
        }
        if (engine_) engine_->Say("quit");
        if (gpio_) gpio_->Say("quit");
        host_.reset();
        engine_.reset();
        gpio_.reset();
    }

    std::string Dir() const { return scratch_.path().string(); }

    // fake_engine on 10.99.0.2, waited for until it prints `ready_line`.
    void StartEngine(const std::string& ready_line) {
        engine_ = std::make_unique<Child>(
            std::vector<std::string>{kBin + "/fake_engine", "--bind", "10.99.0.2"},
            Dir() + "/engine.out", Environment(Dir()));
        ASSERT_TRUE(engine_->ok());
        ASSERT_TRUE(engine_->WaitFor(ready_line)) << engine_->Output();
    }
    // fake_gpio listening on `bind`.
    void StartGpio(const std::string& bind) {
        gpio_ =
            std::make_unique<Child>(std::vector<std::string>{kBin + "/fake_gpio", "--bind", bind},
                                    Dir() + "/gpio.out", Environment(Dir()));
        ASSERT_TRUE(gpio_->ok());
        ASSERT_TRUE(gpio_->WaitFor("ready bind")) << gpio_->Output();
    }
    // fake_host running the engine program `engine_bin` (in the binary folder) with `extra`
    // arguments, waited for until the engine logs its start line.
    void StartHost(const std::string& engine_bin, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{kBin + "/fake_host", "--engine", kBin + "/" + engine_bin};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"--output", Dir() + "/console.out"});
        host_ = std::make_unique<Child>(argv, Dir() + "/host.out", Environment(Dir()));
        ASSERT_TRUE(host_->ok());
        host_->Say("timeout 20000");
        host_->Say("expect SLOG{LOGI=\"Ver. 1.0.9 started\"}");
        ASSERT_TRUE(host_->WaitFor("< SLOG{LOGI=\"Ver. 1.0.9 started\"}")) << host_->Output();
    }
    // Configures the console (engine 10.99.0.2, the channel mask `cmsk`) and waits for the
    // engine to be ready. fake_host prints only what a command reads: it waits there.
    void Configure(const std::string& cmsk) {
        host_->Say("request NEST{CONF=WRIN{ENGA=0200630A,CMSK=\"" + cmsk + "\"}}");
        host_->Say("reply");
        host_->Say("expect NEST{SUPV=INDI{STAT=09}}");
        ASSERT_TRUE(host_->WaitFor("< NEST{SUPV=INDI{STAT=09}}")) << host_->Output();
    }

    ScratchDir scratch_;
    std::unique_ptr<Child> engine_;
    std::unique_ptr<Child> gpio_;
    std::unique_ptr<Child> host_;
};

}  // namespace console_rig
