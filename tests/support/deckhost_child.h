// The deckhost program run as a child process for end-to-end tests: started in a folder of the
// test's choosing (deckhost's data folder is then that working folder) with its stdout and
// stderr in <folder>/deckhost.out, stopped by signal and waited for within a bound.
//
// The object owns the child (a quenda_test::ChildProcess): one still running when it goes is
// killed with SIGKILL and reaped, so that a failed test leaves no deckhost behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace deckhost_test {

class DeckhostChild {
public:
    // Starts <test bin>/deckhost in dir with env (null: this process's environment). With
    // block_stop, SIGINT and SIGTERM are blocked from its first instruction, as deckhost itself
    // blocks them first thing: a signal sent at once then waits for it instead of killing it
    // before it can take signals. False when it could not be started.
    bool Start(const std::string& dir, char* const* env = nullptr, bool block_stop = false) {
        quenda_test::ChildSpec spec;
        spec.argv = {std::string(QUENDA_TEST_BIN_DIR) + "/deckhost"};
        spec.dir = dir;
        spec.output_path = dir + "/deckhost.out";
        spec.block_stop_signals = block_stop;
        if (env) {
            spec.env.emplace();
            for (char* const* e = env; *e; ++e) spec.env->push_back(*e);
        }
        return process_.Start(spec);
    }

    // Starts deckhost in dir with this process's environment, except that its engine is the
    // program at engine; engine settings of the test's own environment are left out. The scripts
    // open the engine link: a folder without scripts/scripts.def gets a one-line script that does
    // only that.
    bool StartWithEngine(const std::string& dir, const std::string& engine) {
        const std::filesystem::path scripts = std::filesystem::path(dir) / "scripts";
        if (!std::filesystem::exists(scripts / "scripts.def")) {
            std::filesystem::create_directories(scripts);
            std::ofstream(scripts / "scripts.def") << "source = connect.js\n";
            std::ofstream(scripts / "connect.js")
                << "function initGUI() { host.connect(\"engine:\"); }\n";
        }
        quenda_test::ChildSpec spec;
        spec.argv = {std::string(QUENDA_TEST_BIN_DIR) + "/deckhost"};
        spec.dir = dir;
        spec.output_path = dir + "/deckhost.out";
        spec.env = quenda_test::EnvironmentWith({"QUENDA_MIXLOGIC=" + engine},
                                                {"QUENDA_MIXLOGIC", "QUENDA_PIPE_FD"});
        return process_.Start(spec);
    }

    void Signal(int sig) const { process_.Signal(sig); }

    // The exit status within a generous bound; -1 when it did not end.
    int WaitExit(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        return process_.WaitStatus(bound);
    }

private:
    quenda_test::ChildProcess process_;
};

// deckhost's system log files in dir/logs and its own output (dir/deckhost.out), as one text.
inline std::string Logs(const std::string& dir) {
    auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/logs", ec))
        all += read(e.path());
    return all + read(dir + "/deckhost.out");
}

// How many times text shows in Logs(dir).
inline size_t CountLog(const std::string& dir, const std::string& text) {
    const std::string logs = Logs(dir);
    size_t count = 0;
    for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1))
        ++count;
    return count;
}

// Waits (polling, within a generous bound) until text shows in Logs(dir) at least `times` times:
// a line that may already be there from before is awaited anew by its count.
inline bool WaitForLog(const std::string& dir, const std::string& text, int timeout_ms,
                       size_t times = 1) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (CountLog(dir, text) >= times) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace deckhost_test
