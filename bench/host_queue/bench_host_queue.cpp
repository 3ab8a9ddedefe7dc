// How long a host message takes from Host_PostMsg to its script call on the window thread, and
// how many the loop dispatches per second, with a script call that does nothing. Reference: the
// same hand-over with a bare ring queue between two threads (Queue_Put, Queue_Get), the floor
// under which the host queue cannot go.
//
// Latency is measured one message at a time (post, then wait until it has been taken), so each
// sample includes waking the sleeping taker. Throughput posts as fast as the queue takes them.
// Host_Main runs in a scratch folder so its start steps write nothing next to the build.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/platform/ring_queue.h"
#include "common/platform/sys.h"
#include "host/runtime/host_main.h"
#include "host/runtime/host_msg.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLatencySamples = 20000;
constexpr int kThroughputMessages = 500000;

std::atomic<int64_t> g_taken{0};
std::atomic<int64_t> g_taken_at_ns{0};

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void Taken() {
    g_taken_at_ns.store(NowNs(), std::memory_order_relaxed);
    g_taken.fetch_add(1, std::memory_order_release);
}

bool NoOpScriptCall(const char*, const char*, const ScriptArg*, size_t) {
    Taken();
    return true;
}

std::atomic<bool> g_started{false};
void OnScriptHostInit() {
    g_started.store(true);
}

struct Result {
    double p50_us, p99_us, per_second;
};

// One run of both measures; post(seq) puts one message, false when the queue is full.
template <class Post>
Result Measure(Post post) {
    std::vector<double> samples;
    samples.reserve(kLatencySamples);
    for (int i = 0; i < kLatencySamples; ++i) {
        const int64_t before = g_taken.load(std::memory_order_acquire);
        const int64_t t0 = NowNs();
        while (!post(uint32_t(i))) std::this_thread::yield();
        while (g_taken.load(std::memory_order_acquire) == before) {
        }
        samples.push_back(double(g_taken_at_ns.load(std::memory_order_relaxed) - t0) / 1000.0);
    }
    std::sort(samples.begin(), samples.end());

    const int64_t start_count = g_taken.load(std::memory_order_acquire);
    const auto t0 = Clock::now();
    for (int i = 0; i < kThroughputMessages; ++i)
        while (!post(uint32_t(i))) std::this_thread::yield();
    while (g_taken.load(std::memory_order_acquire) - start_count < kThroughputMessages) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100],
            kThroughputMessages / seconds};
}

Result MeasureHostQueue() {
    HostHooks hooks;
    hooks.script_call = &NoOpScriptCall;
    hooks.script_host_init = &OnScriptHostInit;
    Host_SetHooks(hooks);
    int status = -1;
    std::thread window([&] { status = Host_Main(); });
    while (!g_started.load()) std::this_thread::sleep_for(1ms);
    const Result result =
        Measure([](uint32_t seq) { return Host_PostMsg(kHostMsgGpioEvent, seq); });
    while (!Host_PostMsg(kHostMsgQuit)) std::this_thread::sleep_for(1ms);
    window.join();
    if (status != 0) std::fprintf(stderr, "Host_Main ended with %d\n", status);
    return result;
}

Result MeasureBareQueue() {
    RingQueuePtr queue(Queue_New(sizeof(HostMsg), kHostQueueSlots));
    std::atomic<bool> stop{false};
    std::thread taker([&] {
        HostMsg msg;
        while (!stop.load(std::memory_order_relaxed))
            if (Queue_Get(10, queue.get(), &msg)) Taken();
    });
    const Result result = Measure([&](uint32_t seq) {
        const HostMsg msg{56, seq, 0, 0, 0, nullptr};
        return Queue_Put(&msg, queue.get());
    });
    stop.store(true);
    taker.join();
    return result;
}

}  // namespace

int main() {
    char templ[] = "/tmp/bench_host_queue_XXXXXX";
    const char* dir = mkdtemp(templ);
    if (!dir || chdir(dir) != 0) return 1;
    Sys_Init();

    const Result host = MeasureHostQueue();
    const Result bare = MeasureBareQueue();
    // Each figure is followed by its reference and their ratio (how many times the floor).
    std::printf("host_queue_latency_p50: %.2f us\n", host.p50_us);
    std::printf("bare_queue_latency_p50: %.2f us\n", bare.p50_us);
    std::printf("ratio: %.2f\n", host.p50_us / bare.p50_us);
    std::printf("host_queue_latency_p99: %.2f us\n", host.p99_us);
    std::printf("bare_queue_latency_p99: %.2f us\n", bare.p99_us);
    std::printf("ratio: %.2f\n", host.p99_us / bare.p99_us);
    std::printf("host_queue_throughput: %.0f msg/s\n", host.per_second);
    std::printf("bare_queue_throughput: %.0f msg/s\n", bare.per_second);
    std::printf("ratio: %.2f\n", bare.per_second / host.per_second);

    std::error_code ignored;
    if (chdir("/") == 0) std::filesystem::remove_all(dir, ignored);
    return 0;
}
