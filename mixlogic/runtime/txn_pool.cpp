// The slot pool: building and taking down the transaction slots, the free list, the busy count,
// starting transactions, cancelling them by stored id, the layer table and routing replies by
// address (see txn_pool.h).
#include "mixlogic/runtime/txn_pool.h"

#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "common/platform/thread.h"
#include "mixlogic/runtime/trace.h"

namespace {

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Unlike close, this calls no layer's close: the table is emptied first, and only entries whose
// back pointer still names this pool have it cleared, so a layer that has since joined another
// pool keeps that one.
c_txn_pool::~c_txn_pool() {
    {
        // Layers that outlive the pool must not reach back into it.
        std::lock_guard lock(m_mutex);
        for (c_layer*& entry : m_layers) {
            if (entry && entry->m_pool == this) entry->m_pool = nullptr;
            entry = nullptr;
        }
    }
    // Claiming m_busy in the same locked step as the test keeps a second open or close from
    // starting on slots that are being taken down.
    bool open = false;
    {
        std::lock_guard lock(m_mutex);
        open = m_open && !m_busy;
        if (open) m_busy = 1;
    }
    if (!open) return;
    stop_all_and_wait(true);
    teardown_slots();
}

bool c_txn_pool::is_open() {
    std::lock_guard lock(m_mutex);
    return m_open != 0;
}

bool c_txn_pool::set_layer(c_layer* layer) {
    if (!layer) return false;
    const uint16_t id = layer->m_layer_id;
    if (id == kLayerRsc || id >= kLayerCount) return false;
    std::lock_guard lock(m_mutex);
    // m_busy marks an open or close in progress. Registration is refused during it because both
    // work from a copy of the table made at their start.
    if (m_open || m_busy) return false;
    // Layer 0 is the supervisor's for good once it has joined.
    if (id == kLayerSvsr && m_layers[id] && m_layers[id] != layer) return false;
    m_layers[id] = layer;
    layer->m_pool = this;
    return true;
}

bool c_txn_pool::clear_layer(uint16_t id) {
    if (id == kLayerSvsr || id >= kLayerCount) return false;
    std::lock_guard lock(m_mutex);
    if (m_open || m_busy) return false;
    m_layers[id] = nullptr;
    return true;
}

// Works while the pool is open, unlike clear_layer, and goes by pointer rather than id, so an id
// since given to another layer keeps its new entry.
void c_txn_pool::forget_layer(c_layer* layer) {
    std::lock_guard lock(m_mutex);
    for (c_layer*& entry : m_layers)
        if (entry == layer) entry = nullptr;
}

c_layer* c_txn_pool::get_layer(uint32_t id) {
    if (id >= kLayerCount) return nullptr;
    std::lock_guard lock(m_mutex);
    return m_layers[id];
}

uint32_t c_txn_pool::busy_count() {
    std::lock_guard lock(m_mutex);
    return m_busy_count;
}

// The pointer is used after the mutex is released, so it holds only until the slots are torn down.
c_txn_dscr* c_txn_pool::get_txn_dscr(uint32_t index) {
    std::lock_guard lock(m_mutex);
    if (!m_open || index >= kTxnSlots || !m_slots) return nullptr;
    return &m_slots[index];
}

// Runs in three stages: build the slots under the mutex, open the layers without it (their open
// may start transactions, which needs the mutex), then clear m_busy and tell the layers. The
// calling thread becomes slot 0. A failure in any stage takes the slots down again, so open can be
// retried.
bool c_txn_pool::open() {
    Sys_SetThreadPriority(SysThreadPriority::kAboveNormal);
    c_txn_dscr* slot0 = nullptr;
    c_layer* layers[kLayerCount];
    bool threads_ok = true;
    {
        std::lock_guard lock(m_mutex);
        if (m_open || m_busy) return false;
        auto slots = std::make_unique<c_txn_dscr[]>(kTxnSlots);
        for (unsigned n = 0; n < kTxnSlots; ++n) {
            slots[n].m_next_free = n + 1 < kTxnSlots ? &slots[n + 1] : nullptr;
            slots[n].m_pool = this;
            if (!slots[n].init(uint16_t(n))) {
                // No thread exists yet, so shutting down under the mutex cannot wait for one.
                for (unsigned k = n; k-- > 0;) slots[k].shutdown();
                return false;
            }
        }
        slots[0].m_next_free = nullptr;
        m_free = &slots[1];

        slot0 = &slots[0];
        {
            std::lock_guard slot_lock(slot0->m_mutex);
            slot0->m_task_type = kTaskTxn0;
            slot0->m_layer = nullptr;
            slot0->m_task.reset();
            // Slot 0 gets a base frame for the supervisor so that the main thread can send
            // requests and take their replies like any other transaction.
            slot0->m_base_frame.address = 0;
            slot0->m_base_frame.layer = m_layers[kLayerSvsr];
            slot0->m_base_frame.outer = nullptr;
            slot0->m_frame = &slot0->m_base_frame;
            slot0->m_stop = 0;
            slot0->m_stoppable = 0;
            slot0->m_waiting = 0;
            slot0->m_thread_id = long(gettid());
            slot0->m_busy = 1;
        }
        // Slot 0 counts as busy for as long as the pool is open, which is why stop_all_and_wait
        // treats a count of 1 as idle.
        m_busy_count = 1;
        // Moving the owner does not move the array, so slot0 and the free-list links stay valid.
        m_slots = std::move(slots);
        for (unsigned id = 0; id < kLayerCount; ++id) layers[id] = m_layers[id];

        m_open = 1;  // start_txn works from here on
        for (unsigned n = 1; n < kTxnSlots; ++n) {
            if (!m_slots[n].start_thread()) {
                m_open = 0;
                threads_ok = false;
                break;
            }
        }
        // From here m_busy holds off table changes and close, but not start_txn, which looks at
        // m_open alone.
        m_busy = 1;
    }
    txn_set_current(slot0);

    // Layer 0 (the supervisor) brings up its own port before any other layer opens.
    if (!threads_ok || (layers[kLayerSvsr] && !layers[kLayerSvsr]->open())) {
        stop_all_and_wait(true);
        teardown_slots();
        return false;
    }

    for (unsigned id = 1; id < kLayerCount; ++id) {
        if (!layers[id] || layers[id]->open()) continue;
        // Unwinds in reverse order, the supervisor last and only after the transactions have
        // ended. If layer 3 fails, layers 2 and 1 are closed, then the wait runs, then layer 0 is
        // closed; layer 3 itself is not.
        for (unsigned k = id; k-- > 1;)
            if (layers[k]) layers[k]->close();
        stop_all_and_wait(true);
        if (layers[kLayerSvsr]) layers[kLayerSvsr]->close();
        teardown_slots();
        return false;
    }

    {
        std::lock_guard lock(m_mutex);
        m_busy = 0;
    }
    for (c_layer* layer : layers)
        if (layer) layer->on_pool_opened();
    return true;
}

// Must not run inside a transaction on slots 1..79: that slot would stay busy and the wait below
// would never end.
void c_txn_pool::close() {
    c_layer* layers[kLayerCount];
    {
        std::lock_guard lock(m_mutex);
        if (!m_open || m_busy) return;
        m_busy = 1;
        for (unsigned id = 0; id < kLayerCount; ++id) layers[id] = m_layers[id];
    }
    // The host link goes first: its reader may be blocked on the link, where no stop reaches
    // it; closing the link ends that read.
    if (layers[kLayerUil]) layers[kLayerUil]->close();
    stop_all_and_wait(true);
    if (layers[kLayerSvsr]) layers[kLayerSvsr]->close();
    for (unsigned id = kLayerUil + 1; id < kLayerCount; ++id)
        if (layers[id]) layers[id]->close();
    teardown_slots();
}

// Stops are repeated every 10 ms because new transactions can still start between rounds. The
// mutex is released during the pause so that ending transactions can get through slot_done.
void c_txn_pool::stop_all_and_wait(bool empty_free_list) {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_busy_count <= 1) {
                // Emptied under the same lock as the count test, so no transaction can slip in
                // once the wait is over.
                if (empty_free_list) m_free = nullptr;
                return;
            }
            for (unsigned n = 1; n < kTxnSlots; ++n) m_slots[n].stop(true);
            // Wakes threads in wait_free_slot so that they look at their stop flag.
            m_slot_freed.notify_all();
        }
        pause_ms(10);
    }
}

