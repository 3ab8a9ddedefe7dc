// Sets the console configuration the console logic reads (which channels exist, surround) the
// way the host does: a CONF write to the test's supervisor.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/cmsg/cmsg2.h"
#include "mixlogic/runtime/link_tags.h"
#include "mixlogic/runtime/svsr.h"

// table[i] != 0: channel i + 1 is configured. An empty table configures none.
inline void SetConsoleConf(c_svsr& svsr, const std::array<uint8_t, 64>& table, bool surround) {
    std::string mask(table.size(), '0');
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i]) mask[i] = '1';
    CMsg2 wrni;
    wrni.SetTag(kTagWrni);
    wrni.SetString(kTagCmsk, mask.c_str());
    wrni.SetByte(kTagSurr, surround ? 1 : 0);
    (void)svsr.handle_conf(&wrni);
}
