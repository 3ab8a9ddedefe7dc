// The four monitors as the host and the watch task see them: their request and read handlers,
// the change report, the master-gain writes and the engine debug view's column.
//
// A request (WRIN nested under CRMO, CRHP, PREV or STMO) is applied item by item; every item that
// took effect is echoed with the value in force, and the echo is the answer. Items with the wrong
// type or out of range are left out, as are items whose engine write failed. The items that only
// change the monitor (DIMC, LPID, MUCM) are stored under the monitor's lock; MUCM and DIMC then
// apply the mute and dim rules (mon_rules.cpp), which read every channel and monitor, so those
// two hold the path lock group (all channels shared, the four monitors exclusive) from the store
// to the end of the update. The
// engine writes of the other items take the monitor's lock themselves (rpl_req.h).
//
// A change that did not come from the show profile service sets the monitor's change flags and,
// for the CR monitor, the headphones and the studio, marks the show as modified; the preview
// marks nothing.
//
// Only numeric items (long, byte, short) carry a value: an item of another type is skipped,
// whatever its tag, except the two items that carry bytes or a pair (STAG, EXNM, EXIN).
#include <cstring>

#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/acl_util.h"
#include "mixlogic/logic/page_writer.h"
#include "mixlogic/logic/rpl_req.h"
#include "mixlogic/runtime/trace.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/uis.h"

namespace acl {

namespace {

constexpr uint32_t kNoId = 0xFFFFFFFFu;
constexpr int16_t kNoGain = -32768;
constexpr uint32_t kGainTryMs = 2000;
constexpr int kGainTries = 3;
constexpr uint32_t kEqacTryMs = 10000;

// The item of a request that counts for `tag`: the first one with that tag.
struct c_req_item {
    uint32_t tag = 0;
    uint8_t type = 0;
    uint32_t value = 0;  // numeric items only
    CMsg2Item* item = nullptr;

    bool numeric() const { return is_numeric_item(type); }
    int16_t s16() const { return int16_t(uint16_t(value)); }
};

// Walks the items by index up to the count at the start; each index is looked up by its tag, so
// the first item of a tag is the one that counts.
template <class F>
void for_each_item(CMsg2* msg, F&& fn) {
    const uint16_t count = msg->Count();
    for (uint16_t i = 0; i < count; ++i) {
        const CMsg2Item* at = msg->ItemAt(i);
        if (!at) continue;
        CMsg2Item* item = msg->Find(at->tag);
        if (!item) continue;
        c_req_item r;
        r.tag = item->tag;
        r.type = item->type;
        r.value = numeric_value(*item);
        r.item = item;
        fn(r);
    }
}

// The answer item: the request item's tag and type, the value in force.
void echo(CMsg2* answer, const c_req_item& r, uint32_t value) {
    msg_put_item(r.type, answer, value, r.tag);
}

// MUGN: -32768 stays, anything else into -850..0.
int16_t clamp_mugn(int16_t v) {
    if (v == kNoGain) return v;
    if (v < -850) return -850;
    if (v > 0) return 0;
    return v;
}

bool dign_in_range(int16_t v) {
    return v == kNoGain || (v >= -300 && v <= 0);
}

// What the items of one request did: whether any took effect, and whether one of those counts as
// a change of the show (a source selection by code does not).
struct c_req_outcome {
    bool handled = false;
    bool show_change = false;

