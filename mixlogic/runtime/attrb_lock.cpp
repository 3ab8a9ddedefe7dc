// The lock manager (see attrb_lock.h): grant tests, the wait-for search, queueing and waking.
//
// Everything below `request`'s first lock of g_lock_mgr_mutex runs with that mutex held, except
// the sleep itself and the hooks. The two visit lists are lock-manager state too: the first
// holds the transactions one request-time test (or one eviction search) has entered, the second
// the waiters one eviction pass has examined; both are emptied before the mutex is released.
#include "mixlogic/runtime/attrb_lock.h"

#include <mutex>

#include "common/platform/log.h"
#include "mixlogic/runtime/txn.h"

constinit c_fast_mutex g_lock_mgr_mutex;

namespace {

constexpr int32_t kGrant = 0;

c_txn_dscr* g_visit1 = nullptr;
c_txn_dscr* g_visit2 = nullptr;

bool is_shared(uint8_t mode) {
    return mode == kLockShared || mode == kLockSharedKeep;
}

// The counter is 32 bits and wraps; "changed since the snapshot" is a serial-number comparison
// so that a wrap is not mistaken for no change.
bool modified_since(int32_t counter, int32_t snapshot) {
    return static_cast<int32_t>(static_cast<uint32_t>(counter) - static_cast<uint32_t>(snapshot)) >
           0;
}

void mark_visit1(c_txn_dscr* t) {
    t->m_lock_wait.m_visit1 = 1;
    t->m_lock_wait.m_visit1_next = g_visit1;
    g_visit1 = t;
}

void clear_visit1() {
    while (c_txn_dscr* t = g_visit1) {
        g_visit1 = t->m_lock_wait.m_visit1_next;
        t->m_lock_wait.m_visit1 = 0;
        t->m_lock_wait.m_visit1_next = nullptr;
    }
}

void mark_visit2(c_txn_dscr* t) {
    t->m_lock_wait.m_visit2 = 1;
    t->m_lock_wait.m_visit2_next = g_visit2;
    g_visit2 = t;
}

void clear_visit2() {
    while (c_txn_dscr* t = g_visit2) {
        g_visit2 = t->m_lock_wait.m_visit2_next;
        t->m_lock_wait.m_visit2 = 0;
        t->m_lock_wait.m_visit2_next = nullptr;
    }
}

// Wakes a waiter whose grant result was just decided. The caller holds the waiter's slot mutex;
// the event is set before that mutex is released, so a waiter that sees the result under its
// mutex knows the signal is already there to be consumed.
void wake_locked(c_txn_dscr* t) {
    if (t->m_waiting) {
        t->m_waiting = 0;
        t->m_event.Set();
    }
}

}  // namespace

// ---- attribute lock ---------------------------------------------------------------------------

c_attrb_lock_state c_attrb_lock::state() const {
    std::lock_guard mgr(g_lock_mgr_mutex);
    c_attrb_lock_state s{m_mode, m_holders, m_mod_count, {0, 0, 0}};
    for (unsigned q = 0; q < 3; ++q) {
        for (const c_attrb_lock_grp* g = m_queue[q].first; g; g = g->m_next) ++s.queued[q];
    }
    return s;
}

// ---- construction, attachment, diagnostics ----------------------------------------------------

c_attrb_lock_grp::c_attrb_lock_grp(c_attrb_lock* lock) : m_target(lock) {}

c_attrb_lock_grp::~c_attrb_lock_grp() {
    c_txn_dscr* x = txn_current();
    bool foreign = false;
    {
        std::lock_guard mgr(g_lock_mgr_mutex);
        while (m_hold_count > 0) {
            // A member held through its owner gives the owner's hold back: the owner cannot
            // stay held with a member gone.
            c_attrb_lock_grp* r = topmost_held();
            // Waiting for another holder to let go would never end, and leaving the group
            // linked would leave the lists pointing into a dead object: it is released anyway.
            if (r->m_txn != x) foreign = true;
            r->release_hold();
            if (r->m_hold_count == 0) r->grant_waiters();
        }
    }
    // Logged outside the mutex: the log sink may itself take lock groups.
    if (foreign) {
        Log_Printf(quenda::kLogError, "lock: group destroyed while another transaction holds it");
    }
}

