// The console logic's message dispatcher: every message posted to layer 2 arrives here, on the
// transaction that posted it, and is served by its verb.
//
//   INDI  an indication (the mixing engine's, relayed by its connector) goes to the host as it is
//   WRNI  fader and monitor gains, never answered
//   WRIN  monitor gains, console-wide attributes, commands; answered with INDI{what was done}
//   READ  monitor gains and console-wide attributes; answered with INDI{values}
//   NEST  one nested message per object: channels, monitors, and the objects of later code
//
// Items are walked by index up to the count seen at the start, each looked up again by its tag,
// so the first item of a tag is the one that counts. Only numeric items (long, byte, short) carry
// a value: an item of a handled tag with any other type is ignored. An answer echoes exactly the
// items whose effect took place; a request of which nothing took effect gets no answer.
//
// Changes made by anybody but the show profile service (layer 4) are recorded as changes of the
// show; the show profile service writes SCHG itself around a load.
//
// Locking: console-wide attributes under the layer attribute lock, SCHG additionally under the
// show-modified lock (where its first change after a load is detected), channels and monitors
// under their own attribute locks, each taken by the handler that needs it.
#include <cstring>
#include <memory>

#include "common/util/str.h"
#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/rpl_req.h"
#include "mixlogic/runtime/txn_pool.h"
#include "mixlogic/runtime/uis.h"

namespace {

constexpr uint16_t kChannelBlockSize = 6912;
constexpr uint32_t kShowActiveCopy = uint32_t(-4);

int16_t short_or_zero(const CMsg2Item& item) {
    return item.type == kMsgShort ? int16_t(item.value.num) : 0;
}

bool is_digit(uint32_t c) {
    return c >= '0' && c <= '9';
}

// The number nn of a tag "XXnn" (two decimal digits), or -1.
int two_digit_suffix(uint32_t tag) {
    const uint32_t hi = (tag >> 8) & 0xFF;
    const uint32_t lo = tag & 0xFF;
    if (!is_digit(hi) || !is_digit(lo)) return -1;
    return int(10 * (hi - '0') + (lo - '0'));
}

bool has_prefix(uint32_t tag, char a, char b) {
    return (tag >> 24) == uint32_t(uint8_t(a)) && ((tag >> 16) & 0xFF) == uint32_t(uint8_t(b));
}

// Calls fn(item) for every item present at the start, looked up by its tag; fn returns false to
// end the walk.
template <class F>
void for_each_item(CMsg2* msg, F fn) {
    const uint16_t count = msg->Count();
    for (uint16_t i = 0; i < count; ++i) {
        if (i >= msg->Count()) continue;
        const uint32_t tag = msg->ItemAt(i)->tag;
        CMsg2Item* item = msg->Find(tag);
        if (item && !fn(*item)) return;
    }
}

void log_not_handled(uint32_t object) {
    char text[11];
    ::log_not_handled(fourcc_to_text(object, text));
}

// Objects that later code serves: refused with a log line until then.
bool is_later_object(uint32_t tag) {
    static constexpr uint32_t kLater[] = {
        kTagSnd1, kTagSnd2, kTagSnd3, kTagSnd4, kTagRet1, kTagRet2, kTagTalk, kTagTtcr,
        kTagVmix, kTagData, kTagPrdl, kTagUtmr, kTagDtmr, kTagRcmo, kTagPgm1, kTagPgm2,
        kTagPgm3, kTagPgm4, kTagPho1, kTagRec1, kTagMet2, kTagMet4, kTagMtrx, kTagPstb,
    };
    for (uint32_t later : kLater) {
        if (tag == later) return true;
    }
    // The engine tables: M followed by three characters.
    return (tag >> 24) == 'M';
}

}  // namespace

