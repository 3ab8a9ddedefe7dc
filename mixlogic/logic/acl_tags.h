// The item tags of the console logic: object names, attribute names and commands that the
// console logic, the mixing engine and the host exchange. A tag is four characters, the first in
// the most significant byte; the verbs (NEST, INDI, READ, WRIN, WRNI, STAT, CODE, DATA, CMND) are
// shared by every link and live in common/cmsg/msg_tags.h, the tags of mixlogic's host link and supervisor in
// mixlogic/runtime/link_tags.h; this list includes both.
//
// One line per tag, so that each is spelt once; add the tags a new piece of the console logic
// needs here rather than in its .cpp file.
#pragma once

#include <cstdint>

#include "common/cmsg/cmsg2.h"
#include "common/cmsg/msg_tags.h"
#include "mixlogic/runtime/link_tags.h"

inline constexpr uint32_t kTagLabl = FCC("LABL");
inline constexpr uint32_t kTagNsel = FCC("NSEL");
inline constexpr uint32_t kTagInde = FCC("INDE");
inline constexpr uint32_t kTagTm01 = FCC("TM01");
inline constexpr uint32_t kTagTm02 = FCC("TM02");
inline constexpr uint32_t kTagAtmr = FCC("ATMR");
inline constexpr uint32_t kTagOnsw = FCC("ONSW");
inline constexpr uint32_t kTagPrev = FCC("PREV");
inline constexpr uint32_t kTagRdcm = FCC("RDCM");
inline constexpr uint32_t kTagCrmo = FCC("CRMO");
inline constexpr uint32_t kTagCrhp = FCC("CRHP");
inline constexpr uint32_t kTagStmo = FCC("STMO");
inline constexpr uint32_t kTagCrmg = FCC("CRMG");
inline constexpr uint32_t kTagCrhg = FCC("CRHG");
inline constexpr uint32_t kTagPvwg = FCC("PVWG");
inline constexpr uint32_t kTagStmg = FCC("STMG");
inline constexpr uint32_t kTagDign = FCC("DIGN");
inline constexpr uint32_t kTagDimc = FCC("DIMC");
inline constexpr uint32_t kTagDimd = FCC("DIMD");
inline constexpr uint32_t kTagMode = FCC("MODE");
inline constexpr uint32_t kTagMucm = FCC("MUCM");
inline constexpr uint32_t kTagMugn = FCC("MUGN");
inline constexpr uint32_t kTagMute = FCC("MUTE");
inline constexpr uint32_t kTagSrci = FCC("SRCI");
inline constexpr uint32_t kTagSsel = FCC("SSEL");
inline constexpr uint32_t kTagStag = FCC("STAG");
inline constexpr uint32_t kTagSrcn = FCC("SRCN");
inline constexpr uint32_t kTagSrct = FCC("SRCT");
inline constexpr uint32_t kTagFsid = FCC("FSID");
inline constexpr uint32_t kTagWlgt = FCC("WLGT");
inline constexpr uint32_t kTagEqac = FCC("EQAC");
inline constexpr uint32_t kTagEqty = FCC("EQTY");
inline constexpr uint32_t kTagEqhm = FCC("EQHM");
inline constexpr uint32_t kTagEqlm = FCC("EQLM");
inline constexpr uint32_t kTagEqhf = FCC("EQHF");
inline constexpr uint32_t kTagEqmf = FCC("EQMF");
inline constexpr uint32_t kTagEqlf = FCC("EQLF");
inline constexpr uint32_t kTagEqhg = FCC("EQHG");
inline constexpr uint32_t kTagEqmg = FCC("EQMG");
inline constexpr uint32_t kTagEqlg = FCC("EQLG");
inline constexpr uint32_t kTagIndp = FCC("INDP");
inline constexpr uint32_t kTagPvmo = FCC("PVMO");
inline constexpr uint32_t kTagTalk = FCC("TALK");
inline constexpr uint32_t kTagExid = FCC("EXID");
inline constexpr uint32_t kTagExin = FCC("EXIN");
inline constexpr uint32_t kTagExnm = FCC("EXNM");
inline constexpr uint32_t kTagExon = FCC("EXON");
inline constexpr uint32_t kTagSron = FCC("SRON");
inline constexpr uint32_t kTagMsgn = FCC("MSGN");
inline constexpr uint32_t kTagCrsr = FCC("CRSR");
inline constexpr uint32_t kTagStsr = FCC("STSR");
inline constexpr uint32_t kTagDisp = FCC("DISP");
inline constexpr uint32_t kTagPgm1 = FCC("PGM1");
inline constexpr uint32_t kTagPgm2 = FCC("PGM2");
inline constexpr uint32_t kTagPgm3 = FCC("PGM3");
inline constexpr uint32_t kTagPgm4 = FCC("PGM4");
inline constexpr uint32_t kTagRec1 = FCC("REC1");
inline constexpr uint32_t kTagPho1 = FCC("PHO1");
inline constexpr uint32_t kTagAux1 = FCC("AUX1");
inline constexpr uint32_t kTagAux2 = FCC("AUX2");
inline constexpr uint32_t kTagAux3 = FCC("AUX3");
inline constexpr uint32_t kTagAux4 = FCC("AUX4");
inline constexpr uint32_t kTagA1pf = FCC("A1PF");
inline constexpr uint32_t kTagA2pf = FCC("A2PF");
inline constexpr uint32_t kTagA3pf = FCC("A3PF");
inline constexpr uint32_t kTagA4pf = FCC("A4PF");
inline constexpr uint32_t kTagA1gn = FCC("A1GN");
inline constexpr uint32_t kTagA2gn = FCC("A2GN");
inline constexpr uint32_t kTagA3gn = FCC("A3GN");
inline constexpr uint32_t kTagA4gn = FCC("A4GN");
inline constexpr uint32_t kTagNgac = FCC("NGAC");
inline constexpr uint32_t kTagCoac = FCC("COAC");
inline constexpr uint32_t kTagDeac = FCC("DEAC");
inline constexpr uint32_t kTagNgth = FCC("NGTH");
inline constexpr uint32_t kTagNggn = FCC("NGGN");
inline constexpr uint32_t kTagCoth = FCC("COTH");
inline constexpr uint32_t kTagDeth = FCC("DETH");
inline constexpr uint32_t kTagCort = FCC("CORT");
inline constexpr uint32_t kTagDert = FCC("DERT");
inline constexpr uint32_t kTagDytg = FCC("DYTG");
inline constexpr uint32_t kTagComo = FCC("COMO");
inline constexpr uint32_t kTagBfdg = FCC("BFDG");
inline constexpr uint32_t kTagPhas = FCC("PHAS");
inline constexpr uint32_t kTagPano = FCC("PANO");
inline constexpr uint32_t kTagMlck = FCC("MLCK");
inline constexpr uint32_t kTagFatl = FCC("FATL");
inline constexpr uint32_t kTagFatg = FCC("FATG");
inline constexpr uint32_t kTagFsmo = FCC("FSMO");
inline constexpr uint32_t kTagPsid = FCC("PSID");
inline constexpr uint32_t kTagTtcr = FCC("TTCR");
inline constexpr uint32_t kTagTtst = FCC("TTST");
inline constexpr uint32_t kTagTtpv = FCC("TTPV");
inline constexpr uint32_t kTagTtox = FCC("TTOX");
inline constexpr uint32_t kTagTbck = FCC("TBCK");
inline constexpr uint32_t kTagHpgn = FCC("HPGN");
inline constexpr uint32_t kTagHptg = FCC("HPTG");
inline constexpr uint32_t kTagHpp1 = FCC("HPP1");
inline constexpr uint32_t kTagHpp2 = FCC("HPP2");
inline constexpr uint32_t kTagChst = FCC("CHST");
inline constexpr uint32_t kTagSdsp = FCC("SDSP");
inline constexpr uint32_t kTagFsse = FCC("FSSE");
inline constexpr uint32_t kTagFstg = FCC("FSTG");
inline constexpr uint32_t kTagFstt = FCC("FSTT");
inline constexpr uint32_t kTagBfen = FCC("BFEN");
inline constexpr uint32_t kTagGrps = FCC("GRPS");
inline constexpr uint32_t kTagHptt = FCC("HPTT");
inline constexpr uint32_t kTagHpre = FCC("HPRE");
inline constexpr uint32_t kTagHpse = FCC("HPSE");
inline constexpr uint32_t kTagHpsi = FCC("HPSI");
inline constexpr uint32_t kTagFagn = FCC("FAGN");
inline constexpr uint32_t kTagTbvo = FCC("TBVO");
inline constexpr uint32_t kTagEnbl = FCC("ENBL");
inline constexpr uint32_t kTagBsid = FCC("BSID");
inline constexpr uint32_t kTagRcmo = FCC("RCMO");
inline constexpr uint32_t kTagMosw = FCC("MOSW");
inline constexpr uint32_t kTagSrsw = FCC("SRSW");
inline constexpr uint32_t kTagSchg = FCC("SCHG");
inline constexpr uint32_t kTagTmrm = FCC("TMRM");
inline constexpr uint32_t kTagTmrt = FCC("TMRT");
inline constexpr uint32_t kTagShwd = FCC("SHWD");
inline constexpr uint32_t kTagMet2 = FCC("MET2");
inline constexpr uint32_t kTagMet4 = FCC("MET4");

