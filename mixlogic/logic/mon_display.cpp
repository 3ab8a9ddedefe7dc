// The display texts of the four monitors: what each one plays, as the host shows it above the
// monitor keys.
//
// The texts are drawn from the engine's own report of what is in force, never from what the
// console logic asked for: the CRSR block (156 bytes) tells the source code the CR monitor and
// the headphones play, which channels and aux objects the preview speaker hears, which channels
// talk and whether the monitors are audible; the STSR block (72 bytes) the same for the studio.
// Source codes name an internal bus (a fixed text) or an external source (the monitor's source
// name). A failed read, or a lock that cannot be taken for a name, sends no text at all.
//
// Locking: the names of the monitors and of a previewed channel are read under their attribute
// locks in their own (shared) mode; a caller that already holds them is granted them again.
#include <cstdio>
#include <cstring>
#include <string>

#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/rpl_req.h"

namespace {

constexpr uint32_t kCrsrSize = 156;
constexpr uint32_t kStsrSize = 72;

// CRSR offsets.
constexpr size_t kCrsrPreviewChannels = 4;    // 64 bytes
constexpr size_t kCrsrTalkChannels = 68;      // 64 bytes
constexpr size_t kCrsrPreviewAuxSends = 132;  // 4 bytes
constexpr size_t kCrsrPreviewAuxRets = 136;   // 2 bytes
constexpr size_t kCrsrPreviewExternal = 140;
constexpr size_t kCrsrPreviewSource = 142;
constexpr size_t kCrsrCrCode = 144;
constexpr size_t kCrsrHpCode = 145;
constexpr size_t kCrsrHpFollow = 146;
constexpr size_t kCrsrHpPreview = 147;
constexpr size_t kCrsrHpTalk = 148;
constexpr size_t kCrsrPreviewTalk = 149;
constexpr size_t kCrsrCrAudible = 154;
constexpr size_t kCrsrPreviewAudible = 155;

// STSR offsets.
constexpr size_t kStsrTalkChannels = 4;
constexpr size_t kStsrCode = 68;
constexpr size_t kStsrTalk = 69;
constexpr size_t kStsrAudible = 71;

// The display text of an internal bus; null for codes without one.
const char* bus_text(uint8_t code) {
    switch (code) {
        case 1:
            return "PROGRAM 1";
        case 2:
            return "PROGRAM 2";
        case 3:
            return "RECORD";
        case 4:
            return "PHONE";
        case 5:
            return "AUXILIARY A";
        case 6:
            return "AUXILIARY B";
        case 11:
            return "PROGRAM 3";
        case 12:
            return "PROGRAM 4";
        case 13:
            return "AUXILIARY C";
        case 14:
            return "AUXILIARY D";
        default:
            return nullptr;
    }
}

// A 10-character name field, which need not be terminated.
std::string name_of(const char (&name)[10]) {
    return std::string(name, strnlen(name, sizeof name));
}

// The source name of a monitor, read under its lock; false when the lock cannot be taken.
bool monitor_name(acl::c_mon_base& mon, std::string* out) {
    c_attrb_lock_grp grp(&mon.attrb_lock);
    if (!grp.lock()) return false;
    *out = name_of(mon.src_name);
    grp.unlock(false);
    return true;
}

// The text for a source code: a bus text, or the source name of the monitor the code names.
// `own_codes` are the codes naming the monitor itself.
bool code_text(uint8_t code, acl::c_mon_base& own, uint8_t own_a, uint8_t own_b, std::string* out) {
    out->clear();
    if (const char* text = bus_text(code)) {
        *out = text;
        return true;
    }
    if (code == own_a || code == own_b) return monitor_name(own, out);
    if (code == 21) return monitor_name(own.console().m_cr_mon, out);
    if (code == 22) return monitor_name(own.console().m_cr_hp, out);
    return true;
}

// "TALK" when a configured channel is flagged in the 64 bytes at `flags`.
std::string talk_text(const c_acl& console, const uint8_t* flags) {
    for (unsigned k = 0; k < 64; ++k) {
        if (flags[k] && console.channel_configured(k)) return "TALK";
    }
    return "";
}

// What the preview speaker hears (step by step as the texts are chosen), and how many sources.
bool preview_text(c_acl& console, const uint8_t* crsr, std::string* out, unsigned* count) {
    out->clear();
    *count = 0;
    int channel = -1;
    int flag = -1;
    for (unsigned k = 0; k < 64; ++k) {
        if (crsr[kCrsrPreviewChannels + k] && console.channel_configured(k)) {
            ++*count;
            channel = int(k);
        }
    }
    static constexpr size_t kFlags[] = {kCrsrPreviewAuxSends,     kCrsrPreviewAuxSends + 1,
                                        kCrsrPreviewAuxSends + 2, kCrsrPreviewAuxSends + 3,
                                        kCrsrPreviewAuxRets,      kCrsrPreviewAuxRets + 1,
                                        kCrsrPreviewExternal,     kCrsrPreviewSource};
    for (size_t at : kFlags) {
        if (crsr[at]) {
            ++*count;
            flag = int(at);
        }
    }
    if (*count == 0) return true;
    if (*count > 1) {
        *out = "MULTIPLE";
        return true;
    }
    if (channel >= 0) {
        acl::c_channel& ch = console.m_channels[unsigned(channel)];
        c_attrb_lock_grp grp(&ch.attrb_lock);
        if (!grp.lock()) return false;
        if (ch.srct == acl::kSrcNone) {
            char text[16];
            std::snprintf(text, sizeof text, "CH_%02d", channel + 1);
            *out = text;
        } else {
            *out = name_of(ch.srcn);
        }
        grp.unlock(false);
        return true;
    }
    switch (size_t(flag)) {
        case kCrsrPreviewAuxSends:
            *out = "AUXILIARY A";
            return true;
        case kCrsrPreviewAuxSends + 1:
            *out = "AUXILIARY B";
            return true;
        case kCrsrPreviewAuxSends + 2:
            *out = "AUXILIARY C";
            return true;
        case kCrsrPreviewAuxSends + 3:
            *out = "AUXILIARY D";
            return true;
        case kCrsrPreviewAuxRets:
            *out = "AUXRET1";
            return true;
        case kCrsrPreviewAuxRets + 1:
            *out = "AUXRET2";
            return true;
        case kCrsrPreviewExternal:
            *out = "EXTERNAL";
            return true;
        default:
            return monitor_name(console.m_preview, out);
    }
}

// The request buffer of a status block: its first word 1 (little-endian), the rest zero.
void preset(uint8_t* buffer, size_t size) {
    std::memset(buffer, 0, size);
    buffer[0] = 1;
}

CMsg2 disp_indi(const std::string& text) {
    CMsg2 indi(2);
    indi.SetTag(kTagIndi);
    indi.SetString(kTagDisp, text.c_str());
    return indi;
}

}  // namespace

