// The supervisor: layer 0, owner of the transaction slots and of the layer table.
//
// `open` builds the 80 slots (slot 0 becomes the calling thread, slots 1..79 get their threads),
// the free list of idle slots (1..79 in index order, so the first start takes slot 1; a slot
// that finishes goes back to the head), and then opens the registered layers in id order 1..8.
// `close` stops every transaction, closes the layers and takes the slots down. Both run on the
// thread that is (or becomes) slot 0. `start_txn` hands work to the first free slot.
//
// Layers register themselves in the table (`set_layer`) before the supervisor opens; the table
// maps a layer id to its object for routing replies that arrive from the network.
//
// Locking: the layer mutex (`m_mutex`) guards the slot array, the free list (with each slot's
// free-list link), the busy count, the layer table and the open/busy flags; it comes before any
// slot mutex. Slot threads give themselves back under it after releasing their own mutex, so
// nothing that waits for a slot thread may hold it. The node id is written once at open and read
// lock-free by every stamp.
//
// There is one supervisor, the static `g_svsr`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/txn.h"

class c_svsr : public c_layer {
public:
    c_svsr();
    // Closes a supervisor still open at process end.
    ~c_svsr() override;

    // Builds the slots and their threads, makes the calling thread slot 0 (task type 19, a base
    // frame for this layer) and opens layers 1..8. On failure everything made is undone: the
    // layers opened so far are closed in reverse order, every transaction is stopped, the slots
    // are shut down.
    bool open() override;
    // Stops every transaction (waking waiting ones, every 10 ms until only slot 0 is busy),
    // closes layers 1..8 in ascending order and shuts the slots down.
    void close() override;
    // Replies queued for the supervisor's frames survive the requests it serves.
    bool discards_pending_replies() override { return false; }

    // Registers a layer under its id (1..8 but 7, which has no object) while the supervisor is
    // closed; null layer with `clear_layer` empties an entry. False when refused.
    bool set_layer(c_layer* layer);
    bool clear_layer(uint16_t id);
    // The layer of an id, null for an empty entry or an id of 9 or more.
    c_layer* get_layer(uint32_t id);

    // Starts a transaction for layer on the first free slot, running task (or, without one, the
    // layer's own run). Its id goes to *out_id before it runs. No free slot: the caller's status
    // -7, a 5 ms pause, "!\n" on stdout, false. The task is deleted when the start fails.
    bool start_txn(c_layer* layer, std::unique_ptr<c_txn_dscr::c_task_dscr> task, uint32_t* out_id);
    // The slot of an index below 80 while open, else null.
    c_txn_dscr* get_txn_dscr(uint32_t index);

    // See txn.h.
    bool cancel_txn(uint32_t* stored_id);
    void clear_own_txn_id(uint32_t* stored_id);

    // A slot thread whose transaction ended: lowers the busy count and, when the slot goes on
    // serving (give_back), puts it at the head of the free list. Nothing once closed.
    void slot_done(c_txn_dscr* slot, bool give_back);

    // Low half of the local address toward the mixing engine: the node id of every address.
    uint16_t node_id() const { return uint16_t(m_local_addr.load(std::memory_order_relaxed)); }
    // The local IPv4 address toward the mixing engine, host order (0 when none was found).
    uint32_t local_addr() const { return m_local_addr.load(std::memory_order_relaxed); }
    // Slots running a transaction, slot 0 included.
    uint32_t busy_count();

    // The mixing engine's IPv4 address, host order; 0 until the configuration names one (the
    // node id then comes from the first suitable interface).
    uint32_t m_engine_addr = 0;

private:
    // Stops every busy slot but 0, round after round, until only slot 0 is busy; then, when
    // asked, empties the free list so that nothing new can start.
    void stop_all_and_wait(bool empty_free_list);
    // Clears slot 0 and the open flag, shuts every slot down and frees the array.
    void teardown_slots();

    std::unique_ptr<c_txn_dscr[]> m_slots;
    c_txn_dscr* m_free = nullptr;
    uint32_t m_busy_count = 0;
    uint8_t m_busy = 0;  // an open or close is in progress
    c_layer* m_layers[kLayerCount] = {};
    std::atomic<uint32_t> m_local_addr{0};
};

extern c_svsr g_svsr;
