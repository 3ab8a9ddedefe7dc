// The store's reader under libFuzzer: the input is the root file; it is read at start-up, a value
// is changed so that the tree is written back, and the same bytes are then restored over it. The
// store keeps its files in memory, so an input costs no file system work.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mixlogic/profiles/xfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    xfg_init_memory(bytes);
    xfg_handle_t h = xfg_open("general", XFG_READ | XFG_WRITE);
    xfg_set_int(h, "fuzz", 1);
    xfg_close(h);
    xfg_load_text(bytes);
    xfg_exit();
    return 0;
}
