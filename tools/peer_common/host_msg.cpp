// The test host's own tagged-message codec: text parser, printer, wire encoder and decoder.
//
// Every read of received bytes is checked against the bytes that are there; the text parser
// works on a string_view with an index and never reads past its end.
#include "tools/peer_common/host_msg.h"

#include <cstdio>
#include <utility>

namespace fakehost {
namespace {

// Accepts bytes 0x21 to 0x7F, so a space can't be part of a tag. The cast matters where plain char
// is signed: a byte of 0x80 or more would otherwise compare as a negative number.
bool IsTagChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x80;
}

// Takes either letter case. The -1 for any other character, including the '\0' that Peek gives
// past the end, is what stops the digit loops.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Types whose value is a 16-bit entry count followed by that many entries of EntryBytes(type)
// bytes.
bool IsArrayType(unsigned type) {
    return type == 3 || type == 4 || type == 5 || type == 10;
}
// Types that carry nothing beyond a 16-bit number: the encoder writes item.number as two bytes and
// the decoder reads no payload after it.
bool IsBareType(unsigned type) {
    return type == 0 || type > 10;
}

// Size of one array entry on the wire. Ask only for types that pass IsArrayType: the default
// branch is meant for type 10 and would answer 8 for any other type as well.
unsigned EntryBytes(unsigned type) {
    switch (type) {
        case 3:
            return 1;
        case 4:
            return 2;
        case 5:
            return 4;
        default:
            return 8;
    }
}

// Size of a value that goes on the wire without a length before it. Callers select types 1, 7, 8
// and 9 first, since any other type would also get 8 here.
unsigned FixedBytes(unsigned type) {
    switch (type) {
        case 1:
            return 4;
        case 7:
            return 1;
        case 8:
            return 2;
        default:
            return 8;  // 9
    }
}

// True when value can be stored in that many bytes: 0xFF fits one byte, 0x100 does not, as 256 <
// 256 is false. The test for 8 bytes must come first, because shifting a 64-bit value by 64 is
// undefined.
bool Fits(uint64_t value, unsigned bytes) {
    return bytes >= 8 || value < (uint64_t{1} << (8 * bytes));
}

// Recursive descent over one text: ParseWhole calls ParseMessage, which calls ParseItem for each
// item, which calls ParseMessage again for a nested message. They share pos_, the next unread
// character, and the first error. One object serves one parse, since neither is reset.
class TextParser {
public:
    // Keeps only a view, so the caller's characters must stay alive while the parser is in use.
    explicit TextParser(std::string_view text) : text_(text) {}

