// Attribute locks, lock groups and the lock manager: how up to 80 transactions share the
// console's state without corrupting it and without waiting on each other forever.
//
// Every lockable piece of state (a channel, a monitor, a layer, a transaction slot) embeds a
// `c_attrb_lock`. Code never takes one directly: it takes a `c_attrb_lock_grp`, which names either
// one attribute lock (a simple group) or a fixed set of member groups (a compound group, built
// once by the virtual `build_members` when the group is attached). A compound group is granted
// all at once or not at all, so a transaction never holds half of what it asked for.
//
// A group is taken for the transaction of the calling thread (`txn_current()`), in one of four
// ways: exclusively (`lock_excl`, queue 0), in its own mode (`lock`, queue 1: the mode each group
// was built with, shared by default), shared with an optional deadline (`lock_shared_timed`,
// queue 2), or shared once a target attribute has changed since the group last held it
// (`wait_modified`, queue 2). A transaction that already holds an attribute is granted further
// holds of it at once and counts them; each `unlock` gives one back. A request that cannot be
// granted waits in its attribute's queue of that priority (0 is served first), and its thread
// sleeps on its slot event. Before a request waits, the manager walks the wait-for graph from
// every transaction blocking it; a request that would close a cycle is refused with status -3
// (the caller's `c_lock_wait::m_blocking` says which group closed it). After a request of queue
// 0 or 1 is queued, waiters of lower priority that now sit in a cycle with it are refused.
//
// Status codes left in the calling transaction when an operation fails: -1 deadline passed,
// -2 stopped while waiting (stoppable transactions only), -3 deadlock, -4 a simple group asked
// for the compound own mode, -5 unusable group or woken without a grant; `try_lock_excl` may
// also leave -11 (would have to wait). With no transaction on the calling thread an operation
// fails and writes no status.
//
// Ownership: attribute locks and groups are plain objects owned by whatever embeds them (groups
// are usually locals of the function that locks them). The groups themselves are the nodes of
// the holder lists and wait queues, so no lock path allocates. A compound group's member array
// and the members belong to the derived class; the array must outlive the members (declare it
// before them), because destroying a member while its owner is held releases the owner, which
// walks the array. Destroying a group releases every hold the calling transaction has of it (or
// of its held owners); it must not be destroyed while another transaction holds or requests it.
//
// Locking: one mutex, `g_lock_mgr_mutex`, guards every attribute lock, every group's links,
// counts, modes and transaction, the visit marks and the lock-wait state of every transaction.
// A transaction's wait fields (grant result, waiting flag, wait kind, queue index, waited group)
// are written under the lock-manager mutex and then that transaction's slot mutex, in that order;
// a waiter is woken by clearing its waiting flag under its slot mutex and setting its slot event.
// No slot mutex is held while another is taken. `build_members`, `on_wait` and `on_granted` run
// outside the lock-manager mutex. That mutex is a plain one (c_fast_mutex, c_mutex.h): every
// transaction passes through it for a few microseconds per lock call, and a running thread may
// take it ahead of one that is still waking up. Nothing depends on who gets it first: the order
// in which requests are granted is the order of the lock queues, which it only guards.
#pragma once

#include <cstdint>
#include <span>

#include "common/platform/c_mutex.h"
#include "common/platform/deadline.h"

class c_txn_dscr;
class c_attrb_lock_grp;

// The lock-manager mutex. Taken before any slot mutex.
extern c_fast_mutex g_lock_mgr_mutex;

// Request modes: the argument of the grant, queue and hook operations.
enum : uint8_t {
    kLockExcl = 0,
    kLockShared = 1,
    kLockOwnMode = 2,     // the group's own mode; for a compound group each member in its own
    kLockSharedKeep = 3,  // shared, leaving the mode of an already held attribute as it is
};

// Modes of an attribute lock.
enum : uint8_t { kAttrbExcl = 0, kAttrbShared = 1, kAttrbFree = 2 };

