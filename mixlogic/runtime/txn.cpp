// Transaction slots, their threads, and the frame/reply machinery (see txn.h).
//
// A slot thread sleeps on its event until a start marks the slot busy, runs the layer's `run`
// with the slot's base frame installed, releases its starter, deletes the task and whatever is
// left in the base frame, and gives itself back to its pool's free list. Every wait in
// here follows one pattern: decide under the slot mutex, mark the slot waiting with its wait
// kind, release the mutex, wait on the event, take the mutex and decide again. A waker clears the
// waiting flag under the same mutex before it sets the event.
#include "mixlogic/runtime/txn.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/txn_pool.h"

namespace {

thread_local c_txn_dscr* t_current = nullptr;

constexpr const char* kTaskTypeNames[] = {
    "unknown",
    "CRMO deferred",
    "CRHP deferred",
    "STMO deferred",
    "PREV deferred",
    "AUX deferred",
    "CHN deferred clear %d",
    "CHN deferred load %d",
    "V-mixer deferred load %d",
    "Ind. HP deferred load %d",
    "HTTP Server",
    "Watch net if link",
    "TXN describer",
    "NTP Client",
    "Watch changes",
    "svsr_update_if_cfg",
    "UIS",
    "SVSR",
    "PSC",
    "txn0",
    "RUDP",
    "RUDP connector",
    "RUDP gpio",
    "CHN waiting for inactive %d",
    "CHN waiting to load src %d",
    "CHN waiting clear inactive src %d",
    "CHN waiting to change source %d",
    "CHN waiting to clear channel %d",
    "CHN waiting to clear source %d",
};

// How long a wait may sleep before it must look at the deadline again; kForever without one.
// A deadline that has not passed yields at least 1 ms, so a wait never spins.
int64_t wait_ms_left(const deadline_rec* deadline) {
    if (!deadline) return SysEvent::kForever;
    uint32_t sec = 0, usec = 0;
    time_to_deadline(deadline, &sec, &usec);
    const uint64_t ms = time_rec_to_ms(sec, usec);
    return ms == 0 ? 1 : int64_t(ms);
}

// The request address a served or sent request carries: item -4, else item -1 (0 when neither).
uint64_t request_address(CMsg2* msg) {
    return msg->Find(kTagStampAddr) ? msg->GetQuad(kTagStampAddr) : msg->GetQuad(kTagStampFrom);
}

}  // namespace

const char* task_type_name(uint16_t type) {
    return type < std::size(kTaskTypeNames) ? kTaskTypeNames[type] : kTaskTypeNames[0];
}

c_txn_dscr* txn_current() {
    return t_current;
}

void txn_set_current(c_txn_dscr* txn) {
    t_current = txn;
}

uint64_t txn_arrival_seq(const c_txn_dscr* txn) {
    if (!txn) return 0;
    // The slot mutex guards the field; the lock does not change what the caller sees as const.
    std::lock_guard lock(const_cast<c_txn_dscr*>(txn)->m_mutex);
    return txn->m_arrival_seq;
}

uint64_t txn_next_arrival_seq() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

bool txn_is_stopping(const c_txn_dscr* txn) {
    return txn && txn->m_stop.load() && txn->m_stoppable.load();
}

// ---- slot management -------------------------------------------------------------------------

c_txn_dscr::c_txn_dscr() = default;

c_txn_dscr::~c_txn_dscr() {
    shutdown();
}

bool c_txn_dscr::init(uint16_t slot) {
    std::lock_guard lock(m_mutex);
    if (m_initialised) return true;
    if (slot != 0) {
        m_rudp.SetRetries(3, 400, true);
        if (!open_socket()) return false;
        m_rudp.Socket().SetMulticastLoop(true);
    }
    m_slot = slot;
    m_id = slot;
    m_seq = 0;
    m_task_type = 0;
    m_busy = 0;
    m_initialised = 1;
    return true;
}

bool c_txn_dscr::open_socket() {
    // Open closes a socket it already has, refuses one whose buffers cannot hold a header, and
    // gives a client without a retry plan the default one.
    return m_rudp.Open(false, 0);
}