bool c_attrb_lock_grp::attach(c_attrb_lock* lock, c_attrb_lock_grp* owner) {
    c_txn_dscr* x = txn_current();
    {
        std::lock_guard mgr(g_lock_mgr_mutex);
        if (m_hold_count > 0 || m_txn || (m_target && m_list != kListNone)) {
            if (x) x->m_status = kTxnFailed;
            return false;
        }
        m_owner = owner;
        m_members = nullptr;
        m_member_count = 0;
        if (lock) {
            if (lock != m_target) m_mod_snapshot = 0;
            m_target = lock;
            m_own_mode = kLockSharedKeep;
            m_next = m_prev = nullptr;
            m_list = kListNone;
            return true;
        }
        m_target = nullptr;
        m_mod_snapshot = 0;
        m_own_mode = kLockOwnMode;
    }
    // Members attach themselves through this same routine, so the mutex is not held here.
    if (!build_members()) {
        if (x) x->m_status = kTxnFailed;
        return false;
    }
    return true;
}

void c_attrb_lock_grp::set_members(std::span<c_attrb_lock_grp* const> members) {
    std::lock_guard mgr(g_lock_mgr_mutex);
    m_members = members.data();
    m_member_count = static_cast<uint32_t>(members.size());
}

uint8_t c_attrb_lock_grp::own_mode() const {
    std::lock_guard mgr(g_lock_mgr_mutex);
    return m_own_mode;
}

void c_attrb_lock_grp::set_own_mode(uint8_t mode) {
    std::lock_guard mgr(g_lock_mgr_mutex);
    m_own_mode = mode;
}

int32_t c_attrb_lock_grp::hold_count() const {
    std::lock_guard mgr(g_lock_mgr_mutex);
    return m_hold_count;
}

c_attrb_lock* c_attrb_lock_grp::target() const {
    std::lock_guard mgr(g_lock_mgr_mutex);
    return m_target;
}

uint32_t c_attrb_lock_grp::member_count() const {
    std::lock_guard mgr(g_lock_mgr_mutex);
    return m_member_count;
}

// ---- the operations ---------------------------------------------------------------------------

bool c_attrb_lock_grp::lock_excl() {
    return request(e_request::excl, nullptr);
}
bool c_attrb_lock_grp::try_lock_excl() {
    return request(e_request::try_excl, nullptr);
}
bool c_attrb_lock_grp::lock() {
    return request(e_request::own, nullptr);
}
bool c_attrb_lock_grp::lock_shared_timed(const deadline_rec* deadline) {
    return request(e_request::shared_timed, deadline);
}
bool c_attrb_lock_grp::wait_modified() {
    return request(e_request::modified, nullptr);
}

