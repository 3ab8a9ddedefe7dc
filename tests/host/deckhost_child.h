// The deckhost program run as a child process for end-to-end tests: started in a folder of the
// test's choosing (deckhost's data folder is then that working folder) with its stdout and
// stderr in <folder>/deckhost.out, stopped by signal and waited for within a bound.
//
// The object owns the child: one still running when it goes is killed with SIGKILL and reaped,
// so that a failed test leaves no deckhost behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace deckhost_test {

class DeckhostChild {
public:
    DeckhostChild() = default;
    ~DeckhostChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    DeckhostChild(const DeckhostChild&) = delete;
    DeckhostChild& operator=(const DeckhostChild&) = delete;

    // Starts <test bin>/deckhost in dir with env (null: this process's environment). With
    // block_stop, SIGINT and SIGTERM are blocked from its first instruction, as deckhost itself
    // blocks them first thing: a signal sent at once then waits for it instead of killing it
    // before it can take signals. False when it could not be started.
    bool Start(const std::string& dir, char* const* env = nullptr, bool block_stop = false) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        const std::string out = dir + "/deckhost.out";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (block_stop) {
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, SIGINT);
            sigaddset(&stop, SIGTERM);
            posix_spawnattr_setsigmask(&attr, &stop);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        }
        const std::string program = std::string(QUENDA_TEST_BIN_DIR) + "/deckhost";
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        const int err =
            posix_spawn(&pid_, program.c_str(), &actions, &attr, argv, env ? env : environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0) pid_ = -1;
        return err == 0;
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
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("QUENDA_MIXLOGIC=", 0) == 0 || entry.rfind("QUENDA_PIPE_FD=", 0) == 0)
                continue;
            env_text.push_back(entry);
        }
        env_text.push_back("QUENDA_MIXLOGIC=" + engine);
        std::vector<char*> env;
        for (std::string& entry : env_text) env.push_back(entry.data());
        env.push_back(nullptr);
        return Start(dir, env.data());
    }

    void Signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }

    // The exit status within a generous bound; -1 when it did not end.
    int WaitExit(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        if (pid_ <= 0) return -1;
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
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

// Waits (polling, within a generous bound) until text shows in Logs(dir).
inline bool WaitForLog(const std::string& dir, const std::string& text, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (Logs(dir).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace deckhost_test
