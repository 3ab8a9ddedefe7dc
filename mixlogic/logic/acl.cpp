// The console object itself: its construction, its life as layer 2 (open starts the watch task,
// close stops it), the two console-wide lock groups, and the small console-wide operations that
// the channel, monitor and show-loading code share (meter switch and its display, the channel
// state display, channel previews, cancelling deferred loads, recording a change, the talk
// indication).
//
// Invariants: the channel table is built once, index k named CH(k+1), and never changes; the
// open flag and the watch transaction id change only while the layer attribute lock is held
// exclusively; SCHG is tested and raised only under the show-modified lock, so exactly one change
// after a load tells the host that the console differs from its show.
//
// Ownership: everything here is a member of the console object, which the program's composition
// builds (mixlogic/main.cpp) and which outlives every transaction of its pool; operations build
// their lock groups and messages as locals, so every exit path gives them back.
//
// Locking: the compound groups take every channel (and, for the path group, the monitors) at
// once; an operation that waits for the mixing engine while holding one does so only where the
// operation's rule says the engine must see a stable set of channels.
#include "mixlogic/logic/acl.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/rpl_req.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn_pool.h"
#include "mixlogic/runtime/uis.h"

namespace {

// The engine's channel status block and the meter display field.
constexpr uint32_t kChstSize = 324;
constexpr size_t kDispSize = 10;

// Source states that end a channel's source loading with its preview to be turned back on.
constexpr bool preview_resumes(uint8_t srcs) {
    return srcs >= 21 && srcs <= 25;
}

}  // namespace

// The layer id is the base's and fixed at its construction; the members follow in the order of
// the record, and the channels and monitors are told their console (and the channels their
// names) last, once every one of them exists.
c_acl::c_acl(c_txn_pool& pool, c_layer& connector, c_uis& host)
    : c_layer(kLayerAcl, &pool), m_peers{&connector, &host} {
    for (unsigned k = 0; k < m_channels.size(); ++k) m_channels[k].attach(this, k);
    c_mon_base* const monitors[] = {&m_cr_mon, &m_cr_hp, &m_preview, &m_studio};
    for (c_mon_base* m : monitors) m->attach(this);
}

c_svsr* c_acl::supervisor() const {
    return pool() ? dynamic_cast<c_svsr*>(pool()->get_layer(kLayerSvsr)) : nullptr;
}

bool c_acl::channel_configured(unsigned index) const {
    if (index >= 64) return false;
    const c_svsr* svsr = supervisor();
    return svsr && svsr->console_conf().channel_present()[index] != 0;
}

bool c_acl::surround() const {
    const c_svsr* svsr = supervisor();
    return svsr && svsr->console_conf().surround_enabled();
}

c_acl::~c_acl() {
    if (m_open.load()) close();
}

bool c_acl::open() {
    c_attrb_lock_grp grp(&m_attrb_lock);
    if (!grp.lock_excl()) return false;
    bool started = false;
    if (!m_open.load()) {
        started =
            pool() && pool()->start_txn(this, std::make_unique<c_attrb_watch_task_dscr>(*this),
                                        &m_watch_txn_id);
        m_open = started ? 1 : 0;
    }
    grp.unlock(false);
    return started;
}

void c_acl::close() {
    c_attrb_lock_grp grp(&m_attrb_lock);
    if (!grp.lock_excl()) return;
    if (m_open.load()) {
        pool()->cancel_txn(&m_watch_txn_id);
        pool()->cancel_txn(&m_fader_txn_id);
        m_open = 0;
    }
    grp.unlock(false);
}

void c_acl::c_attrb_watch_task_dscr::run() {
    c_txn_dscr* txn = txn_current();
    if (!txn) return;
    {
        std::lock_guard lock(txn->m_mutex);
        txn->m_task_type = kTaskWatchChanges;
        txn->m_task_arg = 0;
    }
    // The opener waits for this before it lets go of the layer lock.
    txn_notify_started(txn);
    m_console.attrb_watch_loop(txn);
    std::lock_guard lock(txn->m_mutex);
    txn->m_task_type = kTaskNone;
}

void c_acl::attrb_watch_loop(c_txn_dscr* txn) {
    // Seam: the attribute watch loop replaces this idle wait. A stop ends the sleep at once.
    for (;;) {
        deadline_rec step{};
        step.interval = {1, 0};
        set_deadline(&step);
        if (!txn_sleep_until(txn, &step)) return;
    }
}

bool c_acl::c_channel_lock_grp::targets(std::array<c_attrb_lock*, 64>& locks,
                                        std::array<uint8_t, 64>& /*modes: all shared*/) {
    for (size_t i = 0; i < locks.size(); ++i) locks[i] = &m_console.m_channels[i].attrb_lock;
    return true;
}

bool c_acl::c_path_lock_grp::targets(std::array<c_attrb_lock*, 68>& locks,
                                     std::array<uint8_t, 68>& modes) {
    for (size_t i = 0; i < 64; ++i) locks[i] = &m_console.m_channels[i].attrb_lock;
    c_mon_base* const monitors[4] = {&m_console.m_cr_mon, &m_console.m_cr_hp, &m_console.m_preview,
                                     &m_console.m_studio};
    for (size_t j = 0; j < 4; ++j) {
        locks[64 + j] = &monitors[j]->attrb_lock;
        modes[64 + j] = kLockExcl;
    }
    return true;
}