    // Blanks may surround the message, but anything else after it is an error. When false is
    // returned, out may hold the items parsed up to that point.
    bool ParseWhole(Msg* out, std::string* error) {
        SkipBlanks();
        bool ok = ParseMessage(out, 0);
        if (ok) {
            SkipBlanks();
            if (pos_ != text_.size()) ok = Fail("text after the message");
        }
        // Columns count from 1 while error_pos_ counts from 0. The caller's string is left
        // untouched on success.
        if (!ok && error) *error = error_ + " at column " + std::to_string(error_pos_ + 1);
        return ok;
    }

private:
    // Records the reason and the current position, and returns false so that callers can write
    // "return Fail(...)". A later call can't replace the first error, and pos_ must stand on the
    // offending character when this is called.
    bool Fail(const char* why) {
        if (error_.empty()) {
            error_ = why;
            error_pos_ = pos_;
        }
        return false;
    }
    // Gives '\0' past the end, which matches no delimiter, digit or quote, so callers can test the
    // next character without checking the length themselves.
    char Peek(size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    void SkipBlanks() {
        while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    }
    // The length test comes first, so a text with fewer than n characters left is refused before
    // any of them is read.
    bool AllHex(size_t from, size_t n) const {
        if (from + n > text_.size()) return false;
        for (size_t i = 0; i < n; ++i) {
            if (HexValue(text_[from + i]) < 0) return false;
        }
        return true;
    }
    // Where a tag starting here ends when it is followed by `delim`; 0 when none is.
    size_t TagLengthBefore(char delim) const {
        // The delimiter is looked for at a fixed distance, not searched for, because '=' and '{'
        // are themselves tag characters: "ab===1" is the tag "ab==" followed by '='. No blank may
        // stand between tag and delimiter.
        if (pos_ + 4 < text_.size() && text_[pos_ + 4] == delim) {
            for (size_t i = 0; i < 4; ++i) {
                if (!IsTagChar(text_[pos_ + i])) return 0;
            }
            return 4;
        }
        // Eight hex digits are the form for tags that can't be written as four characters. In
        // "0000000A=" the fifth character is '0', not '=', so the test above doesn't claim it.
        if (AllHex(pos_, 8) && Peek(8) == delim) return 8;
        return 0;
    }
    // The length must come from TagLengthBefore, which has already checked the characters. Both
    // forms put the first character in the highest bits: "ABCD" gives 0x41424344 and "0000000A"
    // gives 10. The delimiter is left unread.
    uint32_t TakeTag(size_t length) {
        uint32_t tag = 0;
        for (size_t i = 0; i < length; ++i) {
            const char c = text_[pos_ + i];
            tag = length == 4 ? (tag << 8) | static_cast<unsigned char>(c)
                              : (tag << 4) | static_cast<uint32_t>(HexValue(c));
        }
        pos_ += length;
        return tag;
    }

    // Parses from the optional tag through the closing brace. depth is 0 for the outermost message
    // and grows by one per nesting level, which bounds the recursion; kMaxDepth itself is still
    // allowed.
    bool ParseMessage(Msg* out, int depth) {
        if (depth > kMaxDepth) return Fail("nested too deep");
        // A message without a tag is stored with tag 0, and AppendMsg leaves tag 0 out again when
        // printing.
        out->tag = 0;
        out->items.clear();
        if (Peek() != '{') {
            const size_t n = TagLengthBefore('{');
            if (n == 0) return Fail("expected a message: TAG{...} or {...}");
            out->tag = TakeTag(n);
        }
        ++pos_;  // '{'
        SkipBlanks();
        // An empty message is recognised only here, directly after the opening brace. Once a comma
        // has been read, another item must follow, so "{SIZE=0A,}" is refused.
        if (Peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            SkipBlanks();
            Item item;
            if (!ParseItem(&item, depth)) return false;
            out->items.push_back(std::move(item));
            // The wire format stores the item count in 16 bits.
            if (out->items.size() > 0xFFFF) return Fail("more than 65535 items");
            SkipBlanks();
            const char c = Peek();
            ++pos_;
            if (c == '}') return true;
            if (c != ',') {
                // The character was consumed before it was known to be right; stepping back makes
                // the reported column point at it, or at the end of the text.
                --pos_;
                return Fail("expected ',' or '}'");
            }
        }
    }

    // Works in two steps: the first character of the value decides its kind and the value is read,
    // then an optional ":TYPE" is read and combined with the kind to settle item->type. The type
    // has to wait because the suffix comes after the value.
    bool ParseItem(Item* item, int depth) {
        const size_t n = TagLengthBefore('=');
        if (n == 0) return Fail("expected an item: TAG=value");
        item->tag = TakeTag(n);
        ++pos_;  // '='
        SkipBlanks();
        enum class Kind { kEmpty, kNumber, kArray, kText, kNested } kind = Kind::kEmpty;
        size_t digits = 0;   // of the number, or of every array entry
        bool mixed = false;  // array entries of different widths
        const char c = Peek();
        if (c == '"') {
            kind = Kind::kText;
            if (!ParseText(&item->bytes)) return false;
        } else if (c == '[') {
            kind = Kind::kArray;
            if (!ParseArray(&item->entries, &digits, &mixed)) return false;
        } else if (c == '{' || TagLengthBefore('{') != 0) {
            // This test must come before the one for hex digits, since a nested message's tag may
            // begin with one: "BEEF{}" is a message, not the number BEEF.
            kind = Kind::kNested;
            item->nested.resize(1);
            if (!ParseMessage(&item->nested[0], depth + 1)) return false;
        } else if (HexValue(c) >= 0) {
            kind = Kind::kNumber;
            if (!ParseHex(&item->number, &digits)) return false;
        } else if (c != ',' && c != '}' && c != ':') {
            // A ',', '}' or ':' here means that the value was left out, which keeps the kind
            // kEmpty; other characters that start no value are errors.
            return Fail("expected a value");
        }

        SkipBlanks();
        // -1 stands for "no suffix", because 0 is a type that may be given.
        int forced = -1;
        if (Peek() == ':') {
            ++pos_;
            unsigned type = 0;
            size_t start = pos_;
            // Reading stops after three digits, so type can't grow past 999 before the range
            // check. In ":1234" the 4 stays unread and then fails as a missing ',' or '}'.
            while (Peek() >= '0' && Peek() <= '9' && pos_ - start < 3) {
                type = type * 10 + static_cast<unsigned>(Peek() - '0');
                ++pos_;
            }
            if (pos_ == start || type > 255) return Fail("expected a type 0..255 after ':'");
            forced = static_cast<int>(type);
        }

        switch (kind) {
            case Kind::kText:
                if (forced >= 0 && forced != 2) return Fail("a quoted text is type 2");
                // Without ":2" the text gets its closing NUL; with it the bytes stand as given.
                if (forced < 0) item->bytes.push_back('\0');
                // Measured after the closing NUL is added, so a text without ":2" may hold at most
                // 65534 bytes of its own. The limit is that of the 16-bit length on the wire.
                if (item->bytes.size() > 0xFFFF) return Fail("text longer than 65535 bytes");
                item->type = 2;
                return true;
            case Kind::kNested:
                if (forced >= 0 && forced != 6) return Fail("a message value is type 6");
                item->type = 6;
                return true;
            case Kind::kNumber: {
                unsigned type = 0;
                if (forced >= 0) {
                    type = static_cast<unsigned>(forced);
                } else {
                    // Without a suffix the number of digits written selects the type, so leading
                    // zeros count: "0A" is type 7, "000A" is type 8 and "0000000A" is type 1.
                    switch (digits) {
                        case 2:
                            type = 7;
                            break;
                        case 4:
                            type = 8;
                            break;
                        case 8:
                            type = 1;
                            break;
                        case 16:
                            type = 9;
                            break;
                        default:
                            return Fail("a number needs 2, 4, 8 or 16 digits, or ':TYPE'");
                    }
                }
                if (IsBareType(type)) {
                    // Bare types need the suffix, since no digit count leads to one: "5:0" is type
                    // 0 with count 5.
                    if (item->number > 0xFFFF) return Fail("a bare count is at most FFFF");
                } else if (type == 1 || type == 7 || type == 8 || type == 9) {
                    if (!Fits(item->number, FixedBytes(type))) return Fail("value too big");
                } else {
                    return Fail("a number is type 1, 7, 8, 9 or a bare type");
                }
                item->type = static_cast<uint8_t>(type);
                return true;
            }
            case Kind::kArray: {
                // An empty array has no entry whose width could tell the type, so "[]" becomes
                // type 3 unless a suffix says otherwise.
                unsigned type = 3;
                if (forced >= 0) {
                    type = static_cast<unsigned>(forced);
                    if (!IsArrayType(type)) return Fail("an array is type 3, 4, 5 or 10");
                } else if (!item->entries.empty()) {
                    // Widths may differ when a type is given, because each entry is then checked
                    // by value: "[12,3456]:4" is accepted, while ":3" fails on 3456, which needs
                    // two bytes.
                    if (mixed) return Fail("array entries of different widths need ':TYPE'");
                    switch (digits) {
                        case 2:
                            type = 3;
                            break;
                        case 4:
                            type = 4;
                            break;
                        case 8:
                            type = 5;
                            break;
                        case 16:
                            type = 10;
                            break;
                        default:
                            return Fail("array entries need 2, 4, 8 or 16 digits, or ':TYPE'");
                    }
                }
                for (uint64_t e : item->entries) {
                    if (!Fits(e, EntryBytes(type))) return Fail("array entry too big");
                }
                if (item->entries.size() > 0xFFFF) return Fail("more than 65535 entries");
                item->type = static_cast<uint8_t>(type);
                return true;
            }
            case Kind::kEmpty: {
                // With nothing after '=' the item is an empty type 3 array, the same as "[]". A
                // suffix may make it another array type, an empty text or a bare type with no
                // number; types 1, 6, 7, 8 and 9 need a value.
                const unsigned type = forced >= 0 ? static_cast<unsigned>(forced) : 3;
                if (type == 2) {
                    item->type = 2;  // a text of no bytes at all, not even a NUL
                    return true;
                }
                if (!IsArrayType(type) && !IsBareType(type)) return Fail("empty value of type");
                item->type = static_cast<uint8_t>(type);
                return true;
            }
        }
        return Fail("unreachable");
    }

    // Reads digits up to the first character that isn't one, and reports how many there were,
    // because the callers derive the type from that count.
    bool ParseHex(uint64_t* value, size_t* digits) {
        uint64_t v = 0;
        size_t n = 0;
        while (HexValue(Peek()) >= 0) {
            // Sixteen digits fill 64 bits; one more would shift the first digit out of v
            // unnoticed.
            if (n == 16) return Fail("more than 16 hex digits");
            v = (v << 4) | static_cast<uint64_t>(HexValue(Peek()));
            ++pos_;
            ++n;
        }
        if (n == 0) return Fail("expected hex digits");
        *value = v;
        *digits = n;
        return true;
    }

    // mixed becomes true once an entry's width differs from the one before it. digits ends as the
    // last entry's width, so it speaks for the whole array only while mixed is false; both stay as
    // passed in for "[]".
    bool ParseArray(std::vector<uint64_t>* entries, size_t* digits, bool* mixed) {
        ++pos_;  // '['
        SkipBlanks();
        if (Peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            SkipBlanks();
            uint64_t v = 0;
            size_t n = 0;
            if (!ParseHex(&v, &n)) return false;
            if (!entries->empty() && n != *digits) *mixed = true;
            *digits = n;
            entries->push_back(v);
            SkipBlanks();
            const char c = Peek();
            ++pos_;
            if (c == ']') return true;
            if (c != ',') {
                --pos_;
                return Fail("expected ',' or ']'");
            }
        }
    }

    // Appends the unescaped bytes without the closing NUL, which ParseItem adds once it knows
    // whether ":2" follows. Raw line breaks and bytes above 0x7F are taken as they are.
    bool ParseText(std::string* bytes) {
        ++pos_;  // '"'
        for (;;) {
            if (pos_ >= text_.size()) return Fail("text without its closing quote");
            char c = text_[pos_++];
            if (c == '"') return true;
            if (c != '\\') {
                bytes->push_back(c);
                continue;
            }
            if (pos_ >= text_.size()) return Fail("escape at the end");
            c = text_[pos_++];
            switch (c) {
                case '\\':
                case '"':
                    bytes->push_back(c);
                    break;
                case 'n':
                    bytes->push_back('\n');
                    break;
                case 'r':
                    bytes->push_back('\r');
                    break;
                case 't':
                    bytes->push_back('\t');
                    break;
                case 'a':
                    bytes->push_back('\a');
                    break;
                case 'b':
                    bytes->push_back('\b');
                    break;
                case 'v':
                    bytes->push_back('\v');
                    break;
                case 'f':
                    bytes->push_back('\f');
                    break;
                case 'x': {
                    // Exactly two digits are taken, so a hex digit may follow as ordinary text:
                    // "\x412" is the byte 0x41 and then the character '2'.
                    const int hi = HexValue(Peek());
                    const int lo = HexValue(Peek(1));
                    if (hi < 0 || lo < 0) return Fail("\\x needs two hex digits");
                    bytes->push_back(static_cast<char>(hi * 16 + lo));
                    pos_ += 2;
                    break;
                }
                default:
                    // Puts the error column on the character after the backslash.
                    --pos_;
                    return Fail("unknown escape");
            }
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
    std::string error_;
    size_t error_pos_ = 0;
};

// Pads with zeros to at least the given number of digits. A 64-bit value needs at most 16 digits,
// so the buffer has room for them and the NUL.
void AppendHex(std::string* out, uint64_t value, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(value));
    out->append(buf);
}

// Writes what ParseText reads back to the same bytes. Bytes outside 0x20 to 0x7E become two-digit
// \x escapes, so the output is plain ASCII on one line.
void AppendQuoted(std::string* out, std::string_view bytes) {
    out->push_back('"');
    for (char c : bytes) {
        // Where plain char is signed, passing c itself to AppendHex would sign-extend it, and the
        // byte 0xE9 would print as FFFFFFFFFFFFFFE9.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out->append("\\\\");
                break;
            case '"':
                out->append("\\\"");
                break;
            case '\n':
                out->append("\\n");
                break;
            case '\r':
                out->append("\\r");
                break;
            case '\t':
                out->append("\\t");
                break;
            case '\a':
                out->append("\\a");
                break;
            case '\b':
                out->append("\\b");
                break;
            case '\v':
                out->append("\\v");
                break;
            case '\f':
                out->append("\\f");
                break;
            default:
                if (u < 0x20 || u > 0x7E) {
                    out->append("\\x");
                    AppendHex(out, u, 2);
                } else {
                    out->push_back(c);
                }
        }
    }
    out->push_back('"');
}

// Declared ahead because AppendItem and AppendMsg call each other for nested messages.
void AppendMsg(std::string* out, const Msg& msg);

// Adds a ":TYPE" suffix only where the parser would otherwise pick another type or, for texts,
// append a NUL.
void AppendItem(std::string* out, const Item& item) {
    out->append(TagToText(item.tag));
    out->push_back('=');
    switch (item.type) {
        case 1:
        case 7:
        case 8:
        case 9:
            // Two digits per byte give the width from which the parser derives the type again: a
            // type 8 value of 10 prints as 000A.
            AppendHex(out, item.number, static_cast<int>(FixedBytes(item.type) * 2));
            return;
        case 2:
            // The final NUL is implied by the plain quoted form, so it is dropped here. A text
            // without one, the empty text included, needs ":2" to keep the parser from adding it.
            if (!item.bytes.empty() && item.bytes.back() == '\0') {
                AppendQuoted(out, std::string_view(item.bytes).substr(0, item.bytes.size() - 1));
            } else {
                AppendQuoted(out, item.bytes);
                out->append(":2");
            }
            return;
        case 3:
        case 4:
        case 5:
        case 10: {
            out->push_back('[');
            const int digits = static_cast<int>(EntryBytes(item.type) * 2);
            for (size_t i = 0; i < item.entries.size(); ++i) {
                if (i > 0) out->push_back(',');
                AppendHex(out, item.entries[i], digits);
            }
            out->push_back(']');
            // Entries show the type by their width, but an empty array has none, and the parser
            // takes a plain "[]" for type 3.
            if (item.entries.empty() && item.type != 3) {
                out->push_back(':');
                out->append(std::to_string(item.type));
            }
            return;
        }
        case 6:
            if (!item.nested.empty()) AppendMsg(out, item.nested[0]);
            return;
        default:
            // The suffix can't be left out: four digits alone would be read back as type 8.
            AppendHex(out, item.number, 4);
            out->push_back(':');
            out->append(std::to_string(item.type));
            return;
    }
}

void AppendMsg(std::string* out, const Msg& msg) {
    if (msg.tag != 0) out->append(TagToText(msg.tag));
    out->push_back('{');
    for (size_t i = 0; i < msg.items.size(); ++i) {
        if (i > 0) out->push_back(',');
        AppendItem(out, msg.items[i]);
    }
    out->push_back('}');
}

void Put16(std::vector<uint8_t>* out, uint64_t v) {
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}
// Writes the highest byte first: 0x1234 in two bytes gives 12 34. Bits above the given size are
// dropped, so callers check with Fits beforehand where a value might be too big.
void PutN(std::vector<uint8_t>* out, uint64_t v, unsigned bytes) {
    for (unsigned i = bytes; i-- > 0;) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Appends tag, item count and items to out. "ABCD{SIZE=0A}" becomes 41 42 43 44, 00 01, 53 49 5A
// 45, 07, 0A: twelve bytes. On failure out keeps what was written so far. error must not be null;
// EncodeMsg sees to that.
bool Encode(const Msg& msg, std::vector<uint8_t>* out, int depth, std::string* error) {
    if (depth > kMaxDepth) {
        *error = "nested too deep";
        return false;
    }
    if (msg.items.size() > 0xFFFF) {
        *error = "more than 65535 items";
        return false;
    }
    PutN(out, msg.tag, 4);
    Put16(out, msg.items.size());
    for (const Item& item : msg.items) {
        PutN(out, item.tag, 4);
        out->push_back(item.type);
        switch (item.type) {
            case 1:
            case 7:
            case 8:
            case 9:
                // Items can also be built in code without the parser, so the ranges are checked
                // again here; PutN would cut off the high bytes silently.
                if (!Fits(item.number, FixedBytes(item.type))) {
                    *error = "value too big for its type";
                    return false;
                }
                PutN(out, item.number, FixedBytes(item.type));
                break;
            case 2:
                if (item.bytes.size() > 0xFFFF) {
                    *error = "text longer than 65535 bytes";
                    return false;
                }
                Put16(out, item.bytes.size());
                out->insert(out->end(), item.bytes.begin(), item.bytes.end());
                break;
            case 3:
            case 4:
            case 5:
            case 10:
                if (item.entries.size() > 0xFFFF) {
                    *error = "more than 65535 entries";
                    return false;
                }
                Put16(out, item.entries.size());
                for (uint64_t e : item.entries) {
                    if (!Fits(e, EntryBytes(item.type))) {
                        *error = "array entry too big for its type";
                        return false;
                    }
                    PutN(out, e, EntryBytes(item.type));
                }
                break;
            case 6: {
                // The length goes before the nested bytes and isn't known until they are encoded,
                // hence the separate buffer.
                std::vector<uint8_t> child;
                static const Msg kEmpty;
                if (!Encode(item.nested.empty() ? kEmpty : item.nested[0], &child, depth + 1,
                            error)) {
                    return false;
                }
                if (child.size() > kMaxMsgBytes) {
                    *error = "nested message longer than 65535 bytes";
                    return false;
                }
                Put16(out, child.size());
                out->insert(out->end(), child.begin(), child.end());
                break;
            }
            default:
                if (item.number > 0xFFFF) {
                    *error = "bare count above FFFF";
                    return false;
                }
                Put16(out, item.number);
                break;
        }
    }
    return true;
}

// Reads the highest byte first, the reverse of PutN. It checks no bounds: the caller must know
// that the bytes are there.
uint64_t GetN(const uint8_t* p, unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Decodes the message that fills data[0..len) exactly.
bool Decode(const uint8_t* data, size_t len, Msg* out, int depth) {
    // The smallest message is 6 bytes: a 4-byte tag and a 2-byte item count of zero.
    if (depth > kMaxDepth || len < 6) return false;
    out->tag = static_cast<uint32_t>(GetN(data, 4));
    const size_t count = GetN(data + 4, 2);
    out->items.clear();
    size_t pos = 6;
    for (size_t i = 0; i < count; ++i) {
        // Each item begins with a 4-byte tag and a type byte. pos never passes len, because each
        // advance follows a check, so len - pos can't wrap around.
        if (len - pos < 5) return false;
        Item item;
        item.tag = static_cast<uint32_t>(GetN(data + pos, 4));
        item.type = data[pos + 4];
        pos += 5;
        switch (item.type) {
            case 1:
            case 7:
            case 8:
            case 9: {
                const unsigned n = FixedBytes(item.type);
                if (len - pos < n) return false;
                item.number = GetN(data + pos, n);
                pos += n;
                break;
            }
            default: {
                if (len - pos < 2) return false;
                // What n means depends on the type: a byte length for texts and nested messages,
                // an entry count for arrays, and the value itself for bare types.
                const size_t n = GetN(data + pos, 2);
                pos += 2;
                if (item.type == 2) {
                    if (len - pos < n) return false;
                    item.bytes.assign(reinterpret_cast<const char*>(data + pos), n);
                    pos += n;
                } else if (IsArrayType(item.type)) {
                    const unsigned size = EntryBytes(item.type);
                    // Compares whole entries, not bytes: with 7 bytes left and 2-byte entries
                    // there is room for 3, so a count of 4 is refused before anything is read.
                    if ((len - pos) / size < n) return false;
                    for (size_t e = 0; e < n; ++e) {
                        item.entries.push_back(GetN(data + pos, size));
                        pos += size;
                    }
                } else if (item.type == 6) {
                    if (len - pos < n) return false;
                    item.nested.resize(1);
                    // The nested message gets exactly its n bytes and must use them up, so it can
                    // neither read into the next item nor leave a gap.
                    if (!Decode(data + pos, n, &item.nested[0], depth + 1)) return false;
                    pos += n;
                } else {
                    item.number = n;  // a bare type: only its count
                }
                break;
            }
        }
        out->items.push_back(std::move(item));
    }
    // Bytes left over after the last counted item make the whole message invalid.
    return pos == len;
}

}  // namespace

bool ParseMsgText(std::string_view text, Msg* out, std::string* error) {
    return TextParser(text).ParseWhole(out, error);
}

// Uses the four characters when all are tag characters, otherwise eight hex digits: 0x41424344
// gives "ABCD", 0x00000041 gives "00000041". Both are forms that TagLengthBefore recognises.
std::string TagToText(uint32_t tag) {
    std::string text;
    bool printable = true;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>(tag >> shift);
        if (!IsTagChar(c)) printable = false;
        text.push_back(c);
    }
    if (printable) return text;
    text.clear();
    AppendHex(&text, tag, 8);
    return text;
}

std::string MsgToText(const Msg& msg) {
    std::string text;
    AppendMsg(&text, msg);
    return text;
}

bool EncodeMsg(const Msg& msg, std::vector<uint8_t>* out, std::string* error) {
    std::string ignored;
    // Encode writes its reason without testing the pointer, so a caller that passes no error
    // string gets a local one.
    std::string* why = error ? error : &ignored;
    out->clear();
    if (!Encode(msg, out, 0, why)) return false;
    // Encode checks the size of nested messages only; the outermost one is measured here.
    if (out->size() > kMaxMsgBytes) {
        *why = "message longer than 65535 bytes";
        return false;
    }
    return true;
}

// A null pointer is refused even when len is 0. When the result is false, out may already hold
// some of the items, so its contents shouldn't be used.
bool DecodeMsg(const uint8_t* data, size_t len, Msg* out) {
    if (!data || len > kMaxMsgBytes) return false;
    return Decode(data, len, out, 0);
}

// With duplicate tags the first item wins, and nested messages aren't searched. The pointer leads
// into msg.items, so adding or removing items can invalidate it.
const Item* FindItem(const Msg& msg, uint32_t tag) {
    for (const Item& item : msg.items) {
        if (item.tag == tag) return &item;
    }
    return nullptr;
}

// Replaces the whole first match, type included, and keeps its place in the order; a new tag goes
// to the end. Later duplicates of the tag stay as they are.
void SetItem(Msg* msg, Item item) {
    for (Item& existing : msg->items) {
        if (existing.tag == item.tag) {
            existing = std::move(item);
            return;
        }
    }
    msg->items.push_back(std::move(item));
}

// Type 7 is the one-byte value, so any uint8_t passes the encoder's range check.
Item MakeByte(uint32_t tag, uint8_t value) {
    Item item;
    item.tag = tag;
    item.type = 7;
    item.number = value;
    return item;
}

// Type 9 is the eight-byte value, so any uint64_t fits.
Item MakeQuad(uint32_t tag, uint64_t value) {
    Item item;
    item.tag = tag;
    item.type = 9;
    item.number = value;
    return item;
}

// Reads digit pairs with optional blanks between them but not inside one: "0A 1B" and "0A1B" both
// give two bytes, "0 A" fails. Blank or empty text succeeds with no bytes; on failure out keeps
// the pairs read before the bad one.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* out) {
    out->clear();
    size_t i = 0;
    for (;;) {
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (i == text.size()) return true;
        // One digit is left without a partner.
        if (i + 1 >= text.size()) return false;
        const int hi = HexValue(text[i]);
        const int lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
        i += 2;
    }
}

}  // namespace fakehost
