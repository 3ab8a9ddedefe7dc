// Round trip of one host request through the engine: the test host's client sends a stamped
// request over the engine link, the engine's reader starts a replacement reader, serves the
// request on its transaction through a layer (echo_engine's echo layer in place of the console
// logic), and writes the stamped reply back. The reference is the physical floor of the same
// exchange: a raw seqpacket ping-pong of the same frames (length message and body each way, the
// same sizes) with a thread that only echoes. The difference is what the engine adds: parse,
// routing, a transaction hand-over, the reply stamps, serialising, the write lock and its two
// trace lines per frame.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "common/platform/child_link.h"
#include "tools/fake_host/host_link.h"
#include "tools/peer_common/host_msg.h"

namespace {

constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr int kWarmup = 200;
constexpr int kReadTimeoutMs = 10000;

// A stamped request whose body is `blob` bytes of payload, as deckhost stamps it.
std::vector<uint8_t> Request(size_t blob) {
    fakehost::Msg msg;
    msg.tag = fakehost::Tag("WRIN");
    fakehost::Item data;
    data.tag = fakehost::Tag("BLOB");
    data.type = 3;
    data.entries.assign(blob, 0x5A);
    msg.items.push_back(data);
    msg.items.push_back(fakehost::MakeByte(fakehost::kTagKind, 1));
    msg.items.push_back(fakehost::MakeQuad(fakehost::kTagFrom, 0x0100000001000000ull));
    std::vector<uint8_t> bytes;
    std::string error;
    fakehost::EncodeMsg(msg, &bytes, &error);
    return bytes;
}

bool IsLogLine(const std::vector<uint8_t>& body) {
    return body.size() >= 4 && body[0] == 'S' && body[1] == 'L' && body[2] == 'O' && body[3] == 'G';
}

// The next frame that is not a log line; false when the link failed.
bool ReadAnswer(int fd, std::vector<uint8_t>* body) {
    do {
        if (fakehost::ReadFrame(fd, body, kReadTimeoutMs) != fakehost::ReadResult::kFrame) {
            return false;
        }
    } while (IsLogLine(*body));
    return true;
}

}  // namespace

int main() {
    fakehost::TempDir dir;
    fakehost::EngineProcess engine;
    std::string error;
    if (!dir.Make("bench_engine_pipe") ||
        !engine.Start(Sys_FindSiblingProgram("echo_engine", nullptr), dir.path(), -1, {}, &error)) {
        std::fprintf(stderr, "bench_engine_pipe: cannot start echo_engine: %s\n", error.c_str());
        return 1;
    }
    // The engine is up once its start line has arrived.
    std::vector<uint8_t> body;
    for (;;) {
        if (fakehost::ReadFrame(engine.fd(), &body, kReadTimeoutMs) !=
            fakehost::ReadResult::kFrame) {
            std::fprintf(stderr, "bench_engine_pipe: the engine did not start\n");
            return 1;
        }
        const std::string text(body.begin(), body.end());
        if (text.find("started") != std::string::npos) break;
    }

    int status = 0;
    for (size_t blob : {size_t{16}, size_t{1024}, size_t{60000}}) {
        const std::vector<uint8_t> request = Request(blob);
        // The reply is the request tagged INDI with the reply address added: 13 bytes more.
        std::vector<uint8_t> answer;
        const int fd = engine.fd();
        const double through_engine = Bench_UsPerCall(
            [&] {
                return fakehost::SendFrame(fd, request.data(), request.size()) &&
                       ReadAnswer(fd, &answer);
            },
            kRunTime, kWarmup, 10);
        fakehost::Msg reply;
        if (through_engine < 0 || !fakehost::DecodeMsg(answer.data(), answer.size(), &reply) ||
            reply.tag != fakehost::Tag("INDI")) {
            std::fprintf(stderr, "bench_engine_pipe: the engine did not answer\n");
            status = 1;
            break;
        }
        const size_t answer_size = answer.size();

        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 1;
        std::thread echo([fd = pair[1], answer_size] {
            std::vector<uint8_t> in;
            const std::vector<uint8_t> out(answer_size, 0x5A);
            while (fakehost::ReadFrame(fd, &in, -1) == fakehost::ReadResult::kFrame) {
                if (!fakehost::SendFrame(fd, out.data(), out.size())) break;
            }
        });
        std::vector<uint8_t> back;
        const double raw = Bench_UsPerCall(
            [&] {
                return fakehost::SendFrame(pair[0], request.data(), request.size()) &&
                       fakehost::ReadFrame(pair[0], &back, kReadTimeoutMs) ==
                           fakehost::ReadResult::kFrame;
            },
            kRunTime, kWarmup, 10);
        shutdown(pair[0], SHUT_RDWR);
        echo.join();
        close(pair[0]);
        close(pair[1]);
        if (raw < 0) {
            std::fprintf(stderr, "bench_engine_pipe: raw ping-pong failed\n");
            status = 1;
            break;
        }
        std::printf("engine_pipe_roundtrip_%zub: %.2f us\n", request.size(), through_engine);
        std::printf("seqpacket_pingpong_%zub: %.2f us\n", request.size(), raw);
        std::printf("ratio: %.2f\n", through_engine / raw);
    }
    engine.Stop(2000);
    return status;
}
