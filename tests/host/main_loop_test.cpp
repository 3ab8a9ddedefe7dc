// Host_Main's loop run for real on a thread of its own: the tick trace of an idle loop and its
// CPU use, the loop's sleep until a message, a timer or a window event, message 62 and the end of
// the window, messages from many threads, a full queue, the order in which the parts join and
// leave, and a start-up without its queues.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/clock.h"
#include "host/runtime/host_main.h"
#include "host/runtime/host_msg.h"
#include "tests/host/main_support.h"
#include "tests/support/proc_watch.h"

namespace {

using namespace std::chrono_literals;
using main_test::HostRunner;
using main_test::LogCapture;
using main_test::Recorder;
using proc_watch::CpuSeconds;

std::atomic<int> g_destroyed{0};
struct CountedPayload : HostText {
    ~CountedPayload() override { ++g_destroyed; }
};

// The ticks the loop made, in order, with the host clock when each one ran.
struct Tick {
    char kind;  // 'm' meter, 'p' pump, 'j' script timer
    uint64_t ms;
};
std::mutex g_ticks_mutex;
std::vector<Tick> g_ticks;
void AddTick(char kind, uint64_t ms) {
    std::lock_guard lock(g_ticks_mutex);
    g_ticks.push_back({kind, ms});
}
std::vector<Tick> TicksBetween(uint64_t t0, uint64_t t1) {
    std::lock_guard lock(g_ticks_mutex);
    std::vector<Tick> ticks;
    for (const Tick& t : g_ticks)
        if (t.ms >= t0 && t.ms <= t1) ticks.push_back(t);
    return ticks;
}
std::map<char, int> Count(const std::vector<Tick>& ticks) {
    std::map<char, int> count;
    for (const Tick& t : ticks) ++count[t.kind];
    return count;
}
void MeterTick(uint64_t now) {
    AddTick('m', now);
}
bool PumpTick() {
    AddTick('p', Sys_GetMs());
    return true;
}
// The window thread's own CPU time, as of its latest script timer tick.
std::atomic<int64_t> g_loop_cpu_ns{0};
// A script timer that fires every g_timer_period ms (kHostNoTimer: none); the tick says how long
// until it is due next, as the script host does.
std::atomic<uint64_t> g_timer_period{kHostNoTimer};
uint64_t g_timer_due = 0;  // window thread
uint64_t JsTick() {
    const uint64_t now = Sys_GetMs();
    AddTick('j', now);
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    g_loop_cpu_ns.store(int64_t(cpu.tv_sec) * 1000000000 + cpu.tv_nsec);
    const uint64_t period = g_timer_period.load();
    if (period == kHostNoTimer) return kHostNoTimer;
    if (now >= g_timer_due) g_timer_due = now + period;
    return g_timer_due - now;
}

// The share of one core an idle process may use. ThreadSanitizer's instrumentation of every
// lock and wait costs several times what a pass of the loop costs by itself.
#if defined(__SANITIZE_THREAD__)
constexpr double kCpuShare = 0.15;
#else
constexpr double kCpuShare = 0.05;
#endif

class Loop : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::Get().Clear();
        g_destroyed = 0;
        g_timer_period = kHostNoTimer;
        g_timer_due = 0;
        std::lock_guard lock(g_ticks_mutex);
        g_ticks.clear();
    }
    void TearDown() override { Host_SetQueueSlots(kHostQueueSlots, kFaderQueueSlots); }
    static HostHooks Recording() {
        HostHooks hooks;
        hooks.script_call = &Recorder::ScriptCall;
        return hooks;
    }
};

