// Layers: every service of the engine is one, and services talk to each other only through
// tagged messages posted to a layer.
//
// A layer is a long-lived object (built once by the program's composition, never created or
// destroyed while the engine runs) identified by a small id, 0 to 8; the slot pool (txn_pool.h)
// keeps the id -> object table, opens the layers in id order and tells each layer, when it is
// registered, which pool it belongs to: that back-pointer is how a layer starts its transactions
// and finds its peers. A layer serves the requests posted to it on whatever transaction
// posts them: `post_msg` either serves a request at once, on the calling thread, through
// `handle_msg` inside a fresh frame, or hands a reply to the frame of the calling transaction that
// waits for it. Network layers replace `post_msg` by a send; their replies come back later on
// their receive loop and are routed by the address stamped into the request (txn.h).
//
// Ownership through post_msg: a request stays the poster's; a reply (item -3 == 2) is always taken
// over by post_msg, queued where it belongs or deleted, whatever the result. Replacements of
// post_msg keep that contract (a network layer deletes a reply once it has sent it).
//
// Locking: `m_mutex` guards a layer's own short-lived state (its open flag transitions, tables);
// anything that spans a request to another layer is protected by lock groups over
// `m_attrb_lock` instead (attrb_lock.h). post_msg and handle_msg run on the caller's thread and
// may run on several transactions at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/cmsg/cmsg2.h"
#include "common/platform/c_mutex.h"
#include "mixlogic/runtime/attrb_lock.h"

class c_txn_dscr;
class c_txn_pool;

// Layer ids. 7 has a name but no object: its table entry stays empty.
enum : uint16_t {
    kLayerSvsr = 0,
    kLayerUil = 1,
    kLayerAcl = 2,
    kLayerRpl = 3,
    kLayerShc = 4,
    kLayerSsc = 5,
    kLayerPsc = 6,
    kLayerRsc = 7,
    kLayerGpioSvc = 8,
};
// Routing by a received layer id accepts only ids below this.
inline constexpr uint16_t kLayerCount = 9;

// "svsr", "uil", ... for ids 0..8; "unknown" for anything else.
const char* layer_name(uint32_t layer_id);

class c_layer {
public:
    // A layer built for a pool knows it from the start; any other learns it when registered.
    explicit c_layer(uint16_t layer_id, c_txn_pool* pool = nullptr)
        : m_layer_id(layer_id), m_pool(pool) {}
    // A layer that ends while registered takes itself out of its pool's table.
    virtual ~c_layer();
    c_layer(const c_layer&) = delete;
    c_layer& operator=(const c_layer&) = delete;

    // Every layer class decides what opening means.
    virtual bool open() = 0;
    // Called on slot 0 once the pool has opened every registered layer.
    virtual void on_pool_opened() {}
    virtual bool restart() { return true; }
    virtual void close() {}
    // Serves one request inside its own frame; false when the request is not understood.
    virtual bool handle_msg(c_txn_dscr* txn, CMsg2* msg);
    // A reply goes to the calling transaction's waiting frame of this layer; anything else is a
    // request served at once (see the ownership note above). Null: false.
    virtual bool post_msg(CMsg2* msg);
    // Whether a request served for this layer first drops the replies still queued on the
    // caller's current frame. Layers that collect replies across requests say false.
    virtual bool discards_pending_replies() { return true; }
    // The body of a transaction started for this layer: by default its task descriptor.
    virtual void run(c_txn_dscr* txn);

    // The pool this layer is registered with (null before that); set once by the pool.
    c_txn_pool* pool() const { return m_pool; }

    const uint16_t m_layer_id;
    c_mutex m_mutex;
    c_attrb_lock m_attrb_lock;
    // Set by a successful open, cleared by close; read by other threads without the mutex.
    std::atomic<uint8_t> m_open{0};

private:
    friend class c_txn_pool;
    c_txn_pool* m_pool = nullptr;
};

// Requests and answers of the calling transaction (the thread's current one, txn.h).

// Stamps msg as a request of the calling transaction and posts it to layer; the first reply
// queued on the calling frame, or null (post failed, or nothing queued: status 0 then, unless it
// held -1). msg stays the caller's.
std::unique_ptr<CMsg2> txn_request(CMsg2* msg, c_layer* layer);
// Sends NEST{tag: msg} the same way and returns a copy of the reply's nested item `tag`; null
// when the post fails, nothing was queued, or the reply has no nested `tag`. The reply is freed.
std::unique_ptr<CMsg2> txn_request_nested(c_layer* layer, uint32_t tag, const CMsg2* msg);
// Answers the request the calling transaction is serving: stamps msg as its reply and posts it
// through the layer of the frame that received the request. Outside a served request there is
// nobody to answer: the message is dropped and the result is false.
bool txn_reply(std::unique_ptr<CMsg2> msg);
// txn_reply of NEST{tag: copy of msg}; msg stays the caller's.
bool txn_reply_nested(uint32_t tag, const CMsg2* msg);
// txn_reply of STAT{CODE = (layer id << 16) + 2}.
bool txn_reply_stat(const c_layer* layer);
