// One fader channel of the console: the record of everything the console logic knows about it,
// and the operations that change it.
//
// The console has 64 channels, held by the console logic (acl.h) in index order 0..63 and named
// CH01..CH64 on the wire. The console tells each channel, when it builds it, its index and the
// console it belongs to; the channel's operations reach the console-wide state, the monitors and
// the console's peers through that pointer. A record built on its own (no console) only holds
// values and answers what needs nothing else. The record keeps the attribute values last confirmed
// by the mixing engine (an attribute written to the engine takes the value the engine echoes), the
// loaded source and its type, the talk, preview and headphone state, the logic port that mirrors
// the channel to the studio furniture, and one change flag per reported attribute, which the watch
// task collects into the active show profile. A channel takes part only while the configured-
// channel table marks it (c_acl::channel_configured).
//
// Locking: every change of a channel runs while the changing transaction holds the channel's
// `attrb_lock` (exclusively, alone or as a member of one of the compound groups below); reads
// hold it in its own, shared mode. Changes that can alter a monitor's mute, dim, talk or warning
// light take one compound group over all channels and the monitors they may write, so the
// monitor rules, which scan every channel, see a stable set. The fader path alone orders its
// writes with `fader_lock` and confirms under `attrb_lock`.
//
// Change flags are set only for writes whose request did not come from the show profile service
// (MODE and FATG by every write), and cleared once the watch task has taken the value.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "common/cmsg/cmsg2.h"
#include "common/platform/deadline.h"
#include "mixlogic/logic/acl_groups.h"
#include "mixlogic/runtime/attrb_lock.h"

class c_acl;
class c_txn_dscr;
struct c_rpl_peers;

namespace acl {

// Indices of the channel change flags.
enum : uint8_t {
    kChgPano = 0,
    kChgA1gn = 1,  // ..4: A1GN..A4GN
    kChgAux1 = 5,  // ..8: AUX1..AUX4
    kChgA1pf = 9,  // ..12: A1PF..A4PF
    kChgSrci = 13,
    kChgPgm1 = 14,  // ..17: PGM1..PGM4
    kChgRec1 = 18,
    kChgPho1 = 19,
    kChgOnsw = 20,
    kChgPrev = 21,
    kChgFsmo = 22,
    kChgMode = 23,
    kChgMlck = 24,
    kChgFatg = 25,
    kChgFatl = 26,
    kChgPhas = 27,
    kChgAtmr = 28,
    kChgNgac = 29,
    kChgCoac = 30,
    kChgDeac = 31,
    kChgNgth = 32,
    kChgCort = 33,
    kChgCoth = 34,
    kChgDert = 35,
    kChgDeth = 36,
    kChgNggn = 37,
    kChgComo = 38,
    kChgDytg = 39,
    kChgBfdg = 40,
    kChgHpgn = 41,
    kChannelChangeFlags = 42,
};

// Source types (SRCT) of the loaded source.
enum : uint8_t {
    kSrcNone = 0,
    kSrcOperator = 1,
    kSrcCrGuest = 2,
    kSrcStudioGuest = 3,
    kSrcLine = 4,
    kSrcPhone = 5,
    kSrcCodec = 6,
    kSrcCrProducer = 7,
    kSrcPlayer = 8,
    kSrcExtMic = 9,
};

// Logic-port output values.
enum : uint8_t { kPinOff = 0x80, kPinOn = 0xC0, kPinPulse = 0xCA };

// Source types 1, 2 and 7: microphones in the control room.
constexpr bool is_cr_mic_type(uint8_t srct) {
    return srct == kSrcOperator || srct == kSrcCrGuest || srct == kSrcCrProducer;
}

// The EQ of a channel and of the CR headphones. Change flags in the order EQAC, EQTY, EQHM,
// EQLM, EQHF, EQMF, EQLF, EQHG, EQMG, EQLG.
class c_eq {
public:
    enum : uint8_t {
        kChgEqac = 0,
        kChgEqty,
        kChgEqhm,
        kChgEqlm,
        kChgEqhf,
        kChgEqmf,
        kChgEqlf,
        kChgEqhg,
        kChgEqmg,
        kChgEqlg,
        kChanges
    };

