// Transactions: every piece of work in the engine runs as one, on one of 80 slots.
//
// Slot 0 is the thread that opened the slot pool (the main thread); slots 1..79 each own a
// thread that waits on the slot's auto-reset event for work. This is a transaction engine, not a
// thread pool: a transaction carries an id (slot index in the low 10 bits, the slot's start count
// above, so each start adds 1024 and a stored id of an ended transaction never names the next
// one), a stack of request frames with their reply queues, stop and wait state, a status code
// saying why the last operation failed, and its own reliable-UDP client. Requests it sends are
// stamped with a 64-bit transaction address {layer id, node id, slot, sequence} from which any
// receiver, local or remote, routes the reply back to the frame that waits for it.
//
// Frames: a running transaction always has a base frame (address 0, the transaction's layer);
// serving a request pushes a frame on the serving thread's stack for the duration of the layer's
// handle_msg. Slot 0 gets a base frame for the supervisor layer too, so that the main thread can
// stamp requests and receive replies like any other transaction.
//
// Locking: every field below the slot mutex is guarded by it, apart from the two stop flags,
// which are atomics because a transaction reads its own flags while other threads set them.
// Order: pool mutex (txn_pool.h), then the lock manager's mutex, then a slot mutex; the only place
// that holds two slot mutexes is a start (started slot, then starter). A slot thread releases its
// slot mutex before it takes the pool mutex. Whoever wakes a slot clears its waiting flag under
// the slot mutex first and then sets its event, so a wake-up is never lost; every wait re-checks
// its condition, so a stale signal costs one extra look and nothing else. Functions taking a
// `c_txn_dscr*` lock its mutex themselves: never call them while holding that slot's mutex. Slot
// mutexes stay hand-over ones (c_mutex): see c_mutex.h for why.
//
// Ownership: messages queued on a frame belong to the frame until popped; whatever is left when a
// frame is popped is deleted. A task descriptor is handed over to the slot by the start and
// deleted by the slot thread after its run returns (or by the start when the hand-over fails).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "common/cmsg/cmsg2.h"
#include "common/cmsg/msg_tags.h"
#include "common/platform/c_mutex.h"
#include "common/platform/deadline.h"
#include "common/platform/event.h"
#include "common/platform/thread.h"
#include "mixlogic/runtime/attrb_lock.h"
#include "mixlogic/runtime/rudp.h"

class c_layer;
class c_txn_dscr;
class c_txn_pool;

inline constexpr unsigned kTxnSlots = 80;
inline constexpr uint32_t kTxnIdStep = 1024;  // the start count sits above the slot index
inline constexpr uint32_t kTxnSlotMask = kTxnIdStep - 1;

// Status codes left in a transaction.
enum : int32_t {
    kTxnOk = 0,         // no reply was queued
    kTxnTimeout = -1,   // reply deadline, timed lock wait, or a network send that gave up
    kTxnStopped = -2,   // a wait or sleep ended because a stop was requested
    kTxnDeadlock = -3,  // a lock request would close a wait-for cycle
    kTxnCompound = -4,  // own-mode lock of a simple group asked as compound
    kTxnFailed = -5,    // default of every wait; no frame, slot not running, bad group, send failed
    kTxnNoSlot = -7,    // no free transaction slot
    kTxnRefused = -9,   // the mixing engine refused or echoed another value
    kTxnRefusedCode1 = -10,
    kTxnMustWait = -11,   // lock manager internal
    kTxnUnchanged = -12,  // lock manager internal
};

// Wait kinds of a sleeping slot.
enum : uint8_t { kWaitMsg = 0, kWaitLock = 1, kWaitTaskStart = 2, kWaitTimer = 3 };

// Task types: what a running task says it is, for the supervisor's debug view.
enum : uint16_t {
    kTaskNone = 0,
    kTaskCrmoDeferred = 1,
    kTaskCrhpDeferred = 2,
    kTaskStmoDeferred = 3,
    kTaskPrevDeferred = 4,
    kTaskAuxDeferred = 5,
    kTaskChnDeferredClear = 6,
    kTaskChnDeferredLoad = 7,
    kTaskVmixDeferredLoad = 8,
    kTaskIndHpDeferredLoad = 9,
    kTaskHttpServer = 10,
    kTaskWatchNetIfLink = 11,
    kTaskTxnDescriber = 12,
    kTaskNtpClient = 13,
    kTaskWatchChanges = 14,
    kTaskSvsrUpdateIfCfg = 15,
    kTaskUis = 16,
    kTaskSvsr = 17,
    kTaskPsc = 18,
    kTaskTxn0 = 19,
    kTaskRudp = 20,
    kTaskRudpConnector = 21,
    kTaskRudpGpio = 22,
    kTaskChnWaitInactive = 23,
    kTaskChnWaitLoadSrc = 24,
    kTaskChnWaitClearInactiveSrc = 25,
    kTaskChnWaitChangeSrc = 26,
    kTaskChnWaitClearChannel = 27,
    kTaskChnWaitClearSrc = 28,
};
// The name of a task type as the debug view shows it; some hold one %d for the task argument.
// "unknown" for any other value.
const char* task_type_name(uint16_t type);

