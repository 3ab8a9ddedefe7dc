// The console as the integration tests run it: peer programs (fake_engine, fake_gpio, fake_host
// driving mixlogic) started as children with their control lines on a pipe and their output in a
// file, inside the private network of tools/netns-run. Each test owns a scratch folder; every
// child is reaped (killed after a bounded wait) when its object goes away.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace console_rig {

const std::string kBin = QUENDA_TEST_BIN_DIR;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program with its stdin on a pipe we write control lines into and its output in a file.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& out_path,
          const std::vector<std::string>& env)
        : out_(out_path) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> args = argv, envs = env;
        std::vector<char*> argp, envp;
        for (auto& a : args) argp.push_back(a.data());
        argp.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argp.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[0]);
        in_ = fds[1];
    }
    ~Child() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }
    bool ok() const { return pid_ > 0; }
    void Say(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size()));
    }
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
    pid_t pid_ = -1;
    int in_ = -1;
};

inline std::vector<std::string> Environment(const std::string& data) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string var = *e;
        if (var.rfind("QUENDA_PIPE_FD=", 0) == 0 || var.rfind("XDG_DATA_HOME=", 0) == 0) continue;
        env.push_back(var);
    }
    env.push_back("XDG_DATA_HOME=" + data);
    return env;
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
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argp.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

}  // namespace console_rig