void c_txn_pool::teardown_slots() {
    {
        std::lock_guard lock(m_mutex);
        m_open = 0;
        m_free = nullptr;
        m_slot_freed.notify_all();
    }
    c_txn_dscr* slot0 = &m_slots[0];
    if (txn_current() == slot0) txn_set_current(nullptr);
    // Leftover replies are swapped out so that they are deleted after the slot mutex is released.
    std::deque<std::unique_ptr<CMsg2>> left;
    {
        std::lock_guard slot_lock(slot0->m_mutex);
        left.swap(slot0->m_base_frame.replies);
        slot0->m_frame = nullptr;
        slot0->m_busy = 0;
        slot0->m_task_type = 0;
        slot0->m_thread_id = 0;
    }
    left.clear();
    // Done without the pool mutex, since a slot thread on its way out may need it in slot_done.
    for (unsigned n = 0; n < kTxnSlots; ++n) m_slots[n].shutdown();

    // Declared outside the lock so that the slots are destroyed after the mutex is released.
    std::unique_ptr<c_txn_dscr[]> slots;
    {
        std::lock_guard lock(m_mutex);
        slots = std::move(m_slots);
        m_busy_count = 0;
        m_busy = 0;
    }
}

c_txn_dscr* c_txn_pool::take_free_slot() {
    c_txn_dscr* slot = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_open && m_free) {
            slot = m_free;
            m_free = slot->m_next_free;
            slot->m_next_free = nullptr;
            // Counted before the start, so a shut-down also waits for a slot that is still being
            // handed its work.
            ++m_busy_count;
        }
    }
    if (!slot) {
        if (c_txn_dscr* self = txn_current()) {
            std::lock_guard lock(self->m_mutex);
            self->m_status = kTxnNoSlot;
        }
    }
    return slot;
}

