// Text routines of common/util/str.h.
//
// Everything here is a pure function of its arguments (the settings reader only consumes its
// stream), so there is no lock and no shared state. Bytes are unsigned throughout: case folding
// touches A-Z only, so the result never depends on the process locale, and bytes of 0x80 and up
// are ordinary characters except where a routine says otherwise (has_visible_char).
#include "common/util/str.h"

#include <cstdarg>
#include <cstring>
#include <string_view>

namespace {

// Compares, searches, hashes, decodes and parses NUL-terminated text, writing results into buffers
// the caller supplies. The small character tests at the top carry the comparisons and the parsers,
// so one notion of letter, digit and blank holds throughout. An MD5 digest takes Str_Md5Init, then
// Str_Md5Update as often as needed, then Str_Md5Final, with all progress kept in the caller's
// context. Settings text goes through Str_ReadConfigLine, which yields one line, and
// Str_ParseKeyValue, which splits such a line; the engine-style names near the end partly wrap the
// same routines.
inline unsigned char Fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
inline bool IsAlpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
inline bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}
inline bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Compares the decimal numbers at the start of a and b by value and reports how many digits each
// spans. Working on the digit text (not a converted integer) keeps runs of any length exact.
int CompareDigitRuns(const unsigned char* a, const unsigned char* b, size_t* a_len, size_t* b_len) {
    size_t an = 0, bn = 0;
    while (IsDigit(a[an])) ++an;
    while (IsDigit(b[bn])) ++bn;
    *a_len = an;
    *b_len = bn;
    // Leading zeros carry no value but stay counted in the reported lengths, so 007 and 7 compare
    // equal while the caller still steps over three digits and one.
    size_t az = 0, bz = 0;
    while (az < an && a[az] == '0') ++az;
    while (bz < bn && b[bz] == '0') ++bz;
    const size_t asig = an - az, bsig = bn - bz;
    // Without leading zeros the longer number is the larger one: 10 beats 9 by two digits to one.
    // Only equal lengths need the digit-by-digit pass.
    if (asig != bsig) return asig < bsig ? -1 : 1;
    for (size_t i = 0; i < asig; ++i) {
        if (a[az + i] != b[bz + i]) return a[az + i] < b[bz + i] ? -1 : 1;
    }
    return 0;
}

}  // namespace

// A text that does not fit also returns -1, but its cut, NUL-terminated beginning stays in buf
// when size is above 0. A size of 0 therefore never succeeds.
int Str_Format(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buf, size, format, args);
    va_end(args);
    if (n < 0) {
        if (size > 0) buf[0] = '\0';
        return -1;
    }
    if (static_cast<size_t>(n) >= size) return -1;
    return n;
}