bool c_attrb_lock_grp::request(e_request kind, const deadline_rec* deadline) {
    c_txn_dscr* x = txn_current();
    if (!x) return false;

    // q: the queue; mode: what the request asks for (and what a grant records); hook: what
    // on_wait and on_granted are told.
    unsigned q = 0;
    uint8_t mode = kLockExcl;
    uint8_t hook = kLockExcl;
    switch (kind) {
        case e_request::excl:
        case e_request::try_excl:
            break;
        case e_request::own:
            q = 1;
            mode = hook = kLockOwnMode;
            break;
        case e_request::shared_timed:
        case e_request::modified:
            q = 2;
            mode = hook = kLockShared;
            break;
    }

    std::unique_lock mgr(g_lock_mgr_mutex);
    // A group is one node: it cannot also stand for a second transaction's hold or request.
    if (!usable() || (m_txn && m_txn != x)) {
        x->m_status = kTxnFailed;
        return false;
    }

    int32_t r = kGrant;
    switch (kind) {
        case e_request::excl:
        case e_request::try_excl:
            r = try_grant_excl(x, 0);
            break;
        case e_request::own:
            r = try_grant_own_mode(x);
            break;
        case e_request::shared_timed:
            r = try_grant_shared(x, 2);
            break;
        case e_request::modified:
            r = try_grant_modified(x);
            break;
    }
    clear_visit1();

    if (r == kGrant) {
        add_holder(x, mode);
        mgr.unlock();
        on_granted(hook);
        return true;
    }
    const bool must_wait = r == kTxnMustWait || (kind == e_request::modified && r == kTxnUnchanged);
    if (!must_wait || kind == e_request::try_excl) {
        x->m_status = r;
        return false;
    }
    if (deadline && is_deadline_passed(deadline)) {
        x->m_status = kTxnTimeout;
        return false;
    }

    {
        std::lock_guard slot(x->m_mutex);
        // A stop that came before this request found nothing to wake: it must not wait now.
        if (txn_is_stopping(x)) {
            x->m_status = kTxnStopped;
            return false;
        }
        c_lock_wait& lw = x->m_lock_wait;
        lw.m_grant = kLockPending;
        lw.m_queue = static_cast<uint8_t>(q);
        lw.m_when_changed = kind == e_request::modified;
        lw.m_waited = this;
        x->m_waiting = 1;
        x->m_wait_kind = kWaitLock;
    }
    enqueue_waiter(x, q, mode);
    if (q < 2) {
        evict_deadlocked_waiters(x, q);
        clear_visit2();
    }
    mgr.unlock();
    on_wait(hook);

    // Woken means: the grant was decided, or a stop (or the slot's shut-down) cleared the waiting
    // flag. A signal left over from an earlier wait of this slot is neither and is slept through.
    bool timed_out = false;
    for (;;) {
        if (deadline) {
            uint32_t sec = 0, usec = 0;
            time_to_deadline(deadline, &sec, &usec);
            if (!x->m_event.Wait(static_cast<int64_t>(time_rec_to_ms(sec, usec)))) {
                timed_out = true;
                break;
            }
        } else if (!x->m_event.Wait(kLockWaitSliceMs)) {
            mgr.lock();
            mgr.unlock();
            continue;
        }
        std::lock_guard slot(x->m_mutex);
        if (x->m_lock_wait.m_grant == kLockGranted) return true;
        if (x->m_lock_wait.m_grant != kLockPending || !x->m_waiting) break;
    }

    mgr.lock();
    uint8_t grant;
    {
        std::lock_guard slot(x->m_mutex);
        // A grant that raced the time-out has set the event already; consume that signal so the
        // next wait of this slot does not see it.
        if (timed_out) x->m_event.Wait(0);
        grant = x->m_lock_wait.m_grant;
        if (grant == kLockGranted) return true;
        if (grant == kLockPending) {
            x->m_waiting = 0;
            x->m_lock_wait.m_waited = nullptr;
            if (txn_is_stopping(x)) {
                x->m_status = kTxnStopped;
            } else {
                x->m_status = timed_out ? kTxnTimeout : kTxnFailed;
            }
        }
        // Refused: the search that refused it has left -3 and the blocking group.
    }
    if (grant == kLockPending) dequeue_waiter(q);
    // Requests of queues 0 and 1 can hold back others; leaving queue 2 never unblocks anybody.
    if (q < 2) grant_waiters();
    return false;
}

void c_attrb_lock_grp::unlock(bool modified) {
    c_txn_dscr* x = txn_current();
    if (!x) return;
    std::lock_guard mgr(g_lock_mgr_mutex);
    if (!usable() || m_txn != x || m_hold_count <= 0) return;
    // Holds taken through the owner are the owner's to give back.
    if (m_owner && m_owner->m_hold_count >= m_hold_count) return;
    if (modified) mark_modified();
    release_hold();
    if (m_hold_count == 0) grant_waiters();
}

// ---- grant tests without search ---------------------------------------------------------------

