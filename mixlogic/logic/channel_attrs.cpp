// The channel's attribute table: the kinds of writes and reads, the operations of attributes that
// are written or read in a way of their own, and the rows (see channel_attrs.h). Every operation
// here runs on the transaction serving the channel's request.
#include "mixlogic/logic/channel_attrs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/rpl_req.h"

namespace acl {

bool c_range::admits(uint32_t tag, int32_t value) const {
    if (also == e_also::eq) return c_eq::value_in_range(tag, value);
    if (value >= lo && value <= hi) return true;
    if (also == e_also::no_gain) return value == -32768;
    if (also == e_also::all_ones) return value == -1 || value == 0xFFFF;
    return false;
}

uint8_t* c_channel_attr::flag_in(c_channel& ch) const {
    if (flag == kNoFlag) return nullptr;
    if (flag & kEqFlagBit) return &ch.eq.changed[flag & ~kEqFlagBit];
    return &ch.changed[flag];
}

namespace {

constexpr uint32_t kEqacTryMs = 10000;
constexpr int32_t kCmndOffNoPulses = 7;

// ---- where a value lives ----

template <class T>
constexpr uint8_t width_of() {
    static_assert(sizeof(T) < 256);
    return uint8_t(sizeof(T));
}

// A member of the channel record.
template <auto M>
constexpr c_field field() {
    using T = std::remove_reference_t<decltype(std::declval<c_channel&>().*M)>;
    return {width_of<T>(), [](c_channel& ch) -> void* { return &(ch.*M); }};
}
// Element I of an array member of the channel record.
template <auto M, unsigned I>
constexpr c_field element() {
    using T = std::remove_reference_t<decltype((std::declval<c_channel&>().*M)[I])>;
    return {width_of<T>(), [](c_channel& ch) -> void* { return &(ch.*M)[I]; }};
}
// A member of aux send S (0..3).
template <unsigned S, auto M>
constexpr c_field aux_field() {
    using T = std::remove_reference_t<decltype(std::declval<c_aux_send_rec&>().*M)>;
    return {width_of<T>(), [](c_channel& ch) -> void* { return &(ch.aux[S].*M); }};
}
// A member of the channel's EQ.
template <auto M>
constexpr c_field eq_field() {
    using T = std::remove_reference_t<decltype(std::declval<c_eq&>().*M)>;
    return {width_of<T>(), [](c_channel& ch) -> void* { return &(ch.eq.*M); }};
}

// ---- the kinds ----

bool write_engine(c_channel_write& w, const c_channel_attr& row) {
    c_channel& ch = w.ch;
    void* member = row.field.at(ch);
    if (row.field.width == 1)
        return rpl_write_u8_locked(ch.obj_tag, row.tag, static_cast<uint8_t*>(member),
                                   uint8_t(w.value), &ch.attrb_lock, row.flag_in(ch), row.tries,
                                   row.try_ms);
    return rpl_write_u16_locked(ch.obj_tag, row.tag, static_cast<uint16_t*>(member),
                                uint16_t(w.value), &ch.attrb_lock, row.flag_in(ch));
}

bool write_stored(c_channel_write& w, const c_channel_attr& row) {
    if (!w.store_grp.lock_excl()) return false;
    *static_cast<uint8_t*>(row.field.at(w.ch)) = uint8_t(w.value);
    if (!w.show_load) *row.flag_in(w.ch) = 1;
    w.store_grp.unlock(true);
    return true;
}

bool write_bus(c_channel_write& w, const c_channel_attr& row) {
    auto* member = static_cast<uint8_t*>(row.field.at(w.ch));
    return w.value != 0 ? w.ch.assign_bus_on(row.tag, member, row.flag)
                        : w.ch.assign_bus_off(row.tag, member, row.flag);
}

void read_value(c_channel& ch, const c_channel_attr& row, CMsg2& answer) {
    const void* member = row.field.at(ch);
    switch (row.field.width) {
        case 1:
            answer.SetByte(row.tag, *static_cast<const uint8_t*>(member));
            break;
        case 2:
            answer.SetShort(row.tag, *static_cast<const uint16_t*>(member));
            break;
        case 4:
            answer.SetLong(row.tag, *static_cast<const uint32_t*>(member));
            break;
        default:
            break;
    }
}

// The field as bytes, all of it (names: not necessarily terminated).
void read_bytes(c_channel& ch, const c_channel_attr& row, CMsg2& answer) {
    answer.SetBytes(row.tag, row.field.width, row.field.at(ch));
}

// Two longs (stream ids of both directions).
void read_long_pair(c_channel& ch, const c_channel_attr& row, CMsg2& answer) {
    answer.SetLongArray(row.tag, 2, static_cast<const uint32_t*>(row.field.at(ch)));
}

// ---- operations of their own ----

bool write_onsw(c_channel_write& w, const c_channel_attr&) {
    return w.value != 0 ? w.ch.switch_on() : w.ch.switch_off(true);
}

bool write_mute(c_channel_write& w, const c_channel_attr&) {
    return w.ch.set_mute(uint8_t(w.value));
}

bool write_prev(c_channel_write& w, const c_channel_attr&) {
    return w.value != 0 ? w.ch.preview_on() : w.ch.preview_off(true);
}

bool write_pgm4(c_channel_write& w, const c_channel_attr&) {
    c_channel& ch = w.ch;
    // Program 4 carries the record and phone assigns with it, each only after the one before
    // took effect.
    if (w.value != 0)
        return ch.assign_bus_on(kTagPgm4, &ch.pgm[3], kChgPgm1 + 3) &&
               ch.assign_bus_on(kTagRec1, &ch.rec1, kChgRec1) &&
               ch.assign_bus_on(kTagPho1, &ch.pho1, kChgPho1);
    return ch.assign_bus_off(kTagPgm4, &ch.pgm[3], kChgPgm1 + 3) &&
           ch.assign_bus_off(kTagRec1, &ch.rec1, kChgRec1) &&
           ch.assign_bus_off(kTagPho1, &ch.pho1, kChgPho1);
}

bool write_pano(c_channel_write& w, const c_channel_attr& row) {
    const CMsg2Item& item = w.item;
    if (item.type != kMsgShortArray || item.length != 2 || !item.value.shorts) return false;
    c_channel& ch = w.ch;
    const uint16_t pair[2] = {item.value.shorts[0], item.value.shorts[1]};
    const bool ok =
        rpl_write_u16_pair_locked(ch.obj_tag, row.tag, reinterpret_cast<uint16_t(*)[2]>(&ch.pano),
                                  pair, &ch.attrb_lock, &ch.changed[kChgPano]);
    // The echo is the pair the engine confirmed, which is the pair asked for.
    if (ok) w.answer.SetShortArray(row.tag, 2, pair);
    return ok;
}

void read_pano(c_channel& ch, const c_channel_attr& row, CMsg2& answer) {
    const uint16_t pair[2] = {uint16_t(ch.pano[0]), uint16_t(ch.pano[1])};
    answer.SetShortArray(row.tag, 2, pair);
}

bool write_mode(c_channel_write& w, const c_channel_attr&) {
    return w.ch.set_mode(uint8_t(w.value));
}

bool write_fatg(c_channel_write& w, const c_channel_attr& row) {
    c_channel& ch = w.ch;
    if (!w.store_grp.lock_excl()) return false;
    bool ok = false;
    // The trim follows the lock: while FATL is not 1 the operator may not trim.
    if (ch.fatl == 1) {
        ok = rpl_write_u16_echo(ch.obj_tag, row.tag, reinterpret_cast<uint16_t*>(&ch.fatg),
                                uint16_t(w.value));
        // Part of the show whoever writes it, the show load included.
        if (ok) ch.changed[kChgFatg] = 1;
    }
    w.store_grp.unlock(ok);
    return ok;
}

bool write_fsmo(c_channel_write& w, const c_channel_attr&) {
    return w.ch.set_feed_mode(uint8_t(w.value));
}

// The ready state is reported back by its own indications, never echoed.
bool write_rdcm(c_channel_write& w, const c_channel_attr&) {
    w.ch.set_ready(w.item.value.num);
    return false;
}

bool write_srci(c_channel_write& w, const c_channel_attr&) {
    if (w.store_grp.lock_excl()) {
        std::memset(w.ch.nxtn, 0, sizeof w.ch.nxtn);
        w.store_grp.unlock(true);
    }
    return w.ch.change_source(w.txn, w.item.value.num);
}

// The override's outcome is reported by the source change, never echoed.
bool write_psid(c_channel_write& w, const c_channel_attr&) {
    w.ch.set_primary_source(w.item.value.num);
    return false;
}

// CMND 7 switches the channel off without its pulses; every other command is echoed and does
// nothing, which is no change of the show.
bool write_cmnd(c_channel_write& w, const c_channel_attr&) {
    if (w.value == kCmndOffNoPulses) return w.ch.switch_off(false);
    w.mark = kNoMark;
    return true;
}

bool write_talk(c_channel_write& w, const c_channel_attr& row) {
    return w.ch.set_talk(row.tag, uint32_t(w.value));
}

bool write_hp(c_channel_write& w, const c_channel_attr&) {
    return w.ch.set_hp_attr(w.msg, &w.item, &w.answer);
}

bool write_hptg(c_channel_write& w, const c_channel_attr& row) {
    const CMsg2Item& item = w.item;
    if (item.type != kMsgBytes || item.length != 4 || !item.value.bytes) return false;
    uint8_t tag_bytes[4];
    std::memcpy(tag_bytes, item.value.bytes, 4);
    const bool ok = w.ch.set_hp_attr(w.msg, &w.item, &w.answer);
    if (ok) w.answer.SetBytes(row.tag, 4, tag_bytes);
    return ok;
}

bool write_hp_preset(c_channel_write& w, const c_channel_attr&) {
    if (w.item.type != kMsgNested) return false;
    return w.ch.set_hp_attr(w.msg, &w.item, &w.answer);
}

void read_hp_preset(c_channel& ch, const c_channel_attr& row, CMsg2& answer) {
    const unsigned n = row.tag == kTagHpp1 ? 0 : 1;
    CMsg2 nested(3);
    nested.SetByte(kTagHpre, ch.hpp.hpre[n]);
    nested.SetByte(kTagHpse, ch.hpp.hpse[n]);
    nested.SetLong(kTagHpsi, ch.hpp.hpsi[n]);
    answer.SetMsg(row.tag, &nested);
}

void read_rcmo(c_channel& ch, const c_channel_attr& row, CMsg2& answer) {
    CMsg2 nested(5);
    const uint32_t tags[5] = {kTagPgm1, kTagPgm2, kTagPgm3, kTagPgm4, kTagOnsw};
    for (unsigned k = 0; k < 5; ++k) nested.SetByte(tags[k], ch.rcmo[k]);
    answer.SetMsg(row.tag, &nested);
}

// ---- the rows ----

using e_also = c_range::e_also;
constexpr c_range kEqRange{.also = e_also::eq};

// Written to the engine and read back as stored.
constexpr c_channel_attr engine(uint32_t tag, c_field at, uint8_t flag, c_range range = {}) {
    return {.tag = tag,
            .field = at,
            .flag = flag,
            .range = range,
            .write = write_engine,
            .read = read_value};
}
// Read only.
constexpr c_channel_attr readable(uint32_t tag, c_field at,
                                  channel_read_fn read = read_value) {
    return {.tag = tag, .field = at, .read = read};
}

constexpr auto kRows = std::to_array<c_channel_attr>({
    // Switching, mute, preview and the buses.
    {.tag = kTagOnsw, .field = field<&c_channel::onsw>(), .mark = kMark, .write = write_onsw,
     .read = read_value},
    {.tag = kTagMute, .field = field<&c_channel::mute>(), .mark = kNoMark, .write = write_mute,
     .read = read_value},
    {.tag = kTagPrev, .field = field<&c_channel::prev>(), .mark = kMark, .write = write_prev,
     .read = read_value},
    {.tag = kTagPgm1, .field = element<&c_channel::pgm, 0>(), .flag = kChgPgm1 + 0, .tries = 1,
     .write = write_engine, .read = read_value},
    {.tag = kTagPgm2, .field = element<&c_channel::pgm, 1>(), .flag = kChgPgm1 + 1, .tries = 1,
     .write = write_engine, .read = read_value},
    {.tag = kTagPgm3, .field = element<&c_channel::pgm, 2>(), .flag = kChgPgm1 + 2, .tries = 1,
     .write = write_engine, .read = read_value},
    {.tag = kTagPgm4, .field = element<&c_channel::pgm, 3>(), .write = write_pgm4,
     .read = read_value},
    {.tag = kTagRec1, .field = field<&c_channel::rec1>(), .flag = kChgRec1, .write = write_bus,
     .read = read_value},
    {.tag = kTagPho1, .field = field<&c_channel::pho1>(), .flag = kChgPho1, .write = write_bus,
     .read = read_value},

    // Aux sends.
    engine(kTagAux1, aux_field<0, &c_aux_send_rec::aux>(), kChgAux1 + 0),
    engine(kTagAux2, aux_field<1, &c_aux_send_rec::aux>(), kChgAux1 + 1),
    engine(kTagAux3, aux_field<2, &c_aux_send_rec::aux>(), kChgAux1 + 2),
    engine(kTagAux4, aux_field<3, &c_aux_send_rec::aux>(), kChgAux1 + 3),
    engine(kTagA1pf, aux_field<0, &c_aux_send_rec::pf>(), kChgA1pf + 0),
    engine(kTagA2pf, aux_field<1, &c_aux_send_rec::pf>(), kChgA1pf + 1),
    engine(kTagA3pf, aux_field<2, &c_aux_send_rec::pf>(), kChgA1pf + 2),
    engine(kTagA4pf, aux_field<3, &c_aux_send_rec::pf>(), kChgA1pf + 3),
    engine(kTagA1gn, aux_field<0, &c_aux_send_rec::gn>(), kChgA1gn + 0, {-600, 100, e_also::no_gain}),
    engine(kTagA2gn, aux_field<1, &c_aux_send_rec::gn>(), kChgA1gn + 1, {-600, 100, e_also::no_gain}),
    engine(kTagA3gn, aux_field<2, &c_aux_send_rec::gn>(), kChgA1gn + 2, {-600, 100, e_also::no_gain}),
    engine(kTagA4gn, aux_field<3, &c_aux_send_rec::gn>(), kChgA1gn + 3, {-600, 100, e_also::no_gain}),

    // EQ.
    engine(kTagEqty, eq_field<&c_eq::eqty>(), eq_flag(c_eq::kChgEqty)),
    engine(kTagEqhm, eq_field<&c_eq::eqhm>(), eq_flag(c_eq::kChgEqhm)),
    engine(kTagEqlm, eq_field<&c_eq::eqlm>(), eq_flag(c_eq::kChgEqlm)),
    {.tag = kTagEqac, .field = eq_field<&c_eq::eqac>(), .flag = eq_flag(c_eq::kChgEqac),
     .try_ms = kEqacTryMs, .write = write_engine, .read = read_value},
    engine(kTagEqhf, eq_field<&c_eq::eqhf>(), eq_flag(c_eq::kChgEqhf), kEqRange),
    engine(kTagEqmf, eq_field<&c_eq::eqmf>(), eq_flag(c_eq::kChgEqmf), kEqRange),
    engine(kTagEqlf, eq_field<&c_eq::eqlf>(), eq_flag(c_eq::kChgEqlf), kEqRange),
    engine(kTagEqhg, eq_field<&c_eq::eqhg>(), eq_flag(c_eq::kChgEqhg), kEqRange),
    engine(kTagEqmg, eq_field<&c_eq::eqmg>(), eq_flag(c_eq::kChgEqmg), kEqRange),
    engine(kTagEqlg, eq_field<&c_eq::eqlg>(), eq_flag(c_eq::kChgEqlg), kEqRange),

    // Dynamics, phase, pan and the direct-out gain.
    engine(kTagNgac, field<&c_channel::ngac>(), kChgNgac),
    engine(kTagCoac, field<&c_channel::coac>(), kChgCoac),
    engine(kTagDeac, field<&c_channel::deac>(), kChgDeac),
    engine(kTagNgth, field<&c_channel::ngth>(), kChgNgth, {-500, 0}),
    engine(kTagNggn, field<&c_channel::nggn>(), kChgNggn, {-300, 0}),
    engine(kTagCoth, field<&c_channel::coth>(), kChgCoth, {-300, 0}),
    engine(kTagDeth, field<&c_channel::deth>(), kChgDeth, {-200, 0}),
    engine(kTagCort, field<&c_channel::cort>(), kChgCort, {10, 160, e_also::all_ones}),
    engine(kTagDert, field<&c_channel::dert>(), kChgDert, {10, 80, e_also::all_ones}),
    engine(kTagDytg, field<&c_channel::dytg>(), kChgDytg, {-200, 200}),
    engine(kTagComo, field<&c_channel::como>(), kChgComo, {1, 2}),
    engine(kTagBfdg, field<&c_channel::bfdg>(), kChgBfdg),
    engine(kTagPhas, field<&c_channel::phas>(), kChgPhas),
    {.tag = kTagPano, .items = e_items::any, .echo = false, .write = write_pano,
     .read = read_pano},

    // Signal mode, locks, timer and the fader trim; MLCK, FATL and ATMR live in the record only.
    {.tag = kTagMode, .field = field<&c_channel::mode>(), .write = write_mode, .read = read_value},
    {.tag = kTagMlck, .field = field<&c_channel::mlck>(), .flag = kChgMlck, .write = write_stored,
     .read = read_value},
    {.tag = kTagFatl, .field = field<&c_channel::fatl>(), .flag = kChgFatl, .write = write_stored,
     .read = read_value},
    {.tag = kTagAtmr, .field = field<&c_channel::atmr>(), .flag = kChgAtmr, .write = write_stored,
     .read = read_value},
    {.tag = kTagFatg, .field = field<&c_channel::fatg>(), .range = {-250, 250},
     .write = write_fatg, .read = read_value},

    // Feed, ready, source and commands.
    {.tag = kTagFsmo, .field = field<&c_channel::fsmo>(), .items = e_items::bytes,
     .write = write_fsmo, .read = read_value},
    {.tag = kTagRdcm, .mark = kNoMark, .echo = false, .write = write_rdcm},
    {.tag = kTagSrci, .field = field<&c_channel::srci>(), .items = e_items::longs,
     .write = write_srci, .read = read_value},
    {.tag = kTagPsid, .field = field<&c_channel::psid>(), .items = e_items::longs,
     .mark = kNoMark, .echo = false, .write = write_psid, .read = read_value},
    {.tag = kTagCmnd, .write = write_cmnd},

    // Talk and the individual headphones.
    {.tag = kTagTtcr, .field = field<&c_channel::ttcr>(), .mark = kNoMark, .write = write_talk,
     .read = read_value},
    {.tag = kTagTtst, .field = field<&c_channel::ttst>(), .mark = kNoMark, .write = write_talk,
     .read = read_value},
    {.tag = kTagTtpv, .field = field<&c_channel::ttpv>(), .mark = kNoMark, .write = write_talk,
     .read = read_value},
    {.tag = kTagTbck, .mark = kNoMark, .echo = false, .write = write_talk},
    {.tag = kTagHpgn, .field = field<&c_channel::hpgn>(), .write = write_hp, .read = read_value},
    {.tag = kTagHptg, .items = e_items::any, .echo = false, .write = write_hptg},
    {.tag = kTagHpp1, .items = e_items::any, .echo = false, .write = write_hp_preset,
     .read = read_hp_preset},
    {.tag = kTagHpp2, .items = e_items::any, .echo = false, .write = write_hp_preset,
     .read = read_hp_preset},

    // Read only.
    readable(kTagTtox, field<&c_channel::ttox>()),
    readable(kTagSdsp, field<&c_channel::sdsp>()),
    readable(kTagSrct, field<&c_channel::srct>()),
    readable(kTagFsse, field<&c_channel::fsse>()),
    readable(kTagFstt, field<&c_channel::fstt>()),
    readable(kTagBfen, field<&c_channel::bfen>()),
    readable(kTagGrps, field<&c_channel::grps>()),
    readable(kTagHptt, field<&c_channel::hptt>()),
    readable(kTagHpre, field<&c_channel::hpre>()),
    readable(kTagHpse, field<&c_channel::hpse>()),
    readable(kTagFagn, field<&c_channel::fagn>()),
    readable(kTagTbvo, field<&c_channel::tbvo>()),
    readable(kTagEnbl, field<&c_channel::enbl>()),
    readable(kTagLpid, field<&c_channel::lpid>()),
    readable(kTagHpsi, field<&c_channel::hpsi>()),
    readable(kTagSrcn, field<&c_channel::srcn>(), read_bytes),
    readable(kTagFsid, field<&c_channel::fsid>(), read_long_pair),
    readable(kTagBsid, field<&c_channel::bsid>(), read_long_pair),
    readable(kTagRcmo, {}, read_rcmo),
});

template <size_t N>
constexpr std::array<c_channel_attr, N> sorted(std::array<c_channel_attr, N> rows) {
    std::sort(rows.begin(), rows.end(),
              [](const c_channel_attr& a, const c_channel_attr& b) { return a.tag < b.tag; });
    return rows;
}

constexpr auto kTable = sorted(kRows);

// The tags alone, in the table's order: the search touches a few cache lines, not rows.
template <size_t N>
constexpr std::array<uint32_t, N> tags_of(const std::array<c_channel_attr, N>& rows) {
    std::array<uint32_t, N> tags{};
    for (size_t i = 0; i < N; ++i) tags[i] = rows[i].tag;
    return tags;
}

constexpr auto kTags = tags_of(kTable);

static_assert(std::adjacent_find(kTags.begin(), kTags.end()) == kTags.end(),
              "a tag has one row");

// Every row's data fits its kind.
constexpr bool rows_fit_their_kinds() {
    for (const c_channel_attr& row : kTable) {
        const bool needs_field = row.write == write_engine || row.write == write_stored ||
                                 row.write == write_bus || row.read == read_value ||
                                 row.read == read_bytes || row.read == read_long_pair;
        if (needs_field && !row.field.at) return false;
        if (row.write == write_engine && row.field.width != 1 && row.field.width != 2)
            return false;
        if ((row.write == write_stored || row.write == write_bus) &&
            (row.field.width != 1 || row.flag == kNoFlag || (row.flag & kEqFlagBit)))
            return false;
        if (row.read == read_value && row.field.width != 1 && row.field.width != 2 &&
            row.field.width != 4)
            return false;
        if (row.read == read_long_pair && row.field.width != 8) return false;
    }
    return true;
}
static_assert(rows_fit_their_kinds());

}  // namespace

const c_channel_attr* find_channel_attr(uint32_t tag) {
    const auto it = std::lower_bound(kTags.begin(), kTags.end(), tag);
    if (it == kTags.end() || *it != tag) return nullptr;
    return &kTable[size_t(it - kTags.begin())];
}

std::span<const c_channel_attr> channel_attrs() {
    return kTable;
}

}  // namespace acl