// Grant results of a waiting request.
enum : uint8_t { kLockPending = 0, kLockGranted = 1, kLockRefused = 2 };

// A sleeping request gives up its thread for this long at a time, then looks again.
inline constexpr int64_t kLockWaitSliceMs = 5000;

// The lock manager's per-transaction state, embedded in c_txn_dscr. Every field is guarded by
// g_lock_mgr_mutex; the fields of a waiting request are also written under the slot mutex.
struct c_lock_wait {
    uint8_t m_grant = kLockPending;  // of the request now or last waiting
    uint8_t m_queue = 0;             // queue index of that request, 0 to 2
    uint8_t m_when_changed = 0;      // that request is a wait_modified
    uint8_t m_visit1 = 0;            // on the first visit list (transactions a search entered)
    uint8_t m_visit2 = 0;            // on the second visit list (waiters an eviction examined)
    c_txn_dscr* m_visit1_next = nullptr;
    c_txn_dscr* m_visit2_next = nullptr;
    // The group a queued request waits for; null exactly when the transaction has no request
    // queued, which is how a deadlock search tells a transaction waiting for a lock.
    c_attrb_lock_grp* m_waited = nullptr;
    // Set when a request of this transaction was refused for a deadlock: the group of this
    // transaction (its topmost held owner) through which the cycle closed.
    c_attrb_lock_grp* m_blocking = nullptr;
};

// A copy of an attribute lock's counters, for diagnostics and tests.
struct c_attrb_lock_state {
    uint8_t mode;
    int32_t holders;
    int32_t mod_count;
    uint32_t queued[3];
};

class c_attrb_lock {
public:
    c_attrb_lock() = default;
    c_attrb_lock(const c_attrb_lock&) = delete;
    c_attrb_lock& operator=(const c_attrb_lock&) = delete;

    // Takes the lock-manager mutex; never call it from inside a lock operation.
    c_attrb_lock_state state() const;

private:
    friend class c_attrb_lock_grp;

    struct c_list {
        c_attrb_lock_grp* first = nullptr;
        c_attrb_lock_grp* last = nullptr;
    };

    uint8_t m_mode = kAttrbFree;
    int32_t m_holders = 0;    // groups holding it, including held groups queued for an upgrade
    int32_t m_mod_count = 0;  // unlocks with the modified flag; wraps
    c_list m_hold;            // holding groups in grant order
    c_list m_queue[3];        // waiting groups, first in first out; 0 is served first
};

class c_attrb_lock_grp {
public:
    // With a lock: a simple group attached to it, own mode shared. Without: unattached until
    // `attach` (a derived compound group attaches itself with attach(nullptr, ...)).
    explicit c_attrb_lock_grp(c_attrb_lock* lock = nullptr);
    virtual ~c_attrb_lock_grp();
    c_attrb_lock_grp(const c_attrb_lock_grp&) = delete;
    c_attrb_lock_grp& operator=(const c_attrb_lock_grp&) = delete;

    // Only for a group neither held nor requested. With a lock the group becomes simple (own
    // mode shared); without, compound: `build_members` fills the member array. False and status
    // -5 when misused or when build_members fails.
    bool attach(c_attrb_lock* lock, c_attrb_lock_grp* owner);

    bool lock_excl();
    // Exclusive only if it can be granted now; never waits (status -11, or -3 on a cycle).
    bool try_lock_excl();
    bool lock();
    // A deadline already passed fails with -1 without queueing; null waits without limit.
    bool lock_shared_timed(const deadline_rec* deadline);
    // Shared, but only once a target attribute was modified after this group last held it.
    bool wait_modified();
    // Gives back one hold of the calling transaction, unless the owner group accounts for all of
    // them. `modified` first counts a change on every target attribute.
    void unlock(bool modified);