bool c_attrb_lock_grp::can_grant_excl(c_txn_dscr* x, unsigned k) const {
    if (!m_target) {
        for (const c_attrb_lock_grp* m : members()) {
            if (!m->can_grant_excl(x, k)) return false;
        }
        return true;
    }
    const c_attrb_lock* l = m_target;
    for (const c_attrb_lock_grp* h = l->m_hold.first; h; h = h->m_next) {
        if (h->m_txn != x) return false;
    }
    if (l->m_mode != kAttrbExcl) {
        for (unsigned q = 0; q < 2; ++q) {
            for (const c_attrb_lock_grp* w = l->m_queue[q].first; w; w = w->m_next) {
                if (w->m_txn != x && (w->m_hold_count > 0 || q < k)) return false;
            }
        }
    }
    return true;
}

bool c_attrb_lock_grp::can_grant_shared(c_txn_dscr* x, unsigned k) const {
    if (!m_target) {
        for (const c_attrb_lock_grp* m : members()) {
            if (!m->can_grant_shared(x, k)) return false;
        }
        return true;
    }
    const c_attrb_lock* l = m_target;
    for (const c_attrb_lock_grp* h = l->m_hold.first; h; h = h->m_next) {
        if (h->m_txn == x) return true;
    }
    if (l->m_mode == kAttrbExcl) return false;
    if (l->m_mode == kAttrbShared) {
        for (const c_attrb_lock_grp* w = l->m_queue[1].first; w; w = w->m_next) {
            if (w->m_txn == x && w->m_hold_count > 0) return true;
        }
    }
    for (unsigned q = 0; q < k && q < 3; ++q) {
        for (const c_attrb_lock_grp* w = l->m_queue[q].first; w; w = w->m_next) {
            if (w->m_txn != x && !is_shared(w->m_cur_mode)) return false;
        }
    }
    return true;
}

bool c_attrb_lock_grp::can_grant_own_mode(c_txn_dscr* x) const {
    if (m_target) {
        switch (m_own_mode) {
            case kLockExcl:
                return can_grant_excl(x, 1);
            case kLockShared:
            case kLockSharedKeep:
                return can_grant_shared(x, 1);
            default:
                return false;
        }
    }
    for (const c_attrb_lock_grp* m : members()) {
        if (!m->can_grant_own_mode(x)) return false;
    }
    return true;
}

int32_t c_attrb_lock_grp::can_grant_modified(c_txn_dscr* x) const {
    if (!m_target) {
        // One changed member is enough; the others only need to be grantable shared.
        const auto ms = members();
        size_t i = 0;
        for (; i < ms.size(); ++i) {
            const int32_t r = ms[i]->can_grant_modified(x);
            if (r == kGrant) break;
            if (r != kTxnUnchanged) return r;
        }
        if (i == ms.size()) return kTxnUnchanged;
        for (++i; i < ms.size(); ++i) {
            if (!ms[i]->can_grant_shared(x, 2)) return kTxnMustWait;
        }
        return kGrant;
    }
    const c_attrb_lock* l = m_target;
    if (l->m_mode == kAttrbExcl) return kTxnMustWait;
    for (unsigned q = 0; q < 2; ++q) {
        for (const c_attrb_lock_grp* w = l->m_queue[q].first; w; w = w->m_next) {
            if (w->m_txn != x && !is_shared(w->m_cur_mode)) return kTxnMustWait;
        }
    }
    return modified_since(l->m_mod_count, m_mod_snapshot) ? kGrant : kTxnUnchanged;
}

// ---- grant tests with deadlock search ---------------------------------------------------------