// Objects that later code serves (refused with a log line until then).
inline constexpr uint32_t kTagSnd1 = FCC("SND1");
inline constexpr uint32_t kTagSnd2 = FCC("SND2");
inline constexpr uint32_t kTagSnd3 = FCC("SND3");
inline constexpr uint32_t kTagSnd4 = FCC("SND4");
inline constexpr uint32_t kTagRet1 = FCC("RET1");
inline constexpr uint32_t kTagRet2 = FCC("RET2");
inline constexpr uint32_t kTagPrdl = FCC("PRDL");
inline constexpr uint32_t kTagUtmr = FCC("UTMR");
inline constexpr uint32_t kTagDtmr = FCC("DTMR");
inline constexpr uint32_t kTagMtrx = FCC("MTRX");
inline constexpr uint32_t kTagPstb = FCC("PSTB");
// The object of a request that names none.
inline constexpr uint32_t kTagXxxx = FCC("xxxx");

// Numbered objects: a two-letter prefix and the number 01..64 of channel index k (0..63).
constexpr uint32_t acl_numbered_tag(char a, char b, unsigned k) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
           (uint32_t('0' + (k + 1) / 10) << 8) | uint32_t('0' + (k + 1) % 10);
}
// The channel object CH01..CH64 of index k.
constexpr uint32_t acl_channel_tag(unsigned k) {
    return acl_numbered_tag('C', 'H', k);
}
// The engine's fader gain FA01..FA64 of channel index k.
constexpr uint32_t acl_fader_tag(unsigned k) {
    return acl_numbered_tag('F', 'A', k);
}
static_assert(acl_channel_tag(0) == FCC("CH01") && acl_fader_tag(63) == FCC("FA64"));
