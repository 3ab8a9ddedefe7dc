// Bringing the mixing engine back in step with the console after the engine came back (or when
// the host asks with CMND 6), and writing back the engine tables the console keeps for it.
//
// The engine forgets everything when it restarts. The console logic gives it back what the
// engine cannot get from anywhere else: the fader levels last confirmed (sent without waiting,
// as fader levels always are), then it forgets the channels' ON switches and sources, which the
// active show profile loads again, and finally the four engine tables (selectors, INDE, TM01,
// TM02), written in key order to the engine objects M000..M999.
//
// Locking: the fader levels go out while every channel is held exclusively, so no channel
// changes between its level and its reset; the show is requested with nothing held. The tables
// are written under the table mutex, which keeps them from changing while they are sent; their
// results are not checked (an engine that does not answer costs the writes' own time-outs).

#include "common/platform/log.h"
#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/rpl_req.h"
#include "mixlogic/runtime/uis.h"

namespace {

constexpr int32_t kActiveShow = -4;

// M000..M999: "M" and the three decimal digits of key mod 1000.
constexpr uint32_t table_obj(uint16_t key) {
    const unsigned n = key % 1000u;
    return (uint32_t('M') << 24) | (uint32_t('0' + n / 100) << 16) |
           (uint32_t('0' + n / 10 % 10) << 8) | uint32_t('0' + n % 10);
}

static_assert(table_obj(7) == FCC("M007") && table_obj(1234) == FCC("M234"));

}  // namespace

void c_acl::restore_rpl() {
    c_channel_lock_grp grp(*this);
    host_log(quenda::kLogInfo, "restoring rpl");
    if (!grp.lock_excl()) return;
    for (unsigned k = 0; k < m_channels.size(); ++k) {
        if (!channel_configured(k)) continue;
        c_channel& ch = m_channels[k];
        CMsg2 level(4);
        level.SetTag(kTagWrni);
        level.SetShort(acl_fader_tag(k), uint16_t(ch.fagn));
        rpl_post_wrni(peers(), &level);
        ch.onsw = 0;
        ch.srci = 0;
        ch.fsid[0] = 0;
        ch.fsid[1] = 0;
        ch.psid = 0;
    }
    grp.unlock(false);
    m_peers.host->request_show(kActiveShow);
    restore_rpl_maps();
}

void c_acl::restore_rpl_maps() {
    std::lock_guard lock(m_tbl_mutex);
    for (const auto& [key, value] : m_nsel_tbl)
        rpl_write_nsel(peers(), table_obj(key), nullptr, value);
    for (const auto& [key, value] : m_inde_tbl)
        rpl_write_u8_n(peers(), 1, table_obj(key), kTagInde, nullptr, value);
    for (const auto& [key, value] : m_tm01_tbl)
        rpl_write_u32(peers(), table_obj(key), kTagTm01, nullptr, value);
    for (const auto& [key, value] : m_tm02_tbl)
        rpl_write_u32(peers(), table_obj(key), kTagTm02, nullptr, value);
}