// True reserves nothing: another thread may take the slot first, so the caller must still handle a
// failed start. False means the time ran out, the pool closed, or the caller is stopping with no
// slot free.
bool c_txn_pool::wait_free_slot(int64_t max_ms) {
    c_txn_dscr* self = txn_current();
    std::unique_lock lock(m_mutex);
    const bool woken = m_slot_freed.wait_for(lock, std::chrono::milliseconds(max_ms), [&] {
        return m_free || !m_open || txn_is_stopping(self);
    });
    return woken && m_free && m_open;
}

bool c_txn_pool::start_txn(c_layer* layer, std::unique_ptr<c_txn_dscr::c_task_dscr> task,
                           uint32_t* out_id) {
    c_txn_dscr* slot = take_free_slot();
    if (!slot) {
        // Slows down a caller that retries in a loop; try_start_txn fails at once and silently.
        pause_ms(5);
        engine_trace("!\n");
        return false;
    }
    return start_on(slot, layer, std::move(task), out_id);
}

bool c_txn_pool::try_start_txn(c_layer* layer, std::unique_ptr<c_txn_dscr::c_task_dscr> task,
                               uint32_t* out_id) {
    c_txn_dscr* slot = take_free_slot();
    return slot && start_on(slot, layer, std::move(task), out_id);
}

