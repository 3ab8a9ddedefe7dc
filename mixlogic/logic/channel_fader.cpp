// The fader path: levels from the host's faders reach the mixing engine at once and are confirmed
// later, the newest level always winning.
//
// The host sends levels far faster than the engine can confirm them, each frame on its own
// transaction. Every level is sent straight away as an unanswered WRNI; once no newer level of
// that channel has come for 50 ms, the newest one is confirmed with WRIN, so a burst of movement
// collapses into one confirmation of the last level, and FAGN takes the engine's answer. Order is
// the host frame's arrival sequence (`txn_arrival_seq`; a transaction that serves no host frame
// draws a fresh one): a level is newer only when its sequence is greater than `fader_seq`, so two
// levels of one frame, or an older frame overtaking a newer one between threads, never overwrite
// the newer level.
//
// One transaction confirms for all channels. A frame's transaction only sends its level, marks it
// pending and leaves; the confirming transaction runs while some level is pending, sleeps until
// the earliest one is due and confirms the due ones one after another. So 64 faders moving at
// once take one transaction slot besides the frames being served, and the slots stay free for
// everything else. The confirmation never gives up by itself: a level without an answer within
// 300 ms is logged "acl timeout: WRIN(FAnn)" once the engine is ready again, and its newest level
// is sent again in the next round; only a stop ends it (a later level starts a new one).
//
// Locking: a channel's `fader_lock` (exclusive, short, never across a wait) guards its arrival and
// level and orders its sends, so no older level can be sent after a newer one. The console's
// fader mutex (a plain mutex, leaf, never held across a send or wait) guards what is pending and
// whether the confirmer runs; a level is marked pending after its send, and the confirmer clears
// the mark only for the arrival it confirmed, so a level that comes during a confirmation is
// never lost. The confirmation itself holds the channel's `attrb_lock` (exclusive), which guards
// FAGN, and gives it back before it waits for the engine to become ready.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "common/platform/deadline.h"
#include "common/platform/log.h"
#include "common/platform/thread.h"
#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/acl_util.h"
#include "mixlogic/logic/rpl_req.h"
#include "mixlogic/runtime/attrb_lock.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/uis.h"

namespace {

constexpr uint32_t kConfirmDelayUsec = 50000;
constexpr uint32_t kConfirmWaitMs = 300;

}  // namespace

namespace acl {

bool c_channel::set_fader_gain(int16_t gain) {
    c_txn_dscr* txn = txn_current();
    if (!txn) return false;
    CMsg2 msg(4);
    msg.SetTag(kTagWrni);
    if (!msg.SetShort(acl_fader_tag(index), uint16_t(gain))) return false;

    uint64_t seq = txn_arrival_seq(txn);
    if (seq == 0) seq = txn_next_arrival_seq();
    {
        c_attrb_lock_grp order(&fader_lock);
        if (!order.lock_excl()) return false;
        if (seq <= fader_seq) {
            order.unlock(false);
            return false;
        }
        rpl_post_wrni(peers(), &msg);
        fader_seq = seq;
        fader_level = gain;
        order.unlock(false);
    }
    console().fader_level_sent(index, seq);
    return true;
}

}  // namespace acl

void c_acl::fader_level_sent(unsigned k, uint64_t seq) {
    c_channel* ch = channel(k);
    if (!ch) return;
    bool start = false;
    {
        std::lock_guard lock(m_fader_mutex);
        ch->fader_pending = 1;
        ch->fader_pending_seq = std::max(ch->fader_pending_seq, seq);
        ch->fader_due.interval = {0, kConfirmDelayUsec};
        set_deadline(&ch->fader_due);
        if (!m_fader_running) m_fader_running = start = true;
    }
    if (!start) return;
    // Started for the console logic's entry in its pool's table: the engine's answers are routed
    // back by that layer.
    c_txn_pool* txns = pool();
    c_layer* layer = txns ? txns->get_layer(kLayerAcl) : nullptr;
    if (!layer) layer = this;
    if (txns &&
        txns->start_txn(layer, std::make_unique<c_fader_confirm_task_dscr>(*this), &m_fader_txn_id))
        return;
    // No slot now: the next level of any channel tries again.
    std::lock_guard lock(m_fader_mutex);
    m_fader_running = false;
}