int32_t c_attrb_lock_grp::try_grant_excl(c_txn_dscr* x, unsigned k) {
    if (!m_target) {
        if (m_hold_count > 0 && m_txn != x) return kTxnFailed;
        // A member that must wait does not end the test: the blockers of the others are searched
        // too, so that a cycle through any of them is found now.
        bool wait = false;
        for (c_attrb_lock_grp* m : members()) {
            const int32_t r = m->try_grant_excl(x, k);
            if (r == kTxnMustWait) {
                wait = true;
            } else if (r != kGrant) {
                return r;
            }
        }
        return wait ? kTxnMustWait : kGrant;
    }
    c_attrb_lock* l = m_target;
    bool blocked = false;
    for (c_attrb_lock_grp* h = l->m_hold.first; h; h = h->m_next) {
        if (h->m_txn == x) continue;
        blocked = true;
        if (search_blocker(x, h->m_txn)) return kTxnDeadlock;
    }
    if (!blocked && l->m_mode == kAttrbExcl) return kGrant;
    // k = 0 (lock_excl) is held back only by upgrades; k = 1 also by exclusive requests queued
    // ahead of it.
    for (unsigned q = 0; q < 2; ++q) {
        for (c_attrb_lock_grp* w = l->m_queue[q].first; w; w = w->m_next) {
            if (w->m_txn == x || !(w->m_hold_count > 0 || q < k)) continue;
            blocked = true;
            if (search_blocker(x, w->m_txn)) return kTxnDeadlock;
        }
    }
    return blocked ? kTxnMustWait : kGrant;
}

int32_t c_attrb_lock_grp::try_grant_shared(c_txn_dscr* x, unsigned k) {
    if (!m_target) {
        if (m_hold_count > 0 && m_txn != x) return kTxnFailed;
        bool wait = false;
        for (c_attrb_lock_grp* m : members()) {
            const int32_t r = m->try_grant_shared(x, k);
            if (r == kTxnMustWait) {
                wait = true;
            } else if (r != kGrant) {
                return r;
            }
        }
        return wait ? kTxnMustWait : kGrant;
    }
    c_attrb_lock* l = m_target;
    for (c_attrb_lock_grp* h = l->m_hold.first; h; h = h->m_next) {
        if (h->m_txn == x) return kGrant;
    }
    if (l->m_mode == kAttrbShared) {
        for (c_attrb_lock_grp* w = l->m_queue[1].first; w; w = w->m_next) {
            if (w->m_txn == x && w->m_hold_count > 0) return kGrant;
        }
    }
    bool blocked = false;
    if (l->m_mode == kAttrbExcl) {
        blocked = true;
        for (c_attrb_lock_grp* h = l->m_hold.first; h; h = h->m_next) {
            if (search_blocker(x, h->m_txn)) return kTxnDeadlock;
        }
    }
    for (unsigned q = 0; q < k && q < 3; ++q) {
        for (c_attrb_lock_grp* w = l->m_queue[q].first; w; w = w->m_next) {
            if (w->m_txn == x || is_shared(w->m_cur_mode)) continue;
            blocked = true;
            if (search_blocker(x, w->m_txn)) return kTxnDeadlock;
        }
    }
    return blocked ? kTxnMustWait : kGrant;
}

int32_t c_attrb_lock_grp::try_grant_own_mode(c_txn_dscr* x) {
    if (m_target) {
        switch (m_own_mode) {
            case kLockExcl:
                return try_grant_excl(x, 1);
            case kLockShared:
            case kLockSharedKeep:
                return try_grant_shared(x, 1);
            default:
                return kTxnCompound;
        }
    }
    if (m_hold_count > 0 && m_txn != x) return kTxnFailed;
    bool wait = false;
    for (c_attrb_lock_grp* m : members()) {
        const int32_t r = m->try_grant_own_mode(x);
        if (r == kTxnMustWait) {
            wait = true;
        } else if (r != kGrant) {
            return r;
        }
    }
    return wait ? kTxnMustWait : kGrant;
}

