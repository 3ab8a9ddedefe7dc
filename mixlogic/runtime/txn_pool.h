// The slot pool: the engine's 80 transaction slots and its table of layers.
//
// Every piece of work in the engine runs as a transaction on one of these slots (txn.h), and
// every layer that serves requests is found by its id through this table (layer.h). The pool is
// what turns a stamped address back into a slot and a layer, and what gives each request its
// node id: the low half of the local address toward the mixing engine.
//
// `open` builds the 80 slots (slot 0 becomes the calling thread, slots 1..79 get their threads),
// the free list of idle slots (1..79 in index order, so the first start takes slot 1; a slot that
// finishes goes back to the head), and then opens the registered layers in id order 0..8; once
// every one is open each gets `on_pool_opened`. Slot 0's base frame acts for layer 0 (the
// supervisor), so that the main thread can send requests and take their replies like any other
// transaction. `close` closes the host link (layer 1) first, stops every transaction, closes
// layer 0 and then layers 2..8, and takes the slots down. Both run on the thread that is (or
// becomes) slot 0.
//
// Ownership: the pool is built first and outlives every layer it holds; it owns the slots, not
// the layers. Each slot and each layer learns its pool once (`c_txn_dscr::m_pool` when the slots
// are built, `c_layer::pool()` when the layer is registered), so nothing finds the pool by name.
// The composition that owns the pool closes it before any of its layers is destroyed.
//
// Threads: open and close run on slot 0; every other call may come from any transaction.
//
// Locking: the pool mutex (`m_mutex`) guards the slot array, the free list (with each slot's
// free-list link), the busy count, the layer table and the open/busy flags; it comes before the
// lock manager's mutex and any slot mutex. It is a plain mutex (c_fast_mutex), held only for
// list and table updates. Slot threads give themselves back under it after
// releasing their own mutex, so nothing that waits for a slot thread (a start handshake, a join,
// a layer's open or close) may hold it: open and close mark the pool busy instead, so that a
// second open or close is refused while the first one runs without the mutex. The local address
// is an atomic, written by the supervisor and read lock-free by every stamp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "common/cmsg/cmsg2.h"
#include "common/platform/c_mutex.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/txn.h"

class c_txn_pool {
public:
    c_txn_pool() = default;
    // A pool still open at its end is taken down without closing its layers (they may be gone).
    ~c_txn_pool();
    c_txn_pool(const c_txn_pool&) = delete;
    c_txn_pool& operator=(const c_txn_pool&) = delete;

    // Builds the slots and their threads, makes the calling thread slot 0 (task type 19, a base
    // frame for layer 0) and opens layers 0..8. On failure everything made is undone: the layers
    // 1.. opened so far are closed in reverse order, every transaction is stopped, layer 0 is
    // closed, the slots are shut down.
    [[nodiscard]] bool open();
    // Stops every transaction (waking waiting ones, every 10 ms until only slot 0 is busy) and
    // closes the layers in the order given at the top; nothing when not open.
    void close();
    bool is_open();

    // Registers a layer under its id (0..8 but 7, which has no object) while the pool is closed
    // and tells the layer its pool; `clear_layer` empties an entry (1..8). Layer 0 is the
    // supervisor's once it joined: no other layer replaces it. False when refused.
    [[nodiscard]] bool set_layer(c_layer* layer);
    bool clear_layer(uint16_t id);
    // The layer of an id, null for an empty entry or an id of 9 or more.
    c_layer* get_layer(uint32_t id);
    // A layer that ends while still registered takes itself out of the table.
    void forget_layer(c_layer* layer);

    // Starts a transaction for layer on the first free slot, running task (or, without one, the
    // layer's own run). Its id goes to *out_id before it runs. No free slot: the caller's status
    // -7, a 5 ms pause, "!\n" on the console traces (trace.h), false. The task is deleted when the
    // start fails.
    bool start_txn(c_layer* layer, std::unique_ptr<c_txn_dscr::c_task_dscr> task, uint32_t* out_id);
    // The same without the pause and the trace: false at once (status -7) when no slot is free.
    bool try_start_txn(c_layer* layer, std::unique_ptr<c_txn_dscr::c_task_dscr> task,
                       uint32_t* out_id);
    // Waits until a slot is free, the pool closes, the calling transaction is asked to stop, or
    // max_ms passes; true when a slot is free at the end (a start may still lose it to another
    // starter). The wait is on the condition a slot that comes free signals, never a sleep.
    bool wait_free_slot(int64_t max_ms);
    // The slot of an index below 80 while open, else null.
    c_txn_dscr* get_txn_dscr(uint32_t index);

    // Asks the transaction named by *stored_id to stop and sets *stored_id to 0. False, and
    // nothing stopped, when the id names the caller's own slot, names slot 0, or the transaction
    // has ended or was followed by a newer one on its slot. *stored_id is read and written under
    // the pool mutex.
    bool cancel_txn(uint32_t* stored_id);
    // For a task that ends: clears the caller's task type and argument, and *stored_id when it
    // still names the caller (else the caller's status becomes -2), so the owner no longer
    // cancels it.
    void clear_own_txn_id(uint32_t* stored_id);

    // A slot thread whose transaction ended: lowers the busy count and, when the slot goes on
    // serving (give_back), puts it at the head of the free list. Nothing once closed.
    void slot_done(c_txn_dscr* slot, bool give_back);

    // Routes a reply received from the network by its item -4: layer id below 9 with an object in
    // the table, a slot of this pool, and a frame there that waits for it. True: msg has been
    // taken. False: msg is left to the caller (who drops or reuses it).
    bool route_reply(std::unique_ptr<CMsg2>& msg);

    // Low half of the local address toward the mixing engine: the node id of every address.
    uint16_t node_id() const { return uint16_t(m_local_addr.load(std::memory_order_relaxed)); }
    // The local IPv4 address toward the mixing engine, host order (0 when none was found).
    uint32_t local_addr() const { return m_local_addr.load(std::memory_order_relaxed); }
    // The supervisor notes the address whenever it finds one.
    void set_local_addr(uint32_t addr) { m_local_addr.store(addr, std::memory_order_relaxed); }
    // Slots running a transaction, slot 0 included.
    uint32_t busy_count();

private:
    // Stops every busy slot but 0, round after round, until only slot 0 is busy; then, when
    // asked, empties the free list so that nothing new can start.
    void stop_all_and_wait(bool empty_free_list);
    // Clears slot 0 and the open flag, shuts every slot down and frees the array.
    void teardown_slots();

    // The head of the free list, taken off it and counted busy; null (the caller's status -7) when
    // none is free.
    c_txn_dscr* take_free_slot();
    // Hands the work to a slot taken off the free list, giving the slot back when that fails.
    bool start_on(c_txn_dscr* slot, c_layer* layer, std::unique_ptr<c_txn_dscr::c_task_dscr> task,
                  uint32_t* out_id);

    c_fast_mutex m_mutex;
    // Signalled (under m_mutex) when a slot goes back on the free list, when the pool closes and
    // with every round of stops, so that wait_free_slot sees each of them.
    std::condition_variable_any m_slot_freed;
    std::unique_ptr<c_txn_dscr[]> m_slots;
    c_txn_dscr* m_free = nullptr;
    uint32_t m_busy_count = 0;
    uint8_t m_open = 0;
    uint8_t m_busy = 0;  // an open or close is in progress
    c_layer* m_layers[kLayerCount] = {};
    std::atomic<uint32_t> m_local_addr{0};
};