// The monitor of a gain tag (CRMG, CRHG, PVWG, STMG) or of an object tag, with its change flag.
namespace {

struct mon_ref {
    c_acl::c_mon_base* mon = nullptr;
    uint8_t flag = 0;
};

mon_ref monitor_of_gain(c_acl& acl, uint32_t tag) {
    switch (tag) {
        case kTagCrmg:
            return {&acl.m_cr_mon, c_acl::kFlagCrmo};
        case kTagCrhg:
            return {&acl.m_cr_hp, c_acl::kFlagCrhp};
        case kTagPvwg:
            return {&acl.m_preview, c_acl::kFlagPrev};
        case kTagStmg:
            return {&acl.m_studio, c_acl::kFlagStmo};
        default:
            return {};
    }
}

c_acl::c_mon_base* monitor_of_object(c_acl& acl, uint32_t tag) {
    switch (tag) {
        case kTagCrmo:
            return &acl.m_cr_mon;
        case kTagCrhp:
            return &acl.m_cr_hp;
        case kTagPrev:
            return &acl.m_preview;
        case kTagStmo:
            return &acl.m_studio;
        default:
            return nullptr;
    }
}

// The channel index of "CHnn" (01..64) when that channel of the console is configured, else -1.
int configured_channel(const c_acl& acl, uint32_t tag) {
    if (!has_prefix(tag, 'C', 'H')) return -1;
    const int n = two_digit_suffix(tag);
    if (n < 1 || n > 64 || !acl.channel_configured(unsigned(n - 1))) return -1;
    return n - 1;
}

// CMND 10: the channels' on switches into the active show profile copy. Without a show profile
// service nothing is sent.
void store_channel_switches(c_acl& acl) {
    CMsg2 objects;
    objects.SetTag(kTagNest);
    CMsg2 channel(1);
    for (unsigned k = 0; k < acl.m_channels.size(); ++k) {
        if (!acl.channel_configured(k)) continue;
        c_acl::c_channel& ch = acl.m_channels[k];
        channel.Clear();
        c_attrb_lock_grp grp(&ch.attrb_lock);
        if (!grp.lock()) continue;
        channel.SetByte(kTagOnsw, ch.onsw);
        objects.SetMsg(ch.obj_tag, &channel);
        grp.unlock(false);
    }
    if (objects.Count() == 0) return;
    c_layer* shc = acl.pool() ? acl.pool()->get_layer(kLayerShc) : nullptr;
    if (!shc) return;
    CMsg2 write(1);
    write.SetTag(kTagWrni);
    if (!write.SetMsg(kTagShwd, &objects)) return;
    CMsg2 request(2);
    request.SetTag(kTagNest);
    request.SetLong(kTagQide, kShowActiveCopy);
    if (!request.SetMsg(kTagXxxx, &write)) return;
    // The answer says nothing the console needs.
    txn_request_nested(shc, kTagShtb, &request);
}

}  // namespace

bool c_acl::handle_msg(c_txn_dscr* txn, CMsg2* msg) {
    if (!msg) return true;
    switch (msg->Tag()) {
        case kTagIndi:
            // Posting a reply hands it over and routes it to a waiting frame, not to the host:
            // an indication stamped as a reply is nobody's to forward.
            if (!txn_msg_is_reply(msg)) send_host(peers(), msg);
            break;
        case kTagNest:
            on_nest(txn, msg);
            break;
        case kTagRead:
            on_read(msg);
            break;
        case kTagWrin:
            on_wrin(txn, msg);
            break;
        case kTagWrni:
            on_wrni(msg);
            break;
        default:
            break;
    }
    return true;
}

void c_acl::on_wrni(CMsg2* msg) {
    if (!msg) return;
    for_each_item(msg, [&](CMsg2Item& item) {
        if (has_prefix(item.tag, 'F', 'A')) {
            const int n = two_digit_suffix(item.tag);
            if (n >= 1 && n <= 64 && channel_configured(unsigned(n - 1)))
                m_channels[unsigned(n - 1)].set_fader_gain(short_or_zero(item));
            return true;
        }
        if (mon_ref m = monitor_of_gain(*this, item.tag); m.mon)
            m.mon->write_gain_no_reply(short_or_zero(item));
        return true;
    });
}

void c_acl::on_wrin(c_txn_dscr* txn, CMsg2* msg) {
    if (!msg) return;
    std::unique_ptr<CMsg2> echo;
    auto echo_item = [&](const CMsg2Item& item) {
        if (!echo) echo = std::make_unique<CMsg2>(16);
        msg_put_item(item.type, echo.get(), item.value.num, item.tag);
    };

    // CMND n; true when the table says to echo it.
    auto run_command = [&](uint32_t n) -> bool {
        switch (n) {
            case 0:
                return update_mon();
            case 1:
                return close_all_previews();
            case 2:
                return close_all_talk();
            case 3:
                return reset_dimming_and_mute_all();
            case 4: {
                const CMsg2Item* data = msg->Find(kTagData);
                if (!data || data->type != kMsgBytes || data->length != kChannelBlockSize ||
                    !data->value.bytes)
                    return false;
                return apply_show_channels(data->value.bytes);
            }
            case 5:
                return send_channel_state();
            case 6:
                restore_rpl();
                return true;
            case 8:
                return restore_channel_previews();
            case 9:
                cancel_deferred_loads();
                return true;
            case 10:
                store_channel_switches(*this);
                return true;
            default:  // 7 and anything above 10
                return false;
        }
    };

    for_each_item(msg, [&](CMsg2Item& item) {
        if (!is_numeric_item(item.type)) return true;  // DATA, and anything not a number
        const uint32_t v = item.value.num;
        switch (item.tag) {
            case kTagCrmg:
            case kTagCrhg:
            case kTagPvwg:
            case kTagStmg: {
                const mon_ref m = monitor_of_gain(*this, item.tag);
                if (!m.mon->write_gain(int16_t(v))) break;
                // The monitor's flag feeds the watch task, but a gain is no change of the show.
                c_attrb_lock_grp grp(&m_show_modified_lock);
                grp.set_own_mode(kLockExcl);
                if (grp.lock()) {
                    mark_unless_from_shc(txn, &m_changed[m.flag]);
                    grp.unlock(false);
                }
                echo_item(item);
                break;
            }
            case kTagCmnd:
                if (run_command(v)) echo_item(item);
                break;
            case kTagEnbl:
            case kTagTmrm:
            case kTagTmrt: {
                c_attrb_lock_grp grp(&m_attrb_lock);
                if (!grp.lock_excl()) break;  // nothing stored: nothing echoed
                if (item.tag == kTagEnbl) {
                    m_enbl = v;
                } else if (item.tag == kTagTmrm) {
                    m_tmrm = uint8_t(v);
                } else {
                    m_tmrt = uint8_t(v);
                }
                if (!from_shc(txn)) mark_show_modified(&m_changed[kFlagGeneral], true);
                grp.unlock(true);
                echo_item(item);
                break;
            }
            case kTagSchg: {
                c_attrb_lock_grp grp(&m_attrb_lock);
                if (!grp.lock_excl()) break;
                // Tested by mark_show_modified under the show-modified lock: written under it.
                c_attrb_lock_grp schg(&m_show_modified_lock);
                schg.set_own_mode(kLockExcl);
                if (!schg.lock()) break;
                m_schg = uint8_t(v);
                schg.unlock(false);
                grp.unlock(true);
                echo_item(item);
                break;
            }
            default:
                break;
        }
        return true;
    });

    if (echo && echo->Count() > 0) {
        echo->SetTag(kTagIndi);
        txn_reply(std::move(echo));
    }
}

