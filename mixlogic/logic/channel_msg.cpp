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
// The attributes of later code (source change, primary-source override, talk, individual
// headphones) are handed to their seams in channel.h.
#include <algorithm>
#include <cstring>

#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/rpl_req.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/txn.h"

namespace acl {

c_channel_seam_calls g_channel_seam_calls;

namespace {

constexpr uint32_t kEqacTryMs = 10000;
constexpr int32_t kCmndOffNoPulses = 7;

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

bool in_range(int32_t v, int32_t lo, int32_t hi) {
    return v >= lo && v <= hi;
}

// The "or 0xFFFF" of the ratios: the 16-bit all-ones however the item carries it.
bool is_all_ones16(int32_t v) {
    return v == -1 || v == 0xFFFF;
}

enum e_mark : uint8_t { kNoMark = 0, kMark = 1, kMarkPlus = 2 };

}  // namespace

// ---- seams of later code ----

// Source change and removal (SRCI, -1 removes): the source loading code. Reports false until
// then, so nothing is echoed.
bool c_channel::change_source(c_txn_dscr* txn, uint32_t new_srci) {
    (void)txn;
    (void)new_srci;
    ++g_channel_seam_calls.change_source;
    return false;
}

// The primary-source override (PSID): the source change code. Reports false until then.
bool c_channel::set_primary_source(uint32_t new_psid) {
    (void)new_psid;
    ++g_channel_seam_calls.primary_source;
    return false;
}

// Talk to control room, studio, preview and talkback: the talk code. Reports false until then.
bool c_channel::set_talk(uint32_t tag, uint32_t value) {
    (void)tag;
    (void)value;
    ++g_channel_seam_calls.talk;
    return false;
}

// The individual headphones: their own code. Reports false until then.
bool c_channel::set_hp_attr(CMsg2* msg, CMsg2Item* item, CMsg2* answer) {
    (void)msg;
    (void)item;
    (void)answer;
    ++g_channel_seam_calls.hp_attr;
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

    // Locked engine writes: the write holds the channel lock and stores the echo.
    auto write_u8 = [&](uint32_t tag, uint8_t* member, uint8_t* flag, int32_t v, int tries,
                        uint32_t try_ms) {
        return rpl_write_u8_locked(obj_tag, tag, member, uint8_t(v), &attrb_lock, flag, tries,
                                   try_ms);
    };
    auto write_u16 = [&](uint32_t tag, void* member, uint8_t* flag, int32_t v) {
        return rpl_write_u16_locked(obj_tag, tag, static_cast<uint16_t*>(member), uint16_t(v),
                                    &attrb_lock, flag);
    };
    // MLCK, FATL, ATMR: the record only.
    auto store_u8 = [&](uint8_t* member, uint8_t flag, int32_t v) {
        if (!store_grp.lock_excl()) return false;
        *member = uint8_t(v);
        if (!show_load) changed[flag] = 1;
        store_grp.unlock(true);
        return true;
    };

    const uint16_t count = msg->Count();
    for (uint16_t i = 0; i < count; ++i) {
        CMsg2Item* item = msg->ItemAt(i);
        if (!item) break;
        const uint32_t tag = item->tag;
        const numeric n = numeric_of(*item);
        const int32_t v = n.value;
        bool ok = false;
        bool echo = true;
        e_mark how = kMarkPlus;

        switch (tag) {
            case kTagOnsw:
                if (!n.valid) break;
                ok = v != 0 ? switch_on() : switch_off(true);
                how = kMark;
                break;
            case kTagMute:
                if (!n.valid) break;
                ok = set_mute(uint8_t(v));
                how = kNoMark;
                break;
            case kTagPrev:
                if (!n.valid) break;
                ok = v != 0 ? preview_on() : preview_off(true);
                how = kMark;
                break;
            case kTagPgm1:
            case kTagPgm2:
            case kTagPgm3: {
                if (!n.valid) break;
                const unsigned bus = tag == kTagPgm1 ? 0 : tag == kTagPgm2 ? 1 : 2;
                ok = write_u8(tag, &pgm[bus], &changed[kChgPgm1 + bus], v, 1, 0);
                break;
            }
            case kTagPgm4:
                if (!n.valid) break;
                // Program 4 carries the record and phone assigns with it, each only after the
                // one before took effect.
                if (v != 0)
                    ok = assign_bus_on(kTagPgm4, &pgm[3], kChgPgm1 + 3) &&
                         assign_bus_on(kTagRec1, &rec1, kChgRec1) &&
                         assign_bus_on(kTagPho1, &pho1, kChgPho1);
                else
                    ok = assign_bus_off(kTagPgm4, &pgm[3], kChgPgm1 + 3) &&
                         assign_bus_off(kTagRec1, &rec1, kChgRec1) &&
                         assign_bus_off(kTagPho1, &pho1, kChgPho1);
                break;
            case kTagRec1:
            case kTagPho1: {
                if (!n.valid) break;
                uint8_t* member = tag == kTagRec1 ? &rec1 : &pho1;
                const uint8_t flag = tag == kTagRec1 ? kChgRec1 : kChgPho1;
                ok = v != 0 ? assign_bus_on(tag, member, flag) : assign_bus_off(tag, member, flag);
                break;
            }
            case kTagAux1:
            case kTagAux2:
            case kTagAux3:
            case kTagAux4: {
                if (!n.valid) break;
                const unsigned s = tag - kTagAux1;
                ok = write_u8(tag, &aux[s].aux, &changed[kChgAux1 + s], v, kRplTries, 0);
                break;
            }
            case kTagA1pf:
            case kTagA2pf:
            case kTagA3pf:
            case kTagA4pf: {
                if (!n.valid) break;
                const unsigned s = (tag >> 16 & 0xFF) - '1';
                ok = write_u8(tag, &aux[s].pf, &changed[kChgA1pf + s], v, kRplTries, 0);
                break;
            }
            case kTagA1gn:
            case kTagA2gn:
            case kTagA3gn:
            case kTagA4gn: {
                if (!n.valid || !(in_range(v, -600, 100) || v == -32768)) break;
                const unsigned s = (tag >> 16 & 0xFF) - '1';
                ok = write_u16(tag, &aux[s].gn, &changed[kChgA1gn + s], v);
                break;
            }
            case kTagEqty:
            case kTagEqhm:
            case kTagEqlm:
                if (!n.valid) break;
                ok = write_u8(tag, eq.byte_member(tag), eq.changed_flag(tag), v, kRplTries, 0);
                break;
            case kTagEqac:
                if (!n.valid) break;
                ok = write_u8(tag, &eq.eqac, eq.changed_flag(tag), v, kRplTries, kEqacTryMs);
                break;
            case kTagEqhf:
            case kTagEqmf:
            case kTagEqlf:
            case kTagEqhg:
            case kTagEqmg:
            case kTagEqlg: {
                if (!n.valid) break;
                if (!c_eq::value_in_range(tag, v)) break;
                ok = write_u16(tag, eq.u16_member(tag), eq.changed_flag(tag), v);
                break;
            }
            case kTagNgac:
                if (!n.valid) break;
                ok = write_u8(tag, &ngac, &changed[kChgNgac], v, kRplTries, 0);
                break;
            case kTagCoac:
                if (!n.valid) break;
                ok = write_u8(tag, &coac, &changed[kChgCoac], v, kRplTries, 0);
                break;
            case kTagDeac:
                if (!n.valid) break;
                ok = write_u8(tag, &deac, &changed[kChgDeac], v, kRplTries, 0);
                break;
            case kTagNgth:
                if (!n.valid || !in_range(v, -500, 0)) break;
                ok = write_u16(tag, &ngth, &changed[kChgNgth], v);
                break;
            case kTagNggn:
                if (!n.valid || !in_range(v, -300, 0)) break;
                ok = write_u16(tag, &nggn, &changed[kChgNggn], v);
                break;
            case kTagCoth:
                if (!n.valid || !in_range(v, -300, 0)) break;
                ok = write_u16(tag, &coth, &changed[kChgCoth], v);
                break;
            case kTagDeth:
                if (!n.valid || !in_range(v, -200, 0)) break;
                ok = write_u16(tag, &deth, &changed[kChgDeth], v);
                break;
            case kTagCort:
                if (!n.valid || !(in_range(v, 10, 160) || is_all_ones16(v))) break;
                ok = write_u16(tag, &cort, &changed[kChgCort], v);
                break;
            case kTagDert:
                if (!n.valid || !(in_range(v, 10, 80) || is_all_ones16(v))) break;
                ok = write_u16(tag, &dert, &changed[kChgDert], v);
                break;
            case kTagDytg:
                if (!n.valid || !in_range(v, -200, 200)) break;
                ok = write_u16(tag, &dytg, &changed[kChgDytg], v);
                break;
            case kTagComo:
                if (!n.valid || (v != 1 && v != 2)) break;
                ok = write_u8(tag, &como, &changed[kChgComo], v, kRplTries, 0);
                break;
            case kTagBfdg:
                if (!n.valid) break;
                ok = write_u16(tag, &bfdg, &changed[kChgBfdg], v);
                break;
            case kTagPhas:
                if (!n.valid) break;
                ok = write_u8(tag, &phas, &changed[kChgPhas], v, kRplTries, 0);
                break;
            case kTagPano: {
                if (item->type != kMsgShortArray || item->length != 2 || !item->value.shorts) break;
                const uint16_t pair[2] = {item->value.shorts[0], item->value.shorts[1]};
                ok =
                    rpl_write_u16_pair_locked(obj_tag, tag, reinterpret_cast<uint16_t(*)[2]>(&pano),
                                              pair, &attrb_lock, &changed[kChgPano]);
                // The echo is the pair the engine confirmed, which is the pair asked for.
                if (ok) answer.SetShortArray(tag, 2, pair);
                echo = false;
                break;
            }
            case kTagMode:
                if (!n.valid) break;
                ok = set_mode(uint8_t(v));
                break;
            case kTagMlck:
                if (!n.valid) break;
                ok = store_u8(&mlck, kChgMlck, v);
                break;
            case kTagFatl:
                if (!n.valid) break;
                ok = store_u8(&fatl, kChgFatl, v);
                break;
            case kTagAtmr:
                if (!n.valid) break;
                ok = store_u8(&atmr, kChgAtmr, v);
                break;
            case kTagFatg:
                if (!n.valid || !in_range(v, -250, 250)) break;
                if (!store_grp.lock_excl()) break;
                // The trim follows the lock: while FATL is not 1 the operator may not trim.
                if (fatl == 1) {
                    ok = rpl_write_u16_echo(obj_tag, tag, reinterpret_cast<uint16_t*>(&fatg),
                                            uint16_t(v));
                    // Part of the show whoever writes it, the show load included.
                    if (ok) changed[kChgFatg] = 1;
                }
                store_grp.unlock(ok);
                break;
            case kTagFsmo:
                if (item->type != kMsgByte) break;
                ok = set_feed_mode(uint8_t(v));
                break;
            case kTagRdcm:
                if (!n.valid) break;
                set_ready(item->value.num);
                echo = false;
                how = kNoMark;
                break;
            case kTagSrci:
                if (item->type != kMsgLong) break;
                if (store_grp.lock_excl()) {
                    std::memset(nxtn, 0, sizeof nxtn);
                    store_grp.unlock(true);
                }
                ok = change_source(txn, item->value.num);
                break;
            case kTagPsid:
                if (item->type != kMsgLong) break;
                set_primary_source(item->value.num);
                echo = false;
                how = kNoMark;
                break;
            case kTagCmnd:
                if (!n.valid) break;
                if (v == kCmndOffNoPulses) {
                    ok = switch_off(false);
                } else {
                    ok = true;
                    how = kNoMark;
                }
                break;
            case kTagTtcr:
            case kTagTtst:
            case kTagTtpv:
            case kTagTbck:
                if (!n.valid) break;
                ok = set_talk(tag, uint32_t(v));
                echo = tag != kTagTbck;
                how = kNoMark;
                break;
            case kTagHpgn:
                if (!n.valid) break;
                ok = set_hp_attr(msg, item, &answer);
                break;
            case kTagHptg: {
                if (item->type != kMsgBytes || item->length != 4 || !item->value.bytes) break;
                uint8_t tag_bytes[4];
                std::memcpy(tag_bytes, item->value.bytes, 4);
                ok = set_hp_attr(msg, item, &answer);
                if (ok) answer.SetBytes(tag, 4, tag_bytes);
                echo = false;
                break;
            }
            case kTagHpp1:
            case kTagHpp2:
                if (item->type != kMsgNested) break;
                ok = set_hp_attr(msg, item, &answer);
                echo = false;
                break;
            default:
                break;
        }

        if (!ok) continue;
        if (echo) msg_put_item(item->type, &answer, item->value.num, tag);
        if (how != kNoMark) mark = true;
        if (how == kMarkPlus) mark_plus = true;
    }

    if (mark && !show_load) g_acl.mark_show_modified(&g_acl.m_channel_changed[index], mark_plus);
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

    auto put_byte = [&](uint32_t tag) -> bool {
        const uint8_t* p = nullptr;
        switch (tag) {
            case kTagOnsw:
                p = &onsw;
                break;
            case kTagMute:
                p = &mute;
                break;
            case kTagPrev:
                p = &prev;
                break;
            case kTagPgm1:
                p = &pgm[0];
                break;
            case kTagPgm2:
                p = &pgm[1];
                break;
            case kTagPgm3:
                p = &pgm[2];
                break;
            case kTagPgm4:
                p = &pgm[3];
                break;
            case kTagRec1:
                p = &rec1;
                break;
            case kTagPho1:
                p = &pho1;
                break;
            case kTagTtox:
                p = &ttox;
                break;
            case kTagTtcr:
                p = &ttcr;
                break;
            case kTagTtst:
                p = &ttst;
                break;
            case kTagTtpv:
                p = &ttpv;
                break;
            case kTagSdsp:
                p = &sdsp;
                break;
            case kTagSrct:
                p = &srct;
                break;
            case kTagMode:
                p = &mode;
                break;
            case kTagMlck:
                p = &mlck;
                break;
            case kTagPhas:
                p = &phas;
                break;
            case kTagFsmo:
                p = &fsmo;
                break;
            case kTagFsse:
                p = &fsse;
                break;
            case kTagFstt:
                p = &fstt;
                break;
            case kTagAtmr:
                p = &atmr;
                break;
            case kTagFatl:
                p = &fatl;
                break;
            case kTagBfen:
                p = &bfen;
                break;
            case kTagGrps:
                p = &grps;
                break;
            case kTagHptt:
                p = &hptt;
                break;
            case kTagHpre:
                p = &hpre;
                break;
            case kTagHpse:
                p = &hpse;
                break;
            case kTagAux1:
                p = &aux[0].aux;
                break;
            case kTagAux2:
                p = &aux[1].aux;
                break;
            case kTagAux3:
                p = &aux[2].aux;
                break;
            case kTagAux4:
                p = &aux[3].aux;
                break;
            case kTagA1pf:
                p = &aux[0].pf;
                break;
            case kTagA2pf:
                p = &aux[1].pf;
                break;
            case kTagA3pf:
                p = &aux[2].pf;
                break;
            case kTagA4pf:
                p = &aux[3].pf;
                break;
            case kTagNgac:
                p = &ngac;
                break;
            case kTagCoac:
                p = &coac;
                break;
            case kTagDeac:
                p = &deac;
                break;
            case kTagComo:
                p = &como;
                break;
            default:
                p = eq.byte_member(tag);
                break;
        }
        if (!p) return false;
        answer.SetByte(tag, *p);
        return true;
    };
    auto put_short = [&](uint32_t tag) -> bool {
        int32_t value = 0;
        switch (tag) {
            case kTagA1gn:
                value = aux[0].gn;
                break;
            case kTagA2gn:
                value = aux[1].gn;
                break;
            case kTagA3gn:
                value = aux[2].gn;
                break;
            case kTagA4gn:
                value = aux[3].gn;
                break;
            case kTagNgth:
                value = ngth;
                break;
            case kTagNggn:
                value = nggn;
                break;
            case kTagCoth:
                value = coth;
                break;
            case kTagCort:
                value = cort;
                break;
            case kTagDeth:
                value = deth;
                break;
            case kTagDert:
                value = dert;
                break;
            case kTagDytg:
                value = dytg;
                break;
            case kTagBfdg:
                value = bfdg;
                break;
            case kTagFagn:
                value = fagn;
                break;
            case kTagFatg:
                value = fatg;
                break;
            case kTagHpgn:
                value = hpgn;
                break;
            case kTagTbvo:
                value = tbvo;
                break;
            case kTagEnbl:
                value = enbl;
                break;
            default: {
                const uint16_t* p = eq.u16_member(tag);
                if (!p) return false;
                value = *p;
            }
        }
        answer.SetShort(tag, uint16_t(value));
        return true;
    };
    auto put_other = [&](uint32_t tag) {
        switch (tag) {
            case kTagSrci:
                answer.SetLong(tag, srci);
                break;
            case kTagPsid:
                answer.SetLong(tag, psid);
                break;
            case kTagLpid:
                answer.SetLong(tag, lpid);
                break;
            case kTagHpsi:
                answer.SetLong(tag, hpsi);
                break;
            case kTagSrcn:
                answer.SetBytes(tag, sizeof srcn, srcn);
                break;
            case kTagPano: {
                const uint16_t pair[2] = {uint16_t(pano[0]), uint16_t(pano[1])};
                answer.SetShortArray(tag, 2, pair);
                break;
            }
            case kTagFsid:
                answer.SetLongArray(tag, 2, fsid);
                break;
            case kTagBsid:
                answer.SetLongArray(tag, 2, bsid);
                break;
            case kTagRcmo: {
                CMsg2 nested(5);
                const uint32_t tags[5] = {kTagPgm1, kTagPgm2, kTagPgm3, kTagPgm4, kTagOnsw};
                for (unsigned k = 0; k < 5; ++k) nested.SetByte(tags[k], rcmo[k]);
                answer.SetMsg(tag, &nested);
                break;
            }
            case kTagHpp1:
            case kTagHpp2: {
                const unsigned n = tag == kTagHpp1 ? 0 : 1;
                CMsg2 nested(3);
                nested.SetByte(kTagHpre, hpp.hpre[n]);
                nested.SetByte(kTagHpse, hpp.hpse[n]);
                nested.SetLong(kTagHpsi, hpp.hpsi[n]);
                answer.SetMsg(tag, &nested);
                break;
            }
            default:
                break;
        }
    };

    const uint16_t count = msg->Count();
    for (uint16_t i = 0; i < count; ++i) {
        uint32_t tag = 0;
        if (!msg->GetTagAt(i, &tag)) break;
        if (put_byte(tag) || put_short(tag)) continue;
        put_other(tag);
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
