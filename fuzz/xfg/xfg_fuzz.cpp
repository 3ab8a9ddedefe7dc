// The store's reader under libFuzzer: the input is the root file; it is read at start-up, a value
// is changed so that the tree is written back, and the same bytes are then restored over it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mixlogic/profiles/xfg.h"

namespace {
const std::string& Folder() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/xfgfuzz_XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string cfg = Folder() + "/config";
    std::system(("rm -rf '" + cfg + "'").c_str());
    xfg_init_in(Folder().c_str());  // creates the folder; the first read finds nothing
    xfg_exit();
    const std::string root = cfg + "/acl_cfg.xml";
    if (FILE* f = std::fopen(root.c_str(), "wbe")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    xfg_init_in(Folder().c_str());
    xfg_handle_t h = xfg_open("general", XFG_READ | XFG_WRITE);
    xfg_set_int(h, "fuzz", 1);
    xfg_close(h);
    xfg_load_from(root.c_str());
    xfg_exit();
    return 0;
}
