// The module manager's records and its lock: defined in one place, used by every file of the
// module manager under Mod_Lock (see mod_internal.h).
#include "host/modules/mod_internal.h"

ModState g_mod_state[256];
ModInterface g_mod_if;
ModBusStats g_mod_stats;
bool g_mod_test = false;
bool g_mod_capture = false;
ModChannelMapEntry g_mod_chmap[256];
uint8_t g_mod_phonemap[256] = {};
ModChannel g_mod_ch[64];
ModPhoneUnit g_mod_phone[15];
ModUser g_mod_user[15];
ModAccessory g_mod_acc[15];
ModMaster g_mod_master;
ModProduction g_mod_prod;
ModIntercom g_mod_icom;
ModPid g_mod_pid;
double g_mod_fader_offset = 0;

std::recursive_mutex& Mod_Lock() {
    static std::recursive_mutex lock;
    return lock;
}

bool Mod_KeyBit(const ModState& m, uint8_t key) {
    return key < 128 && (m.keys[key >> 3] >> (key & 7)) & 1;
}

void Mod_SetKeyBit(ModState& m, uint8_t key, bool down) {
    if (key >= 128) return;
    const uint8_t bit = uint8_t(1u << (key & 7));
    if (down)
        m.keys[key >> 3] |= bit;
    else
        m.keys[key >> 3] &= uint8_t(~bit);
}