uint32_t c_acl::meter_obj() const {
    return surround() ? kTagMet2 : kTagMet4;
}

bool c_acl::set_mon_switch(bool on) {
    const uint32_t meter = meter_obj();
    const uint8_t mosw = on ? 2 : 1;
    if (!rpl_write_attrb(peers(), meter, kTagMosw, mosw)) return false;
    send_indi_byte(peers(), kTagMosw, meter, mosw);
    return true;
}

bool c_acl::update_mon_switch_display() {
    const uint32_t meter = meter_obj();
    uint8_t srsw = 0;
    uint8_t mosw = 0;
    if (!rpl_read_u8(peers(), meter, kTagSrsw, &srsw) ||
        !rpl_read_u8(peers(), meter, kTagMosw, &mosw))
        return false;
    const char* text = "";
    if (srsw == 1) {
        text = meter == kTagMet2 ? "PGM2" : "PGM4";
    } else if (srsw == 3) {
        text = "RECORD";
    } else if (mosw == 1) {
        text = "MONITOR";
    } else if (mosw == 2) {
        text = "PREVIEW";
    }
    uint8_t field[kDispSize] = {};
    std::memcpy(field, text, std::min(std::strlen(text), kDispSize));
    send_indi_bytes(peers(), kDispSize, kTagDisp, meter, field);
    return true;
}

bool c_acl::send_channel_state() {
    std::array<uint8_t, kChstSize> chst{};
    const uint32_t first = 1;
    std::memcpy(chst.data(), &first, sizeof first);
    if (!rpl_read_data(peers(), kTagChst, chst.data(), kChstSize)) return false;
    c_channel_lock_grp grp(*this);
    if (!grp.lock()) return false;
    CMsg2 nest;
    nest.SetTag(kTagNest);
    CMsg2 indi(1);
    indi.SetTag(kTagIndi);
    for (unsigned k = 0; k < m_channels.size(); ++k) {
        if (!channel_configured(k)) continue;
        const c_channel& ch = m_channels[k];
        indi.SetByte(kTagSdsp, ch.compute_state_display(chst.data()));
        nest.SetMsg(ch.obj_tag, &indi);
    }
    grp.unlock(false);
    send_host(peers(), &nest);
    return true;
}

bool c_acl::preview_off_all_channels() {
    c_channel_lock_grp grp(*this);
    if (!grp.lock()) return false;
    bool result = true;
    for (unsigned k = 0; k < m_channels.size() && result; ++k) {
        if (!channel_configured(k)) continue;
        const c_channel& ch = m_channels[k];
        result = rpl_write_attrb(peers(), ch.obj_tag, kTagPrev, ch.prev);
        if (ch.prev) m_preview.preview_kind = 1;
    }
    grp.unlock(false);
    return result;
}

bool c_acl::restore_channel_previews() {
    c_channel_lock_grp grp(*this);
    if (!grp.lock_excl()) return false;
    bool result = true;
    for (unsigned k = 0; k < m_channels.size(); ++k) {
        if (!channel_configured(k)) continue;
        c_channel& ch = m_channels[k];
        if (preview_resumes(ch.srcs) && ch.prev && !ch.preview_on()) result = false;
    }
    grp.unlock(false);
    return result;
}

void c_acl::cancel_deferred_loads() {
    pool()->cancel_txn(&m_cr_mon.loading_task_id);
    pool()->cancel_txn(&m_studio.loading_task_id);
    pool()->cancel_txn(&m_cr_hp.loading_task_id);
    pool()->cancel_txn(&m_preview.loading_task_id);
    cancel_aux_return_loads();
    for (unsigned k = 0; k < m_channels.size(); ++k) {
        if (!channel_configured(k)) continue;
        pool()->cancel_txn(&m_channels[k].src_task_txn);
        pool()->cancel_txn(&m_channels[k].hp_task_txn);
    }
}

void c_acl::cancel_aux_return_loads() {
    log_not_handled("aux return loads");
}

void c_acl::mark_show_modified(uint8_t* flag, bool indicate) {
    c_attrb_lock_grp grp(&m_show_modified_lock);
    grp.set_own_mode(kLockExcl);
    if (!grp.lock()) return;
    if (flag) *flag = 1;
    const bool first_change = m_schg == 0 && indicate;
    if (first_change) m_schg = 1;
    grp.unlock(true);
    // SCHG is already 1, so no other change sends this again; the host hears it after the lock
    // is given back.
    if (first_change) send_top_indi_byte(peers(), kTagSchg, 1);
}

void c_acl::send_talk_indi() {
    uint8_t talk = 0;
    for (unsigned k = 0; k < m_channels.size(); ++k) {
        if (!channel_configured(k)) continue;
        const c_channel& ch = m_channels[k];
        if (ch.srct == acl::kSrcOperator && ch.ttox) talk = 1;
    }
    send_indi_byte(peers(), kTagTalk, kTagTalk, talk);
}
