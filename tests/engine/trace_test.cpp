// The console traces on a pipe standing in for mixlogic's stdout: lines of many threads arrive
// whole and in each thread's order; with nobody reading the pipe a trace still returns at once,
// lines beyond the buffer are dropped, and the count of the dropped lines appears once the pipe
// is read again.
#include "mixlogic/runtime/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/log.h"

namespace {

using Clock = std::chrono::steady_clock;

void QuietSink(int, const char*) {}

// Descriptor 1 goes to a fresh pipe for the test's lifetime; the test reads the other end.
class StdoutPipe {
public:
    explicit StdoutPipe(int pipe_size = 0) {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        if (pipe_size) fcntl(p[1], F_SETPIPE_SZ, pipe_size);
        read_fd_ = p[0];
        std::fflush(stdout);
        saved_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
        dup2(p[1], 1);
        close(p[1]);
    }
    ~StdoutPipe() {
        dup2(saved_, 1);
        close(saved_);
        close(read_fd_);
    }
    // Reads what is there within timeout_ms; false when nothing came.
    bool ReadSome(std::string* into, int timeout_ms) {
        pollfd p{read_fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[65536];
        const ssize_t n = read(read_fd_, buf, sizeof buf);
        if (n <= 0) return false;
        into->append(buf, size_t(n));
        return true;
    }
    // Reads until `text` has arrived; false when it did not within timeout_ms.
    bool ReadUntil(std::string* into, const std::string& text, int timeout_ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (into->find(text) == std::string::npos) {
            if (Clock::now() > end) return false;
            ReadSome(into, 50);
        }
        return true;
    }

private:
    int read_fd_ = -1;
    int saved_ = -1;
};

struct Lines {
    std::map<int, std::vector<int>> by_thread;  // thread -> line numbers in arrival order
    uint64_t dropped = 0;                       // sum of the drop lines
    std::vector<std::string> other;
};

// Splits "t<thread> <n> <padding>" lines and drop lines; anything else is kept apart.
Lines ParseLines(const std::string& text) {
    Lines out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        int t = 0, n = 0;
        unsigned dropped = 0;
        if (std::sscanf(line.c_str(), "t%d %d", &t, &n) == 2) {
            out.by_thread[t].push_back(n);
        } else if (std::sscanf(line.c_str(), "trace: %u lines dropped", &dropped) == 1) {
            out.dropped += dropped;
        } else {
            out.other.push_back(line);
        }
    }
    return out;
}

class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        Log_SetSink(&QuietSink);
        ASSERT_TRUE(engine_trace_start());
        // What earlier tests left must not reach this test's pipe.
        ASSERT_TRUE(engine_trace_flush(5000));
    }
    void TearDown() override { Log_SetSink(nullptr); }
};

TEST_F(Trace, LinesOfEightThreadsArriveWholeAndInEachThreadsOrder) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    StdoutPipe out;
    std::string received;
    bool got_end = false;
    std::thread reader([&] { got_end = out.ReadUntil(&received, "END\n", 30000); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int n = 0; n < kPerThread; ++n) engine_trace("t%d %d %s\n", t, n, "acl->rpl: x");
        });
    }
    for (std::thread& th : threads) th.join();
    engine_trace("END\n");
    EXPECT_TRUE(engine_trace_flush(5000));
    reader.join();
    ASSERT_TRUE(got_end);

    const Lines lines = ParseLines(received);
    EXPECT_EQ(lines.dropped, 0u);
    ASSERT_EQ(lines.by_thread.size(), size_t(kThreads));
    for (const auto& [t, numbers] : lines.by_thread) {
        ASSERT_EQ(numbers.size(), size_t(kPerThread)) << "thread " << t;
        for (int n = 0; n < kPerThread; ++n) ASSERT_EQ(numbers[n], n) << "thread " << t;
    }
    ASSERT_EQ(lines.other.size(), 1u);
    EXPECT_EQ(lines.other[0], "END");
}

// A pipe nobody reads: the writer blocks in write(2), the tracing threads never do.
TEST_F(Trace, AFullPipeNeverBlocksATraceAndTheDropCountAppearsAfterDraining) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;  // 16000 lines of ~200 bytes: three times the buffer
    StdoutPipe out(4096);
    const uint64_t dropped_before = engine_trace_dropped_total();
    const std::string padding(180, 'p');

    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kPerThread; ++n) engine_trace("t%d %d %s\n", t, n, padding.c_str());
            ++finished;
        });
    }
    // Nothing reads the pipe meanwhile. A trace that blocked would hold its thread here for good;
    // the bound only turns that hang into a failure (the drain below then frees it).
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (finished.load() < kThreads && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(finished.load(), kThreads) << "engine_trace blocked on a full pipe";
    const uint64_t dropped = engine_trace_dropped_total() - dropped_before;
    EXPECT_GT(dropped, 0u);
    // The buffer is full and the pipe too: a flush gives up within its bound.
    const auto flush_start = Clock::now();
    EXPECT_FALSE(engine_trace_flush(100));
    EXPECT_LT(Clock::now() - flush_start, std::chrono::seconds(5));

    std::string received;
    EXPECT_TRUE(out.ReadUntil(&received, "lines dropped\n", 30000));
    for (std::thread& th : threads) th.join();
    engine_trace("END\n");
    EXPECT_TRUE(out.ReadUntil(&received, "END\n", 30000));
    EXPECT_TRUE(engine_trace_flush(5000));

    const Lines lines = ParseLines(received);
    EXPECT_EQ(lines.dropped, dropped);
    uint64_t arrived = 0;
    for (const auto& [t, numbers] : lines.by_thread) {
        arrived += numbers.size();
        for (size_t i = 1; i < numbers.size(); ++i)
            ASSERT_LT(numbers[i - 1], numbers[i]) << "thread " << t;
    }
    EXPECT_EQ(arrived + lines.dropped, uint64_t(kThreads) * kPerThread);
    // Every line was traced before the drain began: the one drop line follows all the lines
    // that were kept, and only END comes after it.
    const size_t drop_at = received.find("trace: ");
    ASSERT_NE(drop_at, std::string::npos);
    const size_t after = received.find('\n', drop_at) + 1;
    EXPECT_EQ(received.substr(after), "END\n");
    ASSERT_EQ(lines.other.size(), 1u);
}

}  // namespace