int32_t c_attrb_lock_grp::try_grant_modified(c_txn_dscr* x) {
    if (!m_target) {
        if (m_hold_count > 0) {
            if (m_txn != x) return kTxnFailed;
            x->m_lock_wait.m_blocking = topmost_held();
            return kTxnDeadlock;
        }
        bool found = false;
        bool wait = false;
        for (c_attrb_lock_grp* m : members()) {
            int32_t r;
            if (!found) {
                r = m->try_grant_modified(x);
                if (r == kGrant) {
                    found = true;
                    continue;
                }
                if (r == kTxnUnchanged) continue;
            } else {
                r = m->try_grant_shared(x, 2);
                if (r == kGrant) continue;
            }
            if (r != kTxnMustWait) return r;
            wait = true;
        }
        if (wait) return kTxnMustWait;
        return found ? kGrant : kTxnUnchanged;
    }
    c_attrb_lock* l = m_target;
    // Waiting for a change of something the caller holds itself could never end.
    for (c_attrb_lock_grp* h = l->m_hold.first; h; h = h->m_next) {
        if (h->m_txn == x) {
            x->m_lock_wait.m_blocking = h->topmost_held();
            return kTxnDeadlock;
        }
    }
    bool blocked = false;
    if (l->m_mode == kAttrbExcl) {
        blocked = true;
        for (c_attrb_lock_grp* h = l->m_hold.first; h; h = h->m_next) {
            if (search_blocker(x, h->m_txn)) return kTxnDeadlock;
        }
    }
    for (unsigned q = 0; q < 2; ++q) {
        for (c_attrb_lock_grp* w = l->m_queue[q].first; w; w = w->m_next) {
            if (w->m_txn == x || is_shared(w->m_cur_mode)) continue;
            blocked = true;
            if (search_blocker(x, w->m_txn)) return kTxnDeadlock;
        }
    }
    if (blocked) return kTxnMustWait;
    return modified_since(l->m_mod_count, m_mod_snapshot) ? kGrant : kTxnUnchanged;
}

// ---- the wait-for search ----------------------------------------------------------------------

// A blocker is searched once per test, and only while it waits for a lock itself.
bool c_attrb_lock_grp::search_blocker(c_txn_dscr* x, c_txn_dscr* b) {
    if (!b || b == x || !b->m_lock_wait.m_waited || b->m_lock_wait.m_visit1) return false;
    mark_visit1(b);
    return find_cycle(x, b);
}

bool c_attrb_lock_grp::find_cycle(c_txn_dscr* x, c_txn_dscr* b) {
    c_attrb_lock_grp* w = b->m_lock_wait.m_waited;
    if (!w) return false;
    return find_cycle_from(x, b, w, b->m_lock_wait.m_queue);
}

bool c_attrb_lock_grp::find_cycle_from(c_txn_dscr* x, c_txn_dscr* b, c_attrb_lock_grp* w,
                                       unsigned p) {
    if (!w->m_target) {
        for (c_attrb_lock_grp* m : w->members()) {
            if (find_cycle_from(x, b, m, p)) return true;
        }
        return false;
    }
    // No mark on the attribute: a cycle may pass one attribute twice (a reader waiting behind a
    // queued writer that waits for a holder of the same attribute). The transaction marks alone
    // bound the search, and they make "this blocker leads nowhere" a fact that holds for the
    // whole test, whatever path reached it.
    return find_cycle_in(x, b, w, p);
}

// The transactions that b's request w (queue p, on attribute l) waits for are the successors.
bool c_attrb_lock_grp::find_cycle_in(c_txn_dscr* x, c_txn_dscr* b, c_attrb_lock_grp* w,
                                     unsigned p) {
    c_attrb_lock* l = w->m_target;
    const uint8_t m = w->m_cur_mode;
    const bool excl = l->m_mode == kAttrbExcl || m == kLockExcl;
    int32_t met = 0;
    for (c_attrb_lock_grp* h = l->m_hold.first; h; h = h->m_next) {
        ++met;
        if (excl && h->m_txn != b && reach(x, h)) return true;
    }
    // Upgrading holders sit in queues 0 and 1; the scan goes past queue p until all are met.
    for (unsigned q = 0; q < 2; ++q) {
        for (c_attrb_lock_grp* g = l->m_queue[q].first; g; g = g->m_next) {
            if (q >= p && met >= l->m_holders) return false;
            const bool held = g->m_hold_count > 0;
            if (held) ++met;
            const bool successor = held ? (q < p || m == kLockExcl)
                                        : (q < p && !(is_shared(g->m_cur_mode) && is_shared(m)));
            if (successor && g->m_txn != b && reach(x, g)) return true;
        }
    }
    return false;
}