    void took(bool counts_for_show) {
        handled = true;
        show_change = show_change || counts_for_show;
    }
};

// Answers a monitor request and records the change (see the top of the file).
void finish_request(c_acl& console, c_txn_dscr* request, uint32_t object, CMsg2* answer,
                    const c_req_outcome& outcome, uint8_t flag) {
    if (answer->Count() == 0) return;
    if (outcome.handled && !from_shc(request))
        console.mark_show_modified(&console.m_changed[flag], outcome.show_change);
    answer->SetTag(kTagIndi);
    txn_reply_nested(object, answer);
}

// MUGN of a muting monitor.
bool write_mugn(const c_rpl_peers& peers, uint32_t object, int16_t* mugn, c_attrb_lock* lock,
                const c_req_item& r, CMsg2* answer) {
    if (r.type != kMsgShort) return false;
    const int16_t v = clamp_mugn(r.s16());
    if (!rpl_write_u16_locked(peers, object, kTagMugn, reinterpret_cast<uint16_t*>(mugn),
                              uint16_t(v), lock, nullptr))
        return false;
    echo(answer, r, uint16_t(v));
    return true;
}

// DIGN of a dimming monitor.
bool write_dign(const c_rpl_peers& peers, uint32_t object, int16_t* dign, uint8_t* changed,
                c_attrb_lock* lock, const c_req_item& r, CMsg2* answer) {
    if (r.type != kMsgShort || !dign_in_range(r.s16())) return false;
    if (!rpl_write_u16_locked(peers, object, kTagDign, reinterpret_cast<uint16_t*>(dign),
                              uint16_t(r.s16()), lock, changed))
        return false;
    echo(answer, r, uint16_t(r.s16()));
    return true;
}

// LPID: stored under the monitor's own lock.
template <class M>
bool store_lpid(c_txn_dscr* request, M& mon, const c_req_item& r, CMsg2* answer) {
    if (!r.numeric()) return false;
    c_attrb_lock_grp grp(&mon.attrb_lock);
    if (!grp.lock_excl()) return false;
    mon.lpid = r.value;
    mark_unless_from_shc(request, &mon.lpid_changed);
    grp.unlock(true);
    echo(answer, r, r.value);
    return true;
}

// DIMC and MUCM: stored and applied under the console's path lock group, which the rules need.
template <class F>
bool store_and_apply(c_acl& console, const c_req_item& r, CMsg2* answer, F&& apply) {
    if (!r.numeric()) return false;
    c_acl::c_path_lock_grp grp(console);
    if (!grp.lock()) return false;
    const bool ok = apply(uint8_t(r.value));
    grp.unlock(true);
    if (ok) echo(answer, r, r.value);
    return ok;
}

// The items of the monitors that dim and mute and have a logic port (CR monitor, studio): DIGN,
// DIMC, LPID, MUCM, MUGN. False when `r` is none of them. A MUGN write is no show change.
template <class M>
bool dim_mute_item(c_txn_dscr* request, M& mon, const c_req_item& r, CMsg2* answer,
                   c_req_outcome* outcome) {
    bool took = false;
    switch (r.tag) {
        case kTagDign:
            took = write_dign(mon.peers(), mon.obj_tag(), &mon.dign, &mon.dign_changed,
                              &mon.attrb_lock, r, answer);
            break;
        case kTagDimc:
            took = store_and_apply(mon.console(), r, answer, [&](uint8_t v) {
                mon.dimc = v;
                return mon.update_dim();
            });
            break;
        case kTagLpid:
            took = store_lpid(request, mon, r, answer);
            break;
        case kTagMucm:
            took = store_and_apply(mon.console(), r, answer, [&](uint8_t v) {
                mon.mucm = v;
                return mon.update_mucm();
            });
            break;
        case kTagMugn:
            write_mugn(mon.peers(), mon.obj_tag(), &mon.mugn, &mon.attrb_lock, r, answer);
            break;
        default:
            return false;
    }
    if (took) outcome->took(true);
    return true;
}

// The items of the monitors with a selectable source and a signal mode (CR monitor, headphones):
// MODE, SRCI, SSEL. False when `r` is none of them. A selection by code is no show change.
template <class M>
bool src_mode_item(c_txn_dscr* request, M& mon, const c_req_item& r, CMsg2* answer,
                   c_req_outcome* outcome) {
    bool took = false;
    bool counts = true;
    switch (r.tag) {
        case kTagMode:
            took =
                r.type == kMsgByte &&
                rpl_write_u8_locked(mon.peers(), mon.obj_tag(), kTagMode, &mon.mode,
                                    uint8_t(r.value), &mon.attrb_lock, &mon.mode_changed, 3, 2000);
            if (took) echo(answer, r, r.value);
            break;
        case kTagSrci:
            took = r.type == kMsgLong && mon.select_src_id(r.value);
            if (took) {
                echo(answer, r, r.value);
                mark_unless_from_shc(request, &mon.srci_changed);
            }
            break;
        case kTagSsel:
            took = r.type == kMsgByte && mon.select_src(uint8_t(r.value), false);
            if (took) {
                echo(answer, r, r.value);
                mark_unless_from_shc(request, &mon.ssel_changed);
                counts = false;
            }
            break;
        default:
            return false;
    }
    if (took) outcome->took(counts);
    return true;
}

// Adds `value` as `tag` of the given type; false when the message refuses it.
bool put(CMsg2* msg, uint8_t type, uint32_t tag, uint32_t value) {
    return msg_put_item(type, msg, value, tag);
}

// The change report's item for one flag: added, and the flag cleared, when it is set.
void report(CMsg2* msg, uint8_t* flag, uint8_t type, uint32_t tag, uint32_t value) {
    if (*flag && put(msg, type, tag, value)) *flag = 0;
}

// Four characters of a tag, the first in the most significant byte.
void tag_bytes(uint32_t tag, uint8_t (&out)[4]) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(tag >> (24 - 8 * i));
}

// Name fields are 10 characters, not necessarily terminated.
void put_name(CMsg2* msg, uint32_t tag, const char (&name)[10]) {
    msg->SetBytes(tag, 10, name);
}

// The READ answer: each requested tag the monitor knows, once. `answer_one` adds one item and
// says whether it knew the tag.
template <class M, class F>
void answer_read(c_txn_dscr* request, M& mon, CMsg2* msg, F&& answer_one) {
    (void)request;
    c_attrb_lock_grp grp(&mon.attrb_lock);
    if (!grp.lock()) return;
    CMsg2 answer(msg->Count() ? msg->Count() : 1);
    answer.SetTag(kTagIndi);
    const uint16_t count = msg->Count();
    for (uint16_t i = 0; i < count; ++i) {
        const CMsg2Item* item = msg->ItemAt(i);
        if (item) answer_one(&answer, item->tag);
    }
    grp.unlock(false);
    if (answer.Count() > 0) txn_reply_nested(mon.obj_tag(), &answer);
}

// Items every monitor with a source answers.
template <class M>
bool answer_src(CMsg2* a, M& mon, uint32_t tag) {
    switch (tag) {
        case kTagFsid:
            return a->SetLongArray(kTagFsid, 2, mon.fsid);
        case kTagSrci:
            return a->SetLong(kTagSrci, mon.srci);
        case kTagSrcn:
            put_name(a, kTagSrcn, mon.src_name);
            return true;
        case kTagSrct:
            return a->SetByte(kTagSrct, mon.srct);
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Debug-view cells

class c_cell {
public:
    c_cell(c_page_writer* out, c_attrb_lock* lock) : m_out(*out), m_grp(lock) {
        deadline_rec limit{{1, 0}, {}};
        set_deadline(&limit);
        m_locked = m_grp.lock_shared_timed(&limit);
        m_out.put_str(m_locked ? "<td align=center>" : "<td align=center bgcolor=#80807d>");
    }
    ~c_cell() {
        if (m_locked) m_grp.unlock(false);
    }
    c_cell(const c_cell&) = delete;
    c_cell& operator=(const c_cell&) = delete;

    c_page_writer& out() { return m_out; }
    void end_line() { m_out.put_str("<br>"); }
    void empty() { end_line(); }
    void fmt(const char* f) { m_out.set_fmt(f); }
    void text(const char* t) {
        m_out.put_str(t);
        end_line();
    }
    void number(int32_t v) {
        m_out.put_int(v);
        end_line();
    }
    void stream_id(uint32_t id) {
        if (id == kNoId)
            m_out.put_str("-");
        else
            m_out.put_int_fmt(id);
    }
    // Lines 2 and 3: source tag and SRCI; the format is "%x" from here.
    void tag_and_srci(uint32_t tag, uint32_t srci) {
        m_out.put_tag(tag);
        end_line();
        fmt("%x");
        m_out.put_int_fmt(srci);
        end_line();
    }
    // Line 7: the master gain, "%hi"; then "%i" for everything below.
    void gain(int16_t g) {
        fmt("%hi");
        m_out.put_short(g);
        end_line();
        fmt("%i");
    }
    void finish(const char* tail) { m_out.put_str(tail); }

private:
    c_page_writer& m_out;
    c_attrb_lock_grp m_grp;
    bool m_locked = false;
};

void eq_lines(c_cell& cell, const c_eq& eq) {
    cell.number(eq.eqty);
    cell.number(eq.eqac);
    cell.number(eq.eqhm);
    cell.number(eq.eqlm);
    cell.number(eq.eqhg);
    cell.number(eq.eqmg);
    cell.number(eq.eqlg);
    cell.number(eq.eqhf);
    cell.number(eq.eqmf);
    cell.number(eq.eqlf);
}

void empty_lines(c_cell& cell, int n) {
    for (int i = 0; i < n; ++i) cell.empty();
}

// ---------------------------------------------------------------------------------------------
// Master gain

bool is_gain_answer(CMsg2* reply, uint32_t gain_tag, int16_t* value) {
    if (!reply || reply->Tag() != kTagIndi) return false;
    const CMsg2Item* item = reply->Find(gain_tag);
    if (!item || item->type != kMsgShort) return false;
    *value = int16_t(uint16_t(item->value.num));
    return true;
}

// WRIN{gain tag (short) = value}, stamped once for all its tries.
CMessage gain_request(uint32_t verb, uint32_t gain_tag, int16_t value) {
    CMessage msg(2);
    msg.SetTag(verb);
    msg.m_ack = 1;
    msg.SetShort(gain_tag, uint16_t(value));
    return msg;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// c_mon_base

void c_mon_base::dispatch_msg(CMsg2* msg, c_txn_dscr* request) {
    if (!msg) return;
    if (msg->Tag() == kTagWrin)
        on_msg(request, msg);
    else if (msg->Tag() == kTagRead)
        add_indi(request, msg);
}

const c_rpl_peers& c_mon_base::peers() const {
    return m_acl->peers();
}

bool c_mon_base::write_gain(int16_t value) {
    c_txn_dscr* txn = txn_current();
    c_attrb_lock_grp grp(&attrb_lock);
    if (!grp.lock_excl()) return false;
    const uint32_t tag = gain_tag();
    CMessage request = gain_request(kTagWrin, tag, value);
    txn_stamp_request(txn, &request);
    bool ok = false;
    for (int attempt = 0; attempt < kGainTries && !ok; ++attempt) {
        std::unique_ptr<CMsg2> reply = rpl_transact(peers(), txn, &request, kGainTryMs);
        int16_t answered = 0;
        if (reply && !txn_is_stopping(txn) && is_gain_answer(reply.get(), tag, &answered)) {
            master_gain = answered;
            mark_unless_from_shc(txn, &gain_changed);
            ok = true;
            break;
        }
        if (!reply && txn_status(txn) == kTxnTimeout) rpl_log_timeout(kTagWrin, tag, 0);
        if (txn_is_stopping(txn) || txn_status(txn) != kTxnTimeout) break;
    }
    grp.unlock(ok);
    return ok;
}

bool c_mon_base::write_gain_no_reply(int16_t value) {
    c_attrb_lock_grp grp(&attrb_lock);
    if (!grp.lock_excl()) return true;
    CMessage msg = gain_request(kTagWrni, gain_tag(), value);
    rpl_post_wrni(peers(), &msg);
    master_gain = value;
    grp.unlock(false);
    return true;
}

bool rpl_write_gain(const c_rpl_peers& peers, uint32_t gain_tag, int16_t value) {
    c_txn_dscr* txn = txn_current();
    CMessage request = gain_request(kTagWrin, gain_tag, value);
    txn_stamp_request(txn, &request);
    for (int attempt = 0; attempt < kGainTries; ++attempt) {
        std::unique_ptr<CMsg2> reply = rpl_transact(peers, txn, &request, kGainTryMs);
        if (reply) {
            const CMsg2Item* item = reply->Find(gain_tag);
            if (item && is_numeric_item(item->type)) {
                if (int16_t(uint16_t(item->value.num)) == value) return true;
                engine_trace("return false\n");
                return false;
            }
        } else if (txn_status(txn) == kTxnTimeout) {
            rpl_log_timeout(kTagWrin, gain_tag, 0);
        }
        if (txn_status(txn) != kTxnTimeout) break;
    }
    engine_trace("return false\n");
    return false;
}

// ---------------------------------------------------------------------------------------------
// CR monitor

uint32_t c_cr_mon::obj_tag() const {
    return kTagCrmo;
}
uint32_t c_cr_mon::gain_tag() const {
    return kTagCrmg;
}

void c_cr_mon::on_msg(c_txn_dscr* request, CMsg2* msg) {
    if (!msg) return;
    CMsg2 answer;
    c_req_outcome outcome;
    for_each_item(msg, [&](const c_req_item& r) {
        if (!dim_mute_item(request, *this, r, &answer, &outcome))
            src_mode_item(request, *this, r, &answer, &outcome);
    });
    finish_request(console(), request, kTagCrmo, &answer, outcome, c_acl::kFlagCrmo);
}

void c_cr_mon::add_indi(c_txn_dscr* request, CMsg2* msg) {
    if (!msg) return;
    answer_read(request, *this, msg, [&](CMsg2* a, uint32_t tag) {
        switch (tag) {
            case kTagDign:
                return a->SetShort(tag, uint16_t(dign));
            case kTagLpid:
                return a->SetLong(tag, lpid);
            case kTagMode:
                return a->SetByte(tag, mode);
            case kTagMugn:
                return a->SetShort(tag, uint16_t(mugn));
            case kTagMute:
                return a->SetByte(tag, mute);
            case kTagSsel:
                return a->SetByte(tag, ssel);
            case kTagWlgt:
                return a->SetByte(tag, wlgt);
            default:
                return answer_src(a, *this, tag);
        }
    });
}

bool c_cr_mon::add_changed_to_msg(CMsg2* msg) {
    if (!msg) return false;
    msg->Clear();
    report(msg, &srci_changed, kMsgLong, kTagSrci, srci);
    report(msg, &ssel_changed, kMsgByte, kTagSsel, ssel);
    report(msg, &lpid_changed, kMsgLong, kTagLpid, lpid);
    report(msg, &gain_changed, kMsgShort, kTagMsgn, uint16_t(master_gain));
    report(msg, &dign_changed, kMsgShort, kTagDign, uint16_t(dign));
    report(msg, &mode_changed, kMsgByte, kTagMode, mode);
    return msg->Count() > 0;
}

void c_cr_mon::debug_cells(c_page_writer* out) {
    if (!out) return;
    c_cell cell(out, &attrb_lock);
    cell.text("CRMO");
    cell.tag_and_srci(src_tag, srci);
    cell.stream_id(fsid[1]);
    cell.end_line();
    cell.empty();  // EXIN
    cell.out().put_int_fmt(lpid);
    cell.end_line();
    cell.gain(master_gain);
    cell.number(ssel);
    cell.number(srct);
    cell.number(mode);
    cell.number(dign);
    cell.number(mute);
    empty_lines(cell, 2);   // INDP, PVMO
    empty_lines(cell, 10);  // EQ
    empty_lines(cell, 3);   // TALK, SRON, EXON
    cell.number(dimd);
    cell.finish("</td>");
}

// ---------------------------------------------------------------------------------------------
// CR headphones

uint32_t c_cr_hp::obj_tag() const {
    return kTagCrhp;
}
uint32_t c_cr_hp::gain_tag() const {
    return kTagCrhg;
}

namespace {

// One EQ item of the headphones: the switches take byte items, frequencies and gains short
// items in range; the engine's echo goes into the EQ record and sets its flag.
bool write_eq(const c_rpl_peers& peers, c_eq& eq, c_attrb_lock* lock, const c_req_item& r,
              CMsg2* answer) {
    uint8_t* changed = eq.changed_flag(r.tag);
    if (uint8_t* member = eq.byte_member(r.tag)) {
        if (r.type != kMsgByte) return false;
        const uint32_t timeout = r.tag == kTagEqac ? kEqacTryMs : 2000;
        if (!rpl_write_u8_locked(peers, kTagCrhp, r.tag, member, uint8_t(r.value), lock, changed, 3,
                                 timeout))
            return false;
    } else {
        // Every accepted frequency is below 32768, so reading all of them signed changes nothing.
        if (r.type != kMsgShort || !c_eq::value_in_range(r.tag, r.s16())) return false;
        if (!rpl_write_u16_locked(peers, kTagCrhp, r.tag, eq.u16_member(r.tag), uint16_t(r.value),
                                  lock, changed))
            return false;
    }
    echo(answer, r, r.value);
    return true;
}

}  // namespace

void c_cr_hp::on_msg(c_txn_dscr* request, CMsg2* msg) {
    if (!msg) return;
    CMsg2 answer;
    c_req_outcome outcome;
    for_each_item(msg, [&](const c_req_item& r) {
        if (eq.changed_flag(r.tag)) {  // an EQ attribute
            if (write_eq(peers(), eq, &attrb_lock, r, &answer)) outcome.took(true);
            return;
        }
        if (src_mode_item(request, *this, r, &answer, &outcome)) return;
        switch (r.tag) {
            case kTagIndp:
                // The headphones' display setting is no show change.
                if (r.type == kMsgByte &&
                    rpl_write_u8_locked(peers(), kTagCrhp, kTagIndp, &indp, uint8_t(r.value),
                                        &attrb_lock, &indp_changed, 3, 2000)) {
                    console().update_mon_displays();
                    echo(&answer, r, r.value);
                    outcome.took(false);
                }
                break;
            case kTagPvmo:
                if (r.type == kMsgByte && set_preview_mode(uint8_t(r.value))) {
                    echo(&answer, r, r.value);
                    outcome.took(true);
                }
                break;
            default:
                break;
        }
    });
    finish_request(console(), request, kTagCrhp, &answer, outcome, c_acl::kFlagCrhp);
}

void c_cr_hp::add_indi(c_txn_dscr* request, CMsg2* msg) {
    if (!msg) return;
    answer_read(request, *this, msg, [&](CMsg2* a, uint32_t tag) {
        if (const uint8_t* b = eq.byte_member(tag)) return a->SetByte(tag, *b);
        if (const uint16_t* s = eq.u16_member(tag)) return a->SetShort(tag, *s);
        switch (tag) {
            case kTagIndp:
                return a->SetByte(tag, indp);
            case kTagMode:
                return a->SetByte(tag, mode);
            case kTagPvmo:
                return a->SetByte(tag, pvmo);
            case kTagSsel:
                return a->SetByte(tag, ssel);
            case kTagTalk:
                return a->SetByte(tag, talk);
            default:
                return answer_src(a, *this, tag);
        }
    });
}

bool c_cr_hp::add_changed_to_msg(CMsg2* msg) {
    if (!msg) return false;
    msg->Clear();
    report(msg, &srci_changed, kMsgLong, kTagSrci, srci);
    report(msg, &ssel_changed, kMsgByte, kTagSsel, ssel);
    report(msg, &gain_changed, kMsgShort, kTagMsgn, uint16_t(master_gain));
    report(msg, &mode_changed, kMsgByte, kTagMode, mode);
    report(msg, &indp_changed, kMsgByte, kTagIndp, indp);
    report(msg, &pvmo_changed, kMsgByte, kTagPvmo, pvmo);
    eq.add_changed_to_msg(msg);
    return msg->Count() > 0;
}

void c_cr_hp::debug_cells(c_page_writer* out) {
    if (!out) return;
    c_cell cell(out, &attrb_lock);
    cell.text("CRHP");
    cell.tag_and_srci(src_tag, srci);
    cell.stream_id(fsid[1]);
    cell.end_line();
    cell.empty();  // EXIN
    cell.empty();  // LPID
    cell.gain(master_gain);
    cell.number(ssel);
    cell.number(srct);
    cell.number(mode);
    cell.empty();  // DIGN
    cell.empty();  // MUTE
    cell.number(indp);
    cell.number(pvmo);
    eq_lines(cell, eq);
    cell.number(talk);
    empty_lines(cell, 3);  // SRON, EXON, DIMD
    cell.finish("<br><br><br><br></td>");
}

// ---------------------------------------------------------------------------------------------
// Preview

uint32_t c_preview::obj_tag() const {
    return kTagPrev;
}
uint32_t c_preview::gain_tag() const {
    return kTagPvwg;
}

void c_preview::on_msg(c_txn_dscr* request, CMsg2* msg) {
    if (!msg) return;
    CMsg2 answer;
    for_each_item(msg, [&](const c_req_item& r) {
        switch (r.tag) {
            case kTagExid:
                if (r.numeric() && select_ext_src(r.value)) echo(&answer, r, r.value);
                break;
            case kTagExin:
                if (r.type == kMsgLongArray && r.item->length == 2 && r.item->value.longs) {
                    const uint32_t values[2] = {r.item->value.longs[0], r.item->value.longs[1]};
                    if (write_exin(values)) answer.SetLongArray(kTagExin, 2, values);
                }
                break;
            case kTagExnm:
                if (r.type == kMsgBytes && r.item->length > 0 && r.item->value.bytes) {
                    // Copied first: the answer must not point into the request.
                    const std::string bytes(reinterpret_cast<const char*>(r.item->value.bytes),
                                            r.item->length);
                    if (rpl_write_data_checked(peers(),
                                               reinterpret_cast<const uint8_t*>(bytes.data()),
                                               kTagPrev, kTagExnm, uint32_t(bytes.size())))
                        answer.SetBytes(kTagExnm, uint16_t(bytes.size()), bytes.data());
                }
                break;
            case kTagExon:
                if (r.numeric() && (r.value ? switch_ext_prev_on() : switch_ext_prev_off()))
                    echo(&answer, r, r.value);
                break;
            case kTagMugn:
                write_mugn(peers(), kTagPrev, &mugn, &attrb_lock, r, &answer);
                break;
            case kTagSrci:
                if (r.type == kMsgLong &&
                    (r.value == kNoId ? src_preview_off() : src_preview_on(r.value))) {
                    answer.SetByte(kTagSron, r.value != kNoId ? 1 : 0);
                    echo(&answer, r, r.value);
                }
                break;
            default:
                break;
        }
    });
    // The preview marks nothing: its outcome stays empty.
    finish_request(console(), request, kTagPrev, &answer, c_req_outcome{}, c_acl::kFlagPrev);
}

void c_preview::add_indi(c_txn_dscr* request, CMsg2* msg) {
    if (!msg) return;
    answer_read(request, *this, msg, [&](CMsg2* a, uint32_t tag) {
        switch (tag) {
            case kTagExid:
                return a->SetLong(tag, exid);
            case kTagExin:
                return a->SetLongArray(tag, 2, exin);
            case kTagExon:
                return a->SetByte(tag, exon);
            case kTagMugn:
                return a->SetShort(tag, uint16_t(mugn));
            case kTagMute:
                return a->SetByte(tag, mute);
            case kTagSron:
                return a->SetByte(tag, sron);
            case kTagTalk:
                return a->SetByte(tag, talk);
            default:
                return answer_src(a, *this, tag);
        }
    });
}

bool c_preview::add_changed_to_msg(CMsg2* msg) {
    if (!msg) return false;
    msg->Clear();
    report(msg, &gain_changed, kMsgShort, kTagMsgn, uint16_t(master_gain));
    return msg->Count() > 0;
}

void c_preview::debug_cells(c_page_writer* out) {
    if (!out) return;
    c_cell cell(out, &attrb_lock);
    cell.text("PREV");
    cell.tag_and_srci(src_tag, srci);
    cell.stream_id(fsid[0]);
    cell.out().put_str(",");
    cell.stream_id(fsid[1]);
    cell.end_line();
    cell.stream_id(exin[0]);
    cell.out().put_str(",");
    cell.stream_id(exin[1]);
    cell.end_line();
    cell.empty();  // LPID
    cell.gain(master_gain);
    cell.number(preview_kind);
    cell.number(srct);
    cell.empty();  // MODE
    cell.empty();  // DIGN
    cell.number(mute);
    empty_lines(cell, 2);   // INDP, PVMO
    empty_lines(cell, 10);  // EQ
    cell.number(talk);
    cell.number(sron);
    cell.number(exon);
    cell.empty();  // DIMD
    cell.finish("<br><br></td>");
}

// ---------------------------------------------------------------------------------------------
// Studio

uint32_t c_studio::obj_tag() const {
    return kTagStmo;
}
uint32_t c_studio::gain_tag() const {
    return kTagStmg;
}

void c_studio::on_msg(c_txn_dscr* request, CMsg2* msg) {
    if (!msg) return;
    CMsg2 answer;
    c_req_outcome outcome;
    for_each_item(msg, [&](const c_req_item& r) {
        if (dim_mute_item(request, *this, r, &answer, &outcome)) return;
        switch (r.tag) {
            case kTagSsel:
                if (r.type == kMsgByte && select_src_code(uint8_t(r.value))) {
                    echo(&answer, r, r.value);
                    outcome.took(true);
                }
                break;
            case kTagStag:
                if (r.type == kMsgBytes && r.item->length == 4 && r.item->value.bytes) {
                    const uint8_t* b = r.item->value.bytes;
                    const uint8_t bytes[4] = {b[0], b[1], b[2], b[3]};
                    const uint32_t tag = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                                         (uint32_t(bytes[2]) << 8) | bytes[3];
                    if (select_src_tag(tag)) {
                        answer.SetBytes(kTagStag, 4, bytes);
                        outcome.took(true);
                    }
                }
                break;
            default:
                break;
        }
    });
    // Every studio item that takes effect is a show change.
    finish_request(console(), request, kTagStmo, &answer, outcome, c_acl::kFlagStmo);
}

void c_studio::add_indi(c_txn_dscr* request, CMsg2* msg) {
    if (!msg) return;
    answer_read(request, *this, msg, [&](CMsg2* a, uint32_t tag) {
        switch (tag) {
            case kTagDign:
                return a->SetShort(tag, uint16_t(dign));
            case kTagLpid:
                return a->SetLong(tag, lpid);
            case kTagMugn:
                return a->SetShort(tag, uint16_t(mugn));
            case kTagMute:
                return a->SetByte(tag, mute);
            case kTagStag: {
                uint8_t bytes[4];
                tag_bytes(src_tag, bytes);
                return a->SetBytes(tag, 4, bytes);
            }
            case kTagSsel:
                return a->SetByte(tag, ssel);
            case kTagTalk:
                return a->SetByte(tag, talk);
            case kTagWlgt:
                return a->SetByte(tag, wlgt);
            default:
                return answer_src(a, *this, tag);
        }
    });
}

bool c_studio::add_changed_to_msg(CMsg2* msg) {
    if (!msg) return false;
    msg->Clear();
    if (tag_changed) {
        uint8_t bytes[4];
        tag_bytes(src_tag, bytes);
        if (msg->SetBytes(kTagStag, 4, bytes)) tag_changed = 0;
    }
    report(msg, &srci_changed, kMsgLong, kTagSrci, srci);
    report(msg, &lpid_changed, kMsgLong, kTagLpid, lpid);
    report(msg, &gain_changed, kMsgShort, kTagMsgn, uint16_t(master_gain));
    report(msg, &dign_changed, kMsgShort, kTagDign, uint16_t(dign));
    return msg->Count() > 0;
}

void c_studio::debug_cells(c_page_writer* out) {
    if (!out) return;
    c_cell cell(out, &attrb_lock);
    cell.text("STMO");
    cell.tag_and_srci(src_tag, srci);
    cell.stream_id(fsid[1]);
    cell.end_line();
    cell.empty();  // EXIN
    cell.out().put_int_fmt(lpid);
    cell.end_line();
    cell.gain(master_gain);
    cell.number(ssel);
    cell.number(srct);
    cell.empty();  // MODE
    cell.number(dign);
    cell.number(mute);
    empty_lines(cell, 2);   // INDP, PVMO
    empty_lines(cell, 10);  // EQ
    cell.number(talk);
    empty_lines(cell, 2);  // SRON, EXON
    cell.number(dimd);
    cell.finish("</td>");
}

// ---------------------------------------------------------------------------------------------
// Operations of the monitor sources and the preview, which come with later code. Each stands in
// with "nothing done" (the item is not echoed) and says so in the operator log, except the
// headphones' preview routing, which the channel previews already call and which reports success.

namespace {
bool not_handled(const char* what) {
    log_not_handled(what);
    return false;
}
}  // namespace

bool c_cr_mon::select_src(uint8_t, bool) {
    return not_handled("CRMO SSEL");
}
bool c_cr_mon::select_src_id(uint32_t) {
    return not_handled("CRMO SRCI");
}
bool c_cr_hp::select_src(uint8_t, bool) {
    return not_handled("CRHP SSEL");
}
bool c_cr_hp::select_src_id(uint32_t) {
    return not_handled("CRHP SRCI");
}
bool c_cr_hp::set_preview_mode(uint8_t) {
    return not_handled("CRHP PVMO");
}
bool c_cr_hp::switch_to_preview(bool) {
    not_handled("CRHP PVSW");
    return true;
}
bool c_preview::select_ext_src(uint32_t) {
    return not_handled("PREV EXID");
}
bool c_preview::write_exin(const uint32_t (&)[2]) {
    return not_handled("PREV EXIN");
}
bool c_preview::switch_ext_prev_on() {
    return not_handled("PREV EXON 1");
}
bool c_preview::switch_ext_prev_off() {
    return not_handled("PREV EXON 0");
}
bool c_preview::src_preview_on(uint32_t) {
    return not_handled("PREV SRCI");
}
bool c_preview::src_preview_off() {
    return not_handled("PREV SRCI -1");
}
bool c_studio::select_src_code(uint8_t) {
    return not_handled("STMO SSEL");
}
bool c_studio::select_src_tag(uint32_t) {
    return not_handled("STMO STAG");
}

}  // namespace acl