// Called without the pool mutex, because the start may wait for the task's handshake. On failure
// the slot goes back on the list and the count is undone.
bool c_txn_pool::start_on(c_txn_dscr* slot, c_layer* layer,
                          std::unique_ptr<c_txn_dscr::c_task_dscr> task, uint32_t* out_id) {
    if (!slot->start(layer, std::move(task), out_id)) {
        engine_trace("c_svsr::start_txn : txn_dscr->start failed\n");
        std::lock_guard lock(m_mutex);
        slot->m_next_free = m_free;
        m_free = slot;
        --m_busy_count;
        m_slot_freed.notify_all();
        return false;
    }
    return true;
}

void c_txn_pool::slot_done(c_txn_dscr* slot, bool give_back) {
    std::lock_guard lock(m_mutex);
    // Once the pool is closed, teardown_slots resets the list and the count itself.
    if (!m_open) return;
    if (give_back) {
        slot->m_next_free = m_free;
        m_free = slot;
        m_slot_freed.notify_all();
    }
    --m_busy_count;
}

// Slot 5 on its third start has id 5 + 3 * 1024 = 3077, and 3077 & 1023 gives 5 back. After the
// next start the id is 4101, so a stored 3077 no longer matches and cancels nothing. True means
// the stop was requested, not that the transaction has ended.
bool c_txn_pool::cancel_txn(uint32_t* stored_id) {
    if (!stored_id) return false;
    c_txn_dscr* self = txn_current();
    std::lock_guard lock(m_mutex);
    const uint32_t id = *stored_id;
    const uint32_t index = id & kTxnSlotMask;
    if (self && index == self->m_slot) return false;
    if (!m_open || index >= kTxnSlots || !m_slots) return false;
    c_txn_dscr& slot = m_slots[index];
    std::lock_guard slot_lock(slot.m_mutex);
    // Slot 0 has no slot thread and is never cancelled: an empty stored id (0) names it.
    if (!slot.m_initialised || !slot.m_busy || !slot.m_thread || slot.m_id != id) return false;
    slot.m_stop = 1;
    // A sleeper that is not stoppable is left asleep; its stop flag stays set for later.
    if (slot.m_waiting && slot.m_stoppable) {
        slot.m_waiting = 0;
        slot.m_event.Set();
    }
    *stored_id = 0;
    return true;
}

// Settles the race with cancel_txn, which clears the same variable under the same mutex. If the id
// is no longer the caller's own, the caller finds kTxnStopped in its status.
void c_txn_pool::clear_own_txn_id(uint32_t* stored_id) {
    c_txn_dscr* self = txn_current();
    if (!self || !stored_id) return;
    self->m_task_type = 0;
    self->m_task_arg = 0;
    std::lock_guard lock(m_mutex);
    if (*stored_id == self->m_id) {
        *stored_id = 0;
        return;
    }
    std::lock_guard slot_lock(self->m_mutex);
    self->m_status = kTxnStopped;
}

bool c_txn_pool::route_reply(std::unique_ptr<CMsg2>& msg) {
    if (!msg || !txn_msg_is_reply(msg.get())) return false;
    const CMsg2Item* item = msg->Find(kTagStampAddr);
    if (!item || item->type != kMsgQuad) return false;
    const uint32_t hi = item->value.quad.hi;
    const uint32_t lo = item->value.quad.lo;
    // hi holds layer and node, lo holds slot and sequence: layer 2, node 1, slot 5, sequence 7
    // arrive as 0x00020001 and 0x00050007. Comparing with the shifted count tests the layer alone.
    if (hi >= (uint32_t(kLayerCount) << 16)) return false;
    c_txn_dscr* txn = get_txn_dscr(lo >> 16);
    if (!txn) return false;
    c_layer* layer = get_layer(hi >> 16);
    if (!layer) return false;
    return txn_post_reply(msg, txn, layer);
}
