// Timing loop shared by the benchmarks: how long one call of an operation takes on average.
//
// The operation returns true on success. It is called `warmup` times first (caches, allocator,
// socket buffers), then in batches of `batch` calls until at least `run` of steady-clock time has
// passed; the clock is read once per batch so that reading it costs little against fast calls.
#pragma once

#include <chrono>

// Nanoseconds per call, or -1 as soon as a call fails.
template <class F>
double Bench_NsPerCall(F once, std::chrono::milliseconds run, int warmup, int batch = 100) {
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < warmup; ++i)
        if (!once()) return -1;
    long n = 0;
    const auto t0 = Clock::now();
    auto t = t0;
    do {
        for (int i = 0; i < batch; ++i, ++n)
            if (!once()) return -1;
        t = Clock::now();
    } while (t - t0 < run);
    return std::chrono::duration<double, std::nano>(t - t0).count() / double(n);
}

// The same in microseconds (round trips over sockets).
template <class F>
double Bench_UsPerCall(F once, std::chrono::milliseconds run, int warmup, int batch = 100) {
    const double ns = Bench_NsPerCall(once, run, warmup, batch);
    return ns < 0 ? ns : ns / 1000.0;
}

// Nanoseconds per call of an operation that cannot fail.
template <class F>
double Bench_NsPerRun(F once, std::chrono::milliseconds run, int warmup = 10, int batch = 16) {
    return Bench_NsPerCall(
        [&] {
            once();
            return true;
        },
        run, warmup, batch);
}