bool c_txn_dscr::start_thread() {
    std::lock_guard lock(m_mutex);
    if (!m_initialised || m_slot == 0 || m_thread) return false;
    char name[16];
    std::snprintf(name, sizeof name, "txn %02u", unsigned(m_slot));
    m_thread_run = 1;
    m_thread = Sys_StartThread(name, &c_txn_dscr::thread_proc, this);
    if (!m_thread) {
        m_thread_run = 0;
        return false;
    }
    return true;
}

void c_txn_dscr::shutdown() {
    std::unique_ptr<SysThread> thread;
    {
        std::lock_guard lock(m_mutex);
        if (!m_initialised) return;
        if (m_thread) {
            // A task still running is stopped and woken first, so that a sleeping one cannot keep
            // the join below waiting; one that ignores the stop still holds it up.
            if (m_busy) {
                m_stoppable = 1;
                m_stop = 1;
            }
            m_thread_run = 0;
            m_waiting = 0;
            m_event.Set();
            thread = std::move(m_thread);
        }
    }
    if (thread) thread->Join();
    std::lock_guard lock(m_mutex);
    m_initialised = 0;
    m_thread_id = 0;
    m_rudp.Close();
}

bool c_txn_dscr::start(c_layer* layer, std::unique_ptr<c_task_dscr> task, uint32_t* out_id) {
    c_txn_dscr* starter = task ? txn_current() : nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (!layer || !m_initialised || m_busy || !m_thread || !m_thread_run || starter == this)
            return false;
        if (task) {
            task->m_starter = starter;
            if (starter) {
                std::lock_guard starter_lock(starter->m_mutex);
                starter->m_waiting = 1;
                starter->m_wait_kind = kWaitTaskStart;
                starter->m_awaited_start = this;
            }
        }
        m_task = std::move(task);
        m_layer = layer;
        m_stop = 0;
        m_waiting = 0;
        m_stoppable = 1;
        m_id += kTxnIdStep;
        m_arrival_seq = 0;
        m_arrival_time = {};
        if (out_id) *out_id = m_id;
        m_busy = 1;
        m_event.Set();
    }
    if (!starter) return true;

    // The start handshake: the started task (or its slot thread once run returns) clears our
    // waiting flag; a stop of ours ends the wait too.
    for (;;) {
        starter->m_event.Wait(5000);
        std::lock_guard starter_lock(starter->m_mutex);
        if (!starter->m_waiting || starter->m_stop) {
            starter->m_waiting = 0;
            starter->m_awaited_start = nullptr;
            return true;
        }
    }
}

bool c_txn_dscr::stop(bool make_stoppable) {
    std::lock_guard lock(m_mutex);
    if (!m_initialised || !m_busy || !m_thread) return false;
    if (make_stoppable) m_stoppable = 1;
    m_stop = 1;
    if (m_waiting) {
        m_waiting = 0;
        m_event.Set();
    }
    return true;
}

void c_txn_dscr::thread_proc(void* arg) {
    static_cast<c_txn_dscr*>(arg)->thread_body();
}

void c_txn_dscr::thread_body() {
    txn_set_current(this);
    // Best effort, once for the life of the slot thread: a run costs no system call for it.
    Sys_SetThreadPriority(SysThreadPriority::kAboveNormal);
    const long thread_id = long(gettid());
    m_mutex.lock();
    m_thread_id = thread_id;
    while (m_initialised && m_thread_run) {
        if (!m_busy) {
            m_mutex.unlock();
            m_event.Wait(SysEvent::kForever);
            m_mutex.lock();
            continue;
        }
        if (m_task) m_task->m_layer = m_layer;
        m_base_frame.address = 0;
        m_base_frame.layer = m_layer;
        m_base_frame.outer = nullptr;
        m_frame = &m_base_frame;
        m_activity = {};
        c_layer* layer = m_layer;
        m_mutex.unlock();

        layer->run(this);
        txn_notify_started(this);

        // The task is deleted outside the slot mutex: its destructor may release lock groups,
        // which takes the lock manager's mutex, and that one comes before a slot mutex.
        std::unique_ptr<c_task_dscr> task;
        {
            std::lock_guard lock(m_mutex);
            task = std::move(m_task);
        }
        task.reset();
        std::deque<std::unique_ptr<CMsg2>> left;
        bool give_back;
        {
            std::lock_guard lock(m_mutex);
            left.swap(m_base_frame.replies);
            m_frame = nullptr;
            m_busy = 0;
            m_waiting = 0;
            give_back = m_thread_run != 0;
        }
        left.clear();
        if (m_pool) m_pool->slot_done(this, give_back);
        m_mutex.lock();
    }
    m_mutex.unlock();
    txn_set_current(nullptr);
}