// The result is the full length of src, not the number of bytes stored, so a result of size or
// more tells the caller that the copy was cut. The regions must not overlap, because memcpy does
// the copying.
int Str_Copy(char* dst, size_t size, const char* src) {
    const size_t len = strlen(src);
    if (size > 0) {
        const size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len > INT32_MAX ? INT32_MAX : static_cast<int>(len);
}

char* Str_FormatSize(uint64_t bytes, char out[128]) {
    // The unit is chosen before rounding: 1536 gives "1.50 KB", and 1048575, one byte short of the
    // next unit, gives "1024.00 KB".
    if (bytes < 1024) {
        snprintf(out, 128, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < 0x100000) {
        snprintf(out, 128, "%.02f KB", static_cast<double>(bytes) / 1024.0);
    } else if (bytes < 0x40000000) {
        snprintf(out, 128, "%.02f MB", static_cast<double>(bytes) / 1048576.0);
    } else {
        snprintf(out, 128, "%.02f GB", static_cast<double>(bytes) / 1073741824.0);
    }
    return out;
}

void Str_DebugTrace(const char* format, ...) {
    // The trace is compiled in but produces nothing; formatting still runs so that a bad
    // argument list shows up under the sanitizers exactly as it would with output enabled.
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
}

// The sign comes from the first differing pair after folding to lower case, so '_' (95) sorts
// before every letter, 'A' included, since that counts as 97.
int Str_ICmp(const char* a, const char* b) {
    auto pa = reinterpret_cast<const unsigned char*>(a);
    auto pb = reinterpret_cast<const unsigned char*>(b);
    for (;; ++pa, ++pb) {
        const int ca = Fold(*pa), cb = Fold(*pb);
        if (ca != cb || ca == 0) return ca - cb;
    }
}

int Str_NatCmp(const char* a, const char* b) {
    auto pa = reinterpret_cast<const unsigned char*>(a);
    auto pb = reinterpret_cast<const unsigned char*>(b);
    for (;;) {
        if (IsDigit(*pa)) {
            if (!IsDigit(*pb)) return -1;
            size_t alen, blen;
            // Equal numbers do not end the comparison: each side skips its own run, whose lengths
            // may differ through leading zeros, and the walk goes on behind them. "a2" sorts
            // before "a10", while "a01" and "a1" come out equal.
            const int c = CompareDigitRuns(pa, pb, &alen, &blen);
            if (c != 0) return c;
            pa += alen;
            pb += blen;
            continue;
        }
        if (IsDigit(*pb)) return 1;
        const int ca = Fold(*pa), cb = Fold(*pb);
        if (ca == 0 || ca != cb) return ca - cb;
        ++pa;
        ++pb;
    }
}

const char* Str_IStr(const char* text, const char* needle) {
    // An empty needle is found at the very start, even in an empty text.
    if (*needle == '\0') return text;
    const size_t n = strlen(needle);
    for (const char* p = text; *p; ++p) {
        size_t i = 0;
        while (i < n && p[i] &&
               Fold(static_cast<unsigned char>(p[i])) ==
                   Fold(static_cast<unsigned char>(needle[i])))
            ++i;
        if (i == n) return p;
        if (p[i] == '\0') break;  // the rest of text is shorter than needle
    }
    return nullptr;
}

// Matches the whole text and is case-sensitive. For "abcbd" against "a*bd" the star first takes
// nothing, 'b' matches, 'c' fails against 'd', and the star grows to "bc" before the final "bd"
// fits.
bool Str_WildcardMatch(const char* text, const char* pattern) {
    if (text == nullptr) return false;
    if (pattern == nullptr) return true;
    // Greedy walk that remembers the last star: on a mismatch the star takes one more character
    // and matching resumes after it. Each text position is revisited at most once per star, so
    // hostile patterns cannot make this exponential.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text) {
        // The star test comes before the literal one, so a '*' in the pattern is a wildcard even
        // where the text itself holds a '*'.
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == '?' || *pattern == *text) {
            ++pattern;
            ++text;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    // With the text used up, only trailing stars may remain, since each of them can match nothing.
    return *pattern == '\0';
}

int32_t Str_Hash(const char* text) {
    static constexpr uint32_t kT[16] = {
        0x49848F1B, 0xE6255DBA, 0x36DA5BDC, 0x47BF94E9, 0x8CBCCE22, 0x559FC06A,
        0xD268F536, 0xE10AF79A, 0xC1AF4D69, 0x1D2917B5, 0xEC4C304D, 0x9EE5016C,
        0x69232F74, 0xFEAD7BB3, 0xE9089AB6, 0xF012F6AE,
    };
    uint32_t h = 0;
    for (auto p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const uint32_t c = *p;
        // Each byte is mixed in twice, first by its low and then by its high four bits. The
        // running hash is part of both table indexes, which makes the result depend on the order
        // of the bytes. An empty text hashes to 0.
        h ^= kT[(c + h) & 15];
        h = (h << 1) | (h >> 31);
        h ^= kT[((c >> 4) + h) & 15];
        h = (h << 2) | (h >> 30);
    }
    // Caches want a non-negative key; 0x80000000 has no positive twin and stays negative.
    if (h > 0x80000000u) h = 0u - h;
    // A hash of 0x80000001 has become 0x7FFFFFFF here, so two raw hashes that are negatives of
    // each other share one key.
    return static_cast<int32_t>(h);
}

// Cuts at the last separator and drops it: "a/b/c" gives "a/b" and "a/b/" gives "a/b" too. out
// needs room for the kept part and a NUL.
char* Str_DirName(const char* path, char* out) {
    size_t cut = 0;
    for (size_t i = 0; path[i]; ++i) {
        if (IsSeparator(path[i])) cut = i;
    }
    if (cut == 0 && !IsSeparator(path[0])) {
        out[0] = '\0';
        return out;
    }
    // memmove allows out to be path itself, so a path can be shortened in place.
    memmove(out, path, cut);
    out[cut] = '\0';
    return out;
}

// The result points into path and lives only as long as it does; a path ending in a separator
// gives the empty text at its end.
const char* Str_BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (IsSeparator(*p)) base = p + 1;
    }
    return base;
}

