// The four monitors of the console: control-room monitor (CRMO), control-room headphones
// (CRHP), preview speaker (PREV) and studio monitor (STMO).
//
// Each monitor mirrors a set of mixing-engine attributes (master gain, source, signal mode,
// mute, dim, warning light, ...), changes them on request of the host, answers reads, keeps
// change flags for the watch task and writes a column of the engine debug view. The classes are
// stacks of small mix-ins, one concern each; a monitor is the stack of the concerns it has:
//
//   CR monitor:  source selection, source, signal mode, logic port, mute, dim, warning light
//   headphones:  source selection, source, signal mode, talk, EQ (no mute)
//   preview:     source (no selection), mute, talk, the preview state
//   studio:      source selection, source, logic port, mute, talk, dim, warning light
//
// The mix-ins at global scope hold plain members; the ones in namespace `acl` add the console
// logic's behaviour (virtual operations, change flags). Values follow the engine: MUTE 1 is
// audible, DIMD 1 undimmed, WLGT 1 the warning light on, gains in 0.1 dB with -32768 meaning
// none.
//
// The console builds its four monitors and tells each, once, the console it belongs to; a
// monitor's operations reach the channels, the other monitors and the console's peers through it.
//
// Locking: a monitor's members are read and written only while the running transaction holds
// the monitor's `attrb_lock`, directly or as a member of a compound group (the channel path
// group, the preview group, ...). The locked engine writes take the lock themselves. A monitor
// owns no heap memory.
#pragma once

#include <cstdint>

#include "common/cmsg/cmsg2.h"
#include "common/platform/deadline.h"
#include "mixlogic/logic/channel.h"
#include "mixlogic/runtime/attrb_lock.h"

class c_acl;
class c_txn_dscr;
class c_page_writer;
struct c_rpl_peers;

// The record every monitor starts with.
struct c_mon_base {
    uint32_t loading_task_id = 0;  // the monitor's pending source-loading task
    int16_t master_gain = -32768;
    c_attrb_lock attrb_lock;
};

template <class B>
struct c_mon_src_tag : B {
    uint32_t src_tag = 0x30303030u;  // STAG, "0000"
    char src_name[10] = {};          // SRCN
    char next_name[10] = {};         // NXTN
    char psnm[16] = {};              // network source name last written
};

template <class B>
struct c_mon_src_sel : B {
    uint8_t ssel = 0;
    uint8_t srcs = 0;
    uint8_t ssel_changed = 0;
};

template <class B>
struct c_mon_src : B {
    uint32_t srci = 0xFFFFFFFFu;
    uint32_t fsid[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    uint8_t src_load_state = 0;  // ESST: 0 none, 1 cleared, 2 loaded, 7 waiting, 8 no profile,
                                 // 12 found, 128 looking up
    uint8_t srct = 0;
    uint8_t src_mode = 1;
};

template <class B>
struct c_mon_src_mode : B {
    uint8_t mode = 1;
    uint8_t mode_changed = 0;
};

template <class B>
struct c_mon_src_logic_port : B {
    uint32_t lpid = 0;
};

template <class B>
struct c_mon_mute : B {
    uint8_t mute = 1;
    uint8_t mucm = 0;
    int16_t mugn = -32768;
};

template <class B>
struct c_mon_talk : B {
    uint8_t talk = 1;
};

template <class B>
struct c_mon_dim : B {
    int16_t dign = 0;
    uint8_t dimd = 1;
    uint8_t dimc = 0;
    int16_t saved_gain = this->master_gain;
};

template <class B>
struct c_mon_warn_light : B {
    uint8_t wlgt = 0;
    // The warning-light rule: true when the light should be on.
    virtual bool mute_by_channels() = 0;
};

template <class B, class EQ>
struct c_cr_hp : B {
    EQ eq;
    uint8_t indp = 2;
    uint8_t pvmo = 2;
};

template <class B, class EQ>
struct c_cr_hp_ex : c_cr_hp<B, EQ> {
    uint8_t indp_changed = 0;
    uint8_t pvmo_changed = 0;
    uint8_t pvsw = 1;
};

template <class B>
struct c_preview : B {
    uint8_t preview_kind = 0;  // 0 none, 1 channel preview, 2 aux or source preview
    uint8_t sron = 0;
    uint8_t exon = 0;
    uint32_t exin[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    uint32_t exid = 0xFFFFFFFFu;
};

namespace acl {

// The polymorphic monitor: what the dispatcher and the rules see of every monitor.
class c_mon_base : public c_mon_src_tag<::c_mon_base> {
public:
    c_mon_base() = default;
    virtual ~c_mon_base() = default;
    c_mon_base(const c_mon_base&) = delete;
    c_mon_base& operator=(const c_mon_base&) = delete;

