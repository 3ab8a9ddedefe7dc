// The host queue and the fader queue: creation, posting from any thread, taking on the window
// thread, and the clean-up at shut-down (see host_queue.h for who owns what).
#include "host/runtime/host_queue.h"

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/platform/log.h"
#include "host/runtime/host_main.h"
#include "host/runtime/host_msg.h"

namespace {

// Guards the two pointers, not the queues' contents (each queue has its own mutex).
std::shared_mutex g_queues_lock;
RingQueue* g_host_queue = nullptr;   // written under g_queues_lock held exclusively
RingQueue* g_fader_queue = nullptr;  // written under g_queues_lock held exclusively

// The window's wake-up (host_queue.h): the function, and whether the window thread waits for it.
std::atomic<void (*)()> g_waker{nullptr};
std::atomic<bool> g_wake_armed{false};

// After a successful put of a host message.
void WakeWindow() {
    if (!g_wake_armed.load() || !g_wake_armed.exchange(false)) return;
    if (const auto wake = g_waker.load()) wake();
}

std::atomic<uint32_t> g_host_slots{kHostQueueSlots};
std::atomic<uint32_t> g_fader_slots{kFaderQueueSlots};

// Id 57's request is still its HTTP thread's; every other payload left over is the queue's.
void FreeLeftOver(HostMsg& msg) {
    if (msg.id == 57) return;
    std::unique_ptr<HostPayload> owned(msg.payload);
}

}  // namespace

void Host_SetQueueSlots(uint32_t host_slots, uint32_t fader_slots) {
    g_host_slots.store(host_slots);
    g_fader_slots.store(fader_slots);
}

bool HostQueue_Open() {
    std::unique_lock lock(g_queues_lock);
    if (g_host_queue || g_fader_queue) {
        Log_Printf(quenda::kLogError, "host: the host queues are already in use");
        return false;
    }
    RingQueuePtr host(Queue_New(sizeof(HostMsg), g_host_slots.load()));
    RingQueuePtr fader(Queue_New(sizeof(FaderEvent), g_fader_slots.load()));
    // Without either queue its taker would spin: a get from a missing queue returns at once.
    if (!host) Log_Printf(quenda::kLogError, "host: cannot create the host queue");
    if (!fader) Log_Printf(quenda::kLogError, "host: cannot create the fader queue");
    if (!host || !fader) return false;
    g_host_queue = host.release();
    g_fader_queue = fader.release();
    return true;
}

void HostQueue_Close() {
    RingQueuePtr host;
    RingQueuePtr fader;
    {
        std::unique_lock lock(g_queues_lock);
        host.reset(g_host_queue);
        fader.reset(g_fader_queue);
        g_host_queue = nullptr;
        g_fader_queue = nullptr;
    }
    // No poster can reach the queue any more, so what is in it now is all there will be.
    HostMsg msg;
    while (Queue_Get(1, host.get(), &msg)) FreeLeftOver(msg);
}

bool HostQueue_Take(uint32_t wait_ms, HostMsg* out) {
    assert(Host_OnWindowThread());
    // Only the window thread opens and closes, so the pointer cannot change under its own get.
    RingQueue* queue;
    {
        std::shared_lock lock(g_queues_lock);
        queue = g_host_queue;
    }
    return wait_ms != 0 && Queue_Get(wait_ms, queue, out);
}

bool HostQueue_TryTake(HostMsg* out) {
    assert(Host_OnWindowThread());
    RingQueue* queue;
    {
        std::shared_lock lock(g_queues_lock);
        queue = g_host_queue;
    }
    return Queue_TryGet(queue, out);
}

void HostQueue_SetWaker(void (*wake)()) {
    g_waker.store(wake);
}

void HostQueue_ArmWake() {
    g_wake_armed.store(true);
}

void HostQueue_DisarmWake() {
    g_wake_armed.store(false);
}

RingQueue* HostQueue_Fader() {
    std::shared_lock lock(g_queues_lock);
    return g_fader_queue;
}

bool Host_PostMsg(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                  std::unique_ptr<HostPayload>& payload) {
    const HostMsg msg{id, a1, a2, a3, a4, payload.get()};
    std::shared_lock lock(g_queues_lock);
    if (!Queue_Put(&msg, g_host_queue)) return false;
    // The window thread may already have dispatched and freed it: only let go, never touch it.
    (void)payload.release();
    WakeWindow();
    return true;
}

bool Host_PostMsg(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
    const HostMsg msg{id, a1, a2, a3, a4, nullptr};
    std::shared_lock lock(g_queues_lock);
    if (!Queue_Put(&msg, g_host_queue)) return false;
    WakeWindow();
    return true;
}

bool Host_PostFaderEvent(const FaderEvent& event) {
    std::shared_lock lock(g_queues_lock);
    return Queue_Put(&event, g_fader_queue);
}
