// Fuzz target for the text parsers that read outside input: settings lines and key = value
// pairs, base64 credentials, address texts (without name lookups), natural order, wildcards,
// path pieces and the engine's number and hex parsers.
//
// The first byte picks small buffer sizes so that the cutting paths run as often as the whole
// ones; the rest is the text. Every routine runs on every input.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/net/net_parse.h"
#include "common/util/str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t small = 1 + data[0] % 40;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* t = text.c_str();  // stops at the first NUL, as the callers' texts do

    {
        std::vector<char> key(small), value(small * 3);
        Str_ParseKeyValue(t, key.size(), key.data(), value.data(), value.size());
        char k[32], v[256];
        parse_key_value(t, k, v);
    }
    {
        // The whole input, NULs included, as a settings file.
        std::string copy = text.empty() ? std::string(" ") : text;
        if (FILE* f = fmemopen(copy.data(), copy.size(), "r")) {
            std::vector<char> line(small);
            while (Str_ReadConfigLine(line.size(), f, line.data())) {
            }
            fclose(f);
        }
    }
    {
        char out[511];
        const int n = Str_Base64Decode(t, out);
        if (n > 510 || n < -1) __builtin_trap();
    }
    {
        NetAddr addr;
        quenda::net_detail::ParseAddr(t, &addr, 514, false);
    }
    {
        // Two texts split at the middle for the comparisons and the matcher.
        const std::string a = text.substr(0, text.size() / 2);
        const std::string b = text.substr(text.size() / 2);
        const int ab = Str_NatCmp(a.c_str(), b.c_str());
        const int ba = Str_NatCmp(b.c_str(), a.c_str());
        if ((ab < 0 && ba <= 0) || (ab > 0 && ba >= 0) || (ab == 0 && ba != 0)) __builtin_trap();
        Str_WildcardMatch(a.c_str(), b.c_str());
        Str_ICmp(a.c_str(), b.c_str());
        Str_IStr(a.c_str(), b.c_str());
        compare_nocase_n(a.c_str(), b.c_str(), small);
    }
    {
        std::vector<char> dir(strlen(t) + 1);
        Str_DirName(t, dir.data());
        Str_BaseName(t);
        Str_Extension(t);
        std::vector<uint8_t> bytes(small);
        hex_to_bytes(bytes.size(), bytes.data(), t);
        parse_int64(t);
        has_visible_char(t, small);
        Str_Hash(t);
    }
    return 0;
}
