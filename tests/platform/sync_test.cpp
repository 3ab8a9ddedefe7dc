// Threads and the things threads share: the auto-reset event, the engine's hand-over mutex and
// named thread start with its log lines.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/c_mutex.h"
#include "common/platform/event.h"
#include "common/platform/log.h"
#include "common/platform/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Tests three things that threads rely on: an event that a single Wait consumes, a mutex that
// passes to a waiting thread on unlock, and named threads with their log lines and priorities.
// Most concurrent tests first bring the other threads to a known state, by polling with Eventually
// or by a short sleep, and then take the step under test. The thread start tests send log lines
// through CaptureSink into g_log, which other threads also write, so it is accessed under
// g_log_lock.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls cond for up to 10 s; for waiting until another thread has reached a known state.
template <typename Cond>
bool Eventually(Cond cond) {
    auto start = Clock::now();
    // The condition runs on the calling thread with no lock held, so it should read atomics or
    // take its own lock.
    while (!cond()) {
        if (MsSince(start) > 10'000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// --- SysEvent ---

TEST(SysEvent, AutoResetAndSetsCollapse) {
    SysEvent ev;
    // A time-out of 0 polls without waiting; waiting without limit has its own value, kForever.
    EXPECT_FALSE(ev.Wait(0));
    ev.Set();
    ev.Set();
    EXPECT_TRUE(ev.Wait(0));
    EXPECT_FALSE(ev.Wait(0)) << "two Sets before a Wait count once";
}

TEST(SysEvent, TimesOutWithoutASet) {
    SysEvent ev;
    auto start = Clock::now();
    EXPECT_FALSE(ev.Wait(20));
    // One below the time-out, because MsSince cuts off fractions: 19.9 ms counts as 19.
    EXPECT_GE(MsSince(start), 19);
}

TEST(SysEvent, OneSetWakesExactlyOneWaiter) {
    SysEvent ev;
    std::atomic<int> woken{0};
    auto waiter = [&] {
        if (ev.Wait(SysEvent::kForever)) ++woken;
    };
    std::thread a(waiter), b(waiter);
    // Lets both threads reach their wait. The result does not depend on it, since a late thread
    // would find the event set or would wait for the next Set.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ev.Set();
    ASSERT_TRUE(Eventually([&] { return woken.load() == 1; }));
    // Leaves time for a wrong second wake-up to show itself before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woken.load(), 1) << "the first wake-up cleared the event";
    ev.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_FALSE(ev.Wait(0));
}

// --- c_mutex ---

// The unlocking thread relocks at once; the waiter must still get the mutex first.
TEST(CMutex, UnlockHandsOverToAWaiter) {
    c_mutex m;
    // Separate from the mutex under test, so the record stays intact even if that mutex fails to
    // exclude.
    std::mutex order_lock;
    std::vector<char> order;
    auto note = [&](char c) {
        std::lock_guard g(order_lock);
        order.push_back(c);
    };

    m.lock();
    std::thread waiter([&] {
        m.lock();
        note('B');
        m.unlock();
    });
    // The other thread has to be queued before the unlock. Otherwise this thread could rightly
    // lock first, and the order would be A, B.
    ASSERT_TRUE(Eventually([&] { return m.waiters() == 1; }));
    m.unlock();
    m.lock();
    note('A');
    m.unlock();
    waiter.join();
    EXPECT_EQ(order, (std::vector<char>{'B', 'A'}));
}

TEST(CMutex, ExcludesUnderContention) {
    c_mutex m;
    // Deliberately not atomic: if two threads were ever inside together, updates could be lost and
    // the total would miss 4 times 20,000.
    long counter = 0;  // guarded by m
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20'000; ++i) {
                m.lock();
                ++counter;
                m.unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80'000);
    EXPECT_EQ(m.waiters(), 0u);
}

// destroy takes the mutex, lets every waiter have its turn, and only then returns.
TEST(CMutex, DestroyLetsWaitersFinishFirst) {
    auto m = std::make_unique<c_mutex>();
    std::atomic<int> done{0};
    m->lock();
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            m->lock();
            // Holding the mutex for a while makes a destroy that returns too early visible as a
            // count below 3.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++done;
            m->unlock();
        });
    }
    // All three must be queued before destroy starts, since only threads already waiting are known
    // to get their turn.
    ASSERT_TRUE(Eventually([&] { return m->waiters() == 3; }));
    std::thread destroyer([&] { m->destroy(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m->unlock();
    destroyer.join();
    // Checked before the waiters are joined; after the joins the count would be 3 even if destroy
    // had not waited.
    EXPECT_EQ(done.load(), 3);
    // A waiter may still be on its way out of unlock, so these joins must come before the object
    // is freed.
    for (auto& t : waiters) t.join();
    m.reset();  // the destructor's destroy on a free mutex returns at once
}

// --- Sys_StartThread ---

std::mutex g_log_lock;
std::vector<std::pair<int, std::string>> g_log;  // guarded by g_log_lock

std::atomic<int> g_priority_refusals{0};  // for the whole program, like the once-flag

void CaptureSink(int level, const char* text) {
    // Compares just the first 34 characters, the length of this prefix, so whatever follows in the
    // message does not matter.
    if (std::strncmp(text, "sys: thread priorities unavailable", 34) == 0) ++g_priority_refusals;
    std::lock_guard g(g_log_lock);
    // Copies the text, so the stored line does not depend on the logger's buffer.
    g_log.emplace_back(level, text);
}

class ThreadStart : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard g(g_log_lock);
        g_log.clear();
        // The replaced sink is kept so that TearDown can put it back. Threads started by a test
        // should have logged their last line by then.
        previous_ = Log_SetSink(&CaptureSink);
    }
    void TearDown() override { Log_SetSink(previous_); }

    // Returns a copy, so a caller can go through the lines while other threads are still adding to
    // them.
    static std::vector<std::pair<int, std::string>> Lines() {
        std::lock_guard g(g_log_lock);
        return g_log;
    }

private:
    LogSink previous_ = nullptr;
};

struct Seen {
    // Linux limits a thread name to 15 characters and the terminating zero.
    char kernel_name[16];
    unsigned long tid;
    int calls;
};

void Record(void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    pthread_getname_np(pthread_self(), seen->kernel_name, sizeof seen->kernel_name);
    // This is the kernel's thread id, the number that the log lines carry, and not the pthread
    // handle.
    seen->tid = static_cast<unsigned long>(gettid());
    ++seen->calls;
}

TEST_F(ThreadStart, NamesTheThreadAndLogsTheNameInFull) {
    struct Case {
        const char* given;
        std::string logged;
        std::string kernel;
    };
    const std::string forty(40, 'x');
    // The log keeps up to 31 characters and the kernel 15. "Script page reply thread" has 24, so
    // it is logged whole but cut to "Script page rep" for the kernel; 40 characters are cut in
    // both. A null name is treated as empty.
    const Case cases[] = {
        {"CommPipe reader", "CommPipe reader", "CommPipe reader"},
        {"Script page reply thread", "Script page reply thread", "Script page rep"},
        {forty.c_str(), std::string(31, 'x'), std::string(15, 'x')},
        {nullptr, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        {
            // The inner block releases the lock before the thread starts. CaptureSink takes the
            // same lock, so holding it through Join would leave both threads waiting for each
            // other.
            std::lock_guard g(g_log_lock);
            g_log.clear();
        }
        Seen seen{};
        auto thread = Sys_StartThread(c.given, &Record, &seen);
        ASSERT_TRUE(thread);
        ASSERT_TRUE(thread->Join());
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(std::string(seen.kernel_name), c.kernel);
        // The exited line is written before the thread ends, so both are there after Join.
        std::string id = std::to_string(seen.tid);
        auto lines = Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].first, 6);
        EXPECT_EQ(lines[0].second, "sys: thread " + id + " started \"" + c.logged + "\"");
        EXPECT_EQ(lines[1].first, 6);
        EXPECT_EQ(lines[1].second, "sys: thread " + id + " exited \"" + c.logged + "\"");
    }
}

