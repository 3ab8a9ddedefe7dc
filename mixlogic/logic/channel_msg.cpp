// The messages a channel serves: attribute writes (WRIN, answered with what took effect),
// attribute reads (READ), writes without an answer (WRNI), and the change report that the watch
// task collects into the active show profile.
//
// A write request is a list of items handled strictly in order, each by one operation that takes
// and releases its own locks, so two requests for one channel may interleave item by item but
// never inside an operation. An item is echoed in the answer only when its operation took effect;
// items with unknown tags, values outside the accepted range or the wrong item type are dropped
// without a word, and a request of which nothing took effect gets no answer at all.
//
// Numeric items are those of type 1, 7 and 8; a handler takes its value from such an item only
// (an item of any other type is dropped, it never borrows the value of an earlier item). Signed
// attributes read a 16-bit item as signed and a 32-bit item as signed.
//
// Show marking: writes that change what a show profile stores mark the channel as changed for
// the show, unless the show profile service itself sent them; some of them (mark+) also tell the
// host that the console now differs from the loaded show.
//
// The handlers here know no attribute: each item's tag is looked up in the channel's attribute
// table (channel_attrs.h), whose row says which items and values a write takes, which operation
// writes or reads it, whether it is echoed and how it marks the show. A new attribute is one row
// there (and an operation of its own only when none of the kinds fits).
//
// The attributes of later code (source change, primary-source override, talk, individual
// headphones) are handed to their seams in channel.h.
#include <algorithm>
#include <cstring>

#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/channel_attrs.h"
#include "mixlogic/logic/rpl_req.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/txn.h"

