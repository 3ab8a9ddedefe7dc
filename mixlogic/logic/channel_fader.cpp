// The fader path of a channel: levels from the host's faders reach the mixing engine at once and
// are confirmed later, the newest level always winning.
//
// The host sends levels far faster than the engine can confirm them, each on its own
// transaction. Every level is sent straight away as an unanswered WRNI; the transaction then
// waits 50 ms and confirms its level with WRIN, so a burst of movement collapses into one
// confirmation for the newest level. Order is the host frame's arrival sequence
// (`txn_arrival_seq`; a transaction that serves no host frame draws a fresh one): a level is newer
// only when its sequence is greater than `fader_seq`, so two levels of one frame, or an older
// frame overtaking a newer one between threads, never overwrite the newer level.
//
// Invariants: `fader_seq` only grows; `fader_txn` names at most one confirming transaction, and a
// newer level stops the one it names. The confirmation loop never gives up by itself: each 300 ms
// without an answer it waits for the engine to be ready, logs "acl timeout: WRIN(FAnn)" and sends
// again, until the level is confirmed (FAGN takes the engine's value), a newer level arrived, or
// the transaction is stopped.
//
// Locking: `fader_lock` (exclusive, held only for short decisions and sends, never across a wait)
// guards `fader_seq` and `fader_txn` and orders the sends; the confirmation runs under the
// channel's `attrb_lock` (exclusive), which guards FAGN and is given back while the loop waits for
// the engine to become ready. No compound group is taken.
#include <cstdint>
#include <memory>

#include "common/cmsg/cmsg2.h"
#include "common/platform/deadline.h"
#include "common/platform/thread.h"
#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/acl_util.h"
#include "mixlogic/logic/rpl_req.h"
#include "mixlogic/runtime/attrb_lock.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/uis.h"

namespace acl {

namespace {

constexpr uint32_t kConfirmDelayUsec = 50000;
constexpr uint32_t kConfirmWaitMs = 300;
constexpr int kLogWarning = 4;

// FA01..FA64: the engine's fader gain of channel index k.
constexpr uint32_t fader_tag(uint32_t k) {
    return (uint32_t('F') << 24) | (uint32_t('A') << 16) | (uint32_t('0' + (k + 1) / 10) << 8) |
           uint32_t('0' + (k + 1) % 10);
}

// Holds off stop requests of the calling transaction while it lives (restoring the flag after),
// so that the clean-up of a stopped confirmation can still take its lock.
class c_no_stop_scope {
public:
    explicit c_no_stop_scope(c_txn_dscr* txn) : m_txn(txn) {
        if (m_txn) m_saved = m_txn->m_stoppable.exchange(0);
    }
    ~c_no_stop_scope() {
        if (m_txn) m_txn->m_stoppable.store(m_saved);
    }
    c_no_stop_scope(const c_no_stop_scope&) = delete;
    c_no_stop_scope& operator=(const c_no_stop_scope&) = delete;

private:
    c_txn_dscr* m_txn;
    uint8_t m_saved = 0;
};

// Gives up the channel's confirming-transaction record on every way out, when it still names
// this transaction (a newer level has put its own there otherwise).
class c_confirmer_record {
public:
    c_confirmer_record(c_channel* channel, c_txn_dscr* txn, uint32_t id)
        : m_channel(channel), m_txn(txn), m_id(id) {}
    ~c_confirmer_record() {
        c_no_stop_scope no_stop(m_txn);
        c_attrb_lock_grp order(&m_channel->fader_lock);
        if (!order.lock_excl()) return;
        if (m_channel->fader_txn == m_id) m_channel->fader_txn = 0;
        order.unlock(false);
    }
    c_confirmer_record(const c_confirmer_record&) = delete;
    c_confirmer_record& operator=(const c_confirmer_record&) = delete;

private:
    c_channel* m_channel;
    c_txn_dscr* m_txn;
    uint32_t m_id;
};

}  // namespace

bool c_channel::set_fader_gain(int16_t gain) {
    c_txn_dscr* txn = txn_current();
    if (!txn) return false;
    const uint32_t tag = fader_tag(index);
    CMsg2 msg(4);
    msg.SetTag(kTagWrni);
    if (!msg.SetShort(tag, uint16_t(gain))) return false;

    uint64_t seq = txn_arrival_seq(txn);
    if (seq == 0) seq = txn_next_arrival_seq();
    uint32_t own_id = 0;
    {
        std::lock_guard lock(txn->m_mutex);
        own_id = txn->m_id;
    }

    {
        c_attrb_lock_grp order(&fader_lock);
        if (!order.lock_excl()) return false;
        if (seq <= fader_seq) {
            order.unlock(false);
            return false;
        }
        rpl_post_wrni(&msg);
        fader_seq = seq;
        // The older level's confirmation ends at its next look.
        if (fader_txn != 0) cancel_txn(&fader_txn);
        fader_txn = own_id;
        order.unlock(false);
    }
    c_confirmer_record record(this, txn, own_id);

    Sys_SetThreadPriority(SysThreadPriority::kAboveNormal);
    deadline_rec delay{{0, kConfirmDelayUsec}, {0, 0}};
    set_deadline(&delay);
    if (!txn_sleep_until(txn, &delay)) return false;

    c_attrb_lock_grp confirm(&attrb_lock);
    if (!confirm.lock_excl()) return false;
    bool held = true;
    msg.SetTag(kTagWrin);
    bool settled = false;
    std::unique_ptr<CMsg2> reply;
    while (!settled && !txn_is_stopping(txn)) {
        c_attrb_lock_grp order(&fader_lock);
        if (!order.lock_excl()) break;
        if (fader_seq > seq) settled = true;  // superseded by a newer level
        if (reply) {
            if (reply->Tag() == kTagIndi) {
                if (const CMsg2Item* item = reply->Find(tag)) {
                    fagn = int16_t(uint16_t(item->value.num));
                    settled = true;
                }
            }
            reply.reset();
        }
        if (settled) {
            order.unlock(false);
            break;
        }
        // Sent while the order lock is held, so no newer level's WRNI can slip in before it.
        rpl_post_wrni(&msg);
        order.unlock(false);
        reply = txn_wait_msg(kConfirmWaitMs, txn);
        if (reply) continue;
        if (txn_is_stopping(txn)) break;
        confirm.unlock(false);
        held = false;
        if (!g_svsr.wait_engine_ready() && txn_is_stopping(txn)) break;
        host_log(kLogWarning, "acl timeout: %c%c%c%c(%c%c%c%c)", 'W', 'R', 'I', 'N',
                 int(uint8_t(tag >> 24)), int(uint8_t(tag >> 16)), int(uint8_t(tag >> 8)),
                 int(uint8_t(tag)));
        if (!confirm.lock_excl()) break;
        held = true;
    }
    if (held) confirm.unlock(settled);
    return settled;
}

}  // namespace acl
