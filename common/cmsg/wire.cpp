// The wire core: item decoding, tag text, quoting and value printing shared by both codecs.
//
// Decoding checks every length against the bytes that are actually there before it reads them,
// so a received buffer is never read past its end whatever its counts claim. The text routines
// write through CmsgTextOut, which keeps a bounded buffer terminated after every piece.
#include "common/cmsg/wire.h"

#include <cstring>

#include "common/util/str.h"

// Turns one item of a received buffer into a CmsgWireItem, and turns tags and values into dump
// text. A decoded item carries either a number or a pointer into the caller's buffer, so that
// buffer must outlive it; size, the step to the next item, is set only on success. On the print
// side, Cmsg_DumpMessage calls Cmsg_FormatTag and Cmsg_DumpValue, which pass their pieces down to
// CmsgTextOut::Put. A false from Put travels back up through each caller and ends the dump there.
bool Cmsg_DecodeItem(const uint8_t* bytes, size_t avail, CmsgWireItem* out) {
    if (avail < kCmsgItemHeaderSize) return false;
    out->tag = Cmsg_GetBe32(bytes);
    out->type = bytes[4];
    out->count = 0;
    out->number = 0;
    out->data = nullptr;
    const uint8_t* value = bytes + kCmsgItemHeaderSize;
    size_t left = avail - kCmsgItemHeaderSize;
    const CmsgLayout layout = Cmsg_LayoutOf(out->type);
    if (layout.kind == CmsgValueKind::kFixed) {
        if (left < layout.size) return false;
        switch (layout.size) {
            case 1:
                out->number = value[0];
                break;
            case 2:
                out->number = Cmsg_GetBe16(value);
                break;
            case 4:
                out->number = Cmsg_GetBe32(value);
                break;
            default:
                out->number = Cmsg_GetBe64(value);
                break;
        }
        out->size = kCmsgItemHeaderSize + layout.size;
        return true;
    }
    // Bare, counted and nested values all start with a u16 count; this check also keeps left - 2
    // below from wrapping around.
    if (left < 2) return false;
    out->count = Cmsg_GetBe16(value);
    size_t data_bytes = 0;
    // The product is taken in size_t because it can pass 16 bits: 65535 entries of 8 bytes are
    // 524280. A type-4 item with count 3 needs 6 data bytes, so its size is 5 + 2 + 6 = 13.
    if (layout.kind == CmsgValueKind::kCounted) data_bytes = size_t(out->count) * layout.size;
    if (layout.kind == CmsgValueKind::kNested) data_bytes = out->count;
    if (left - 2 < data_bytes) return false;
    if (data_bytes > 0) out->data = value + 2;
    out->size = kCmsgItemHeaderSize + 2 + data_bytes;
    return true;
}

char* Cmsg_FormatTag(uint32_t tag, char* buf) {
    bool printable = true;
    // One byte outside the tag range turns the whole tag to hex, so 0x52454144 gives READ while 7
    // gives 00000007.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint8_t c = uint8_t(tag >> shift);
        if (!Str_IsTagByte(c)) printable = false;
    }
    if (printable) {
        buf[0] = char(tag >> 24);
        buf[1] = char(tag >> 16);
        buf[2] = char(tag >> 8);
        buf[3] = char(tag);
        buf[4] = '\0';
    } else {
        Str_Format(buf, 16, "%08lX", static_cast<unsigned long>(tag));
    }
    return buf;
}

// A null buffer counts as size 0, so the first Put fails before it can write through the pointer.
CmsgTextOut::CmsgTextOut(char* buf, size_t size) : m_buf(buf), m_size(buf ? size : 0) {
    if (m_size > 0) m_buf[0] = '\0';
}

bool CmsgTextOut::Put(const char* piece, size_t n) {
    // Failure is sticky: without this, a shorter piece could still fit after a dropped one and
    // leave a gap in the text.
    if (m_failed) return false;
    if (m_text) {
        m_text->append(piece, n);
        return true;
    }
    // The piece must fit together with the terminating NUL; a piece that does not is dropped
    // whole, leaving the text as it stood.
    if (m_len + n + 1 > m_size) {
        m_failed = true;
        return false;
    }
    std::memcpy(m_buf + m_len, piece, n);
    m_len += n;
    m_buf[m_len] = '\0';
    return true;
}

bool CmsgTextOut::Put(const char* piece) {
    return Put(piece, std::strlen(piece));
}