const char* Str_Extension(const char* path) {
    const char* dot = nullptr;
    for (const char* p = path; *p; ++p) {
        if (IsSeparator(*p)) {
            // A dot before a separator belongs to a folder name, so "v1.2/readme" has no
            // extension. Otherwise the last dot counts, and the result includes it: "a.tar.gz"
            // gives ".gz".
            dot = nullptr;
        } else if (*p == '.') {
            dot = p;
        }
    }
    // A leading dot names a hidden file, not an extension.
    if (dot == path) return nullptr;
    return dot;
}

// Collects six bits per letter and emits a byte whenever eight are ready. For "TWFu", 19 and 22
// make the twelve bits 0x4D6: 0x4D ('M') goes out and the low four bits, 6, wait for the next
// letter. The decoded bytes may include NULs, so the returned count, not strlen, gives their
// length.
int Str_Base64Decode(const char* text, char out[511]) {
    constexpr int kMax = 510;
    uint32_t acc = 0;
    int bits = 0;
    int n = 0;
    for (auto p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const unsigned char c = *p;
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        } else {
            // Characters outside the alphabet, '=' and line breaks among them, are skipped without
            // touching the bits collected so far.
            continue;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Byte 511 would take the place of the final NUL, so the call fails and clears out
            // instead of returning a cut result.
            if (n >= kMax) {
                out[0] = '\0';
                return -1;
            }
            out[n++] = static_cast<char>((acc >> bits) & 0xFF);
            // Keeps just the bits not yet emitted, fewer than eight, so the next shift by six
            // cannot overflow acc.
            acc &= (1u << bits) - 1;
        }
    }
    out[n] = '\0';
    return n;
}

// ---- MD5 (RFC 1321) ----