// Stamp items (kTagStamp*, kStampRequest, kStampReply) come from common/cmsg/msg_tags.h: the
// kind is an item of type 7, the addresses items of type 9.

// Transaction address: layer id 63..48, node id 47..32, slot 31..16, sequence 15..0.
constexpr uint64_t txn_address(uint16_t layer_id, uint16_t node_id, uint16_t slot, uint16_t seq) {
    return (uint64_t(layer_id) << 48) | (uint64_t(node_id) << 32) | (uint64_t(slot) << 16) | seq;
}
constexpr uint16_t txn_address_layer(uint64_t a) {
    return uint16_t(a >> 48);
}
constexpr uint16_t txn_address_slot(uint64_t a) {
    return uint16_t(a >> 16);
}

// One request frame on a slot's frame stack.
struct c_txn_frame {
    uint64_t address = 0xFFFFFFFF00000000ull;  // no real address equals a fresh frame's
    c_layer* layer = nullptr;
    c_txn_frame* outer = nullptr;
    std::deque<std::unique_ptr<CMsg2>> replies;
};

class c_txn_dscr {
public:
    // A unit of work started on a free slot. Created by the starter, deleted by the slot thread
    // after run() returns.
    class c_task_dscr {
    public:
        virtual ~c_task_dscr() = default;
        virtual void run() {}
        // Set by the start when the starter is a transaction; cleared by the first
        // txn_notify_started, so the starter is released exactly once.
        c_txn_dscr* m_starter = nullptr;
        c_layer* m_layer = nullptr;  // set by the slot thread before run
    };

    c_txn_dscr();
    // Shuts an initialised slot down first.
    ~c_txn_dscr();
    c_txn_dscr(const c_txn_dscr&) = delete;
    c_txn_dscr& operator=(const c_txn_dscr&) = delete;

    // Makes the slot usable: id = slot index, sequence 0, idle; slots other than 0 get their
    // reliable-UDP client (3 tries within 400 ms, doubling; multicast loop-back on). False, and
    // the slot stays uninitialised, when the client's socket cannot be made.
    bool init(uint16_t slot);
    // (Re)opens the client socket; false when none can be had.
    bool open_socket();
    // Ends the slot: stops a running transaction and wakes it, tells the thread to end, waits
    // (without a limit) until it has, and closes the socket. Nothing for an uninitialised slot.
    // Never called with the pool mutex held: the slot thread may need it to finish.
    void shutdown();
    // Starts the thread of an initialised slot (1..79), which sets itself above-normal priority
    // once and runs until shutdown.
    bool start_thread();
    // Hands work to this idle slot: the layer's run, or the task through it. The new id goes to
    // *out_id (when given) before the slot thread can see the work. With a task and a calling
    // transaction, returns only after the task called txn_notify_started, the task ended, or the
    // caller was stopped. False (the task deleted) when the slot is not initialised, busy, has no
    // thread, or the layer is null.
    bool start(c_layer* layer, std::unique_ptr<c_task_dscr> task, uint32_t* out_id);
    // Asks a running transaction (slots 1..79) to stop, waking it when it waits. True when the
    // flag was set. make_stoppable also sets the stoppable flag (shut-down: no section may hold
    // it off).
    bool stop(bool make_stoppable = false);