    // The mode `lock` asks for: kLockExcl, kLockShared or kLockSharedKeep for a simple group;
    // kLockOwnMode for a compound one. Change it only while the group is not requested.
    uint8_t own_mode() const;
    void set_own_mode(uint8_t mode);

    // Diagnostics (take the lock-manager mutex).
    int32_t hold_count() const;
    c_attrb_lock* target() const;
    uint32_t member_count() const;

protected:
    // Compound groups: attach each member (owner `this`) and hand the array to set_members.
    virtual bool build_members() { return true; }
    // After a request was queued, before the thread sleeps; outside the mutex.
    virtual void on_wait(uint8_t mode) { (void)mode; }
    // After a request was granted without waiting; outside the mutex.
    virtual void on_granted(uint8_t mode) { (void)mode; }

    void set_members(std::span<c_attrb_lock_grp* const> members);

private:
    friend class c_attrb_lock;

    enum class e_request : uint8_t { excl, try_excl, own, shared_timed, modified };
    // Which list a group is a node of.
    enum : uint8_t { kListNone = 0, kListHolders = 1, kListQueue0 = 2 };

    bool request(e_request kind, const deadline_rec* deadline);
    bool usable() const { return m_target || m_member_count > 0; }
    std::span<c_attrb_lock_grp* const> members() const { return {m_members, m_member_count}; }

    // Grant tests without search, used when waiters are reconsidered (X = the waiter).
    bool can_grant_excl(c_txn_dscr* x, unsigned k) const;
    bool can_grant_shared(c_txn_dscr* x, unsigned k) const;
    bool can_grant_own_mode(c_txn_dscr* x) const;
    int32_t can_grant_modified(c_txn_dscr* x) const;
    // Grant tests with deadlock search, used at request time (X = the caller): 0 granted, else
    // a status.
    int32_t try_grant_excl(c_txn_dscr* x, unsigned k);
    int32_t try_grant_shared(c_txn_dscr* x, unsigned k);
    int32_t try_grant_own_mode(c_txn_dscr* x);
    int32_t try_grant_modified(c_txn_dscr* x);

    // Whether blocker b's wait leads back to x; records the cycle in x.
    static bool find_cycle(c_txn_dscr* x, c_txn_dscr* b);
    static bool find_cycle_from(c_txn_dscr* x, c_txn_dscr* b, c_attrb_lock_grp* w, unsigned p);
    static bool find_cycle_in(c_txn_dscr* x, c_txn_dscr* b, c_attrb_lock_grp* w, unsigned p);
    static bool reach(c_txn_dscr* x, c_attrb_lock_grp* g);
    static bool search_blocker(c_txn_dscr* x, c_txn_dscr* b);
    void evict_deadlocked_waiters(c_txn_dscr* r, unsigned p);

    void add_holder(c_txn_dscr* x, uint8_t mode);
    void release_hold();
    void enqueue_waiter(c_txn_dscr* x, unsigned q, uint8_t mode);
    void dequeue_waiter(unsigned q);
    void grant_waiters();
    void mark_modified();
    c_attrb_lock_grp* topmost_held();

    c_attrb_lock::c_list& list_of(uint8_t list);
    void link_tail(uint8_t list);
    void unlink();

    uint8_t m_own_mode = kLockSharedKeep;
    uint8_t m_cur_mode = kLockExcl;  // the mode held or requested
    uint8_t m_list = kListNone;
    c_attrb_lock* m_target = nullptr;  // null: compound
    c_attrb_lock_grp* m_next = nullptr;
    c_attrb_lock_grp* m_prev = nullptr;
    c_attrb_lock_grp* const* m_members = nullptr;
    uint32_t m_member_count = 0;
    int32_t m_hold_count = 0;
    c_attrb_lock_grp* m_owner = nullptr;
    c_txn_dscr* m_txn = nullptr;  // holds or requests the group
    int32_t m_mod_snapshot = 0;   // the target's counter at the last grant
};