void txn_notify_started(c_txn_dscr* txn) {
    if (!txn) return;
    c_txn_dscr* starter = nullptr;
    {
        std::lock_guard lock(txn->m_mutex);
        if (txn->m_task) starter = std::exchange(txn->m_task->m_starter, nullptr);
    }
    if (!starter) return;
    std::lock_guard lock(starter->m_mutex);
    // Only the start that waits for this very slot is released: a starter that gave up (it was
    // stopped) and now waits for another start must not be released by this one.
    if (starter->m_initialised && starter->m_busy && starter->m_waiting &&
        starter->m_wait_kind == kWaitTaskStart && starter->m_awaited_start == txn) {
        starter->m_waiting = 0;
        starter->m_awaited_start = nullptr;
        starter->m_event.Set();
    }
}

// ---- requests and replies --------------------------------------------------------------------

void txn_stamp_request(c_txn_dscr* txn, CMsg2* msg) {
    if (!txn || !msg) return;
    uint16_t layer_id, slot, seq;
    {
        std::lock_guard lock(txn->m_mutex);
        if (!txn->m_frame) return;
        layer_id = txn->m_frame->layer ? txn->m_frame->layer->m_layer_id : 0;
        slot = txn->m_slot;
        seq = ++txn->m_seq;
    }
    const uint16_t node = txn->m_pool ? txn->m_pool->node_id() : 0;
    msg->SetByte(kTagStampKind, kStampRequest);
    msg->SetQuad(kTagStampAddr, txn_address(layer_id, node, slot, seq));
    msg->SetQuad(kTagStampFrom, txn_address(layer_id, node, 0, seq));
}

void txn_stamp_reply(c_txn_dscr* txn, CMsg2* msg) {
    if (!txn || !msg) return;
    uint64_t address;
    {
        std::lock_guard lock(txn->m_mutex);
        if (!txn->m_frame || !txn->m_frame->outer) return;
        address = txn->m_frame->outer->address;
    }
    msg->SetByte(kTagStampKind, kStampReply);
    msg->SetQuad(kTagStampAddr, address);
}

void txn_record_request_addr(c_txn_dscr* txn, CMsg2* msg) {
    if (!txn || !msg) return;
    const uint64_t address = request_address(msg);
    std::lock_guard lock(txn->m_mutex);
    if (txn->m_frame) txn->m_frame->address = address;
}

bool txn_serve_request(c_txn_dscr* txn, CMsg2* msg, c_layer* layer) {
    if (!txn || !msg || !layer) return false;
    const uint64_t address = request_address(msg);
    const bool discard = layer->discards_pending_replies();

    c_txn_frame frame;
    frame.layer = layer;
    std::deque<std::unique_ptr<CMsg2>> dropped;
    {
        std::lock_guard lock(txn->m_mutex);
        if (!txn->m_initialised || !txn->m_busy || !txn->m_frame) return false;
        txn->m_frame->address = address;
        if (discard) dropped.swap(txn->m_frame->replies);
        frame.outer = txn->m_frame;
        txn->m_frame = &frame;
    }
    dropped.clear();

    // The frame lives on this stack: it must be off the slot's stack before it goes, whatever
    // way handle_msg leaves.
    struct pop_frame {
        c_txn_dscr* txn;
        c_txn_frame* frame;
        ~pop_frame() {
            std::deque<std::unique_ptr<CMsg2>> left;
            {
                std::lock_guard lock(txn->m_mutex);
                txn->m_frame = frame->outer;
                left.swap(frame->replies);
            }
        }
    } pop{txn, &frame};
    return layer->handle_msg(txn, msg);
}

