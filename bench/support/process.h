// Child programs and the private network for the benchmarks that start the engine and its peers
// (they run inside tools/netns-run): start a program with its stdin and output where the bench
// wants them, wait for a text in a program's output file, and set up the namespace's routes for
// a console on 10.99.0.1 and its peers on 10.99.0.2.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

// Starts args[0] (an explicit path, or found on PATH), stdin from stdin_fd (-1: ours), stdout
// and stderr into out_path (null: ours), through the tests' launcher. With child, returns once it
// runs and gives its pid (the caller reaps it); without, waits and reports whether it exited 0.
inline bool Bench_Spawn(std::vector<std::string> args, const char* out_path = nullptr,
                        int stdin_fd = -1, pid_t* child = nullptr) {
    quenda_test::ChildSpec spec;
    spec.argv = std::move(args);
    spec.search_path = true;
    spec.stdin_fd = stdin_fd;
    if (out_path) spec.output_path = out_path;
    quenda_test::ChildProcess process;
    if (!process.Start(spec)) return false;
    if (child) {
        *child = process.Detach();
        return true;
    }
    return process.WaitExit(std::chrono::hours(1)) == 0;
}

// Waits until the file holds what, at most timeout_ms.
inline bool Bench_WaitForText(const std::string& path, const std::string& what,
                              int timeout_ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find(what) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Inside the namespace both addresses are local: packets to 10.99.0.2 are given 10.99.0.1 as
// their source, and qveth1 is kept out of the console's choice of its own interface. False
// outside the namespace of tools/netns-run.
inline bool Bench_PreparePeerNet() {
    return Bench_Spawn({"ip", "route", "replace", "local", "10.99.0.2", "dev", "qveth1", "table",
                        "local", "proto", "kernel", "scope", "host", "src", "10.99.0.1"}) &&
           Bench_Spawn({"ip", "link", "set", "qveth1", "multicast", "off"});
}

// Binds fd (an IPv4 socket) to addr:port (port 0: any free one).
inline bool Bench_BindIpv4(int fd, const char* addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) return false;
    return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// True inside the private network of tools/netns-run, which alone has the console's address.
inline bool Bench_InsideNamespace() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool inside = Bench_BindIpv4(fd, "10.99.0.1", 0);
    close(fd);
    return inside;
}