TEST_F(ThreadStart, JoinOnlyOnceAndNeverOnItself) {
    struct Self {
        // The handle exists only once Sys_StartThread has returned, so the thread gets the address
        // of the variable and waits for ready before using it.
        std::unique_ptr<SysThread>* handle;
        std::atomic<bool> ready{false};
        // Starts as true, so the final check passes only if the thread's own Join returned false.
        bool joined_self = true;
    } self;
    std::unique_ptr<SysThread> handle;
    self.handle = &handle;
    handle = Sys_StartThread(
        "self-join",
        [](void* arg) {
            auto* s = static_cast<Self*>(arg);
            while (!s->ready.load()) std::this_thread::yield();
            s->joined_self = (*s->handle)->Join();
        },
        &self);
    ASSERT_TRUE(handle);
    self.ready = true;
    // The refused self-join must not use up the handle, so this first Join from outside still
    // succeeds.
    EXPECT_TRUE(handle->Join());
    EXPECT_FALSE(self.joined_self);
    EXPECT_FALSE(handle->Join());
}

TEST_F(ThreadStart, DroppedHandleLetsTheThreadRunOn) {
    std::atomic<bool> release{false}, finished{false};
    struct Args {
        std::atomic<bool>* release;
        std::atomic<bool>* finished;
    } args{&release, &finished};
    // The handle is dropped while the thread is still waiting for release, which is set only
    // afterwards. A destructor that joined would hang here.
    Sys_StartThread(
        "detached",
        [](void* arg) {
            auto* a = static_cast<Args*>(arg);
            while (!a->release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            a->finished->store(true);
        },
        &args)
        .reset();
    release = true;
    EXPECT_TRUE(Eventually([&] { return finished.load(); }));
    // The exited line follows the function's return; wait for it so the sink outlives the thread.
    EXPECT_TRUE(Eventually([&] {
        for (const auto& l : Lines()) {
            if (l.second.find("exited \"detached\"") != std::string::npos) return true;
        }
        return false;
    }));
}

// Raising priority needs CAP_SYS_NICE (capabilities are per thread on Linux, so dropping it here
// affects this one thread). Refusals are logged once per program and otherwise ignored.
TEST_F(ThreadStart, RefusedPriorityIsLoggedOnceAndIgnored) {
    std::thread t([] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        // The current sets are read first, so that the write back changes one bit and leaves the
        // other capabilities as they were.
        ASSERT_EQ(syscall(SYS_capget, &header, caps), 0);
        caps[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
        ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);
        Sys_SetThreadPriority(SysThreadPriority::kTimeCritical);
        Sys_SetThreadPriority(SysThreadPriority::kAboveNormal);
        Sys_SetThreadPriority(SysThreadPriority::kTimeCritical);
        // On Linux this reads the nice value of one thread when given its id; 0 means the three
        // refused calls changed nothing.
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), 0);
    });
    t.join();
    // The counter is never reset, so the result is the same whether the refusal was logged here or
    // in an earlier test of this run.
    EXPECT_EQ(g_priority_refusals.load(), 1);
}

TEST_F(ThreadStart, PriorityOrderWherePermitted) {
    // The priorities are changed on a thread of its own, so the test's main thread keeps its nice
    // value.
    std::thread t([] {
        id_t self = static_cast<id_t>(gettid());
        Sys_SetThreadPriority(SysThreadPriority::kTimeCritical);
        int critical = getpriority(PRIO_PROCESS, self);
        if (critical == 0) GTEST_SKIP() << "no permission to raise priority here";
        Sys_SetThreadPriority(SysThreadPriority::kAboveNormal);
        int above = getpriority(PRIO_PROCESS, self);
        Sys_SetThreadPriority(SysThreadPriority::kNormal);
        // A lower nice value means a higher priority, so the most urgent level has the smallest
        // number.
        EXPECT_LT(critical, above);
        EXPECT_LT(above, 0);
        EXPECT_EQ(getpriority(PRIO_PROCESS, self), 0);
    });
    t.join();
}

TEST_F(ThreadStart, NullFunctionStartsNothing) {
    EXPECT_EQ(Sys_StartThread("none", nullptr, nullptr), nullptr);
    // Without a function there is no thread, and so no started line without a matching exit.
    EXPECT_TRUE(Lines().empty());
}

}  // namespace
