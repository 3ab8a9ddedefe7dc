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

uint8_t* c_channel_attr::flag_in(c_channel& ch) const {
    if (flag == kNoFlag) return nullptr;
    if (flag & kEqFlagBit) return &ch.eq.changed[flag & ~kEqFlagBit];
    return &ch.changed[flag];
}

namespace {

constexpr uint32_t kEqacTryMs = 10000;
constexpr int32_t kCmndOffNoPulses = 7;

// ---- where a value lives ----

// A member of the channel record as a type: its width in bytes and where it is in a given
// channel. Kinds take it as a template argument, so that each row's operation reaches its member
// directly.
template <class T, class Where>
struct c_member {
    static_assert(sizeof(T) < 256);
    static constexpr uint8_t width = uint8_t(sizeof(T));
    static void* at(c_channel& ch) { return Where::at(ch); }
};

template <class Owner, auto M>
using member_type = std::remove_reference_t<decltype(std::declval<Owner&>().*M)>;

// A member of the channel record.
template <auto M>
struct where_member {
    static void* at(c_channel& ch) { return &(ch.*M); }
};
template <auto M>
using field = c_member<member_type<c_channel, M>, where_member<M>>;

// Element I of an array member of the channel record.
template <auto M, unsigned I>
struct where_element {
    static void* at(c_channel& ch) { return &(ch.*M)[I]; }
};
template <auto M, unsigned I>
using element = c_member<std::remove_extent_t<member_type<c_channel, M>>, where_element<M, I>>;

// A member of aux send S (0..3).
template <unsigned S, auto M>
struct where_aux {
    static void* at(c_channel& ch) { return &(ch.aux[S].*M); }
};
template <unsigned S, auto M>
using aux_field = c_member<member_type<c_aux_send_rec, M>, where_aux<S, M>>;

// A member of the channel's EQ.
template <auto M>
struct where_eq {
    static void* at(c_channel& ch) { return &(ch.eq.*M); }
};
template <auto M>
using eq_field = c_member<member_type<c_eq, M>, where_eq<M>>;

template <class F>
auto* member(c_channel& ch) {
    if constexpr (F::width == 1)
        return static_cast<uint8_t*>(F::at(ch));
    else if constexpr (F::width == 2)
        return static_cast<uint16_t*>(F::at(ch));
    else
        return static_cast<uint32_t*>(F::at(ch));
}

// ---- the kinds ----

template <class F>
bool write_engine(c_channel_write& w, const c_channel_attr& row) {
    static_assert(F::width == 1 || F::width == 2, "the engine takes bytes and shorts");
    c_channel& ch = w.ch;
    if constexpr (F::width == 1)
        return rpl_write_u8_locked(ch.peers(), ch.obj_tag, row.tag, member<F>(ch), uint8_t(w.value),
                                   &ch.attrb_lock, row.flag_in(ch), row.tries, row.try_ms);
    else
        return rpl_write_u16_locked(ch.peers(), ch.obj_tag, row.tag, member<F>(ch),
                                    uint16_t(w.value), &ch.attrb_lock, row.flag_in(ch));
}

template <class F>
bool write_stored(c_channel_write& w, const c_channel_attr& row) {
    static_assert(F::width == 1);
    if (!w.store_grp.lock_excl()) return false;
    *member<F>(w.ch) = uint8_t(w.value);
    if (!w.show_load) *row.flag_in(w.ch) = 1;
    w.store_grp.unlock(true);
    return true;
}

template <class F>
bool write_bus(c_channel_write& w, const c_channel_attr& row) {
    static_assert(F::width == 1);
    return w.value != 0 ? w.ch.assign_bus_on(row.tag, member<F>(w.ch), row.flag)
                        : w.ch.assign_bus_off(row.tag, member<F>(w.ch), row.flag);
}

// Byte, short or long as the member's width says.
template <class F>
void read_value(c_channel& ch, const c_channel_attr& row, CMsg2& answer) {
    static_assert(F::width == 1 || F::width == 2 || F::width == 4);
    if constexpr (F::width == 1)
        answer.SetByte(row.tag, *member<F>(ch));
    else if constexpr (F::width == 2)
        answer.SetShort(row.tag, *member<F>(ch));
    else
        answer.SetLong(row.tag, *member<F>(ch));
}

// The member as bytes, all of it (names: not necessarily terminated).
template <class F>
void read_bytes(c_channel& ch, const c_channel_attr& row, CMsg2& answer) {
    answer.SetBytes(row.tag, F::width, F::at(ch));
}

// Two longs (stream ids of both directions).
template <class F>
void read_long_pair(c_channel& ch, const c_channel_attr& row, CMsg2& answer) {
    static_assert(F::width == 8);
    answer.SetLongArray(row.tag, 2, static_cast<const uint32_t*>(F::at(ch)));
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
    const bool ok = rpl_write_u16_pair_locked(ch.peers(), ch.obj_tag, row.tag,
                                              reinterpret_cast<uint16_t(*)[2]>(&ch.pano), pair,
                                              &ch.attrb_lock, &ch.changed[kChgPano]);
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
        ok = rpl_write_u16_echo(ch.peers(), ch.obj_tag, row.tag,
                                reinterpret_cast<uint16_t*>(&ch.fatg), uint16_t(w.value));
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
constexpr c_range kAuxGain{-600, 100, e_also::no_gain};

// Row builders: each gives its kind the member and checks the data the kind needs, failing the
// build when a row lacks it.
consteval void require(bool holds, const char* what) {
    if (!holds) throw what;
}
consteval void require_channel_flag(uint8_t flag) {
    require(flag != kNoFlag && !(flag & kEqFlagBit), "the kind sets a channel change flag");
}

// Written to the engine (taking its echo) and read back as stored.
template <class F>
consteval c_channel_attr engine(uint32_t tag, uint8_t flag, c_range range = {},
                                uint8_t tries = kRplTries, uint32_t try_ms = 0) {
    require(flag != kNoFlag, "an engine write sets a change flag");
    return {.tag = tag,
            .flag = flag,
            .range = range,
            .tries = tries,
            .try_ms = try_ms,
            .write = write_engine<F>,
            .read = read_value<F>};
}
// Stored in the record alone and read back.
template <class F>
consteval c_channel_attr stored(uint32_t tag, uint8_t flag) {
    require_channel_flag(flag);
    return {.tag = tag, .flag = flag, .write = write_stored<F>, .read = read_value<F>};
}
// A bus assignment, read back as stored.
template <class F>
consteval c_channel_attr bus(uint32_t tag, uint8_t flag) {
    require_channel_flag(flag);
    return {.tag = tag, .flag = flag, .write = write_bus<F>, .read = read_value<F>};
}
// A row written by an operation of its own and read back as stored.
template <class F>
consteval c_channel_attr read_back(c_channel_attr row) {
    row.read = read_value<F>;
    return row;
}
// Read only.
template <class F>
consteval c_channel_attr readable(uint32_t tag) {
    return {.tag = tag, .read = read_value<F>};
}

constexpr auto kRows = std::to_array<c_channel_attr>({
    // Switching, mute, preview and the buses.
    read_back<field<&c_channel::onsw>>({.tag = kTagOnsw, .mark = kMark, .write = write_onsw}),
    read_back<field<&c_channel::mute>>({.tag = kTagMute, .mark = kNoMark, .write = write_mute}),
    read_back<field<&c_channel::prev>>({.tag = kTagPrev, .mark = kMark, .write = write_prev}),
    engine<element<&c_channel::pgm, 0>>(kTagPgm1, kChgPgm1 + 0, {}, 1),
    engine<element<&c_channel::pgm, 1>>(kTagPgm2, kChgPgm1 + 1, {}, 1),
    engine<element<&c_channel::pgm, 2>>(kTagPgm3, kChgPgm1 + 2, {}, 1),
    read_back<element<&c_channel::pgm, 3>>({.tag = kTagPgm4, .write = write_pgm4}),
    bus<field<&c_channel::rec1>>(kTagRec1, kChgRec1),
    bus<field<&c_channel::pho1>>(kTagPho1, kChgPho1),

    // Aux sends.
    engine<aux_field<0, &c_aux_send_rec::aux>>(kTagAux1, kChgAux1 + 0),
    engine<aux_field<1, &c_aux_send_rec::aux>>(kTagAux2, kChgAux1 + 1),
    engine<aux_field<2, &c_aux_send_rec::aux>>(kTagAux3, kChgAux1 + 2),
    engine<aux_field<3, &c_aux_send_rec::aux>>(kTagAux4, kChgAux1 + 3),
    engine<aux_field<0, &c_aux_send_rec::pf>>(kTagA1pf, kChgA1pf + 0),
    engine<aux_field<1, &c_aux_send_rec::pf>>(kTagA2pf, kChgA1pf + 1),
    engine<aux_field<2, &c_aux_send_rec::pf>>(kTagA3pf, kChgA1pf + 2),
    engine<aux_field<3, &c_aux_send_rec::pf>>(kTagA4pf, kChgA1pf + 3),
    engine<aux_field<0, &c_aux_send_rec::gn>>(kTagA1gn, kChgA1gn + 0, kAuxGain),
    engine<aux_field<1, &c_aux_send_rec::gn>>(kTagA2gn, kChgA1gn + 1, kAuxGain),
    engine<aux_field<2, &c_aux_send_rec::gn>>(kTagA3gn, kChgA1gn + 2, kAuxGain),
    engine<aux_field<3, &c_aux_send_rec::gn>>(kTagA4gn, kChgA1gn + 3, kAuxGain),

    // EQ.
    engine<eq_field<&c_eq::eqty>>(kTagEqty, eq_flag(c_eq::kChgEqty)),
    engine<eq_field<&c_eq::eqhm>>(kTagEqhm, eq_flag(c_eq::kChgEqhm)),
    engine<eq_field<&c_eq::eqlm>>(kTagEqlm, eq_flag(c_eq::kChgEqlm)),
    engine<eq_field<&c_eq::eqac>>(kTagEqac, eq_flag(c_eq::kChgEqac), {}, kRplTries, kEqacTryMs),
    engine<eq_field<&c_eq::eqhf>>(kTagEqhf, eq_flag(c_eq::kChgEqhf), kEqRange),
    engine<eq_field<&c_eq::eqmf>>(kTagEqmf, eq_flag(c_eq::kChgEqmf), kEqRange),
    engine<eq_field<&c_eq::eqlf>>(kTagEqlf, eq_flag(c_eq::kChgEqlf), kEqRange),
    engine<eq_field<&c_eq::eqhg>>(kTagEqhg, eq_flag(c_eq::kChgEqhg), kEqRange),
    engine<eq_field<&c_eq::eqmg>>(kTagEqmg, eq_flag(c_eq::kChgEqmg), kEqRange),
    engine<eq_field<&c_eq::eqlg>>(kTagEqlg, eq_flag(c_eq::kChgEqlg), kEqRange),

    // Dynamics, phase, pan and the direct-out gain.
    engine<field<&c_channel::ngac>>(kTagNgac, kChgNgac),
    engine<field<&c_channel::coac>>(kTagCoac, kChgCoac),
    engine<field<&c_channel::deac>>(kTagDeac, kChgDeac),
    engine<field<&c_channel::ngth>>(kTagNgth, kChgNgth, {-500, 0}),
    engine<field<&c_channel::nggn>>(kTagNggn, kChgNggn, {-300, 0}),
    engine<field<&c_channel::coth>>(kTagCoth, kChgCoth, {-300, 0}),
    engine<field<&c_channel::deth>>(kTagDeth, kChgDeth, {-200, 0}),
    engine<field<&c_channel::cort>>(kTagCort, kChgCort, {10, 160, e_also::all_ones}),
    engine<field<&c_channel::dert>>(kTagDert, kChgDert, {10, 80, e_also::all_ones}),
    engine<field<&c_channel::dytg>>(kTagDytg, kChgDytg, {-200, 200}),
    engine<field<&c_channel::como>>(kTagComo, kChgComo, {1, 2}),
    engine<field<&c_channel::bfdg>>(kTagBfdg, kChgBfdg),
    engine<field<&c_channel::phas>>(kTagPhas, kChgPhas),
    {.tag = kTagPano, .items = e_items::any, .echo = false, .write = write_pano, .read = read_pano},

    // Signal mode, locks, timer and the fader trim; MLCK, FATL and ATMR live in the record only.
    read_back<field<&c_channel::mode>>({.tag = kTagMode, .write = write_mode}),
    stored<field<&c_channel::mlck>>(kTagMlck, kChgMlck),
    stored<field<&c_channel::fatl>>(kTagFatl, kChgFatl),
    stored<field<&c_channel::atmr>>(kTagAtmr, kChgAtmr),
    read_back<field<&c_channel::fatg>>(
        {.tag = kTagFatg, .range = {-250, 250}, .write = write_fatg}),

    // Feed, ready, source and commands.
    read_back<field<&c_channel::fsmo>>(
        {.tag = kTagFsmo, .items = e_items::bytes, .write = write_fsmo}),
    {.tag = kTagRdcm, .mark = kNoMark, .echo = false, .write = write_rdcm},
    read_back<field<&c_channel::srci>>(
        {.tag = kTagSrci, .items = e_items::longs, .write = write_srci}),
    read_back<field<&c_channel::psid>>({.tag = kTagPsid,
                                        .items = e_items::longs,
                                        .mark = kNoMark,
                                        .echo = false,
                                        .write = write_psid}),
    {.tag = kTagCmnd, .write = write_cmnd},

    // Talk and the individual headphones.
    read_back<field<&c_channel::ttcr>>({.tag = kTagTtcr, .mark = kNoMark, .write = write_talk}),
    read_back<field<&c_channel::ttst>>({.tag = kTagTtst, .mark = kNoMark, .write = write_talk}),
    read_back<field<&c_channel::ttpv>>({.tag = kTagTtpv, .mark = kNoMark, .write = write_talk}),
    {.tag = kTagTbck, .mark = kNoMark, .echo = false, .write = write_talk},
    read_back<field<&c_channel::hpgn>>({.tag = kTagHpgn, .write = write_hp}),
    {.tag = kTagHptg, .items = e_items::any, .echo = false, .write = write_hptg},
    {.tag = kTagHpp1,
     .items = e_items::any,
     .echo = false,
     .write = write_hp_preset,
     .read = read_hp_preset},
    {.tag = kTagHpp2,
     .items = e_items::any,
     .echo = false,
     .write = write_hp_preset,
     .read = read_hp_preset},

    // Read only.
    readable<field<&c_channel::ttox>>(kTagTtox),
    readable<field<&c_channel::sdsp>>(kTagSdsp),
    readable<field<&c_channel::srct>>(kTagSrct),
    readable<field<&c_channel::fsse>>(kTagFsse),
    readable<field<&c_channel::fstt>>(kTagFstt),
    readable<field<&c_channel::bfen>>(kTagBfen),
    readable<field<&c_channel::grps>>(kTagGrps),
    readable<field<&c_channel::hptt>>(kTagHptt),
    readable<field<&c_channel::hpre>>(kTagHpre),
    readable<field<&c_channel::hpse>>(kTagHpse),
    readable<field<&c_channel::fagn>>(kTagFagn),
    readable<field<&c_channel::tbvo>>(kTagTbvo),
    readable<field<&c_channel::enbl>>(kTagEnbl),
    readable<field<&c_channel::lpid>>(kTagLpid),
    readable<field<&c_channel::hpsi>>(kTagHpsi),
    {.tag = kTagSrcn, .read = read_bytes<field<&c_channel::srcn>>},
    {.tag = kTagFsid, .read = read_long_pair<field<&c_channel::fsid>>},
    {.tag = kTagBsid, .read = read_long_pair<field<&c_channel::bsid>>},
    {.tag = kTagRcmo, .read = read_rcmo},
});

template <size_t N>
constexpr std::array<c_channel_attr, N> sorted(std::array<c_channel_attr, N> rows) {
    std::sort(rows.begin(), rows.end(),
              [](const c_channel_attr& a, const c_channel_attr& b) { return a.tag < b.tag; });
    return rows;
}

constexpr auto kTable = sorted(kRows);

// The tags alone, in the table's order.
template <size_t N>
constexpr std::array<uint32_t, N> tags_of(const std::array<c_channel_attr, N>& rows) {
    std::array<uint32_t, N> tags{};
    for (size_t i = 0; i < N; ++i) tags[i] = rows[i].tag;
    return tags;
}

constexpr auto kTags = tags_of(kTable);

static_assert(std::adjacent_find(kTags.begin(), kTags.end()) == kTags.end(), "a tag has one row");

// The look-up index (channel_attrs.h): the first multiplier of a fixed sequence that gives every
// tag a slot of its own.
constexpr size_t kSlots = size_t(1) << kChannelAttrSlotBits;
constexpr uint8_t kNoRow = kNoChannelAttr;
static_assert(kTable.size() < kNoRow);

constexpr uint32_t collision_free_multiplier() {
    uint32_t multiplier = 0x9E3779B1u;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::array<bool, kSlots> used{};
        bool collided = false;
        for (uint32_t tag : kTags) {
            const uint32_t slot = channel_attr_slot(tag, multiplier);
            collided = used[slot];
            if (collided) break;
            used[slot] = true;
        }
        if (!collided) return multiplier;
        multiplier = (multiplier * 1664525u + 1013904223u) | 1u;
    }
    return 0;
}

constexpr uint32_t kMultiplier = collision_free_multiplier();
static_assert(kMultiplier != 0, "no multiplier keeps the tags apart: widen kChannelAttrSlotBits");

constexpr std::array<uint8_t, kSlots> slot_index() {
    std::array<uint8_t, kSlots> index{};
    index.fill(kNoRow);
    for (size_t i = 0; i < kTags.size(); ++i)
        index[channel_attr_slot(kTags[i], kMultiplier)] = uint8_t(i);
    return index;
}

constexpr auto kSlotIndex = slot_index();

}  // namespace

constinit const c_channel_attr_index kChannelAttrIndex{kMultiplier, kSlotIndex.data(),
                                                       kTable.data()};

}  // namespace acl