    uint8_t eqty = 1;
    uint8_t eqac = 0;
    uint16_t eqhf = 16000;
    int16_t eqhg = 0;
    uint8_t eqhm = 1;
    uint16_t eqmf = 1000;
    int16_t eqmg = 0;
    uint16_t eqlf = 25;
    int16_t eqlg = 0;
    uint8_t eqlm = 1;
    std::array<uint8_t, kChanges> changed{};

    // Puts every changed EQ attribute into msg (replacing an item of the same tag) and clears
    // its flag; a flag whose item msg refuses stays set.
    void add_changed_to_msg(CMsg2* msg);
    // The member and the change flag of an EQ attribute tag; null for other tags.
    uint8_t* byte_member(uint32_t tag);
    uint16_t* u16_member(uint32_t tag);
    uint8_t* changed_flag(uint32_t tag);
    // The values a 16-bit EQ attribute accepts (frequencies in Hz, gains in 0.1 dB), the value
    // read as a signed 16-bit number; false for any other tag.
    static bool value_in_range(uint32_t tag, int32_t value);
};

// One aux send of a channel.
struct c_aux_send_rec {
    uint8_t aux = 0;    // AUXn: assigned
    uint8_t pf = 0;     // AnPF: pre/post fader
    int16_t gn = -600;  // AnGN
};

// The two headphone source presets HPP1 and HPP2, stored field by field: the HPRE of both, the
// HPSE of both, the HPSI of both; index 0 is HPP1.
struct c_hp_presets {
    uint8_t hpre[2] = {2, 2};
    uint8_t hpse[2] = {0, 0};
    uint32_t hpsi[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
};

class c_channel {
public:
    class c_talk_lock_grp;
    class c_talk_lock_grp_ex;
    class c_src_lock_grp;
    class c_preview_lock_grp;

    c_channel();
    c_channel(const c_channel&) = delete;
    c_channel& operator=(const c_channel&) = delete;

    // Called once by the console that builds this channel: its index and its console.
    void attach(c_acl* console, unsigned channel_index);
    // The console this channel belongs to (only for a channel a console built).
    c_acl& console() const { return *m_acl; }
    // The peers of the console's requests.
    const c_rpl_peers& peers() const;

    void clear_changed() { changed.fill(0); }
    // The source fields back to "no source": SRCT 0, SRCI -1, names empty, stream ids -1, and
    // the SRCI change flag set.
    void reset_source();

    // Attribute operations (each runs on the calling transaction, takes the locks it needs and
    // returns whether the attribute took effect).
    bool switch_on();
    bool switch_off(bool stop_pulses);
    bool set_mute(uint8_t value);
    bool assign_bus_on(uint32_t tag, uint8_t* member, uint8_t change_flag);
    bool assign_bus_off(uint32_t tag, uint8_t* member, uint8_t change_flag);
    bool preview_on();
    bool preview_off(bool reevaluate_monitors);
    bool set_fader_gain(int16_t gain);
    bool set_mode(uint8_t value);
    bool set_feed_mode(uint8_t value);
    bool set_ready(uint32_t value);
    bool write_feed_to_source();
    void update_lamps();
    void update_state_display();
    // SDSP from a CHST block (324 bytes); the caller holds the channel (own mode).
    uint8_t compute_state_display(const uint8_t* chst) const;

    // Messages nested under this channel's tag.
    void on_msg(c_txn_dscr* txn, CMsg2* msg);
    void on_read(CMsg2* msg);
    void on_wrni(CMsg2* msg);
    // The watch task's report: every changed attribute into msg; true when msg holds items.
    bool add_changed_to_msg(CMsg2* msg);

