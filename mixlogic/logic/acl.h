// The console logic: layer 2 ("acl"), the whole state of the mixing console and its rules.
//
// The program's composition (mixlogic/main.cpp) builds one console with the slot pool it runs on,
// the mixing-engine connector and the host link; tests build a fresh one for each case. It holds
// the 64 channels, the four monitors, the console-wide attributes (timer mode and type, master
// control lock map, show-change state, record mode, meter source, matrix selections) and the
// change flags that the attribute watch task copies into the active show profile. The channels
// and monitors are built with it and keep a pointer back to it, which is how their operations
// reach the console-wide state, the other objects and the console's peers. Requests reach it
// through `handle_msg` (the dispatcher) on the transaction that posts them: the host link, the
// show profile service, the mixing-engine connector's indications and the web pages. It drives
// the mixing engine through the requests of rpl_req.h, handing each its peers (`peers()`),
// answers the host with indications, and writes logic-port outputs through logic_ports.h.
//
// Changes made by anybody but the show profile service set change flags; the first such change
// after a show was loaded tells the host that the console now differs from the show (SCHG 1).
//
// Locking: the layer attribute lock (`m_attrb_lock`) guards the console-wide attributes, the open
// flag and the watch transaction id; the show-modified lock guards SCHG's test and the change
// flags; the table mutex the four engine tables. Channels and monitors carry their own attribute
// locks, which operations take through the compound groups `c_channel_lock_grp` (all channels),
// `c_path_lock_grp` (all channels and the four monitors) and the groups of channel.h, each built
// over the console it locks. No handler holds a lock while it waits for the mixing engine except
// where the operation says so.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/cmsg/cmsg2.h"
#include "common/platform/c_mutex.h"
#include "mixlogic/logic/acl_groups.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/acl_util.h"
#include "mixlogic/logic/channel.h"
#include "mixlogic/logic/monitors.h"
#include "mixlogic/logic/rpl_req.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/txn.h"

class c_svsr;
class c_uis;

class c_acl : public c_layer {
public:
    using c_eq = acl::c_eq;
    using c_channel = acl::c_channel;
    using c_mon_base = acl::c_mon_base;
    using c_cr_mon = acl::c_cr_mon;
    using c_cr_hp = acl::c_cr_hp;
    using c_preview = acl::c_preview;
    using c_studio = acl::c_studio;

    class c_channel_lock_grp;
    class c_path_lock_grp;

    // The watch task: runs its console's attribute watch loop on its own transaction while the
    // layer is open.
    class c_attrb_watch_task_dscr : public c_txn_dscr::c_task_dscr {
    public:
        explicit c_attrb_watch_task_dscr(c_acl& console) : m_console(console) {}
        void run() override;

    private:
        c_acl& m_console;
    };

    // Indices of the console change flags.
    enum : uint8_t {
        kFlagGeneral = 0,
        kFlagCrmo = 1,
        kFlagCrhp = 2,
        kFlagPrev = 3,
        kFlagStmo = 4,
        kFlagAux = 5,
        kFlagTtcr = 6,
        kFlagMet = 7,
    };

    // The slot pool the console runs on, the mixing-engine connector its requests go to and the
    // host link its indications go to; all three outlive the console. The pool is known from here
    // on; the console still has to be registered with it to be served.
    c_acl(c_txn_pool& pool, c_layer& connector, c_uis& host);
    ~c_acl() override;

    // The peers every request and indication of this console is handed.
    const c_rpl_peers& peers() const { return m_peers; }
    // The engine supervisor of the console's pool (layer 0), null without one.
    c_svsr* supervisor() const;
    // Channel index 0..63 is configured (the supervisor's configured-channel table). Out-of-range
    // indices, or a pool without a supervisor: not.
    bool channel_configured(unsigned index) const;
    // The surround setting of the supervisor's configuration: the meter object is MET2 when on,
    // MET4 when off.
    bool surround() const;

    bool open() override;
    void close() override;
    // The dispatcher: INDI to the host, NEST/READ/WRIN/WRNI to their handlers; always true.
    bool handle_msg(c_txn_dscr* txn, CMsg2* msg) override;

    // Dispatcher parts.
    void on_wrni(CMsg2* msg);
    void on_wrin(c_txn_dscr* txn, CMsg2* msg);
    void on_read(CMsg2* msg);
    void on_nest(c_txn_dscr* txn, CMsg2* msg);

    // Console operations.
    bool set_mon_switch(bool on);
    bool update_mon_switch_display();
    bool send_channel_state();
    bool preview_off_all_channels();
    bool restore_channel_previews();
    void cancel_deferred_loads();
    void mark_show_modified(uint8_t* flag, bool indicate);
    void send_talk_indi();
    // The meter object of the console's monitor switch: MET2 with surround, else MET4.
    uint32_t meter_obj() const;

    // The engine brought back in step after it returned (CMND 6 too), and the stored tables.
    void restore_rpl();
    void restore_rpl_maps();

    // The watch task's body. Stands for the attribute watch loop, which is not written yet:
    // until it exists it only sleeps in 1 s steps until its transaction is stopped.
    void attrb_watch_loop(c_txn_dscr* txn);