// Idle, the loop wakes for the scripts' timer (every 100 ms here) and the meter (every 59 ms),
// pumps the window once after each of those wakes and otherwise sleeps: no pump every 10 ms.
// (Without a meter, as in deckhost, only the timer's wakes are left.)
TEST_F(Loop, IdleLoopWakesOnlyForTheMeterAndTheScriptTimerAndPumpsAfterEach) {
    g_timer_period = 100;
    HostHooks hooks;
    hooks.meter_tick = &MeterTick;
    hooks.window_pump = &PumpTick;
    hooks.js_tick = &JsTick;
    HostRunner host;
    ASSERT_TRUE(host.Start(hooks));
    std::this_thread::sleep_for(100ms);  // into the loop
    const uint64_t t0 = Sys_GetMs();
    const double cpu0 = CpuSeconds();
    const int64_t loop_cpu0 = g_loop_cpu_ns.load();
    std::this_thread::sleep_for(2s);
    const double cpu = CpuSeconds() - cpu0;
    const double loop_cpu = double(g_loop_cpu_ns.load() - loop_cpu0) / 1e9;
    const uint64_t t1 = Sys_GetMs();
    EXPECT_EQ(host.Stop(), 0);

    const std::vector<Tick> ticks = TicksBetween(t0, t1);
    std::map<char, uint64_t> last;
    for (const Tick& t : ticks) {
        if (last.count(t.kind) && t.kind != 'j') {
            const uint64_t gap = t.ms - last[t.kind];
            // One millisecond of slack: a stamp is taken a moment after the pass read the clock.
            EXPECT_GE(gap, t.kind == 'm' ? 59u : 9u) << t.kind << " at " << t.ms;
        }
        last[t.kind] = t.ms;
    }
    std::map<char, int> count = Count(ticks);
    const double span = double(t1 - t0);
    // About 34 meter ticks and 20 timer wakes in the 2 s: one pump after each wake at most, far
    // from the 200 of a pump every 10 ms. The lower bounds leave room for a busy machine.
    EXPECT_LE(count['m'], int(span / 59) + 1);
    EXPECT_GE(count['m'], 25);
    EXPECT_LE(count['p'], int(span / 59) + int(span / 100) + 2);
    EXPECT_GE(count['p'], 15);
    // The script timer runs once per pass, so at least as often as the pump.
    EXPECT_GE(count['j'], count['p']);
    // Waiting, not spinning (which would take a whole core): loose bounds on the whole process's
    // CPU time and on the window thread's own.
    EXPECT_LT(cpu, kCpuShare * span / 1000.0) << cpu << " s of CPU in " << span << " ms";
    EXPECT_LT(loop_cpu, kCpuShare * span / 1000.0) << loop_cpu << " s of CPU in " << span << " ms";
}

// With no meter and no timer the loop sleeps its longest wait; a message wakes it, is dispatched
// and is followed by one pump, and a timer the scripts set is kept.
TEST_F(Loop, WithNothingDueTheLoopSleepsUntilAMessageOrTheScriptsTimer) {
    HostHooks hooks = Recording();
    hooks.window_pump = &PumpTick;
    hooks.js_tick = &JsTick;
    HostRunner host;
    ASSERT_TRUE(host.Start(hooks));
    std::this_thread::sleep_for(100ms);  // into the loop, past its first pump
    const uint64_t t0 = Sys_GetMs();
    std::this_thread::sleep_for(1500ms);
    const uint64_t t1 = Sys_GetMs();
    // One or two wakes of kHostMaxWaitMs in 1.5 s, each with its pass and its pump (which is
    // how a window that ends without an event of its own is seen to end).
    std::map<char, int> idle = Count(TicksBetween(t0, t1));
    EXPECT_LE(idle['j'], 4);
    EXPECT_LE(idle['p'], 2);

    EXPECT_TRUE(Host_PostMsg(kHostMsgChnKey, 1, 2, 1, 0));
    ASSERT_TRUE(Recorder::Get().WaitFor(1));
    // The pump follows the dispatch: wait for it by posting a second message behind it.
    const uint64_t after_first = Sys_GetMs();
    EXPECT_TRUE(Host_PostMsg(kHostMsgChnKey, 1, 3, 1, 0));
    ASSERT_TRUE(Recorder::Get().WaitFor(2));
    g_timer_period = 30;
    EXPECT_TRUE(Host_PostMsg(kHostMsgChnKey, 1, 4, 1, 0));  // the next pass takes the timer
    ASSERT_TRUE(Recorder::Get().WaitFor(3));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.Stop(), 0);
    std::map<char, int> busy = Count(TicksBetween(after_first, Sys_GetMs()));
    EXPECT_GE(busy['p'], 1);
    // The 30 ms timer keeps the loop coming back: several passes in 300 ms, not one per second.
    EXPECT_GE(busy['j'], 5);
}

// A window that can be waited on (SDL's): the loop waits on it, a post wakes it through the
// wake hook, and a window event is pumped at once.
std::mutex g_window_mutex;
std::condition_variable g_window_cond;
bool g_window_woken = false;   // under g_window_mutex
bool g_window_input = false;   // under g_window_mutex: an event waits for the pump
std::atomic<int> g_window_waits{0}, g_window_wakes{0}, g_window_pumps{0};
int WindowWait(uint32_t ms) {
    ++g_window_waits;
    std::unique_lock lock(g_window_mutex);
    g_window_cond.wait_for(lock, std::chrono::milliseconds(ms),
                           [] { return g_window_woken || g_window_input; });
    g_window_woken = false;
    return g_window_input ? 1 : 0;
}
void WindowWake() {
    ++g_window_wakes;
    std::lock_guard lock(g_window_mutex);
    g_window_woken = true;
    g_window_cond.notify_all();
}
bool WindowPump() {
    ++g_window_pumps;
    std::lock_guard lock(g_window_mutex);
    g_window_input = false;
    return true;
}