    uint16_t m_task_type = 0;
    uint8_t m_task_arg = 0;
    c_mutex m_mutex;  // guards every field below (see the header note on the stop flags)
    c_attrb_lock m_attrb_lock;
    uint32_t m_id = 0;
    uint16_t m_seq = 0;  // advanced by every stamped request, never reset by a start
    time_rec m_activity{};
    // Arrival of the host frame this transaction serves: its place in the order the host link
    // read frames (strictly increasing from 1, one counter for the whole engine), and when it
    // was read (monotonic clock, for diagnostics). Work that orders by arrival (fader levels of
    // one channel) compares the sequence, never the time: two frames can share a tick. 0 while
    // the transaction serves no host frame; a start clears both.
    uint64_t m_arrival_seq = 0;
    time_rec m_arrival_time{};
    std::unique_ptr<c_task_dscr> m_task;
    c_layer* m_layer = nullptr;
    c_txn_frame* m_frame = nullptr;  // innermost frame; null while idle
    std::atomic<uint8_t> m_stop{0};
    std::atomic<uint8_t> m_stoppable{0};
    uint8_t m_initialised = 0;
    uint8_t m_busy = 0;
    uint8_t m_waiting = 0;
    uint8_t m_wait_kind = kWaitMsg;
    SysEvent m_event;         // the slot's thread does all its waiting here
    c_lock_wait m_lock_wait;  // the lock manager's wait state of this transaction
    int32_t m_status = 0;
    uint16_t m_slot = 0;

    // The slot thread (1..79); m_thread_run is its "keep running" flag, cleared by shutdown.
    std::unique_ptr<SysThread> m_thread;
    uint8_t m_thread_run = 0;
    long m_thread_id = 0;  // kernel id of the thread running the slot, for the debug view
    // The slot whose start handshake this transaction waits for (wait kind 2), else null.
    c_txn_dscr* m_awaited_start = nullptr;
    c_txn_frame m_base_frame;
    // Every request this transaction sends to a network peer leaves through its own client.
    c_rudp_if_ex<CRUdpLayer3Client> m_rudp;

    // Free-list link of an idle slot; guarded by the pool mutex, not the slot mutex.
    c_txn_dscr* m_next_free = nullptr;
    // The pool that built this slot, set once before the slot is initialised: where the slot
    // gives itself back, and whose node id its requests carry.
    c_txn_pool* m_pool = nullptr;

private:
    static void thread_proc(void* arg);
    void thread_body();
};

// The transaction of the calling thread, or null.
c_txn_dscr* txn_current();
// True when both the stop flag and the stoppable flag are set. Takes no lock.
bool txn_is_stopping(const c_txn_dscr* txn);
// The arrival sequence of the host frame txn serves (see m_arrival_seq); 0 for none or no txn.
uint64_t txn_arrival_seq(const c_txn_dscr* txn);
// The next arrival sequence (1 for the first call of the process); the host link's reader takes
// one per frame it reads.
uint64_t txn_next_arrival_seq();
// Binds the calling thread to a transaction (slot threads at their start, the main thread for
// slot 0, tests); null unbinds.
void txn_set_current(c_txn_dscr* txn);

// Called by a task once it has taken up its work (and by the slot thread after run, in case the
// task did not): releases the transaction that started it, once.
void txn_notify_started(c_txn_dscr* txn);

// Stamp items -3 = 1, -4 = the next address of the current frame, -1 = the same with slot 0.
// Nothing without a frame.
void txn_stamp_request(c_txn_dscr* txn, CMsg2* msg);
// Stamp items -3 = 2 and -4 = the address of the request being served (the frame below the
// current one). Nothing when no request is being served.
void txn_stamp_reply(c_txn_dscr* txn, CMsg2* msg);
// Records the request's address (item -4, else -1) in the current frame: the frame then accepts
// the replies to it. Network layers call it before they send.
void txn_record_request_addr(c_txn_dscr* txn, CMsg2* msg);
// Serves msg for layer on txn inside a new frame; the result of layer->handle_msg. msg stays the
// caller's.
bool txn_serve_request(c_txn_dscr* txn, CMsg2* msg, c_layer* layer);
// Queues the reply on the innermost frame of txn that acts for layer and awaits the reply's
// address, waking txn when it waits for a message. True: msg has been taken (moved from). False:
// msg is left to the caller.
bool txn_post_reply(std::unique_ptr<CMsg2>& msg, c_txn_dscr* txn, c_layer* layer);
// First reply queued on the current frame, or null with status 0 (kept at -1 when it held -1);
// null with -5 without a frame.
std::unique_ptr<CMsg2> txn_pop_reply(c_txn_dscr* txn);
// Waits for the first reply on the current frame until the deadline (null: no limit). A queued
// reply is returned even after the deadline (status stays -5); otherwise null with -2 (stop
// requested), -1 (deadline passed) or -5 (no frame, slot not running).
std::unique_ptr<CMsg2> txn_wait_reply(c_txn_dscr* txn, const deadline_rec* deadline);
// Sleeps until the deadline: true when it passed; false with -2 when a stop was requested, -5
// when the slot is not running.
bool txn_sleep_until(c_txn_dscr* txn, const deadline_rec* deadline);

// Item -3 is a type-7 2.
bool txn_msg_is_reply(CMsg2* msg);