namespace acl {

namespace {

// The value of a numeric item (types 1, 7, 8), signed as its width says; nothing for the rest.
struct numeric {
    bool valid = false;
    int32_t value = 0;
};

numeric numeric_of(const CMsg2Item& item) {
    switch (item.type) {
        case kMsgLong:
            return {true, int32_t(item.value.num)};
        case kMsgShort:
            return {true, int16_t(uint16_t(item.value.num))};
        case kMsgByte:
            return {true, uint8_t(item.value.num)};
        default:
            return {};
    }
}

// Whether a row's write takes the item: its type, then its value (channel_attrs.h).
bool takes(const c_channel_attr& row, const CMsg2Item& item, const numeric& n) {
    switch (row.items) {
        case e_items::numeric:
            if (!n.valid) return false;
            break;
        case e_items::longs:
            if (item.type != kMsgLong) return false;
            break;
        case e_items::bytes:
            if (item.type != kMsgByte) return false;
            break;
        case e_items::any:
            return true;
    }
    return row.range.admits(item.tag, n.value);
}

}  // namespace

// ---- seams of later code ----

// Source change and removal (SRCI, -1 removes): the source loading code. Reports false until
// then, so nothing is echoed.
bool c_channel::change_source(c_txn_dscr* txn, uint32_t new_srci) {
    (void)txn;
    (void)new_srci;
    ++console().m_seam_calls.change_source;
    return false;
}

// The primary-source override (PSID): the source change code. Reports false until then.
bool c_channel::set_primary_source(uint32_t new_psid) {
    (void)new_psid;
    ++console().m_seam_calls.primary_source;
    return false;
}

// Talk to control room, studio, preview and talkback: the talk code. Reports false until then.
bool c_channel::set_talk(uint32_t tag, uint32_t value) {
    (void)tag;
    (void)value;
    ++console().m_seam_calls.talk;
    return false;
}

// The individual headphones: their own code. Reports false until then.
bool c_channel::set_hp_attr(CMsg2* msg, CMsg2Item* item, CMsg2* answer) {
    (void)msg;
    (void)item;
    (void)answer;
    ++console().m_seam_calls.hp_attr;
    return false;
}

// ---- WRIN ----

void c_channel::on_msg(c_txn_dscr* txn, CMsg2* msg) {
    if (!msg) return;
    CMsg2 answer(16);
    // For the attributes stored without an engine write; released after every item.
    c_attrb_lock_grp store_grp(&attrb_lock);
    bool mark = false;
    bool mark_plus = false;
    // Who asked does not change while the request is served.
    const bool show_load = from_shc(txn);

    const uint16_t count = msg->Count();
    for (uint16_t i = 0; i < count; ++i) {
        CMsg2Item* item = msg->ItemAt(i);
        if (!item) break;
        const c_channel_attr* row = find_channel_attr(item->tag);
        if (!row || !row->write) continue;
        const numeric n = numeric_of(*item);
        if (!takes(*row, *item, n)) continue;
        c_channel_write w{*this, txn, msg, *item, n.value, answer, store_grp, show_load, row->mark};
        if (!row->write(w, *row)) continue;
        if (row->echo) msg_put_item(item->type, &answer, item->value.num, item->tag);
        if (w.mark != kNoMark) mark = true;
        if (w.mark == kMarkPlus) mark_plus = true;
    }

    if (mark && !show_load) {
        c_acl& acl = console();
        acl.mark_show_modified(&acl.m_channel_changed[index], mark_plus);
    }
    if (answer.Count() > 0) {
        answer.SetTag(kTagIndi);
        txn_reply_nested(obj_tag, &answer);
    }
}

// ---- READ ----

void c_channel::on_read(CMsg2* msg) {
    if (!msg) return;
    c_attrb_lock_grp grp(&attrb_lock);
    if (!grp.lock()) return;
    CMsg2 answer(std::max<uint32_t>(msg->Count(), 1));
    const uint16_t count = msg->Count();
    for (uint16_t i = 0; i < count; ++i) {
        uint32_t tag = 0;
        if (!msg->GetTagAt(i, &tag)) break;
        const c_channel_attr* row = find_channel_attr(tag);
        if (row && row->read) row->read(*this, *row, answer);
    }
    grp.unlock(false);
    if (answer.Count() > 0) {
        answer.SetTag(kTagIndi);
        txn_reply_nested(obj_tag, &answer);
    }
}

// ---- WRNI ----

void c_channel::on_wrni(CMsg2* msg) {
    if (!msg) return;
    const uint16_t count = msg->Count();
    for (uint16_t i = 0; i < count; ++i) {
        CMsg2Item* item = msg->ItemAt(i);
        if (!item) break;
        if (item->tag == kTagHpgn && numeric_of(*item).valid) set_hp_attr(msg, item, nullptr);
    }
}

// ---- the watch task's report ----

bool c_channel::add_changed_to_msg(CMsg2* msg) {
    if (!msg) return false;
    auto put_byte = [&](uint8_t flag, uint32_t tag, uint8_t value) {
        if (changed[flag] && msg->SetByte(tag, value)) changed[flag] = 0;
    };
    auto put_short = [&](uint8_t flag, uint32_t tag, int32_t value) {
        if (changed[flag] && msg->SetShort(tag, uint16_t(value))) changed[flag] = 0;
    };
    if (changed[kChgPano]) {
        const uint16_t pair[2] = {uint16_t(pano[0]), uint16_t(pano[1])};
        if (msg->SetShortArray(kTagPano, 2, pair)) changed[kChgPano] = 0;
    }
    const uint32_t gains[4] = {kTagA1gn, kTagA2gn, kTagA3gn, kTagA4gn};
    const uint32_t assigns[4] = {kTagAux1, kTagAux2, kTagAux3, kTagAux4};
    const uint32_t pre_post[4] = {kTagA1pf, kTagA2pf, kTagA3pf, kTagA4pf};
    for (unsigned s = 0; s < 4; ++s) put_short(uint8_t(kChgA1gn + s), gains[s], aux[s].gn);
    for (unsigned s = 0; s < 4; ++s) put_byte(uint8_t(kChgAux1 + s), assigns[s], aux[s].aux);
    for (unsigned s = 0; s < 4; ++s) put_byte(uint8_t(kChgA1pf + s), pre_post[s], aux[s].pf);
    if (changed[kChgSrci] && msg->SetLong(kTagSrci, srci)) changed[kChgSrci] = 0;
    const uint32_t buses[4] = {kTagPgm1, kTagPgm2, kTagPgm3, kTagPgm4};
    for (unsigned b = 0; b < 4; ++b) put_byte(uint8_t(kChgPgm1 + b), buses[b], pgm[b]);
    put_byte(kChgRec1, kTagRec1, rec1);
    put_byte(kChgPho1, kTagPho1, pho1);
    put_byte(kChgOnsw, kTagOnsw, onsw);
    put_byte(kChgPrev, kTagPrev, prev);
    put_byte(kChgFsmo, kTagFsmo, fsmo);
    put_byte(kChgMode, kTagMode, mode);
    put_byte(kChgMlck, kTagMlck, mlck);
    put_byte(kChgPhas, kTagPhas, phas);
    put_byte(kChgAtmr, kTagAtmr, atmr);
    put_byte(kChgNgac, kTagNgac, ngac);
    put_byte(kChgCoac, kTagCoac, coac);
    put_byte(kChgDeac, kTagDeac, deac);
    put_short(kChgNgth, kTagNgth, ngth);
    put_short(kChgCoth, kTagCoth, coth);
    put_short(kChgDeth, kTagDeth, deth);
    put_short(kChgCort, kTagCort, cort);
    put_short(kChgDert, kTagDert, dert);
    put_short(kChgNggn, kTagNggn, nggn);
    put_byte(kChgComo, kTagComo, como);
    put_short(kChgDytg, kTagDytg, dytg);
    put_short(kChgBfdg, kTagBfdg, bfdg);
    return msg->Count() > 0;
}

}  // namespace acl