TEST_F(Loop, AWindowThatCanBeWaitedOnIsWokenByAPostAndItsEventsArePumpedAtOnce) {
    HostHooks hooks = Recording();
    hooks.window_pump = &WindowPump;
    hooks.window_wait = &WindowWait;
    hooks.window_wake = &WindowWake;
    HostRunner host;
    ASSERT_TRUE(host.Start(hooks));
    // The loop is inside the window's wait, which without a wake would last kHostMaxWaitMs.
    while (g_window_waits.load() == 0) std::this_thread::sleep_for(1ms);
    const int wakes = g_window_wakes.load();
    EXPECT_TRUE(Host_PostMsg(kHostMsgChnKey, 1, 2, 1, 0));
    ASSERT_TRUE(Recorder::Get().WaitFor(1));
    EXPECT_EQ(g_window_wakes.load(), wakes + 1);

    const int pumps = g_window_pumps.load();
    {
        std::lock_guard lock(g_window_mutex);
        g_window_input = true;
        g_window_cond.notify_all();
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (g_window_pumps.load() == pumps && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_GT(g_window_pumps.load(), pumps);
    EXPECT_EQ(host.Stop(), 0);
}

TEST_F(Loop, MessagesAreDispatchedInOrderUntil62AndWhatFollowsIsDroppedAndFreed) {
    HostRunner host;
    ASSERT_TRUE(host.Start(Recording()));
    EXPECT_TRUE(Host_PostMsg(kHostMsgChnKey, 1, 2, 0, 0));
    Host_OnConfigReload();
    std::unique_ptr<HostPayload> text = std::make_unique<CountedPayload>();
    EXPECT_TRUE(Host_PostMsg(kHostMsgPhRingLine, 1, 0, 0, 0, text));
    EXPECT_EQ(text, nullptr);
    EXPECT_TRUE(Host_PostMsg(kHostMsgQuit));
    std::unique_ptr<HostPayload> late = std::make_unique<CountedPayload>();
    EXPECT_TRUE(Host_PostMsg(kHostMsgConfigChange, 0, 0, 0, 0, late));
    EXPECT_EQ(host.Join(), 0);

    const auto calls = Recorder::Get().Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].function, "onChnKeyUp");
    EXPECT_EQ(calls[1].function, "onHostCfgChange");
    EXPECT_EQ(calls[2].function, "phSendRingLine");
    EXPECT_EQ(g_destroyed, 2) << "the dispatched payload and the one left in the queue";
    // With the queue gone, a post fails and the payload stays with the poster.
    std::unique_ptr<HostPayload> after = std::make_unique<CountedPayload>();
    EXPECT_FALSE(Host_PostMsg(kHostMsgConfigChange, 0, 0, 0, 0, after));
    EXPECT_NE(after, nullptr);
}

std::atomic<bool> g_window_open{true};
bool Pump() {
    return g_window_open;
}

TEST_F(Loop, TheEndOfTheWindowEndsTheLoop) {
    g_window_open = true;
    HostHooks hooks = Recording();
    hooks.window_pump = &Pump;
    HostRunner host;
    ASSERT_TRUE(host.Start(hooks));
    std::this_thread::sleep_for(50ms);
    g_window_open = false;
    EXPECT_EQ(host.Join(), 0);
    EXPECT_TRUE(Recorder::Get().Calls().empty());
}

TEST_F(Loop, AFullQueueRefusesThePostAndTheCallerKeepsThePayload) {
    Host_SetQueueSlots(4, kFaderQueueSlots);  // holds 3
    HostRunner host;
    ASSERT_TRUE(host.Start(Recording()));
    Recorder::Get().Hold(true);
    ASSERT_TRUE(Host_PostMsg(kHostMsgConfigChange));
    ASSERT_TRUE(Recorder::Get().WaitFor(1));  // the window thread is now held in that call
    for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(Host_PostMsg(kHostMsgGpioEvent, i));
    std::unique_ptr<HostPayload> payload = std::make_unique<CountedPayload>();
    EXPECT_FALSE(Host_PostMsg(kHostMsgPhRingLine, 0, 0, 0, 0, payload));
    EXPECT_NE(payload, nullptr);
    EXPECT_FALSE(Host_PostMsg(kHostMsgGpioEvent, 3));
    Recorder::Get().Hold(false);
    ASSERT_TRUE(Recorder::Get().WaitFor(4));
    EXPECT_EQ(host.Stop(), 0);
    EXPECT_EQ(Recorder::Get().Calls().size(), 4u);
    EXPECT_EQ(g_destroyed, 0);
}