bool c_acl::update_mon_displays() {
    uint8_t crsr[kCrsrSize];
    preset(crsr, sizeof crsr);
    if (!rpl_read_data(peers(), kTagCrsr, crsr, kCrsrSize)) return false;

    std::string cr_text, hp_text, preview, talk;
    unsigned previewed = 0;
    if (!code_text(crsr[kCrsrCrCode], m_cr_mon, 7, 21, &cr_text)) return false;
    if (!code_text(crsr[kCrsrHpCode], m_cr_hp, 7, 22, &hp_text)) return false;
    if (!preview_text(*this, crsr, &preview, &previewed)) return false;
    talk = talk_text(*this, crsr + kCrsrTalkChannels);

    const std::string cr_disp = crsr[kCrsrCrAudible] ? cr_text : "MUTED";
    std::string hp_disp;
    if (crsr[kCrsrHpTalk] == 2) {
        hp_disp = talk;
    } else if (crsr[kCrsrHpTalk] == 1 && crsr[kCrsrHpPreview] == 2) {
        hp_disp = "PREVIEW";
    } else if (crsr[kCrsrHpTalk] == 1 && crsr[kCrsrHpPreview] == 1) {
        if (crsr[kCrsrHpFollow] == 1)
            hp_disp = cr_text;
        else if (crsr[kCrsrHpFollow] == 2)
            hp_disp = hp_text;
    }
    std::string pv_disp;
    if (crsr[kCrsrPreviewAudible] == 0)
        pv_disp = "MUTED";
    else if (crsr[kCrsrPreviewTalk] == 2)
        pv_disp = talk;
    else if (crsr[kCrsrPreviewTalk] == 1)
        pv_disp = preview;

    CMsg2 cr = disp_indi(cr_disp);
    CMsg2 hp = disp_indi(hp_disp);
    CMsg2 pv = disp_indi(pv_disp);
    pv.SetByte(kTagStat, previewed > 0 ? 1 : 0);
    CMsg2 nest(3);
    nest.SetTag(kTagNest);
    nest.SetMsg(kTagCrmo, &cr);
    nest.SetMsg(kTagCrhp, &hp);
    nest.SetMsg(kTagPrev, &pv);
    send_host(peers(), &nest);
    return true;
}

bool c_acl::update_studio_display() {
    uint8_t stsr[kStsrSize];
    preset(stsr, sizeof stsr);
    if (!rpl_read_data(peers(), kTagStsr, stsr, kStsrSize)) return false;

    std::string studio_text;
    if (!code_text(stsr[kStsrCode], m_studio, 7, 23, &studio_text)) return false;
    std::string disp;
    if (stsr[kStsrAudible] == 0)
        disp = "MUTED";
    else if (stsr[kStsrTalk] == 2)
        disp = talk_text(*this, stsr + kStsrTalkChannels);
    else if (stsr[kStsrTalk] == 1)
        disp = studio_text;
    CMsg2 indi = disp_indi(disp);
    send_indi_up(peers(), &indi, kTagStmo);
    return true;
}
