// The attributes of a channel as data: one row per attribute tag, saying how a write (WRIN)
// of it is taken and how a read (READ) of it is answered. The channel's request handlers
// (channel_msg.cpp) look a tag up here and run the row's operations; they know no tag themselves.
//
// A row names
//   - the change flag the watch task reads for the attribute (`flag`: a channel flag, an EQ flag,
//     none);
//   - the items a write takes (`items`: any numeric item, or a long or byte item only; the
//     operations of their own check other item types themselves) and the values it accepts
//     (`range`), both checked before anything else is done for the item;
//   - the write operation (`write`), one of the kinds below or an operation of the attribute's
//     own, with the data the kind needs (tries and per-try time-out of an engine write), whether
//     the request item is echoed when the write takes effect (`echo`; an operation that echoes
//     in another form adds its item itself) and how it marks the show (`mark`);
//   - the read operation (`read`): the stored value at its width, or an answer of its own.
// The member of the channel record that holds the value is the argument of the row's kinds
// (channel_attrs.cpp), so each row's operation reaches its member without a further look-up.
// A null operation means the verb does not serve the tag: a write of it is dropped without a
// word, a read of it is left out of the answer.
//
// The kinds, and the locks each takes:
//   write_engine    the value goes to the mixing engine and the record takes the engine's echo;
//                   the write holds the channel's `attrb_lock` for the whole exchange (rpl_req.h)
//   write_stored    the record alone, under the channel's `attrb_lock` held exclusively for the
//                   store
//   write_bus       a bus assignment with its own on/off operations (c_channel::assign_bus_on/off)
//   read_value      byte, short or long as the member's width says
//   read_bytes      the member's bytes, all of them
//   read_long_pair  two longs
// Every read runs under the shared hold of the channel that the read handler keeps over the
// whole answer.
//
// Adding an attribute is adding its row to the table in channel_attrs.cpp, in any order: the
// table is sorted and its lookup index built at compile time, and the build fails when a tag has
// two rows or a row lacks what its kind needs. An attribute that is written or read in a way of
// its own gets a function there, named by its row.
//
// The table is constant and built at compile time; any thread may look in it. The operations run
// on the transaction serving the request, as the handlers do.
#pragma once

#include <cstdint>

#include "common/cmsg/cmsg2.h"
#include "mixlogic/logic/channel.h"
#include "mixlogic/logic/rpl_req.h"

class c_txn_dscr;
class c_attrb_lock_grp;

namespace acl {

// How a row's item marks the show when it takes effect (channel.h: change flags; acl.h: the
// show-modified state): not at all, as a change of the channel, or as a change of the channel
// that also tells the host that the console now differs from the loaded show.
enum e_mark : uint8_t { kNoMark = 0, kMark = 1, kMarkPlus = 2 };

// The items a row's write takes before its operation runs.
enum class e_items : uint8_t {
    numeric,  // long, byte or short (types 1, 7, 8)
    longs,    // long only
    bytes,    // byte only
    any,      // checked by the operation of its own
};

// The values a row's write accepts, the numeric item read as signed at its width.
struct c_range {
    enum class e_also : uint8_t {
        none,
        no_gain,   // -32768 too ("no gain")
        all_ones,  // the 16-bit all-ones too, however the item carries it
        eq,        // the EQ's own ranges (c_eq::value_in_range), bounds unused
    };
    int32_t lo = INT32_MIN;
    int32_t hi = INT32_MAX;
    e_also also = e_also::none;

    [[nodiscard]] bool admits(uint32_t tag, int32_t value) const {
        if (also == e_also::eq) return c_eq::value_in_range(tag, value);
        if (value >= lo && value <= hi) return true;
        if (also == e_also::no_gain) return value == -32768;
        if (also == e_also::all_ones) return value == -1 || value == 0xFFFF;
        return false;
    }
};

// Change flags of a row: a channel flag (kChg... of channel.h) as it is, an EQ flag
// (c_eq::kChg...) through eq_flag, or none.
inline constexpr uint8_t kNoFlag = 0xFF;
inline constexpr uint8_t kEqFlagBit = 0x80;
constexpr uint8_t eq_flag(uint8_t eq_change) {
    return uint8_t(kEqFlagBit | eq_change);
}

// One item of a write request being served, with everything its operation may need.
struct c_channel_write {
    c_channel& ch;
    c_txn_dscr* txn;
    CMsg2* msg;  // the request (the headphone operations read the items around)
    CMsg2Item& item;
    int32_t value;  // the item's numeric value, signed as its width says; 0 for other items
    CMsg2& answer;
    c_attrb_lock_grp& store_grp;  // the channel's attrb_lock, for stores without the engine
    bool show_load;               // the show profile service sent the request
    e_mark mark;                  // the row's; an operation may lower it for the item at hand
};

struct c_channel_attr;
using channel_write_fn = bool (*)(c_channel_write& w, const c_channel_attr& row);
using channel_read_fn = void (*)(c_channel& ch, const c_channel_attr& row, CMsg2& answer);

// One attribute (see the top of the file). The defaults are those of most rows: any numeric item,
// any value, echoed, marking the show (mark+).
struct c_channel_attr {
    uint32_t tag = 0;
    uint8_t flag = kNoFlag;
    e_items items = e_items::numeric;
    c_range range{};
    uint8_t tries = kRplTries;  // of an engine write
    uint32_t try_ms = 0;        // 0: the connector's default (rpl_req.h)
    e_mark mark = kMarkPlus;
    bool echo = true;
    channel_write_fn write = nullptr;
    channel_read_fn read = nullptr;

    // The row's change flag in ch, or null.
    uint8_t* flag_in(c_channel& ch) const;
};

// The look-up: a dense index without a search. A multiplicative hash of the tag, with a
// multiplier chosen at compile time so that no two tags of the table share a slot, names the
// row, and the row's tag confirms it: one multiply and two loads whatever the tag, where a search
// (or a switch) pays a mispredicted branch at several of its steps. Built with the table.
inline constexpr unsigned kChannelAttrSlotBits = 10;
inline constexpr uint8_t kNoChannelAttr = 0xFF;
struct c_channel_attr_index {
    uint32_t multiplier;
    const uint8_t* slots;  // 1 << kChannelAttrSlotBits row numbers, kNoChannelAttr for none
    const c_channel_attr* rows;
};
extern const c_channel_attr_index kChannelAttrIndex;

constexpr uint32_t channel_attr_slot(uint32_t tag, uint32_t multiplier) {
    return uint32_t(tag * multiplier) >> (32 - kChannelAttrSlotBits);
}

// The row of `tag`, or null.
inline const c_channel_attr* find_channel_attr(uint32_t tag) {
    const c_channel_attr_index& x = kChannelAttrIndex;
    const uint8_t i = x.slots[channel_attr_slot(tag, x.multiplier)];
    if (i == kNoChannelAttr || x.rows[i].tag != tag) return nullptr;
    return &x.rows[i];
}

}  // namespace acl