    // Called once by the console that builds this monitor.
    void attach(c_acl* console) { m_acl = console; }
    // The console this monitor belongs to, and the peers of its requests.
    c_acl& console() const { return *m_acl; }
    const c_rpl_peers& peers() const;

    virtual uint32_t obj_tag() const = 0;
    virtual uint32_t gain_tag() const = 0;
    // WRIN: applies the items and answers the request with what took effect.
    virtual void on_msg(c_txn_dscr* request, CMsg2* msg) = 0;
    // READ: answers the request with the values asked for.
    virtual void add_indi(c_txn_dscr* request, CMsg2* msg) = 0;

    // A message nested under the monitor's tag: WRIN to on_msg, READ to add_indi.
    void dispatch_msg(CMsg2* msg, c_txn_dscr* request);
    // The master gain written with the engine's answer (3 tries of 2 s).
    bool write_gain(int16_t value);
    // The master gain sent without waiting; always true.
    bool write_gain_no_reply(int16_t value);

    uint8_t gain_changed = 0;  // reported as MSGN
    uint8_t tag_changed = 0;   // reported as STAG

private:
    c_acl* m_acl = nullptr;
};

template <class B>
struct c_mon_src_ex : B {
    uint32_t ext_src_task_id = 0;
    uint8_t srci_changed = 0;
    // Which monitor availability of a source profile this monitor asks for.
    virtual char id_letter() const = 0;
};

template <class B>
struct c_mon_base_ex : B {};

template <class B>
struct c_mon_src_logic_port_ex : B {
    uint8_t lpid_changed = 0;
};

class c_cr_mon final
    : public c_mon_warn_light<c_mon_dim<c_mon_mute<c_mon_src_logic_port_ex<c_mon_src_logic_port<
          c_mon_base_ex<c_mon_src_mode<c_mon_src_ex<c_mon_src<c_mon_src_sel<c_mon_base>>>>>>>>>> {
public:
    uint32_t obj_tag() const override;
    uint32_t gain_tag() const override;
    void on_msg(c_txn_dscr* request, CMsg2* msg) override;
    void add_indi(c_txn_dscr* request, CMsg2* msg) override;
    char id_letter() const override { return 'A'; }
    bool mute_by_channels() override;

    bool add_changed_to_msg(CMsg2* msg);
    void debug_cells(c_page_writer* out);

    // Rules and actions (the caller holds the locks the rules read).
    uint8_t calc_mute();
    bool calc_undimmed();
    bool set_mute(uint8_t value, deadline_rec* hold, CMsg2* msg);
    void update_warn_light(int direction, CMsg2* msg);
    bool update_dim();
    // MUCM was stored: recompute the CR and preview mutes and the warning light, tell the host,
    // refresh the displays; true when MUCM is to be echoed. The caller holds the rules' locks.
    bool update_mucm();

    // Source selection by code (SSEL) and by id (SRCI). Stand-ins until the monitor sources
    // come: they select nothing and return false, so the item is not echoed.
    bool select_src(uint8_t code, bool from_data_block);
    bool select_src_id(uint32_t id);

    uint8_t dign_changed = 0;
};

class c_cr_hp final
    : public c_cr_hp_ex<c_mon_talk<c_mon_base_ex<
                            c_mon_src_mode<c_mon_src_ex<c_mon_src<c_mon_src_sel<c_mon_base>>>>>>,
                        c_eq> {
public:
    uint32_t obj_tag() const override;
    uint32_t gain_tag() const override;
    void on_msg(c_txn_dscr* request, CMsg2* msg) override;
    void add_indi(c_txn_dscr* request, CMsg2* msg) override;
    char id_letter() const override { return 'A'; }

    bool add_changed_to_msg(CMsg2* msg);
    void debug_cells(c_page_writer* out);

    // Routes the preview to the headphones (PVSW 2) or back (1); true when the engine took it.
    // Stands in for the preview routing that comes with the preview modes: until then it writes
    // nothing and reports true.
    bool switch_to_preview(bool on);

    // Stand-ins until the monitor sources and the preview modes come (they change nothing and
    // return false, so the item is not echoed): SSEL, SRCI and PVMO.
    bool select_src(uint8_t code, bool from_data_block);
    bool select_src_id(uint32_t id);
    bool set_preview_mode(uint8_t mode);
};

class c_preview final : public ::c_preview<c_mon_talk<c_mon_mute<c_mon_src<c_mon_base>>>> {
public:
    uint32_t obj_tag() const override;
    uint32_t gain_tag() const override;
    void on_msg(c_txn_dscr* request, CMsg2* msg) override;
    void add_indi(c_txn_dscr* request, CMsg2* msg) override;

