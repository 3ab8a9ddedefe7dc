// Tagged messages as script objects.
//
// Scripts never see message bytes. A message is a plain object: "id" holds the message tag as
// text, and every other own property is an item whose name says the item's type and tag: a type
// prefix (d, s, bv, wv, dv, m, b, w) and then the tag's four characters, most significant first,
// so {id: "WRNI", dCH01: 5} is the message WRNI with the 32-bit item CH01 = 5. Received
// messages come back as objects of class cmsg built the same way, so a script can answer a
// message by editing the one it got. Properties whose names fit no prefix, and values of the
// wrong kind, are skipped when encoding; items a script cannot name (non-printable tags, the
// 64-bit types) are skipped when decoding.
//
// The encoder writes into the caller's buffer and writes an item only when all of it fits: a
// message that does not fit is not sent at all rather than cut. A request whose reply the script
// waits for gets two trailer items (the reply marker and the thread and request counter, the
// latter little-endian because the engine hands those eight bytes back untouched).
//
// Both directions recurse for nested messages (m items) and stop below kJsCmsgMaxDepth levels:
// a message from outside, or an object that holds itself, cannot exhaust the stack.
//
// Everything runs on the thread that owns the context; decoded objects are rooted while they
// are filled, and the caller roots the result.
#include <js/Array.h>
#include <js/Conversions.h>
#include <js/GCVector.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/cmsg/cmsg.h"
#include "common/cmsg/msg_tags.h"
#include "common/cmsg/wire.h"
#include "common/platform/log.h"
#include "host/scripting/js_internal.h"

namespace {

const JSClass kCmsgClass = {"cmsg", 0, nullptr};

// The request stamp (kTagStampKind: request or reply) and the requester's address, which for a
// script request is the thread and its request counter (kTagStampFrom).
constexpr size_t kTrailerSize = 6 + 13;

bool Printable(uint8_t c) {
    return c >= 0x20 && c <= 0x7F;
}

bool PrintableTag(uint32_t tag) {
    for (int shift = 24; shift >= 0; shift -= 8)
        if (!Printable(uint8_t(tag >> shift))) return false;
    return true;
}

// The four bytes of text from offset, padded with zero bytes, most significant first.
uint32_t TagOf(const std::string& text, size_t offset) {
    uint32_t tag = 0;
    for (size_t i = 0; i < 4; ++i) {
        const size_t at = offset + i;
        tag = (tag << 8) | (at < text.size() ? uint8_t(text[at]) : 0);
    }
    return tag;
}

void LogTooDeep() {
    Log_Printf(quenda::kLogWarning, "js: Cmsg nested deeper than %u levels", kJsCmsgMaxDepth);
}

// Writes into out[0..size) and counts items; every put fails (and writes nothing) when the
// whole piece does not fit.
class ItemWriter {
public:
    ItemWriter(uint8_t* out, size_t size) : out_(out), size_(size) {}

    size_t used() const { return used_; }
    size_t left() const { return size_ - used_; }
    size_t items() const { return items_; }
    uint8_t* here() { return out_ + used_; }