bool txn_post_reply(std::unique_ptr<CMsg2>& msg, c_txn_dscr* txn, c_layer* layer) {
    if (!msg || !txn || !layer) return false;
    const CMsg2Item* item = msg->Find(kTagStampAddr);
    if (!item || item->type != kMsgQuad) return false;
    const uint64_t address = (uint64_t(item->value.quad.hi) << 32) | item->value.quad.lo;

    std::lock_guard lock(txn->m_mutex);
    if (!txn->m_initialised || !txn->m_busy) return false;
    for (c_txn_frame* f = txn->m_frame; f; f = f->outer) {
        if (f->layer != layer || f->address != address) continue;
        f->replies.push_back(std::move(msg));
        if (txn->m_waiting && txn->m_wait_kind == kWaitMsg) {
            txn->m_waiting = 0;
            txn->m_event.Set();
        }
        return true;
    }
    return false;
}

std::unique_ptr<CMsg2> txn_pop_reply(c_txn_dscr* txn) {
    if (!txn) return nullptr;
    std::lock_guard lock(txn->m_mutex);
    if (!txn->m_initialised || !txn->m_frame) {
        txn->m_status = kTxnFailed;
        return nullptr;
    }
    auto& queue = txn->m_frame->replies;
    if (queue.empty()) {
        if (txn->m_status != kTxnTimeout) txn->m_status = kTxnOk;
        return nullptr;
    }
    std::unique_ptr<CMsg2> reply = std::move(queue.front());
    queue.pop_front();
    return reply;
}

std::unique_ptr<CMsg2> txn_wait_reply(c_txn_dscr* txn, const deadline_rec* deadline) {
    if (!txn) return nullptr;
    std::unique_lock lock(txn->m_mutex);
    txn->m_status = kTxnFailed;
    while (txn->m_initialised && txn->m_busy && txn->m_frame) {
        auto& queue = txn->m_frame->replies;
        if (!queue.empty()) {
            std::unique_ptr<CMsg2> reply = std::move(queue.front());
            queue.pop_front();
            return reply;
        }
        if (txn->m_stop) {
            txn->m_status = kTxnStopped;
            return nullptr;
        }
        if (deadline && is_deadline_passed(deadline)) {
            txn->m_status = kTxnTimeout;
            return nullptr;
        }
        const int64_t ms = wait_ms_left(deadline);
        txn->m_waiting = 1;
        txn->m_wait_kind = kWaitMsg;
        lock.unlock();
        const bool woken = txn->m_event.Wait(ms);
        lock.lock();
        txn->m_waiting = 0;
        // A wake-up that raced with the time-out must not be left for the next wait.
        if (!woken) txn->m_event.Wait(0);
    }
    return nullptr;
}

bool txn_sleep_until(c_txn_dscr* txn, const deadline_rec* deadline) {
    if (!txn) return false;
    std::unique_lock lock(txn->m_mutex);
    txn->m_status = kTxnFailed;
    while (txn->m_initialised && txn->m_busy) {
        if (txn->m_stop) {
            txn->m_status = kTxnStopped;
            return false;
        }
        if (deadline && is_deadline_passed(deadline)) return true;
        const int64_t ms = wait_ms_left(deadline);
        txn->m_waiting = 1;
        txn->m_wait_kind = kWaitTimer;
        lock.unlock();
        const bool woken = txn->m_event.Wait(ms);
        lock.lock();
        txn->m_waiting = 0;
        if (!woken) txn->m_event.Wait(0);
    }
    return false;
}

bool txn_msg_is_reply(CMsg2* msg) {
    if (!msg) return false;
    const CMsg2Item* item = msg->Find(kTagStampKind);
    return item && item->type == kMsgByte && item->value.num == kStampReply;
}
