// The engine's console traces (see trace.h): a ring buffer filled by any thread under a short
// mutex and drained to descriptor 1 by one writer thread.
//
// The writer writes straight out of the ring without holding the mutex: the bytes in flight
// still count as used, so no producer can overwrite them until the writer has taken them off
// under the mutex. `queued` and `done` count bytes since the start; a flush waits until `done`
// reaches the `queued` it saw.
#include "mixlogic/runtime/trace.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "common/platform/log.h"
#include "common/platform/thread.h"

namespace {

constexpr size_t kLineMax = 4096;
constexpr int kTraceFd = 1;

enum : int { kWriterNone = 0, kWriterStarting = 1, kWriterRunning = 2 };

struct trace_state {
    std::mutex mutex;                    // guards every field below but run_state
    std::condition_variable has_data;    // the writer waits here for lines
    std::condition_variable progressed;  // flushes wait here for the writer
    std::unique_ptr<char[]> ring = std::make_unique<char[]>(kTraceBufferSize);
    size_t head = 0;       // first byte not yet written
    size_t used = 0;       // bytes buffered, the writer's chunk in flight included
    uint64_t queued = 0;   // bytes ever put into the ring
    uint64_t done = 0;     // bytes ever taken off it (written, or lost to a dead descriptor)
    uint32_t dropped = 0;  // lines dropped since the last drop line went into the ring
    uint64_t dropped_total = 0;
    std::atomic<int> run_state{kWriterNone};
};

// The state outlives static destruction: a slot thread may still trace while the process ends.
union never_destroyed_state {
    trace_state value;
    never_destroyed_state() : value() {}
    ~never_destroyed_state() {}
};

trace_state& state() {
    static never_destroyed_state s;
    return s.value;
}

size_t free_space(const trace_state& s) {
    return kTraceBufferSize - s.used;
}

// Appends len bytes (which fit) behind the buffered ones.
void append_locked(trace_state& s, const char* text, size_t len) {
    size_t tail = (s.head + s.used) % kTraceBufferSize;
    const size_t first = std::min(len, kTraceBufferSize - tail);
    std::memcpy(s.ring.get() + tail, text, first);
    std::memcpy(s.ring.get(), text + first, len - first);
    s.used += len;
    s.queued += len;
}

// The drop line, formatted; its length.
size_t format_drop_line(uint32_t count, char (&out)[64]) {
    const int n = std::snprintf(out, sizeof out, "trace: %u lines dropped\n", unsigned(count));
    return n > 0 ? std::min(size_t(n), sizeof out - 1) : 0;
}

// Writes all of it to the trace descriptor, waiting for room as long as it takes (only the
// writer thread calls this). Bytes the descriptor refuses for good are given up.
void write_out(const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(kTraceFd, data, len);
        if (n > 0) {
            data += n;
            len -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{kTraceFd, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        return;  // closed or broken: nobody can read these lines any more
    }
}

void writer_proc(void* arg) {
    trace_state& s = *static_cast<trace_state*>(arg);
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.has_data.wait(lock, [&] { return s.used > 0 || s.dropped > 0; });
        if (s.used == 0) {
            // Everything is out and lines were lost meanwhile: say so now rather than with
            // the next line, which may be long in coming.
            char line[64];
            const size_t len = format_drop_line(s.dropped, line);
            s.dropped = 0;
            append_locked(s, line, len);
        }
        const char* chunk = s.ring.get() + s.head;
        const size_t len = std::min(s.used, kTraceBufferSize - s.head);
        lock.unlock();
        write_out(chunk, len);
        lock.lock();
        s.head = (s.head + len) % kTraceBufferSize;
        s.used -= len;
        s.done += len;
        s.progressed.notify_all();
    }
}

}  // namespace

bool engine_trace_start() {
    trace_state& s = state();
    int expected = kWriterNone;
    if (s.run_state.compare_exchange_strong(expected, kWriterStarting)) {
        // Not under the mutex: the new thread logs its start, and that line may come back here
        // through the host link.
        std::unique_ptr<SysThread> thread = Sys_StartThread("trace writer", &writer_proc, &s);
        // The handle is dropped: the writer runs detached for the rest of the process.
        s.run_state.store(thread ? kWriterRunning : kWriterNone);
    }
    return s.run_state.load() == kWriterRunning;
}

namespace {

// Read once, when the program starts, so that every engine program (and its tests) honours it.
int initial_log_level() {
    const int level = engine_parse_log_level(std::getenv(kEngineLogLevelEnv));
    return level >= 0 ? level : quenda::kLogInfo;
}

std::atomic<int> g_log_level{initial_log_level()};

// Formats one trace into the buffer (see engine_trace).
__attribute__((format(printf, 1, 0))) void trace_v(const char* format, va_list args) {
    if (!format) return;
    char line[kLineMax];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    if (n <= 0) return;
    const size_t len = std::min(size_t(n), sizeof line - 1);

    trace_state& s = state();
    if (s.run_state.load(std::memory_order_relaxed) == kWriterNone) engine_trace_start();
    bool wake = false;
    {
        std::lock_guard lock(s.mutex);
        char drop_line[64];
        const size_t drop_len = s.dropped ? format_drop_line(s.dropped, drop_line) : 0;
        if (free_space(s) < drop_len + len) {
            if (s.dropped < std::numeric_limits<uint32_t>::max()) ++s.dropped;
            ++s.dropped_total;
            return;
        }
        if (drop_len) {
            append_locked(s, drop_line, drop_len);
            s.dropped = 0;
        }
        // The writer sleeps only on an empty buffer; with bytes buffered it is writing and takes
        // this line with the rest, unwoken.
        wake = s.used == 0;
        append_locked(s, line, len);
    }
    if (wake) s.has_data.notify_one();
}

}  // namespace

void engine_set_log_level(int level) {
    g_log_level.store(std::clamp<int>(level, quenda::kLogEmergency, quenda::kLogDebug),
                      std::memory_order_relaxed);
}

int engine_log_level() {
    return g_log_level.load(std::memory_order_relaxed);
}

bool engine_log_enabled(int level) {
    return level <= engine_log_level();
}

int engine_parse_log_level(const char* text) {
    if (!text || text[0] < '0' || text[0] > '7' || text[1] != '\0') return -1;
    return text[0] - '0';
}

void engine_trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_v(format, args);
    va_end(args);
}

void engine_trace_debug(const char* format, ...) {
    if (!engine_log_enabled(quenda::kLogDebug)) return;
    va_list args;
    va_start(args, format);
    trace_v(format, args);
    va_end(args);
}

bool engine_trace_flush(uint32_t timeout_ms) {
    trace_state& s = state();
    std::unique_lock lock(s.mutex);
    const uint64_t target = s.queued;
    if (s.done >= target) return true;
    // Without a writer nobody drains the buffer; waiting would only delay the exit.
    if (s.run_state.load() == kWriterNone) return false;
    return s.progressed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return s.done >= target; });
}

uint64_t engine_trace_dropped_total() {
    trace_state& s = state();
    std::lock_guard lock(s.mutex);
    return s.dropped_total;
}