void c_acl::c_fader_confirm_task_dscr::run() {
    c_txn_dscr* txn = txn_current();
    if (!txn) return;
    txn_notify_started(txn);
    Sys_SetThreadPriority(SysThreadPriority::kAboveNormal);
    m_console.fader_confirm_loop(txn);
}

void c_acl::fader_confirm_loop(c_txn_dscr* txn) {
    std::vector<unsigned> due;
    for (;;) {
        due.clear();
        bool waiting = false;
        deadline_rec earliest{};
        {
            std::lock_guard lock(m_fader_mutex);
            for (unsigned k = 0; k < m_channels.size(); ++k) {
                const c_channel& ch = m_channels[k];
                if (!ch.fader_pending) continue;
                if (is_deadline_passed(&ch.fader_due)) {
                    due.push_back(k);
                } else if (!waiting ||
                           time_rec_to_ms(ch.fader_due.deadline.sec, ch.fader_due.deadline.usec) <
                               time_rec_to_ms(earliest.deadline.sec, earliest.deadline.usec)) {
                    earliest = ch.fader_due;
                    waiting = true;
                }
            }
            // Nothing left, or asked to stop: the next level starts a new confirmer.
            if ((due.empty() && !waiting) || txn_is_stopping(txn)) {
                m_fader_running = false;
                return;
            }
        }
        if (due.empty()) {
            txn_sleep_until(txn, &earliest);
            continue;
        }
        for (unsigned k : due) {
            if (txn_is_stopping(txn)) break;
            fader_confirm(k, txn);
        }
    }
}

bool c_acl::fader_confirm(unsigned k, c_txn_dscr* txn) {
    c_channel& ch = m_channels[k];
    const uint32_t tag = acl_fader_tag(k);
    c_attrb_lock_grp confirm(&ch.attrb_lock);
    if (!confirm.lock_excl()) return false;

    uint64_t seq = 0;
    {
        c_attrb_lock_grp order(&ch.fader_lock);
        if (!order.lock_excl()) {
            confirm.unlock(false);
            return false;
        }
        CMsg2 msg(4);
        msg.SetTag(kTagWrin);
        msg.SetShort(tag, uint16_t(ch.fader_level));
        seq = ch.fader_seq;
        // Sent while the order lock is held, so no newer level's WRNI can slip in before it.
        rpl_post_wrni(peers(), &msg);
        order.unlock(false);
    }

    deadline_rec window{};
    window.interval = {0, kConfirmWaitMs * 1000};
    set_deadline(&window);
    while (std::unique_ptr<CMsg2> reply = txn_wait_reply(txn, &window)) {
        const CMsg2Item* item = reply->Tag() == kTagIndi ? reply->Find(tag) : nullptr;
        if (!item) continue;  // not the answer: keep waiting within the window
        ch.fagn = int16_t(uint16_t(item->value.num));
        confirm.unlock(true);
        std::lock_guard lock(m_fader_mutex);
        // A level that came meanwhile stays pending for the next round.
        if (ch.fader_pending_seq == seq) ch.fader_pending = 0;
        return true;
    }
    confirm.unlock(false);
    if (txn_is_stopping(txn)) return false;
    if (c_svsr* svsr = supervisor()) svsr->wait_engine_ready();
    if (txn_is_stopping(txn)) return false;
    host_log(quenda::kLogWarning, "acl timeout: %c%c%c%c(%c%c%c%c)", 'W', 'R', 'I', 'N',
             int(uint8_t(tag >> 24)), int(uint8_t(tag >> 16)), int(uint8_t(tag >> 8)),
             int(uint8_t(tag)));
    return false;
}
