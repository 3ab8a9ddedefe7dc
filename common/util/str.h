// Stateless text routines shared by both programs: bounded formatting and copying, comparison
// (case-insensitive, natural order, wildcards), path pieces, the cache hash, base64 and MD5 for
// web authentication, settings-file lines, and the engine's small number and tag parsers.
//
// Text is bytes; only ASCII A-Z/a-z take part in case folding. Every routine is callable from
// any thread and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Bounded printf: always terminated; the length, or -1 when the text did not fit (the buffer
// then holds the first size - 1 characters).
int Str_Format(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Copies at most size - 1 bytes and a NUL (nothing when size is 0); returns the length of the
// whole source, so a result >= size means the copy was cut.
int Str_Copy(char* dst, size_t size, const char* src);
char* Str_FormatSize(uint64_t bytes, char out[128]);
void Str_DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

int Str_ICmp(const char* a, const char* b);
int Str_NatCmp(const char* a, const char* b);
const char* Str_IStr(const char* text, const char* needle);
bool Str_WildcardMatch(const char* text, const char* pattern);
int32_t Str_Hash(const char* text);

char* Str_DirName(const char* path, char* out);  // out must hold strlen(path) + 1
const char* Str_BaseName(const char* path);
const char* Str_Extension(const char* path);

int Str_Base64Decode(const char* text, char out[511]);
void Str_Md5Hex(const char* text, char out[33]);

// Incremental MD5 for callers that hash more than one piece (digest authentication): Init, any
// number of Updates, then Final, which writes the 16-byte digest and leaves the context spent.
struct Md5Context {
    uint32_t state[4];
    uint64_t bytes;  // total fed so far; the padding encodes it in bits
    uint8_t block[64];
};
void Str_Md5Init(Md5Context* ctx);
void Str_Md5Update(Md5Context* ctx, const void* data, size_t length);
void Str_Md5Final(Md5Context* ctx, uint8_t digest[16]);

// Whether a byte shows as itself in a four-character tag (above the blank, below 128); tags with
// any other byte are shown in hexadecimal. Tag dumps and fourcc_to_text share this one test.
inline bool Str_IsTagByte(uint8_t c) {
    return c > 0x20 && c < 0x80;
}

// The next settings line of file into out (size bytes), or nullptr at the end of the file.
// Leading blanks and empty lines are skipped; a comment line (#) comes back empty; a last line
// without a line feed is returned too, and one CR before the line end is trimmed.
char* Str_ReadConfigLine(size_t size, FILE* file, char* out);
bool Str_ParseKeyValue(const char* line, size_t key_size, char* key, char* value,
                       size_t value_size);

// Engine text and number routines.
char* fourcc_to_text(uint32_t tag, char out[11]);
size_t str_lcat(char* buf, size_t size, const char* text);
int str_natural_cmp(const char* a, const char* b);
bool parse_key_value(const char* line, char key[32], char value[256]);
int64_t parse_int64(const char* text);
int compare_nocase_n(const char* a, const char* b, size_t n);
bool has_visible_char(const char* text, size_t length);
int hex_digit_value(int c);
size_t hex_to_bytes(size_t max, uint8_t* out, const char* text);