// g belongs to a transaction b waits for: either x itself (a cycle), or a transaction whose own
// wait is searched in turn.
bool c_attrb_lock_grp::reach(c_txn_dscr* x, c_attrb_lock_grp* g) {
    c_txn_dscr* t = g->m_txn;
    if (!t) return false;
    if (t == x) {
        x->m_status = kTxnDeadlock;
        x->m_lock_wait.m_blocking = g->topmost_held();
        return true;
    }
    if (!t->m_lock_wait.m_waited || t->m_lock_wait.m_visit1) return false;
    mark_visit1(t);
    return find_cycle(x, t);
}

// After r queued a request of queue p on this group: refuse the waiters of the later queues that
// r's wait now leads to, since they in turn wait behind r.
void c_attrb_lock_grp::evict_deadlocked_waiters(c_txn_dscr* r, unsigned p) {
    if (!m_target) {
        for (c_attrb_lock_grp* m : members()) m->evict_deadlocked_waiters(r, p);
        return;
    }
    c_attrb_lock* l = m_target;
    for (unsigned q = p + 1; q < 3; ++q) {
        c_attrb_lock_grp* w = l->m_queue[q].first;
        while (w) {
            c_txn_dscr* y = w->m_txn;
            if (!y || y == r || y->m_lock_wait.m_visit2) {
                w = w->m_next;
                continue;
            }
            mark_visit2(y);
            clear_visit1();
            mark_visit1(r);
            const bool cycle = find_cycle(y, r);
            clear_visit1();
            if (!cycle) {
                w = w->m_next;
                continue;
            }
            // The search left -3 and the blocking group in y.
            c_attrb_lock_grp* waited = y->m_lock_wait.m_waited;
            {
                std::lock_guard slot(y->m_mutex);
                y->m_lock_wait.m_grant = kLockRefused;
                y->m_lock_wait.m_waited = nullptr;
                // The whole request goes, every member of it, not just the node met here.
                if (waited) waited->dequeue_waiter(q);
                wake_locked(y);
            }
            w = l->m_queue[q].first;
        }
    }
}

// ---- holding and queueing ---------------------------------------------------------------------

void c_attrb_lock_grp::add_holder(c_txn_dscr* x, uint8_t mode) {
    if (m_target && mode == kLockOwnMode) mode = m_own_mode;
    m_cur_mode = mode;
    const bool first = m_hold_count++ == 0;
    if (first) m_txn = x;
    if (!m_target) {
        for (c_attrb_lock_grp* m : members()) m->add_holder(x, mode);
        return;
    }
    c_attrb_lock* l = m_target;
    m_mod_snapshot = l->m_mod_count;
    const uint8_t held = mode == kLockSharedKeep ? uint8_t{kLockShared} : mode;
    if (l->m_holders == 0) {
        l->m_mode = held;
    } else if (mode != kLockSharedKeep && held < l->m_mode) {
        // Only ever stronger: a shared re-lock by a transaction that holds the attribute
        // exclusively must not open it to other readers.
        l->m_mode = held;
    }
    if (first) {
        ++l->m_holders;
        link_tail(kListHolders);
    }
}

void c_attrb_lock_grp::release_hold() {
    if (--m_hold_count == 0) m_txn = nullptr;
    if (!m_target) {
        for (c_attrb_lock_grp* m : members()) m->release_hold();
        return;
    }
    if (m_hold_count != 0) return;
    c_attrb_lock* l = m_target;
    if (m_list != kListNone) unlink();
    if (--l->m_holders == 0) l->m_mode = kAttrbFree;
}