namespace {

// s must lie in 1..31, because a shift by 32 is undefined; the table kS stays within 4..23.
inline uint32_t Rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// Folds one 64-byte block into the running state. The 64 steps fall into four groups of 16, each
// with its own mixing function and its own order of reading the message words.
void Md5Transform(uint32_t state[4], const uint8_t block[64]) {
    static constexpr uint32_t kK[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391,
    };
    static constexpr int kS[64] = {
        7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
        14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
        4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
    };
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Assembling the words byte by byte gives the same little-endian values on every host and
        // puts no alignment demand on block, which may point straight into a caller's data.
        x[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
               static_cast<uint32_t>(block[i * 4 + 2]) << 16 |
               static_cast<uint32_t>(block[i * 4 + 3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            // Steps 16, 17 and 18 read words 1, 6 and 11; the mask wraps the index within the
            // sixteen words.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        const uint32_t tmp = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kK[i] + x[g], kS[i]);
        a = tmp;
    }
    // Adding to the old state rather than replacing it chains each block to the ones before it, so
    // blocks must be fed in message order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

// Must run before the first update, and again before a context that was finalised is used for
// another text.
void Str_Md5Init(Md5Context* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bytes = 0;
}

void Str_Md5Update(Md5Context* ctx, const void* data, size_t length) {
    auto in = static_cast<const uint8_t*>(data);
    // The count modulo 64 doubles as the fill level of ctx->block, so between calls that buffer
    // holds exactly the bytes not yet transformed.
    size_t used = ctx->bytes & 63;
    ctx->bytes += length;
    if (used) {
        const size_t take = length < 64 - used ? length : 64 - used;
        memcpy(ctx->block + used, in, take);
        in += take;
        length -= take;
        used += take;
        if (used < 64) return;
        Md5Transform(ctx->state, ctx->block);
    }
    // Whole blocks are read directly from the input. A first call with 70 bytes transforms one
    // block here and leaves 6 bytes in ctx->block for the next call.
    for (; length >= 64; in += 64, length -= 64) Md5Transform(ctx->state, in);
    if (length) memcpy(ctx->block, in, length);
}

void Str_Md5Final(Md5Context* ctx, uint8_t digest[16]) {
    // Must be taken before padding, because the updates below also advance ctx->bytes.
    const uint64_t bits = ctx->bytes * 8;
    static constexpr uint8_t kPad[64] = {0x80};
    const size_t used = ctx->bytes & 63;
    // Padding fills up to 56 bytes modulo 64, leaving exactly eight for the length: 3 pending
    // bytes get 53 more, while 60 are past that mark and get 60, running into one further block.
    // The largest case, 56 pending, uses all 64 bytes of kPad.
    Str_Md5Update(ctx, kPad, used < 56 ? 56 - used : 120 - used);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (8 * i));
    Str_Md5Update(ctx, len, 8);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j)
            digest[i * 4 + j] = static_cast<uint8_t>(ctx->state[i] >> (8 * j));
    }
}

// Writes 32 lower-case digits, the high half of each byte first, and a NUL.
void Str_Md5Hex(const char* text, char out[33]) {
    Md5Context ctx;
    Str_Md5Init(&ctx);
    Str_Md5Update(&ctx, text, strlen(text));
    uint8_t digest[16];
    Str_Md5Final(&ctx, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[i * 2] = kHex[digest[i] >> 4];
        out[i * 2 + 1] = kHex[digest[i] & 15];
    }
    out[32] = '\0';
}

// ---- settings files ----

char* Str_ReadConfigLine(size_t size, FILE* file, char* out) {
    if (size == 0) return nullptr;
    int c;
    // Skips line ends as well as indentation, so blank lines are never returned. getc yields bytes
    // as 0..255, so those from 0x80 up count as text here.
    do {
        c = getc(file);
        if (c == EOF) return nullptr;
    } while (c <= 0x20);

    if (c == '#') {
        while (c != '\n' && c != EOF) c = getc(file);
        // A comment line gives an empty text rather than null, because null means the end of the
        // file (or a size of 0) and would stop a reading loop early.
        out[0] = '\0';
        return out;
    }

    size_t n = 0;
    bool last_kept = true;  // whether the byte just before the line end was stored
    for (; c != '\n' && c != EOF; c = getc(file)) {
        // An overlong line is still read to its end with the excess dropped; otherwise its tail
        // would come back as the next line.
        if (n < size - 1) {
            out[n++] = static_cast<char>(c);
            last_kept = true;
        } else {
            last_kept = false;
        }
    }
    // Files edited on other systems end lines with CR LF; the CR is not part of the value.
    if (last_kept && n > 0 && out[n - 1] == '\r') --n;
    out[n] = '\0';
    return out;
}

// On false, key and value are left as they were. On true, either may have been cut to its buffer
// without notice.
bool Str_ParseKeyValue(const char* line, size_t key_size, char* key, char* value,
                       size_t value_size) {
    if (key_size == 0 || value_size == 0) return false;
    const char* p = line;
    while (IsBlank(*p)) ++p;
    if (!IsAlpha(static_cast<unsigned char>(*p))) return false;
    const char* key_start = p;
    while (IsAlpha(static_cast<unsigned char>(*p)) || IsDigit(static_cast<unsigned char>(*p)) ||
           *p == '_' || *p == '.')
        ++p;
    const std::string_view k(key_start, static_cast<size_t>(p - key_start));

    while (IsBlank(*p)) ++p;
    if (*p != '=') return false;
    ++p;
    while (IsBlank(*p)) ++p;

    std::string_view v;
    if (*p == '"' || *p == '\'') {
        // A quoted value ends at the next quote of the same kind, with no escapes. It keeps '#'
        // and blanks, and whatever follows the closing quote is ignored.
        const char* close = strchr(p + 1, *p);
        if (close == nullptr) return false;
        v = std::string_view(p + 1, static_cast<size_t>(close - p - 1));
    } else {
        // An unquoted value runs to a '#' or the end of the text and loses its trailing blanks: in
        // "gain = 5 # low" it is "5". It may be empty.
        const char* end = p;
        while (*end && *end != '#') ++end;
        while (end > p && IsBlank(end[-1])) --end;
        v = std::string_view(p, static_cast<size_t>(end - p));
    }

    const size_t kn = k.size() < key_size - 1 ? k.size() : key_size - 1;
    memcpy(key, k.data(), kn);
    key[kn] = '\0';
    const size_t vn = v.size() < value_size - 1 ? v.size() : value_size - 1;
    memcpy(value, v.data(), vn);
    value[vn] = '\0';
    return true;
}

// ---- engine text and number routines ----

char* fourcc_to_text(uint32_t tag, char out[11]) {
    // The highest byte becomes the first character, so 0x41424344 reads "ABCD" if all four bytes
    // pass the tag test. Otherwise the hex form fills out exactly: two characters, eight digits
    // and a NUL.
    const uint8_t bytes[4] = {static_cast<uint8_t>(tag >> 24), static_cast<uint8_t>(tag >> 16),
                              static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
    if (Str_IsTagByte(bytes[0]) && Str_IsTagByte(bytes[1]) && Str_IsTagByte(bytes[2]) &&
        Str_IsTagByte(bytes[3])) {
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(bytes[i]);
        out[4] = '\0';
    } else {
        snprintf(out, 11, "0x%08X", static_cast<unsigned>(tag));
    }
    return out;
}

// Returns the length the joined text would need, so a result of size or more means it was cut:
// "abc" plus "defgh" in 8 bytes stores "abcdefg" and returns 8.
size_t str_lcat(char* buf, size_t size, const char* text) {
    const size_t have = strnlen(buf, size);
    const size_t add = strlen(text);
    // No NUL within size means there is no end to append at, so buf stays untouched.
    if (have == size) return size + add;
    const size_t room = size - have - 1;
    const size_t n = add < room ? add : room;
    memcpy(buf + have, text, n);
    buf[have + n] = '\0';
    return have + add;
}

int str_natural_cmp(const char* a, const char* b) {
    return Str_NatCmp(a, b);
}

bool parse_key_value(const char* line, char key[32], char value[256]) {
    return Str_ParseKeyValue(line, 32, key, value, 256);
}

// Reads a sign and then decimal or 0x digits up to the first other character: "-0x10" gives -16,
// and a text without digits gives 0. Leading blanks are not skipped.
int64_t parse_int64(const char* text) {
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Unsigned accumulation: an out-of-range text wraps instead of overflowing a signed value.
    uint64_t v = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        for (p += 2; IsHex(*p); ++p) v = v * 16 + static_cast<uint64_t>(hex_digit_value(*p));
    } else {
        for (; IsDigit(static_cast<unsigned char>(*p)); ++p)
            v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    // Negating while still unsigned lets the most negative 64-bit value come out exactly, though
    // its positive twin does not fit int64_t.
    return static_cast<int64_t>(negative ? 0 - v : v);
}

int compare_nocase_n(const char* a, const char* b, size_t n) {
    if (b == nullptr || n == 0) return 1;
    // A null a ranks as an empty text: equal to an empty b, below anything else.
    if (a == nullptr) return *b ? -1 : 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = Fold(static_cast<unsigned char>(a[i]));
        const unsigned char cb = Fold(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            if (ca == 0) return -1;
            if (cb == 0) return 1;
            return ca < cb ? -1 : 1;
        }
        // Both texts ended together; going on would read past their NULs.
        if (ca == 0) return 0;
    }
    return 0;
}

bool has_visible_char(const char* text, size_t length) {
    if (text == nullptr) return false;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        // The signed view makes bytes from 0x80 up negative, so a text made only of those counts
        // as having nothing visible, like one of blanks and control codes.
        if (static_cast<signed char>(text[i]) > 0x20) return true;
    }
    return false;
}

// A character that is no hex digit gives 0, the same as '0', so parse_int64 and hex_to_bytes test
// with IsHex first.
int hex_digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

size_t hex_to_bytes(size_t max, uint8_t* out, const char* text) {
    if (text == nullptr) return 0;
    size_t n = 0;
    // Stops at the first incomplete pair, so "1F2" yields the single byte 0x1F. The left-to-right
    // tests never look beyond the NUL: if the first of a pair fails, the second is not read.
    for (; n < max && IsHex(text[n * 2]) && IsHex(text[n * 2 + 1]); ++n) {
        out[n] = static_cast<uint8_t>(hex_digit_value(text[n * 2]) << 4 |
                                      hex_digit_value(text[n * 2 + 1]));
    }
    return n;
}
