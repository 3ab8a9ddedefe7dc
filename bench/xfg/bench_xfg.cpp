// Loading and saving a store of about 1 MB, against raw expat parsing of the same file (the
// floor of the reading work). Load and parse figures are medians of alternating turns.
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "mixlogic/profiles/xfg.h"

namespace {
constexpr int kTurns = 101;

double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
}  // namespace

int main() {
    char tmpl[] = "/tmp/xfgbench_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    xfg_init_in(dir.c_str());
    for (int n = 0; n < 250; ++n) {
        char path[32];
        std::snprintf(path, sizeof path, "nodes/n%04d", n);
        xfg_handle_t h = xfg_open(path, XFG_WRITE);
        xfg_set_text(h, "node text");
        for (int v = 0; v < 150; ++v) {
            char name[16];
            std::snprintf(name, sizeof name, "val%03d", v);
            if (v % 3 == 0)
                xfg_set_str(h, name, "some string value");
            else
                xfg_set_int(h, name, n * 1000 + v);
        }
        xfg_close(h);
    }
    xfg_exit();
    const std::string root = dir + "/config/acl_cfg.xml";
    std::ostringstream s;
    s << std::ifstream(root, std::ios::binary).rdbuf();
    const std::string text = s.str();

    // Load and the bare parse take turns, and each figure is the median of its turns: on a
    // machine shared with other work, two figures measured seconds apart drift apart by more
    // than the difference they are to show.
    const auto load_once = [&] {
        xfg_init_in(dir.c_str());
        xfg_exit();
        return true;
    };
    const auto raw_once = [&] {
        XML_Parser p = XML_ParserCreate("ISO-8859-1");
        XML_SetElementHandler(p, NoStart, NoEnd);
        const bool ok = XML_Parse(p, text.data(), int(text.size()), 1) == XML_STATUS_OK;
        XML_ParserFree(p);
        return ok;
    };
    const auto one = std::chrono::milliseconds(0);
    std::vector<double> loads, raws;
    for (int i = 0; i < kTurns; ++i) {
        loads.push_back(Bench_UsPerCall(load_once, one, i == 0 ? 1 : 0, 1));
        raws.push_back(Bench_UsPerCall(raw_once, one, i == 0 ? 1 : 0, 1));
    }
    const double load = Median(loads), raw = Median(raws);
    xfg_init_in(dir.c_str());
    const std::string out = dir + "/saved.xml";
    const double save = Bench_UsPerCall([&] { return xfg_save_to(std::fopen(out.c_str(), "wbe")); },
                                        std::chrono::milliseconds(1500), 1, 1);
    xfg_exit();

    std::printf("store_bytes: %zu bytes\n", text.size());
    std::printf("xfg_load: %.0f us\n", load);
    std::printf("xfg_save: %.0f us\n", save);
    std::printf("expat_parse: %.0f us\n", raw);
    std::printf("ratio: %.2f\n", load / raw);
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