void c_acl::on_read(CMsg2* msg) {
    if (!msg) return;
    std::unique_ptr<CMsg2> answer;
    auto answer_msg = [&]() -> CMsg2* {
        if (!answer) answer = std::make_unique<CMsg2>(msg->Count());
        return answer.get();
    };
    for_each_item(msg, [&](CMsg2Item& item) {
        if (!is_numeric_item(item.type)) return true;
        if (const mon_ref m = monitor_of_gain(*this, item.tag); m.mon) {
            c_attrb_lock_grp grp(&m.mon->attrb_lock);
            if (grp.lock()) {
                answer_msg()->SetShort(item.tag, uint16_t(m.mon->master_gain));
                grp.unlock(false);
            }
            return true;
        }
        if (item.tag != kTagEnbl && item.tag != kTagTmrm && item.tag != kTagTmrt) return true;
        c_attrb_lock_grp grp(&m_attrb_lock);
        if (!grp.lock()) return true;
        if (item.tag == kTagEnbl) {
            answer_msg()->SetLong(kTagEnbl, m_enbl);
        } else if (item.tag == kTagTmrm) {
            answer_msg()->SetByte(kTagTmrm, uint8_t(m_tmrm));
        } else {
            answer_msg()->SetByte(kTagTmrt, m_tmrt);
        }
        grp.unlock(false);
        return true;
    });
    if (answer && answer->Count() > 0) {
        answer->SetTag(kTagIndi);
        txn_reply(std::move(answer));
    }
}

void c_acl::on_nest(c_txn_dscr* txn, CMsg2* msg) {
    if (!msg) return;
    const uint16_t count = msg->Count();
    for (uint16_t i = 0; i < count; ++i) {
        if (i >= msg->Count()) continue;
        const CMsg2Item* at = msg->ItemAt(i);
        if (at->type != kMsgNested) continue;
        const uint32_t tag = at->tag;
        CMsg2Item* item = msg->Find(tag);
        if (!item || item->type != kMsgNested || !item->value.msg) return;
        CMsg2* nested = item->value.msg;

        if (has_prefix(tag, 'C', 'H')) {
            const int k = configured_channel(*this, tag);
            if (k < 0) continue;
            c_channel& ch = m_channels[unsigned(k)];
            switch (nested->Tag()) {
                case kTagRead:
                    ch.on_read(nested);
                    break;
                case kTagWrin:
                    ch.on_msg(txn, nested);
                    break;
                case kTagWrni:
                    if (const CMsg2Item* enbl = nested->Find(kTagEnbl)) {
                        c_attrb_lock_grp grp(&ch.attrb_lock);
                        if (grp.lock_excl()) {
                            ch.enbl = uint16_t(short_or_zero(*enbl));
                            grp.unlock(true);
                        }
                    }
                    ch.on_wrni(nested);
                    break;
                default:
                    break;
            }
            continue;
        }
        if (c_mon_base* mon = monitor_of_object(*this, tag)) {
            mon->dispatch_msg(nested, txn);
            continue;
        }
        if (is_later_object(tag)) log_not_handled(tag);
    }
}

bool c_acl::update_mon() {
    log_not_handled("CMND 0");
    return false;
}

bool c_acl::close_all_previews() {
    log_not_handled("CMND 1");
    return false;
}

bool c_acl::close_all_talk() {
    log_not_handled("CMND 2");
    return false;
}

bool c_acl::reset_dimming_and_mute_all() {
    log_not_handled("CMND 3");
    return false;
}

bool c_acl::apply_show_channels(const uint8_t* /*block*/) {
    log_not_handled("CMND 4");
    return false;
}