void c_attrb_lock_grp::enqueue_waiter(c_txn_dscr* x, unsigned q, uint8_t mode) {
    m_txn = x;
    if (m_target && mode == kLockOwnMode) mode = m_own_mode;
    m_cur_mode = mode;
    if (!m_target) {
        for (c_attrb_lock_grp* m : members()) m->enqueue_waiter(x, q, mode);
        return;
    }
    // A held group asking for no more than the attribute already grants stays a plain holder.
    if (m_hold_count > 0 && !(mode < m_target->m_mode)) return;
    const uint8_t list = static_cast<uint8_t>(kListQueue0 + q);
    if (m_list == list) return;
    if (m_list != kListNone) unlink();  // an upgrade leaves the holder list but stays counted
    link_tail(list);
}

void c_attrb_lock_grp::dequeue_waiter(unsigned q) {
    if (m_hold_count == 0) m_txn = nullptr;
    if (!m_target) {
        for (c_attrb_lock_grp* m : members()) m->dequeue_waiter(q);
        return;
    }
    if (m_list != kListQueue0 + q) return;
    unlink();
    if (m_hold_count > 0) link_tail(kListHolders);
}

void c_attrb_lock_grp::grant_waiters() {
    if (!m_target) {
        for (c_attrb_lock_grp* m : members()) m->grant_waiters();
        return;
    }
    c_attrb_lock* l = m_target;
    for (unsigned q = 0; q < 3; ++q) {
        c_attrb_lock_grp* w = l->m_queue[q].first;
        while (w) {
            c_txn_dscr* t = w->m_txn;
            c_attrb_lock_grp* req = t ? t->m_lock_wait.m_waited : nullptr;
            if (!req) {
                w = w->m_next;
                continue;
            }
            // The whole request is tested, so a compound one is granted all at once or not at
            // all.
            bool ok = false;
            switch (req->m_cur_mode) {
                case kLockExcl:
                    ok = req->can_grant_excl(t, q);
                    break;
                case kLockOwnMode:
                    ok = req->can_grant_own_mode(t);
                    break;
                default:
                    ok = t->m_lock_wait.m_when_changed ? req->can_grant_modified(t) == kGrant
                                                       : req->can_grant_shared(t, q);
                    break;
            }
            if (!ok) {
                w = w->m_next;
                continue;
            }
            const bool exclusive = req->m_cur_mode == kLockExcl;
            {
                std::lock_guard slot(t->m_mutex);
                t->m_lock_wait.m_grant = kLockGranted;
                t->m_lock_wait.m_waited = nullptr;
                req->dequeue_waiter(q);
                req->add_holder(t, req->m_cur_mode);
                wake_locked(t);
            }
            // Nothing else can share an attribute just granted exclusively.
            if (exclusive) return;
            w = l->m_queue[q].first;
        }
    }
}

void c_attrb_lock_grp::mark_modified() {
    if (!m_target) {
        for (c_attrb_lock_grp* m : members()) m->mark_modified();
        return;
    }
    m_target->m_mod_count = static_cast<int32_t>(static_cast<uint32_t>(m_target->m_mod_count) + 1u);
}

c_attrb_lock_grp* c_attrb_lock_grp::topmost_held() {
    c_attrb_lock_grp* g = this;
    while (g->m_owner && g->m_owner->m_hold_count > 0) g = g->m_owner;
    return g;
}

// ---- intrusive lists --------------------------------------------------------------------------

c_attrb_lock::c_list& c_attrb_lock_grp::list_of(uint8_t list) {
    return list == kListHolders ? m_target->m_hold : m_target->m_queue[list - kListQueue0];
}

void c_attrb_lock_grp::link_tail(uint8_t list) {
    c_attrb_lock::c_list& l = list_of(list);
    m_prev = l.last;
    m_next = nullptr;
    if (l.last) {
        l.last->m_next = this;
    } else {
        l.first = this;
    }
    l.last = this;
    m_list = list;
}

void c_attrb_lock_grp::unlink() {
    c_attrb_lock::c_list& l = list_of(m_list);
    if (m_prev) {
        m_prev->m_next = m_next;
    } else {
        l.first = m_next;
    }
    if (m_next) {
        m_next->m_prev = m_prev;
    } else {
        l.last = m_prev;
    }
    m_next = m_prev = nullptr;
    m_list = kListNone;
}