    bool add_changed_to_msg(CMsg2* msg);
    void debug_cells(c_page_writer* out);

    uint8_t calc_mute();
    bool set_mute(uint8_t value, deadline_rec* hold, CMsg2* msg);

    // Stand-ins until the preview operations come (they change nothing and return false, so the
    // item is not echoed): EXID, EXIN, EXON on and off, SRCI with an id and with -1.
    bool select_ext_src(uint32_t id);
    bool write_exin(const uint32_t (&values)[2]);
    bool switch_ext_prev_on();
    bool switch_ext_prev_off();
    bool src_preview_on(uint32_t id);
    bool src_preview_off();
};

class c_studio final
    : public c_mon_warn_light<c_mon_dim<c_mon_talk<c_mon_mute<c_mon_src_logic_port_ex<
          c_mon_src_logic_port<c_mon_src_ex<c_mon_src<c_mon_src_sel<c_mon_base>>>>>>>>> {
public:
    uint32_t obj_tag() const override;
    uint32_t gain_tag() const override;
    void on_msg(c_txn_dscr* request, CMsg2* msg) override;
    void add_indi(c_txn_dscr* request, CMsg2* msg) override;
    char id_letter() const override { return 'C'; }
    bool mute_by_channels() override;

    bool add_changed_to_msg(CMsg2* msg);
    void debug_cells(c_page_writer* out);

    uint8_t calc_mute();
    bool set_mute(uint8_t value, deadline_rec* hold, CMsg2* msg);
    void update_warn_light(int direction, CMsg2* msg);
    bool update_dim();
    // MUCM was stored: recompute the studio mute and warning light, tell the host, refresh the
    // studio display; true when MUCM is to be echoed. The caller holds the rules' locks.
    bool update_mucm();

    // Source selection by code (SSEL) and by tag (STAG, four characters, the first in the most
    // significant byte). Stand-ins until the monitor sources come: they select nothing and
    // return false, so the item is not echoed.
    bool select_src_code(uint8_t code);
    bool select_src_tag(uint32_t tag);

    uint8_t dign_changed = 0;
};

// The plain gain write used after a dim change: WRIN{gain tag = value}, 3 tries.
bool rpl_write_gain(const c_rpl_peers& peers, uint32_t gain_tag, int16_t value);

}  // namespace acl