    // Room for the item head (tag, type) and extra bytes after it; null when it does not fit.
    uint8_t* Item(uint32_t tag, uint8_t type, size_t extra) {
        if (extra > left() || kCmsgItemHeaderSize > left() - extra) return nullptr;
        uint8_t* p = here();
        Cmsg_PutBe32(p, tag);
        p[4] = type;
        used_ += kCmsgItemHeaderSize + extra;
        ++items_;
        return p + kCmsgItemHeaderSize;
    }
    void Skip(size_t n) { used_ += n; }

private:
    uint8_t* out_;
    size_t size_;
    size_t used_ = 0;
    size_t items_ = 0;
};

// Truncation toward zero, low 32 bits; also what the 8- and 16-bit items keep the low bits of.
uint32_t Low32(double d) {
    return JS::ToUint32(d);
}

bool EncodeVector(JSContext* cx, ItemWriter& w, uint32_t tag, char kind, JS::HandleValue value,
                  bool* written) {
    *written = false;
    if (!value.isObject()) return true;  // not an array: skipped
    bool is_array = false;
    if (!JS::IsArrayObject(cx, value, &is_array)) return false;
    if (!is_array) return true;
    JS::RootedObject array(cx, &value.toObject());
    uint32_t n = 0;
    if (!JS::GetArrayLength(cx, array, &n)) return false;
    if (n > 0xFFFF) return false;  // the count does not fit its u16
    const size_t width = kind == 'b' ? 1 : kind == 'w' ? 2 : 4;
    const uint8_t type = kind == 'b' ? 3 : kind == 'w' ? 4 : 5;
    uint8_t* p = w.Item(tag, type, 2 + width * n);
    if (!p) return false;
    Cmsg_PutBe16(p, uint16_t(n));
    p += 2;
    JS::RootedValue entry(cx);
    for (uint32_t i = 0; i < n; ++i, p += width) {
        double d;
        if (!JS_GetElement(cx, array, i, &entry) || !JS::ToNumber(cx, entry, &d)) return false;
        const uint32_t bits = Low32(d);
        if (width == 1)
            *p = uint8_t(bits);
        else if (width == 2)
            Cmsg_PutBe16(p, uint16_t(bits));
        else
            Cmsg_PutBe32(p, bits);
    }
    *written = true;
    return true;
}

// The message into out[0..size); its length, or 0 when it cannot be encoded.
size_t Encode(JSContext* cx, JS::HandleObject obj, uint8_t* out, size_t size,
              const CmsgTrailer* trailer, unsigned depth) {
    if (size < kCmsgHeaderSize) return 0;
    if (depth > kJsCmsgMaxDepth) {
        LogTooDeep();
        return 0;
    }
    uint32_t message_tag = 0;
    JS::RootedValue value(cx);
    std::string text;
    if (!JS_GetProperty(cx, obj, "id", &value)) return 0;
    if (value.isString()) {
        if (!Js_StringToLatin1(cx, value.toString(), &text)) return 0;
        message_tag = TagOf(text, 0);
    }
    Cmsg_PutBe32(out, message_tag);
    ItemWriter w(out + kCmsgHeaderSize, size - kCmsgHeaderSize);

    JS::RootedIdVector ids(cx);
    if (!js::GetPropertyKeys(cx, obj, JSITER_OWNONLY, &ids)) return 0;
    std::string name;
    for (size_t k = 0; k < ids.length(); ++k) {
        if (!ids[k].isString()) continue;
        if (!Js_StringToLatin1(cx, ids[k].toString(), &name)) return 0;
        if (!JS_GetPropertyById(cx, obj, ids[k], &value)) return 0;
        const char kind = name.empty() ? '\0' : name[0];
        switch (kind) {
            case 'b':
            case 'w':
            case 'd': {
                if (name.size() > 1 && name[1] == 'v') {
                    bool written = false;
                    if (!EncodeVector(cx, w, TagOf(name, 2), kind, value, &written)) return 0;
                    break;
                }
                if (!value.isNumber()) break;
                const uint32_t bits = Low32(value.toNumber());
                const uint32_t tag = TagOf(name, 1);
                uint8_t* p = w.Item(tag,
                                    kind == 'b'   ? 7
                                    : kind == 'w' ? 8
                                                  : 1,
                                    kind == 'b'   ? 1
                                    : kind == 'w' ? 2
                                                  : 4);
                if (!p) return 0;
                if (kind == 'b')
                    *p = uint8_t(bits);
                else if (kind == 'w')
                    Cmsg_PutBe16(p, uint16_t(bits));
                else
                    Cmsg_PutBe32(p, bits);
                break;
            }
            case 's': {
                if (!value.isString()) break;
                if (!Js_StringToLatin1(cx, value.toString(), &text)) return 0;
                if (text.size() + 1 > 0xFFFF) return 0;
                uint8_t* p = w.Item(TagOf(name, 1), 2, 2 + text.size() + 1);
                if (!p) return 0;
                Cmsg_PutBe16(p, uint16_t(text.size() + 1));
                if (!text.empty()) std::memcpy(p + 2, text.data(), text.size());
                p[2 + text.size()] = 0;
                break;
            }
            case 'm': {
                if (!value.isObject()) break;
                if (w.left() < kCmsgItemHeaderSize + 2) return 0;
                uint8_t* head = w.here();
                const size_t space = std::min<size_t>(w.left() - kCmsgItemHeaderSize - 2, 0xFFFF);
                JS::RootedObject nested(cx, &value.toObject());
                const size_t n =
                    Encode(cx, nested, head + kCmsgItemHeaderSize + 2, space, nullptr, depth + 1);
                if (n == 0) return 0;
                uint8_t* p = w.Item(TagOf(name, 1), 6, 2 + n);
                if (!p) return 0;
                Cmsg_PutBe16(p, uint16_t(n));
                break;
            }
            default:
                break;
        }
    }

    if (trailer && trailer->kind == kStampRequest) {
        if (w.left() < kTrailerSize) return 0;
        uint8_t* p = w.Item(kTagStampKind, 7, 1);
        *p = kStampRequest;
        p = w.Item(kTagStampFrom, 9, 8);
        for (int i = 0; i < 4; ++i) {
            p[i] = uint8_t(trailer->thread >> (8 * i));
            p[4 + i] = uint8_t(trailer->counter >> (8 * i));
        }
    }
    if (w.items() > 0xFFFF) return 0;
    Cmsg_PutBe16(out + 4, uint16_t(w.items()));
    return kCmsgHeaderSize + w.used();
}

bool SetItem(JSContext* cx, JS::HandleObject obj, uint32_t tag, const char* prefix,
             JS::HandleValue value) {
    char name[8];
    Js_CmsgFieldName(tag, name, prefix);
    return JS_DefineProperty(cx, obj, name, value, JSPROP_ENUMERATE);
}

// An array of count big-endian entries of width bytes, read as the type's integers.
JSObject* DecodeArray(JSContext* cx, const CmsgItem& item) {
    JS::RootedValueVector values(cx);
    if (!values.reserve(item.count)) return nullptr;
    const uint8_t* p = item.data;
    for (uint32_t i = 0; i < item.count; ++i) {
        int32_t v;
        if (item.type == 3)
            v = p[i];
        else if (item.type == 4)
            v = int16_t(Cmsg_GetBe16(p + 2 * i));
        else
            v = int32_t(Cmsg_GetBe32(p + 4 * i));
        values.infallibleAppend(JS::Int32Value(v));
    }
    return JS::NewArrayObject(cx, values);
}

bool Decode(JSContext* cx, const uint8_t* bytes, size_t length, JS::MutableHandleObject result,
            unsigned depth) {
    if (depth > kJsCmsgMaxDepth) {
        LogTooDeep();
        return false;
    }
    CmsgReader reader;
    if (length > UINT32_MAX || !Cmsg_ReaderInit(&reader, uint32_t(length), bytes)) return false;
    JS::RootedObject obj(cx, JS_NewObject(cx, &kCmsgClass));
    if (!obj) return false;
    JS::RootedValue value(cx);
    if (reader.tag == 0) {
        value.set(JS_GetEmptyStringValue(cx));
    } else if (PrintableTag(reader.tag)) {
        char id[5];
        Js_CmsgFieldName(reader.tag, id, "");
        if (!Js_NewStringN(id, 4, cx, &value)) return false;
    } else {
        Log_Printf(quenda::kLogWarning, "js: got Cmsg with non-printable ID (%08lX)",
                   static_cast<unsigned long>(reader.tag));
        return false;
    }
    if (!JS_DefineProperty(cx, obj, "id", value, JSPROP_ENUMERATE)) return false;

    CmsgItem item;
    JS::RootedObject child(cx);
    while (Cmsg_ReaderNext(&reader, &item)) {
        if (item.type < 1 || item.type > 8 || !PrintableTag(item.tag)) continue;
        const char* prefix = "";
        switch (item.type) {
            case 1:
                prefix = "d";
                value.setInt32(int32_t(item.value));
                break;
            case 7:
                prefix = "b";
                value.setInt32(int32_t(item.value & 0xFF));
                break;
            case 8:
                prefix = "w";
                value.setInt32(int16_t(item.value));
                break;
            case 2:
                prefix = "s";
                if (!Js_NewStringN(reinterpret_cast<const char*>(item.data),
                                   item.count ? item.count - 1u : 0u, cx, &value))
                    return false;
                break;
            case 3:
            case 4:
            case 5:
                prefix = item.type == 3 ? "bv" : item.type == 4 ? "wv" : "dv";
                child = DecodeArray(cx, item);
                if (!child) return false;
                value.setObject(*child);
                break;
            case 6:
                prefix = "m";
                if (!Decode(cx, item.data, item.count, &child, depth + 1)) return false;
                value.setObject(*child);
                break;
        }
        if (!SetItem(cx, obj, item.tag, prefix, value)) return false;
    }
    // A complete walk: no damaged item, every claimed item read, no byte left over.
    if (!reader.position || reader.left != 0 || reader.bytes_left != 0) return false;
    result.set(obj);
    return true;
}

}  // namespace

size_t Js_ObjectToCmsg(JSContext* cx, JS::HandleObject obj, uint8_t* buffer, size_t size,
                       const CmsgTrailer* trailer) {
    if (!cx || !obj || !buffer) return 0;
    return Encode(cx, obj, buffer, size, trailer, 0);
}

bool Js_CmsgToObject(JSContext* cx, const uint8_t* bytes, size_t length,
                     JS::MutableHandleObject result) {
    if (!cx || !bytes) return false;
    return Decode(cx, bytes, length, result, 0);
}

bool Js_CmsgFieldName(uint32_t tag, char* name, const char* prefix) {
    if (!name) return false;
    if (!PrintableTag(tag)) return false;
    size_t n = 0;
    for (const char* p = prefix ? prefix : ""; *p && n < 3; ++p) name[n++] = *p;
    for (int shift = 24; shift >= 0; shift -= 8) name[n++] = char(uint8_t(tag >> shift));
    name[n] = 0;
    return true;
}