bool CmsgTextOut::PutHex(uint64_t value, int digits) {
    char text[24];
    const int n =
        Str_Format(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
    // The sign is tested before the cast, since a negative result would become a huge length.
    return n > 0 && Put(text, size_t(n));
}

namespace {

// The letter that follows the escape character for the bytes both styles escape by name.
char NamedEscape(uint8_t c) {
    switch (c) {
        case 7:
            return 'a';
        case 8:
            return 'b';
        case 9:
            return 't';
        case 10:
            return 'n';
        case 11:
            return 'v';
        case 12:
            return 'f';
        case 13:
            return 'r';
        case '"':
            return '"';
        case '\\':
            return '\\';
        default:
            // 0 means no named escape; the caller tests for it.
            return 0;
    }
}

}  // namespace

bool Cmsg_QuoteText(CmsgTextOut& out, CmsgQuoteStyle style, const uint8_t* text, size_t n) {
    const bool engine = style == CmsgQuoteStyle::kEngine;
    if (!out.Put("\"", 1)) return false;
    for (size_t i = 0; i < n && text[i] != 0; ++i) {
        const uint8_t c = text[i];
        // The longest piece is the host's four characters, such as \xE9; the engine writes the
        // same byte as xE9. Each escape goes out in one Put, so a full buffer never ends in half
        // of one.
        char piece[5];
        size_t len = 0;
        if (const char named = NamedEscape(c)) {
            piece[len++] = engine ? '\'' : '\\';
            piece[len++] = named;
        } else if (c < 0x20 || c > 0x7F) {
            static const char kHex[] = "0123456789ABCDEF";
            if (!engine) piece[len++] = '\\';
            piece[len++] = 'x';
            piece[len++] = kHex[c >> 4];
            piece[len++] = kHex[c & 15];
        } else {
            piece[len++] = char(c);
        }
        if (!out.Put(piece, len)) return false;
    }
    return out.Put("\"", 1);
}

namespace {

// Wire entries are assembled byte by byte because they may lie at any alignment; native arrays are
// read through their own type.
uint64_t EntryAt(const CmsgDumpValue& v, unsigned size, size_t i) {
    if (v.wire_order) {
        const uint8_t* p = static_cast<const uint8_t*>(v.data) + i * size;
        switch (size) {
            case 1:
                return p[0];
            case 2:
                return Cmsg_GetBe16(p);
            case 4:
                return Cmsg_GetBe32(p);
            default:
                return Cmsg_GetBe64(p);
        }
    }
    switch (size) {
        case 1:
            return static_cast<const uint8_t*>(v.data)[i];
        case 2:
            return static_cast<const uint16_t*>(v.data)[i];
        case 4:
            return static_cast<const uint32_t*>(v.data)[i];
        default:
            return static_cast<const uint64_t*>(v.data)[i];
    }
}

}  // namespace

bool Cmsg_DumpValue(CmsgTextOut& out, CmsgQuoteStyle style, const CmsgDumpValue& v) {
    switch (v.type) {
        case 1:
            return out.PutHex(v.number, 8);
        // The digit count is only a minimum width, so without the mask 0xFFFFFF80 would print as
        // eight digits instead of 80.
        case 7:
            // The engine keeps a received byte sign-extended; the text shows the byte itself.
            return out.PutHex(v.number & 0xFF, 2);
        case 8:
            return out.PutHex(v.number & 0xFFFF, 4);
        case 9:
            return out.PutHex(v.number, 16);
        case 2:
            // Null data is given length 0, which prints an empty pair of quotes without touching
            // the pointer.
            return Cmsg_QuoteText(out, style, static_cast<const uint8_t*>(v.data),
                                  v.data ? v.count : 0);
        case 3:
        case 4:
        case 5:
        case 10: {
            // An empty array prints nothing after the equals sign, not even brackets.
            if (v.count == 0 || !v.data) return true;
            const unsigned size = Cmsg_LayoutOf(v.type).size;
            for (size_t i = 0; i < v.count; ++i) {
                // The opening bracket takes the place of the first separator: type-4 entries 1 and
                // 0xABCD print as [0001,ABCD].
                if (!out.Put(i == 0 ? "[" : ",", 1)) return false;
                if (!out.PutHex(EntryAt(v, size, i), int(size * 2))) return false;
            }
            return out.Put("]", 1);
        }
        default:
            // Success with no output, so that the dump carries on with the next item.
            return true;
    }
}