TEST_F(Loop, MessagesFromManyThreadsAreEachDispatchedOnceInTheirPostersOrder) {
    HostRunner host;
    ASSERT_TRUE(host.Start(Recording()));
    constexpr uint32_t kThreads = 4, kEach = 500;
    std::vector<std::thread> posters;
    for (uint32_t t = 0; t < kThreads; ++t)
        posters.emplace_back([t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                auto text = std::unique_ptr<HostPayload>(new CountedPayload);
                while (!Host_PostMsg(kHostMsgPhRingLine, t, i, 0, 0, text))
                    std::this_thread::yield();
            }
        });
    for (auto& p : posters) p.join();
    ASSERT_TRUE(Recorder::Get().WaitFor(kThreads * kEach, 20s));
    EXPECT_EQ(host.Stop(), 0);
    std::vector<int64_t> next(kThreads, 0);
    for (const auto& call : Recorder::Get().Calls()) {
        const int64_t t = call.args[0].number;
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(call.args[2].number, next[t]++);
    }
    EXPECT_EQ(g_destroyed, int(kThreads * kEach));
}

// The parts above the runtime join only through hooks, each at its place in the start-up and
// shut-down order, and each on the window thread.
std::mutex g_steps_mutex;
std::vector<std::string> g_steps;
template <const char* kName>
void Step() {
    std::lock_guard lock(g_steps_mutex);
    g_steps.push_back(Host_OnWindowThread() ? kName : std::string(kName) + " (not the window)");
}
constexpr char kEngine[] = "engine_start", kCan[] = "can_start", kWebPages[] = "web_pages", kModules[] = "modules_start",
               kWebStart[] = "web_start", kScriptsEnd[] = "script_host_end", kGuiEnd[] = "gui_end",
               kModulesEnd[] = "modules_end", kWebEnd[] = "web_end";

TEST_F(Loop, PartsStartAndEndThroughTheirHooksInOrderOnTheWindowThread) {
    {
        std::lock_guard lock(g_steps_mutex);
        g_steps.clear();
    }
    HostHooks hooks = Recording();
    hooks.engine_start = &Step<kEngine>;
    hooks.can_start = &Step<kCan>;
    hooks.web_pages = &Step<kWebPages>;
    hooks.modules_start = &Step<kModules>;
    hooks.web_start = &Step<kWebStart>;
    hooks.script_host_end = &Step<kScriptsEnd>;
    hooks.gui_end = &Step<kGuiEnd>;
    hooks.modules_end = &Step<kModulesEnd>;
    hooks.web_end = &Step<kWebEnd>;
    HostRunner host;
    ASSERT_TRUE(host.Start(hooks));
    {
        std::lock_guard lock(g_steps_mutex);
        EXPECT_EQ(g_steps,
                  (std::vector<std::string>{kEngine, kCan, kWebPages, kModules, kWebStart}));
    }
    EXPECT_EQ(host.Stop(), 0);
    std::lock_guard lock(g_steps_mutex);
    EXPECT_EQ(g_steps, (std::vector<std::string>{kEngine, kCan, kWebPages, kModules, kWebStart,
                                                 kScriptsEnd, kGuiEnd, kModulesEnd, kWebEnd}));
}

TEST_F(Loop, StartUpWithoutAQueueStopsWithAnError) {
    main_test::EnterScratchFolder();
    const struct {
        uint32_t host_slots, fader_slots;
        const char* line;
    } cases[] = {
        {0, kFaderQueueSlots, "host: cannot create the host queue"},
        {kHostQueueSlots, 0, "host: cannot create the fader queue"},
    };
    for (const auto& c : cases) {
        LogCapture::Get().Clear();
        LogCapture::Get().Install();
        Host_SetQueueSlots(c.host_slots, c.fader_slots);
        EXPECT_NE(Host_Main(), 0);
        Log_SetSink(nullptr);
        EXPECT_TRUE(LogCapture::Get().Has(quenda::kLogError, c.line)) << c.line;
        EXPECT_TRUE(
            LogCapture::Get().Has(quenda::kLogCritical, "host: start-up stopped: no host queue"));
        EXPECT_FALSE(Host_PostMsg(kHostMsgConfigChange));
        EXPECT_FALSE(Host_PostFaderEvent(FaderEvent{}));
    }
    // And a later start with its queues runs as usual.
    Host_SetQueueSlots(kHostQueueSlots, kFaderQueueSlots);
    HostRunner host;
    ASSERT_TRUE(host.Start({}));
    EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