    std::array<uint8_t, kChannelChangeFlags> changed{};
    c_attrb_lock attrb_lock;
    c_attrb_lock fader_lock;
    // Arrival order of the host frame whose level was last sent to the engine (strictly
    // increasing per host frame; see txn_arrival_seq) and that level. Guarded by fader_lock.
    uint64_t fader_seq = 0;
    int16_t fader_level = 0;
    // The newest level waits for its confirmation (pending, with its arrival) from when it may
    // be confirmed (50 ms after it came). Guarded by the console's fader mutex (acl.h).
    uint8_t fader_pending = 0;
    uint64_t fader_pending_seq = 0;
    deadline_rec fader_due{};
    uint32_t src_task_txn = 0;
    uint32_t hp_task_txn = 0;
    uint32_t index = 0;
    uint32_t obj_tag = 0;
    c_eq eq;
    std::array<c_aux_send_rec, 4> aux{};
    uint32_t srci = 0xFFFFFFFFu;
    uint32_t lpid = 0;
    int16_t pano[2] = {0, 0};
    int16_t fagn = -32768;
    int16_t ngth = 0;
    int16_t coth = 0;
    int16_t deth = 0;
    int16_t nggn = 0;
    uint16_t cort = 0;
    uint16_t dert = 0;
    int16_t dytg = 0;
    uint8_t como = 1;
    uint8_t mode = 1;
    uint8_t mlck = 1;
    uint8_t phas = 1;
    uint8_t fsmo = 4;
    uint8_t srct = 0;
    uint8_t onsw = 0;
    uint8_t pgm[4] = {0, 0, 0, 0};
    uint8_t rec1 = 0;
    uint8_t pho1 = 0;
    uint8_t prev = 0;
    uint8_t mute = 1;
    uint8_t ttox = 0;
    uint8_t ttcr = 0;
    uint8_t talk_in = 0;
    uint8_t ttst = 0;
    uint8_t ttpv = 0;
    uint8_t hptt = 1;
    uint8_t fstt = 1;
    uint8_t fsse = 0;
    uint8_t rdcm = 0;
    uint8_t rden = 0;
    uint8_t sdsp = 0;
    uint8_t srcs = 0;
    uint8_t rmmo = 0;
    uint8_t rec_mode_code = 0;
    uint8_t ngac = 0;
    uint8_t coac = 0;
    uint8_t deac = 0;
    int16_t bfdg = -32768;
    uint16_t fstg = 0;
    int16_t fssg = -30;
    uint8_t pvpf = 0;
    uint8_t pvmo = 1;
    uint8_t atmr = 0;
    uint8_t bfen = 1;
    uint8_t lp_enabled = 1;
    int16_t fatg = 0;
    uint8_t fatl = 1;
    uint32_t hptg = 0x30303030u;  // "0000"
    uint32_t hpsi = 0xFFFFFFFFu;
    char hp_src_name[10] = {};
    char hpsn[10] = {};
    uint32_t hpin[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    char hppn[16] = {};
    uint8_t hpre = 1;
    uint8_t hpse = 0;
    uint8_t hp_state = 0;
    uint8_t hpmo = 0;
    int16_t hpgn = 0;
    int16_t tbvo = -120;
    c_hp_presets hpp;
    char nxtn[10] = {};
    char srcn[10] = {};
    char psnm[16] = {};
    char bfnm[16] = {};
    uint32_t fsid[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    uint32_t bsid[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    uint32_t fspt[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    uint8_t stream_modes[6] = {};
    char psc_name[11] = {};
    uint8_t hymo = 1;
    uint8_t grps = 0;
    uint16_t enbl = 0xFFFF;
    uint8_t rcmo[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t scon[2] = {0, 0};
    uint32_t psid = 0;
    uint32_t prev_psid = 0;
    uint32_t prev_srci = 0;
    uint32_t next_srci = 0;
    uint32_t saved_srci = 0;
    int16_t fader_target = 0x7FFF;
    int16_t saved_hpgn = 0;
    uint8_t load_class = 0;
    uint32_t alloc_handle = 0;

    // Attributes whose operations come with later code: source change and removal (SRCI),
    // primary-source override (PSID), talk and talkback (TTCR, TTST, TTPV, TBCK), the individual
    // headphones (HPGN, HPTG, HPP1, HPP2) and the receive-talkback state applied after a preview
    // change. Until then they do nothing and report false, so nothing is echoed.
    bool change_source(c_txn_dscr* txn, uint32_t srci);
    bool set_primary_source(uint32_t psid);
    bool set_talk(uint32_t tag, uint32_t value);
    // HPGN (numeric), HPTG (4 bytes, length checked by the caller), HPP1/HPP2 (nested) written
    // with WRIN (answer: the WRIN's answer) or HPGN with WRNI (answer null). The caller adds the
    // echo item when it returns true (HPGN its value, HPTG its 4 bytes, the presets none).
    bool set_hp_attr(CMsg2* msg, CMsg2Item* item, CMsg2* answer);
    // The master gain of aux send `send` (0..3, A..D), fed to a Phone or Codec source with FSMO
    // 7..10. The aux sends come with later code: until then it reports 0 dB (0).
    int16_t aux_send_master_gain(unsigned send) const;
    // Reached after a preview change of a Phone, Codec or guest channel; does nothing until the
    // talkback code exists.
    void apply_receive_talkback();

private:
    // The console timer driven by an ATMR channel switching ON (on) or OFF.
    void drive_console_timer(bool on);

    c_acl* m_acl = nullptr;
};

// How often the calls above that stand for later code were reached, so tests can show that an
// attribute got to its seam (and, for the receive-talkback state, for which channel last). One
// record per console (acl.h). Goes with the seams.
struct c_channel_seam_calls {
    std::atomic<uint32_t> change_source{0};
    std::atomic<uint32_t> primary_source{0};
    std::atomic<uint32_t> talk{0};
    std::atomic<uint32_t> hp_attr{0};
    std::atomic<uint32_t> aux_master_gain{0};
    std::atomic<uint32_t> receive_talkback{0};
    std::atomic<uint32_t> receive_talkback_channel{0};
};

// The groups below lock the channels and monitors of one console, in the lock order of
// channel.cpp: the 64 channels, the monitors, the console's layer lock.

// Channels shared, the CR headphones and the preview exclusive (the CR monitor, the studio and
// the layer lock shared): talk to control room, talkback.
class c_channel::c_talk_lock_grp : public c_acl_compound_grp<69> {
public:
    explicit c_talk_lock_grp(c_acl& console) : m_console(console) { build(); }
    ~c_talk_lock_grp() override = default;

protected:
    bool targets(std::array<c_attrb_lock*, 69>& locks, std::array<uint8_t, 69>& modes) override;

private:
    c_acl& m_console;
};

// All channels exclusive, the five others shared: talk to studio and talk to preview.
class c_channel::c_talk_lock_grp_ex : public c_acl_compound_grp<69> {
public:
    explicit c_talk_lock_grp_ex(c_acl& console) : m_console(console) { build(); }
    ~c_talk_lock_grp_ex() override = default;

protected:
    bool targets(std::array<c_attrb_lock*, 69>& locks, std::array<uint8_t, 69>& modes) override;

private:
    c_acl& m_console;
};

// Channels shared, the four monitors and the layer lock exclusive: source change and removal.
// Built only for a channel of a console (the channel's console is the one locked); without one
// it holds nothing.
class c_channel::c_src_lock_grp : public c_acl_compound_grp<69> {
public:
    explicit c_src_lock_grp(c_channel* channel) : m_channel(channel) {
        if (channel) build();
    }
    ~c_src_lock_grp() override = default;

protected:
    bool targets(std::array<c_attrb_lock*, 69>& locks, std::array<uint8_t, 69>& modes) override;

private:
    c_channel* m_channel;
};

// Channels shared, the CR monitor, the CR headphones and the preview exclusive: channel preview.
class c_channel::c_preview_lock_grp : public c_acl_compound_grp<67> {
public:
    explicit c_preview_lock_grp(c_acl& console) : m_console(console) { build(); }
    ~c_preview_lock_grp() override = default;

protected:
    bool targets(std::array<c_attrb_lock*, 67>& locks, std::array<uint8_t, 67>& modes) override;

private:
    c_acl& m_console;
};

}  // namespace acl
