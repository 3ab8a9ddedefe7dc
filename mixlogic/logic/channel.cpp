// The channel record: its construction, the EQ record's change report, and the compound lock
// groups that channel operations take together with the monitors.
//
// A channel record is built once, inside the console object, and lives as long as it; the
// console tells each record its index, object tag and console after building the 64 records. Its
// fresh values are those of a channel with no source loaded, so the source members go through the
// same reset a removed source gets (and the SRCI change flag is set, as after any such reset).
//
// The lock groups here list the members of the console they were built over in a fixed order
// (the 64 channels, then the monitors, then the console layer lock) with the mode each member asks
// for; the lock manager grants a group whole or not at all. An operation raises its own channel to
// exclusive in its own copy of a group before locking it (acl_groups.h). None of these groups is
// ever kept beyond the operation that built it.
#include <cstring>

#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"

namespace acl {

namespace {

// Member slots after the 64 channels.
constexpr size_t kCrMonSlot = 64;
constexpr size_t kCrHpSlot = 65;
constexpr size_t kPreviewSlot = 66;
constexpr size_t kLayerSlot = 68;

template <size_t N>
void add_channels(c_acl& console, std::array<c_attrb_lock*, N>& locks) {
    for (size_t i = 0; i < 64; ++i) locks[i] = &console.m_channels[i].attrb_lock;
}

template <size_t N>
void add_monitors(c_acl& console, std::array<c_attrb_lock*, N>& locks, size_t count) {
    c_attrb_lock* monitors[4] = {&console.m_cr_mon.attrb_lock, &console.m_cr_hp.attrb_lock,
                                 &console.m_preview.attrb_lock, &console.m_studio.attrb_lock};
    for (size_t i = 0; i < count; ++i) locks[kCrMonSlot + i] = monitors[i];
}

}  // namespace

void c_eq::add_changed_to_msg(CMsg2* msg) {
    if (!msg) return;
    // The report order: the four byte attributes, then the six 16-bit ones.
    static constexpr uint32_t kOrder[kChanges] = {
        kTagEqac, kTagEqty, kTagEqhm, kTagEqlm, kTagEqhf,
        kTagEqmf, kTagEqlf, kTagEqhg, kTagEqmg, kTagEqlg,
    };
    for (uint32_t tag : kOrder) {
        uint8_t* flag = changed_flag(tag);
        if (!flag || !*flag) continue;
        bool stored = false;
        if (const uint8_t* b = byte_member(tag))
            stored = msg->SetByte(tag, *b);
        else if (const uint16_t* s = u16_member(tag))
            stored = msg->SetShort(tag, *s);
        if (stored) *flag = 0;
    }
}

uint8_t* c_eq::byte_member(uint32_t tag) {
    switch (tag) {
        case kTagEqty:
            return &eqty;
        case kTagEqac:
            return &eqac;
        case kTagEqhm:
            return &eqhm;
        case kTagEqlm:
            return &eqlm;
        default:
            return nullptr;
    }
}

uint16_t* c_eq::u16_member(uint32_t tag) {
    // The gains are signed; the engine and the host carry them as 16-bit items all the same.
    switch (tag) {
        case kTagEqhf:
            return &eqhf;
        case kTagEqmf:
            return &eqmf;
        case kTagEqlf:
            return &eqlf;
        case kTagEqhg:
            return reinterpret_cast<uint16_t*>(&eqhg);
        case kTagEqmg:
            return reinterpret_cast<uint16_t*>(&eqmg);
        case kTagEqlg:
            return reinterpret_cast<uint16_t*>(&eqlg);
        default:
            return nullptr;
    }
}

bool c_eq::value_in_range(uint32_t tag, int32_t value) {
    switch (tag) {
        case kTagEqhf:
            return value >= 1250 && value <= 20000;
        case kTagEqmf:
            return value >= 125 && value <= 2000;
        case kTagEqlf:
            return value >= 20 && value <= 320;
        case kTagEqhg:
        case kTagEqmg:
        case kTagEqlg:
            return value >= -250 && value <= 150;
        default:
            return false;
    }
}

uint8_t* c_eq::changed_flag(uint32_t tag) {
    switch (tag) {
        case kTagEqac:
            return &changed[kChgEqac];
        case kTagEqty:
            return &changed[kChgEqty];
        case kTagEqhm:
            return &changed[kChgEqhm];
        case kTagEqlm:
            return &changed[kChgEqlm];
        case kTagEqhf:
            return &changed[kChgEqhf];
        case kTagEqmf:
            return &changed[kChgEqmf];
        case kTagEqlf:
            return &changed[kChgEqlf];
        case kTagEqhg:
            return &changed[kChgEqhg];
        case kTagEqmg:
            return &changed[kChgEqmg];
        case kTagEqlg:
            return &changed[kChgEqlg];
        default:
            return nullptr;
    }
}

c_channel::c_channel() {
    reset_source();
}

void c_channel::attach(c_acl* console, unsigned channel_index) {
    m_acl = console;
    index = channel_index;
    obj_tag = acl_channel_tag(channel_index);
}

const c_rpl_peers& c_channel::peers() const {
    return m_acl->peers();
}

void c_channel::reset_source() {
    srct = kSrcNone;
    srci = 0xFFFFFFFFu;
    std::memset(srcn, 0, sizeof srcn);
    std::memset(nxtn, 0, sizeof nxtn);
    std::memset(psnm, 0, sizeof psnm);
    std::memset(bfnm, 0, sizeof bfnm);
    psid = 0;
    for (uint32_t* pair : {fsid, bsid, fspt}) pair[0] = pair[1] = 0xFFFFFFFFu;
    std::memset(stream_modes, 0, sizeof stream_modes);
    changed[kChgSrci] = 1;
}

bool c_channel::c_talk_lock_grp::targets(std::array<c_attrb_lock*, 69>& locks,
                                         std::array<uint8_t, 69>& modes) {
    add_channels(m_console, locks);
    add_monitors(m_console, locks, 4);
    locks[kLayerSlot] = &m_console.m_attrb_lock;
    modes[kCrHpSlot] = kLockExcl;
    modes[kPreviewSlot] = kLockExcl;
    return true;
}

bool c_channel::c_talk_lock_grp_ex::targets(std::array<c_attrb_lock*, 69>& locks,
                                            std::array<uint8_t, 69>& modes) {
    add_channels(m_console, locks);
    add_monitors(m_console, locks, 4);
    locks[kLayerSlot] = &m_console.m_attrb_lock;
    for (size_t i = 0; i < 64; ++i) modes[i] = kLockExcl;
    return true;
}

bool c_channel::c_src_lock_grp::targets(std::array<c_attrb_lock*, 69>& locks,
                                        std::array<uint8_t, 69>& modes) {
    // A group without its channel (or a channel without its console) has nothing to stand for.
    if (!m_channel || !m_channel->m_acl) return false;
    c_acl& console = *m_channel->m_acl;
    add_channels(console, locks);
    add_monitors(console, locks, 4);
    locks[kLayerSlot] = &console.m_attrb_lock;
    for (size_t i = kCrMonSlot; i <= kLayerSlot; ++i) modes[i] = kLockExcl;
    return true;
}

bool c_channel::c_preview_lock_grp::targets(std::array<c_attrb_lock*, 67>& locks,
                                            std::array<uint8_t, 67>& modes) {
    add_channels(m_console, locks);
    add_monitors(m_console, locks, 3);
    modes[kCrMonSlot] = kLockExcl;
    modes[kCrHpSlot] = kLockExcl;
    modes[kPreviewSlot] = kLockExcl;
    return true;
}

}  // namespace acl
