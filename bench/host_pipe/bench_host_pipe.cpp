// Round trip of one request over deckhost's local engine link, as the window thread sees it:
// Comm_Send of a stamped CONF READ, mixlogic's supervisor serves it and writes the stamped reply,
// the "CommPipe reader" reads it, walks it (Host_ParseAclMsg) and posts it as host message 53,
// and the taker finds it on the host queue. The reference is the physical floor of the same
// exchange: a raw seqpacket ping-pong of the same frames (length message and body each way, the
// same sizes) with a thread that only echoes. The difference is what the two programs add.
//
// It runs in a scratch folder (mixlogic's data folder is its working folder) and throws away the
// engine's log lines, which would otherwise go to stderr.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "common/platform/child_link.h"
#include "common/platform/log.h"
#include "common/platform/pipe_frame.h"
#include "host/runtime/comm.h"
#include "host/runtime/host_msg.h"
#include "host/runtime/host_queue.h"

namespace {

constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr int kWarmup = 200;
constexpr uint32_t kWaitMs = 10000;

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// NEST{CONF=READ{SURR=00}} stamped as request 1 of thread 1, in wire form.
std::vector<uint8_t> Request() {
    std::vector<uint8_t> read;
    Put32(read, 0x52454144);  // READ
    read.insert(read.end(), {0, 1});
    Put32(read, 0x53555252);  // SURR
    read.insert(read.end(), {7, 0});
    std::vector<uint8_t> msg;
    Put32(msg, 0x4E455354);  // NEST
    msg.insert(msg.end(), {0, 3});
    Put32(msg, 0x434F4E46);  // CONF
    msg.push_back(6);
    msg.insert(msg.end(), {uint8_t(read.size() >> 8), uint8_t(read.size())});
    msg.insert(msg.end(), read.begin(), read.end());
    Put32(msg, 0xFFFFFFFD);
    msg.insert(msg.end(), {7, 1});
    Put32(msg, 0xFFFFFFFF);
    msg.push_back(9);
    Put32(msg, 0x01000000);
    Put32(msg, 0x01000000);
    return msg;
}

// The next reply posted by the reader (what is not one is dropped); its length, or 0.
uint32_t TakeReply() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < until) {
        HostMsg msg;
        if (!HostQueue_Take(100, &msg)) continue;
        std::unique_ptr<HostPayload> payload(msg.payload);
        const auto* comm = dynamic_cast<const CommMsg*>(payload.get());
        if (msg.id == kHostMsgEngine && comm && comm->kind == 2) return comm->length;
    }
    return 0;
}

void Quiet(int, const char*) {}

}  // namespace

int main() {
    char folder[] = "/tmp/bench_host_pipe_XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0) {
        std::fprintf(stderr, "bench_host_pipe: no scratch folder\n");
        return 1;
    }
    Log_SetSink(&Quiet);
    if (!HostQueue_Open()) {
        std::fprintf(stderr, "bench_host_pipe: no host queue\n");
        return 1;
    }
    const std::string engine = Sys_FindSiblingProgram("mixlogic", nullptr);
    setenv("QUENDA_MIXLOGIC", engine.c_str(), 1);
    Comm_Init();
    int status = 0;
    if (!Comm_Connect("engine:")) {
        std::fprintf(stderr, "bench_host_pipe: cannot start %s\n", engine.c_str());
        status = 1;
    }

    const std::vector<uint8_t> request = Request();
    // The engine is up once it answers.
    uint32_t reply_size = 0;
    for (int i = 0; status == 0 && i < 5 && reply_size == 0; ++i) {
        if (Comm_Send(int32_t(request.size()), request.data())) reply_size = TakeReply();
    }
    if (status == 0 && reply_size == 0) {
        std::fprintf(stderr, "bench_host_pipe: mixlogic does not answer\n");
        status = 1;
    }
    double through = -1;
    if (status == 0) {
        through = Bench_UsPerCall(
            [&] { return Comm_Send(int32_t(request.size()), request.data()) && TakeReply() != 0; },
            kRunTime, kWarmup, 10);
        if (through < 0) {
            std::fprintf(stderr, "bench_host_pipe: a round trip failed\n");
            status = 1;
        }
    }
    Comm_Close();

    if (status == 0) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 1;
        std::thread echo([fd = pair[1], reply_size] {
            std::vector<uint8_t> in;
            const std::vector<uint8_t> out(reply_size, 0x5A);
            while (pipe_read_frame(fd, &in) == PipeStatus::kOk) {
                if (pipe_write_frame(fd, out.data(), out.size()) != PipeStatus::kOk) break;
            }
        });
        std::vector<uint8_t> back;
        const double raw = Bench_UsPerCall(
            [&] {
                return pipe_write_frame(pair[0], request.data(), request.size()) ==
                           PipeStatus::kOk &&
                       pipe_read_frame(pair[0], &back) == PipeStatus::kOk;
            },
            kRunTime, kWarmup, 10);
        shutdown(pair[0], SHUT_RDWR);
        echo.join();
        close(pair[0]);
        close(pair[1]);
        if (raw < 0) {
            std::fprintf(stderr, "bench_host_pipe: raw ping-pong failed\n");
            status = 1;
        } else {
            std::printf("host_pipe_roundtrip_%zub: %.2f us\n", request.size(), through);
            std::printf("seqpacket_pingpong_%zub: %.2f us\n", request.size(), raw);
            std::printf("ratio: %.2f\n", through / raw);
        }
    }
    HostQueue_Close();
    std::string cleanup = std::string("rm -rf '") + folder + "'";
    if (chdir("/") != 0 || std::system(cleanup.c_str()) != 0) status = status ? status : 1;
    return status;
}
