// Cost of starting a transaction: from c_txn_pool::start_txn of a trivial task until the task's run
// executes on its slot thread, and until start_txn returns to the starter (which waits for the
// start handshake, here given by the slot thread once run has returned). The reference is the
// physical floor of the same hand-off: one thread waking another through a mutex and a
// condition variable and waiting for its answer the same way.
//
// Figures are medians over many starts, in microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/platform/log.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/txn_pool.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kWarmup = 500;
constexpr int kSamples = 20000;

void QuietSink(int, const char*) {}

double Micros(SteadyClock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

class StampTask : public c_txn_dscr::c_task_dscr {
public:
    explicit StampTask(std::atomic<SteadyClock::rep>* ran) : ran_(ran) {}
    void run() override { ran_->store(SteadyClock::now().time_since_epoch().count()); }

private:
    std::atomic<SteadyClock::rep>* ran_;
};

// Starts one trivial task; the two latencies in microseconds, or false when the start failed.
bool TimeOneStart(c_txn_pool& pool, c_layer* layer, double* to_run, double* to_return) {
    std::atomic<SteadyClock::rep> ran{0};
    const auto t0 = SteadyClock::now();
    if (!pool.start_txn(layer, std::make_unique<StampTask>(&ran), nullptr)) return false;
    const auto t1 = SteadyClock::now();
    *to_run = Micros(SteadyClock::duration(ran.load()) - t0.time_since_epoch());
    *to_return = Micros(t1 - t0);
    return true;
}

// The reference: post a job to a waiting worker, which stamps the time and answers.
double CondvarHandoff() {
    std::mutex m;
    std::condition_variable to_worker, to_main;
    bool job = false, done = false, quit = false;
    SteadyClock::time_point ran;
    std::thread worker([&] {
        std::unique_lock lock(m);
        for (;;) {
            to_worker.wait(lock, [&] { return job || quit; });
            if (quit) return;
            job = false;
            ran = SteadyClock::now();
            done = true;
            to_main.notify_one();
        }
    });
    std::vector<double> samples;
    samples.reserve(kSamples);
    for (int i = 0; i < kWarmup + kSamples; ++i) {
        std::unique_lock lock(m);
        const auto t0 = SteadyClock::now();
        job = true;
        to_worker.notify_one();
        to_main.wait(lock, [&] { return done; });
        done = false;
        if (i >= kWarmup) samples.push_back(Micros(ran - t0));
    }
    {
        std::lock_guard lock(m);
        quit = true;
    }
    to_worker.notify_one();
    worker.join();
    return Median(samples);
}

}  // namespace

int main() {
    Log_SetSink(QuietSink);
    // The bench's own engine: the slot pool with its supervisor (network services off).
    c_txn_pool pool;
    c_svsr svsr(pool);
    if (!pool.open()) {
        std::fprintf(stderr, "bench_engine_txn: the supervisor did not open\n");
        return 1;
    }
    std::vector<double> to_run, to_return;
    to_run.reserve(kSamples);
    to_return.reserve(kSamples);
    for (int i = 0; i < kWarmup + kSamples; ++i) {
        double r = 0, t = 0;
        if (!TimeOneStart(pool, &svsr, &r, &t)) {
            std::fprintf(stderr, "bench_engine_txn: start_txn failed\n");
            pool.close();
            return 1;
        }
        if (i >= kWarmup) {
            to_run.push_back(r);
            to_return.push_back(t);
        }
    }
    pool.close();

    const double run_us = Median(to_run);
    const double return_us = Median(to_return);
    const double ref_us = CondvarHandoff();
    std::printf("txn_start_to_run: %.2f us\n", run_us);
    std::printf("txn_start_return: %.2f us\n", return_us);
    std::printf("condvar_handoff: %.2f us\n", ref_us);
    std::printf("ratio: %.2f\n", ref_us > 0 ? run_us / ref_us : 0.0);
    return 0;
}