    // Commands whose operations come with later code (CMND 0 to 4). Until that code exists each
    // logs "acl: CMND n not handled" at level 6, does nothing and returns false (not echoed).
    bool update_mon();                               // CMND 0: monitors' mute, dim, warning
    bool close_all_previews();                       // CMND 1: the preview's close_all_ex
    bool close_all_talk();                           // CMND 2: the talkback control's close_all
    bool reset_dimming_and_mute_all();               // CMND 3: dimming and mute off everywhere
    bool apply_show_channels(const uint8_t* block);  // CMND 4: the 6912-byte channel block
    // Stands for cancelling the deferred source loading of aux returns 1 and 2 (the aux returns
    // are not built yet): logs "acl: aux return loads not handled" at level 6, cancels nothing.
    void cancel_aux_return_loads();

    // Monitor display texts (CRSR and STSR blocks of the engine) and mute indications.
    bool update_mon_displays();
    bool update_studio_display();
    // Both display texts (the CR side and the studio); true when both were written.
    bool refresh_mon_displays();
    void send_mon_indis(CMsg2* cr, CMsg2* preview, CMsg2* studio);

    // Terms of the monitor rules that the aux sends and returns and the talkback control
    // contribute. Those objects are not part of the console yet: until they are, these report
    // them idle (nothing muted, nothing dimmed).
    bool aux_returns_mute_cr();      // an aux return with a CR microphone ON, recording, previewed
    bool aux_returns_mute_studio();  // an aux return with the studio microphone ON or recording
    bool talk_or_aux_dims_cr();      // talk to studio/external, channel talk flags, aux previews
    bool talk_dims_studio();         // talk to studio

    // Fader confirmations (channel_fader.cpp). Levels go to the engine at once on the host
    // frame's transaction; one transaction of the console confirms the newest level of every
    // channel once it has been quiet for 50 ms, and runs only while some level waits for that.
    class c_fader_confirm_task_dscr : public c_txn_dscr::c_task_dscr {
    public:
        explicit c_fader_confirm_task_dscr(c_acl& console) : m_console(console) {}
        void run() override;

    private:
        c_acl& m_console;
    };
    // Channel k's level of arrival seq was sent: it waits for its confirmation, and the
    // confirming transaction is started when none runs.
    void fader_level_sent(unsigned k, uint64_t seq);
    void fader_confirm_loop(c_txn_dscr* txn);
    // Confirms channel k's newest level; true when the engine answered.
    bool fader_confirm(unsigned k, c_txn_dscr* txn);

    // Channel k (0..63), or null out of range.
    c_channel* channel(unsigned k) { return k < 64 ? &m_channels[k] : nullptr; }

    // Members, in the order of the console's record.
    std::array<c_channel, 64> m_channels;
    c_cr_mon m_cr_mon;
    c_cr_hp m_cr_hp;
    c_preview m_preview;
    c_studio m_studio;
    uint8_t m_met2_srsw = 1;
    uint8_t m_rcmo_stat = 0;
    int16_t m_pgm_msgn[4] = {0, 0, 0, 0};
    uint16_t m_timer_channel = 0;
    uint16_t m_timer_count = 0;
    uint16_t m_tmrm = 1;
    uint8_t m_tmrt = 3;
    uint32_t m_prdl_lpid = 0;
    uint32_t m_utmr_lpid = 0;
    uint32_t m_dtmr_lpid = 0;
    uint32_t m_enbl = 0;
    uint8_t m_schg = 0;
    uint16_t m_mtrx_nsel[7] = {0, 0, 0, 0, 0, 0, 803};
    char m_mtrx_labl[6][10] = {};
    uint32_t m_watch_txn_id = 0;
    std::array<uint8_t, 64> m_channel_changed{};
    std::array<uint8_t, 8> m_changed{};
    c_attrb_lock m_show_modified_lock;
    std::map<uint16_t, uint16_t> m_nsel_tbl;
    std::map<uint16_t, uint8_t> m_inde_tbl;
    std::map<uint16_t, uint32_t> m_tm01_tbl;
    std::map<uint16_t, uint32_t> m_tm02_tbl;
    c_mutex m_tbl_mutex;
    // Guards the channels' fader_pending, fader_pending_seq and fader_due, and m_fader_running.
    std::mutex m_fader_mutex;
    bool m_fader_running = false;
    uint32_t m_fader_txn_id = 0;  // the confirming transaction, for a stop at close
    // How often the channel operations that stand for later code were reached (channel.h).
    acl::c_channel_seam_calls m_seam_calls;

private:
    const c_rpl_peers m_peers;
};

// All 64 channels of the console, shared (exclusive with lock_excl).
class c_acl::c_channel_lock_grp : public c_acl_compound_grp<64> {
public:
    explicit c_channel_lock_grp(c_acl& console) : m_console(console) { build(); }
    ~c_channel_lock_grp() override = default;

protected:
    bool targets(std::array<c_attrb_lock*, 64>& locks, std::array<uint8_t, 64>& modes) override;

private:
    c_acl& m_console;
};

// All 64 channels shared, then the CR monitor, the CR headphones, the preview and the studio
// exclusive: channel ON/OFF, bus assigns and the monitor rules.
class c_acl::c_path_lock_grp : public c_acl_compound_grp<68> {
public:
    explicit c_path_lock_grp(c_acl& console) : m_console(console) { build(); }
    ~c_path_lock_grp() override = default;

protected:
    bool targets(std::array<c_attrb_lock*, 68>& locks, std::array<uint8_t, 68>& modes) override;

private:
    c_acl& m_console;
};
