// What a script call by name costs on top of the engine: ScriptHost::CallFunction of a trivial
// function (thread bookkeeping, lookup without getters, argument building) and the full cycle of
// a call that suspends in host.sleep and is resumed by the timer tick, each against a bare
// JS_CallFunctionName of the same function on the same context, the floor of script dispatch.
//
// Runs in a scratch working folder holding the one script file; the host's clock is a manual
// one, so the sleeps end at the next tick without waiting.
#include <js/CompilationAndEvaluation.h>
#include <jsapi.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "host/scripting/js.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 200000;

void QuietSink(int, const char*) {}

template <typename F>
double MicrosPerRound(F&& round) {
    for (int i = 0; i < kRounds / 10; ++i) round(i);  // warm the engine's tiers up
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) round(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRounds;
}

double Bare(ScriptHost& host, const char* name) {
    JSContext* cx = host.cx();
    JS::RootedObject global(cx, host.global());
    JS::RootedValue result(cx);
    return MicrosPerRound([&](int i) {
        JS::RootedValueArray<1> args(cx);
        args[0].setInt32(i);
        JS_CallFunctionName(cx, global, name, args, &result);
    });
}

}  // namespace

int main() {
    char folder[] = "/tmp/bench_scripting_call_XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::filesystem::path root(folder);
    std::filesystem::create_directories(root / "scripts");
    std::ofstream(root / "scripts" / "scripts.def") << "source = bench.js\n";
    std::ofstream(root / "scripts" / "bench.js")
        << "var n = 0;\nfunction plain(x) { n += x; }\n"
           "function* suspending(x) { n += x; yield host.sleep(0); }\n";
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(root);
    Log_SetSink(&QuietSink);
    SysManualClock clock;
    ScriptHost host;
    host.SetClock(&clock);
    if (!host.Start()) {
        std::fprintf(stderr, "the script host did not start\n");
        return 1;
    }
    ScriptArg arg;
    arg.kind = 'd';
    const double by_name = MicrosPerRound([&](int i) {
        arg.number = i;
        host.CallFunction("plain", "d", &arg, 1);
    });
    const double bare_plain = Bare(host, "plain");
    const double cycle = MicrosPerRound([&](int i) {
        arg.number = i;
        host.CallFunction("suspending", "d", &arg, 1);
        host.Tick();
    });
    const double bare_generator = Bare(host, "suspending");

    std::printf("script_call_by_name: %.3f us\n", by_name);
    std::printf("bare_engine_call: %.3f us\n", bare_plain);
    std::printf("ratio: %.2f\n", by_name / bare_plain);
    std::printf("script_call_suspend_resume: %.3f us\n", cycle);
    std::printf("bare_engine_call_generator: %.3f us\n", bare_generator);
    std::printf("ratio: %.2f\n", cycle / bare_generator);

    host.Shutdown();
    Log_SetSink(nullptr);
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(root);
    return 0;
}
