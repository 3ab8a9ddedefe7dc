// CMsg2: the engine's tagged message in memory, its wire form and the message utilities.
//
// Items live in one array of fixed-size entries, grown by the grow step; scalars sit inline and
// strings, arrays and nested messages are owned buffers that only CMsg2Item::Clear frees. Every
// setter builds the new value before it touches the item, so a value may be set from a pointer
// into the message itself. The wire form is checked for size and depth in one pass before a
// single byte is written, because the 16-bit sizes of the format would otherwise wrap.
#include "common/cmsg/cmsg2.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/cmsg/msg_tags.h"

namespace {

constexpr uint32_t kTagStag = FCC("STAG");
constexpr uint16_t kMaxItems = 0xFFFF;

// An owned array of n values (zeros when src is null), or null for n == 0.
template <class T>
std::unique_ptr<T[]> NewArray(size_t n, const T* src) {
    // A zero-length value is stored as a null pointer, so the getters return null for it just as
    // they do for a missing tag.
    if (n == 0) return nullptr;
    auto array = std::make_unique<T[]>(n);
    if (src) std::copy(src, src + n, array.get());
    return array;
}

// The host-order copy of n big-endian wire entries: 00 01 00 02 with n = 2 and 16-bit T gives 1
// and 2. There is no bounds check here; data must hold n * sizeof(T) bytes.
template <class T>
std::unique_ptr<T[]> DecodeArray(const uint8_t* data, uint16_t n) {
    if (n == 0) return nullptr;
    auto array = std::make_unique<T[]>(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = data + i * sizeof(T);
        if constexpr (sizeof(T) == 2) array[i] = Cmsg_GetBe16(p);
        if constexpr (sizeof(T) == 4) array[i] = Cmsg_GetBe32(p);
        if constexpr (sizeof(T) == 8) array[i] = Cmsg_GetBe64(p);
    }
    return array;
}

// The count and n entries, big-endian; zeros for entries that were never allocated.
template <class T>
uint8_t* PutEntries(uint8_t* p, const T* entries, uint16_t n) {
    Cmsg_PutBe16(p, n);
    p += 2;
    const size_t bytes = size_t(n) * sizeof(T);
    // A null entries pointer must not reach memcpy or the loop; the n zero entries keep the
    // written length equal to what SizeAt counted.
    if (!entries) {
        std::memset(p, 0, bytes);
    } else if constexpr (sizeof(T) == 1) {
        std::memcpy(p, entries, bytes);
    } else {
        for (size_t k = 0; k < n; ++k) {
            if constexpr (sizeof(T) == 2) Cmsg_PutBe16(p + 2 * k, entries[k]);
            if constexpr (sizeof(T) == 4) Cmsg_PutBe32(p + 4 * k, entries[k]);
            if constexpr (sizeof(T) == 8) {
                Cmsg_PutBe64(p + 8 * k, uint32_t(entries[k]), uint32_t(entries[k] >> 32));
            }
        }
    }
    return p + bytes;
}

// Only CMsg2Item::Clear frees an item's value, by the item's type.
template <class T>
void FreeArray(T* array) {
    // The pointer must have come from make_unique<T[]> with the same T, because the owner frees it
    // with delete[]. Null is fine.
    std::unique_ptr<T[]> owner(array);
}
void FreeMessage(CMsg2* msg) {
    std::unique_ptr<CMsg2> owner(msg);
}

}  // namespace

// Frees whatever the item owns and blanks it, but leaves the tag alone: Slot counts on that to
// reuse the entry for the same tag. The type picks the pointer to free, so it must still match the
// value here.
void CMsg2Item::Clear() {
    switch (type) {
        case kMsgString:
        case kMsgBytes:
            FreeArray(value.bytes);
            break;
        case kMsgShortArray:
            FreeArray(value.shorts);
            break;
        case kMsgLongArray:
            FreeArray(value.longs);
            break;
        case kMsgQuadArray:
            FreeArray(value.quads);
            break;
        case kMsgNested:
            // Deleting the nested message runs its destructor, which clears its own items, so a
            // whole tree goes with one call.
            FreeMessage(value.msg);
            break;
        default:
            break;
    }
    // Every item becomes empty, a scalar whose value happens to be 0 included: a cleared item
    // must drop out of the wire form.
    type = kMsgEmpty;
    length = 0;
    value.quad.lo = 0;
    value.quad.hi = 0;
}

// A capacity of 0 allocates nothing; the first AddItem then has to grow the array.
CMsg2::CMsg2(uint32_t initial_capacity)
    : m_items(NewArray<CMsg2Item>(initial_capacity, nullptr)), m_capacity(initial_capacity) {}

// The result of Parse is not kept: after a failure the object is a message without items, whose
// tag may already be the one read.
CMsg2::CMsg2(const uint8_t* data, size_t len) : CMsg2() {
    Parse(data, len);
}

CMsg2::CMsg2(const CMsg2& other) {
    Assign(other);
}

// The items hold raw pointers, so destroying the array alone would leak the strings, arrays and
// nested messages.
CMsg2::~CMsg2() {
    Clear();
}

void CMsg2::Assign(const CMsg2& other) {
    // CopyFrom begins by clearing this message, which would wipe the source of a self-assignment.
    if (&other == this) return;
    CopyFrom(other);
    // A source nested too deep leaves this message with the source's tag and capacity but no
    // items. The test also bounds the recursion of CopyItemsFrom, which has no limit of its own.
    if (other.NestDepth(kCmsgMaxDepth) > kCmsgMaxDepth) return;
    CopyItemsFrom(other);
}

// Takes over the shape of the other message, not its items. With the same capacity, the items that
// follow fit even when m_grow is 0 and the array cannot grow.
void CMsg2::CopyFrom(const CMsg2& other) {
    Clear();
    m_items = NewArray<CMsg2Item>(other.m_capacity, nullptr);
    m_capacity = other.m_capacity;
    m_grow = other.m_grow;
    m_tag = other.m_tag;
    // 0xFFFF is never a valid index, as a message holds at most 65535 items, so the next Find over
    // several items starts from 0.
    m_last_hit = 0xFFFF;
}

// Merges the items of other into this message: an equal tag is replaced, the rest stay. The depth
// is tested before the first setter, so a refusal for depth changes nothing.
bool CMsg2::CopyItems(const CMsg2& other) {
    if (other.NestDepth(kCmsgMaxDepth) > kCmsgMaxDepth) return false;
    return CopyItemsFrom(other);
}

// Copies through the setters, so two items of one tag, which Parse can produce, end up as one with
// the later value. A failed setter does not stop the loop: the remaining items are still tried and
// the result is false.
bool CMsg2::CopyItemsFrom(const CMsg2& other) {
    bool ok = true;
    // By index: a copy from this very message may not hold item pointers across setters.
    for (uint16_t i = 0; i < other.m_count; ++i) {
        const CMsg2Item& item = other.m_items[i];
        switch (item.type) {
            case kMsgLong:
                ok &= SetLong(item.tag, item.value.num);
                break;
            case kMsgByte:
                ok &= SetByte(item.tag, uint8_t(item.value.num));
                break;
            case kMsgShort:
                ok &= SetShort(item.tag, uint16_t(item.value.num));
                break;
            case kMsgQuad:
                ok &= SetQuad(item.tag, (uint64_t(item.value.quad.hi) << 32) | item.value.quad.lo);
                break;
            case kMsgString:
                ok &= SetText(item.tag, item.value.bytes, item.length);
                break;
            case kMsgBytes:
                ok &= SetBytes(item.tag, item.length, item.value.bytes);
                break;
            case kMsgShortArray:
                ok &= SetShortArray(item.tag, item.length, item.value.shorts);
                break;
            case kMsgLongArray:
                ok &= SetLongArray(item.tag, item.length, item.value.longs);
                break;
            case kMsgQuadArray:
                ok &= SetQuadArray(item.tag, item.length, item.value.quads);
                break;
            case kMsgNested:
                // A nested item without a message is copied as an empty message, so the item
                // itself is not lost.
                ok &= item.value.msg ? SetMsgFrom(item.tag, *item.value.msg)
                                     : SetMsgFrom(item.tag, CMsg2(0));
                break;
            default:
                break;  // empty items and types only ever read from the wire have no setter
        }
    }
    return ok;
}

// The array, its capacity and the message tag survive for reuse. Entries past m_count are thereby
// always blank, which ParseInto relies on when it raises m_count before filling them.
void CMsg2::Clear() {
    for (uint16_t i = 0; i < m_count; ++i) {
        m_items[i].Clear();
        m_items[i].tag = 0;
    }
    m_count = 0;
}

// Matches on the tag alone, so an item that was cleared in place is still found, with type
// kMsgEmpty. With duplicate tags the answer depends on the last hit: in A, B, A, a lookup of A
// right after B returns the third item, not the first. The pointer lasts only until AddItem grows
// the array.
CMsg2Item* CMsg2::Find(uint32_t tag) {
    if (!m_items || m_count == 0) return nullptr;
    if (m_count == 1) {
        m_last_hit = 0;
        return m_items[0].tag == tag ? &m_items[0] : nullptr;
    }
    // Cyclic from the last hit: reading items in their own order costs one comparison each.
    if (m_last_hit >= m_count) m_last_hit = 0;
    const uint32_t start = m_last_hit;
    uint32_t i = start;
    do {
        if (m_items[i].tag == tag) {
            m_last_hit = i;
            return &m_items[i];
        }
        // The start index was forced below m_count above, so the walk is sure to come back to it
        // and end after one full round.
        if (++i == m_count) i = 0;
    } while (i != start);
    return nullptr;
}

bool CMsg2::GetTagAt(uint32_t index, uint32_t* tag) const {
    if (index >= m_count) return false;
    *tag = m_items[index].tag;
    return true;
}

// Appends a blank item, without looking for an equal tag; Slot does that. Null means 65535 items
// are already there, or the array is full and m_grow is 0. Growing moves the array, so item
// pointers taken earlier become invalid.
CMsg2Item* CMsg2::AddItem(uint32_t tag) {
    if (m_count == kMaxItems) return nullptr;
    if (m_count >= m_capacity) {
        if (m_grow == 0) return nullptr;
        // Growth is by a fixed step, not by doubling: capacity 4 with a step of 8 becomes 12.
        const uint32_t capacity = m_capacity + m_grow;
        auto items = NewArray<CMsg2Item>(capacity, nullptr);
        // This copies the raw pointers, and with them the ownership. The old array must be dropped
        // without calling Clear on its items, or the new ones would point at freed buffers.
        std::copy(m_items.get(), m_items.get() + m_count, items.get());
        m_items = std::move(items);
        m_capacity = capacity;
    }
    CMsg2Item& item = m_items[m_count++];
    item = CMsg2Item{};
    item.tag = tag;
    return &item;
}

// The one way setters obtain an item: the existing one emptied in place, or a new one. The old
// value is gone on return, so input that may point into it has to be copied before this call. On
// null nothing has changed.
CMsg2Item* CMsg2::Slot(uint32_t tag) {
    if (CMsg2Item* item = Find(tag)) {
        item->Clear();
        return item;
    }
    return AddItem(tag);
}

// Like the other setters, this replaces an existing item whatever its type was. Setting a tag that
// is already present needs no room, so it works even in a full message.
bool CMsg2::SetLong(uint32_t tag, uint32_t value) {
    CMsg2Item* item = Slot(tag);
    if (!item) return false;
    item->type = kMsgLong;
    item->value.num = value;
    return true;
}

bool CMsg2::SetByte(uint32_t tag, uint8_t value) {
    CMsg2Item* item = Slot(tag);
    if (!item) return false;
    item->type = kMsgByte;
    // Stored unsigned, so GetNumber gives 255 for 0xFF set here, while the same byte received by
    // ParseInto is sign-extended.
    item->value.num = value;
    return true;
}

bool CMsg2::SetBool(uint32_t tag, bool value) {
    return SetByte(tag, value ? 1 : 0);
}

bool CMsg2::SetShort(uint32_t tag, uint16_t value) {
    CMsg2Item* item = Slot(tag);
    if (!item) return false;
    item->type = kMsgShort;
    item->value.num = value;
    return true;
}

bool CMsg2::SetQuad(uint32_t tag, uint64_t value) {
    CMsg2Item* item = Slot(tag);
    if (!item) return false;
    item->type = kMsgQuad;
    item->value.quad.lo = uint32_t(value);
    item->value.quad.hi = uint32_t(value >> 32);
    return true;
}

// The stored length counts the NUL, so the longest accepted text has 65534 characters. A null text
// still creates a string item, of length 0, for which GetString returns null.
bool CMsg2::SetString(uint32_t tag, const char* text) {
    if (!text) return SetText(tag, nullptr, 0);
    const size_t length = std::strlen(text) + 1;
    // Tested before the cast: a length of 65536 would become 0 in 16 bits. A text that is too long
    // leaves the old item untouched.
    if (length > kMaxItems) return false;  // the length field is 16-bit
    return SetText(tag, reinterpret_cast<const uint8_t*>(text), uint16_t(length));
}

// A copy of length bytes; a text with a NUL inside them is cut after that NUL, as SetString of
// the text would, and one without is copied as it is (GetString will not return it).
bool CMsg2::SetText(uint32_t tag, const uint8_t* bytes, uint16_t length) {
    if (bytes) {
        if (const void* nul = std::memchr(bytes, 0, length)) {
            // For the five bytes a, b, NUL, c, d the NUL is at offset 2, so the length becomes 3.
            length = uint16_t(static_cast<const uint8_t*>(nul) - bytes + 1);
        }
    } else {
        length = 0;
    }
    // The copy comes before Slot because bytes may belong to the very item that Slot is about to
    // clear.
    auto copy = NewArray<uint8_t>(length, bytes);
    CMsg2Item* item = Slot(tag);
    if (!item) return false;
    item->type = kMsgString;
    item->length = length;
    // Ownership passes only once there is an item to hold it; on the early return above, the
    // unique_ptr frees the copy.
    item->value.bytes = copy.release();
    return true;
}

// Null data with a count above 0 stores that many zero bytes. A count of 0 stores an item with no
// buffer.
bool CMsg2::SetBytes(uint32_t tag, uint16_t count, const void* data) {
    auto copy = NewArray<uint8_t>(count, static_cast<const uint8_t*>(data));
    CMsg2Item* item = Slot(tag);
    if (!item) return false;
    item->type = kMsgBytes;
    item->length = count;
    item->value.bytes = copy.release();
    return true;
}

// Entries are given and kept in host order; PutEntries turns them big-endian when the message is
// written. The long and quad arrays work the same way.
bool CMsg2::SetShortArray(uint32_t tag, uint16_t count, const uint16_t* data) {
    auto copy = NewArray<uint16_t>(count, data);
    CMsg2Item* item = Slot(tag);
    if (!item) return false;
    item->type = kMsgShortArray;
    item->length = count;
    item->value.shorts = copy.release();
    return true;
}

bool CMsg2::SetLongArray(uint32_t tag, uint16_t count, const uint32_t* data) {
    auto copy = NewArray<uint32_t>(count, data);
    CMsg2Item* item = Slot(tag);
    if (!item) return false;
    item->type = kMsgLongArray;
    item->length = count;
    item->value.longs = copy.release();
    return true;
}

bool CMsg2::SetQuadArray(uint32_t tag, uint16_t count, const uint64_t* data) {
    auto copy = NewArray<uint64_t>(count, data);
    CMsg2Item* item = Slot(tag);
    if (!item) return false;
    item->type = kMsgQuadArray;
    item->length = count;
    item->value.quads = copy.release();
    return true;
}

// Stores a deep copy, so msg stays the caller's and later changes to it do not show here. Only the
// depth of msg itself is tested; if this message is in turn nested in others, the total depth is
// checked by SizeAt.
bool CMsg2::SetMsg(uint32_t tag, const CMsg2* msg) {
    // The copy sits one level below this message.
    if (!msg || msg->NestDepth(kCmsgMaxDepth) >= kCmsgMaxDepth) return false;
    return SetMsgFrom(tag, *msg);
}

bool CMsg2::SetMsgFrom(uint32_t tag, const CMsg2& msg) {
    // The copy is complete before Slot clears anything, so msg may be a message held inside this
    // one, or this one itself. If copying fails, the old item stays.
    auto copy = std::make_unique<CMsg2>(0);
    copy->CopyFrom(msg);
    if (!copy->CopyItemsFrom(msg)) return false;
    CMsg2Item* item = Slot(tag);
    if (!item) return false;
    item->type = kMsgNested;
    item->value.msg = copy.release();
    return true;
}

// The number of nested levels below this message: 0 without nested items, exact up to limit, and
// limit + 1 for anything deeper. With limit 1 and three levels below, the recursion stops at limit
// -1 and the result is 2. Callers therefore compare with > limit, and very deep trees are not
// walked to the end.
int CMsg2::NestDepth(int limit) const {
    if (limit < 0) return 0;  // already past the limit: the caller's count exceeds it
    int depth = 0;
    for (uint16_t i = 0; i < m_count && depth <= limit; ++i) {
        const CMsg2Item& item = m_items[i];
        if (item.type == kMsgNested && item.value.msg) {
            depth = std::max(depth, 1 + item.value.msg->NestDepth(limit - 1));
        }
    }
    return depth;
}

// A missing tag, another type and a stored 0 all return 0; a caller that must tell them apart uses
// Find. The getters are not const because Find moves m_last_hit.
uint32_t CMsg2::GetLong(uint32_t tag) {
    const CMsg2Item* item = Find(tag);
    return item && item->type == kMsgLong ? item->value.num : 0;
}

uint8_t CMsg2::GetByte(uint32_t tag) {
    const CMsg2Item* item = Find(tag);
    return item && item->type == kMsgByte ? uint8_t(item->value.num) : 0;
}

uint16_t CMsg2::GetShort(uint32_t tag) {
    const CMsg2Item* item = Find(tag);
    return item && item->type == kMsgShort ? uint16_t(item->value.num) : 0;
}

// Accepts the three 32-bit-or-smaller scalars, where GetLong, GetByte and GetShort each insist on
// their own type. A quad or an array gives 0.
uint32_t CMsg2::GetNumber(uint32_t tag) {
    const CMsg2Item* item = Find(tag);
    if (!item) return 0;
    const bool number = item->type == kMsgLong || item->type == kMsgByte || item->type == kMsgShort;
    return number ? item->value.num : 0;
}

uint64_t CMsg2::GetQuad(uint32_t tag) {
    const CMsg2Item* item = Find(tag);
    if (!item) return 0;
    // Only an item that exists with another type, an emptied one included, prints the message; a
    // missing tag returns 0 silently.
    if (item->type != kMsgQuad) {
        std::printf("type %d for tag %lu not a quad\n", int(item->type),
                    static_cast<unsigned long>(tag));
        return 0;
    }
    return (uint64_t(item->value.quad.hi) << 32) | item->value.quad.lo;
}

const char* CMsg2::GetString(uint32_t tag) {
    const CMsg2Item* item = Find(tag);
    if (!item || item->type != kMsgString || !item->value.bytes) return nullptr;
    // A string read from the wire is kept byte for byte and may lack its NUL. Without this test
    // the caller would read past the buffer.
    if (!std::memchr(item->value.bytes, 0, item->length)) return nullptr;
    return reinterpret_cast<const char*>(item->value.bytes);
}

// The pointer belongs to the message and lasts until the item is set again or cleared. Adding
// other items does not disturb it, since growing moves the item array but not the value buffers.
const uint8_t* CMsg2::GetBytes(uint32_t tag) {
    const CMsg2Item* item = Find(tag);
    return item && item->type == kMsgBytes ? item->value.bytes : nullptr;
}

const uint16_t* CMsg2::GetShortArray(uint32_t tag) {
    const CMsg2Item* item = Find(tag);
    return item && item->type == kMsgShortArray ? item->value.shorts : nullptr;
}

const uint32_t* CMsg2::GetLongArray(uint32_t tag) {
    const CMsg2Item* item = Find(tag);
    return item && item->type == kMsgLongArray ? item->value.longs : nullptr;
}

const uint64_t* CMsg2::GetQuadArray(uint32_t tag) {
    const CMsg2Item* item = Find(tag);
    return item && item->type == kMsgQuadArray ? item->value.quads : nullptr;
}

// The nested message stays owned by this one and must not be deleted; changes made through the
// pointer alter it in place.
CMsg2* CMsg2::GetMsg(uint32_t tag) {
    CMsg2Item* item = Find(tag);
    return item && item->type == kMsgNested ? item->value.msg : nullptr;
}

// Counts entries, not bytes, and includes the NUL of a string: the text ab set by SetString gives
// 3. The type is not looked at, so check it through the matching getter.
uint16_t CMsg2::GetCount(uint32_t tag) {
    const CMsg2Item* item = Find(tag);
    return item ? item->length : 0;
}

// The wire size, capped at kCmsgMaxSize + 1, which stands for both too large and too deep. The cap
// and the loop test keep the sum small, so it cannot wrap, and a nested message that is refused
// makes each message around it too large as well.
size_t CMsg2::SizeAt(int depth) const {
    constexpr size_t kTooLarge = kCmsgMaxSize + 1;
    if (depth > kCmsgMaxDepth) return kTooLarge;
    size_t size = kCmsgHeaderSize;
    for (uint16_t i = 0; i < m_count && size <= kCmsgMaxSize; ++i) {
        const CMsg2Item& item = m_items[i];
        // Must skip the same items as WriteAt, or the size promised to the caller would differ
        // from the bytes written.
        if (item.type == kMsgEmpty) continue;
        const CmsgLayout layout = Cmsg_LayoutOf(item.type);
        size += kCmsgItemHeaderSize;
        switch (layout.kind) {
            case CmsgValueKind::kFixed:
                size += layout.size;
                break;
            case CmsgValueKind::kCounted:
                // The 2 is the 16-bit count in front of the entries: three shorts take 2 + 3 * 2 =
                // 8 bytes after the item header.
                size += 2 + size_t(item.length) * layout.size;
                break;
            case CmsgValueKind::kNested:
                size += 2 + (item.value.msg ? item.value.msg->SizeAt(depth + 1) : kCmsgHeaderSize);
                break;
            case CmsgValueKind::kBare:
                size += 2;
                break;
        }
    }
    return std::min(size, kTooLarge);
}

// Zero means the message cannot be written. It is unambiguous, because even a message without
// items takes kCmsgHeaderSize bytes.
uint16_t CMsg2::GetSize() const {
    const size_t size = SizeAt(0);
    return size <= kCmsgMaxSize ? uint16_t(size) : 0;
}

// The caller provides at least GetSize() bytes; buf carries no length to check against. When the
// result is 0, buf has not been touched.
uint16_t CMsg2::Serialize(uint8_t* buf) const {
    if (GetSize() == 0) return 0;
    return uint16_t(WriteAt(buf));
}

// Writes a message that SizeAt has accepted; returns the bytes written.
size_t CMsg2::WriteAt(uint8_t* buf) const {
    Cmsg_PutBe32(buf, m_tag);
    uint8_t* p = buf + kCmsgHeaderSize;
    // Empty items are left out, so the count in the header can be lower than m_count. It is known
    // only after the loop and is written last.
    uint16_t written = 0;
    for (uint16_t i = 0; i < m_count; ++i) {
        const CMsg2Item& item = m_items[i];
        if (item.type == kMsgEmpty) continue;
        ++written;
        Cmsg_PutBe32(p, item.tag);
        p[4] = item.type;
        p += kCmsgItemHeaderSize;
        switch (item.type) {
            case kMsgLong:
                Cmsg_PutBe32(p, item.value.num);
                p += 4;
                break;
            case kMsgByte:
                *p++ = uint8_t(item.value.num);
                break;
            case kMsgShort:
                Cmsg_PutBe16(p, uint16_t(item.value.num));
                p += 2;
                break;
            case kMsgQuad:
                Cmsg_PutBe64(p, item.value.quad.lo, item.value.quad.hi);
                p += 8;
                break;
            case kMsgNested: {
                size_t n;
                if (item.value.msg) {
                    // The nested message goes in 2 bytes further on, leaving a gap for its length,
                    // which is filled in once known. The length fits 16 bits because SizeAt
                    // accepted the whole message.
                    n = item.value.msg->WriteAt(p + 2);
                } else {
                    // Header bytes of zero read back as tag 0 with no items; SizeAt counted
                    // kCmsgHeaderSize for this case.
                    std::memset(p + 2, 0, kCmsgHeaderSize);
                    n = kCmsgHeaderSize;
                }
                Cmsg_PutBe16(p, uint16_t(n));
                p += 2 + n;
                break;
            }
            case kMsgString:
            case kMsgBytes:
                p = PutEntries(p, item.value.bytes, item.length);
                break;
            case kMsgShortArray:
                p = PutEntries(p, item.value.shorts, item.length);
                break;
            case kMsgLongArray:
                p = PutEntries(p, item.value.longs, item.length);
                break;
            case kMsgQuadArray:
                p = PutEntries(p, item.value.quads, item.length);
                break;
            default:  // types only ever read from the wire: their count and nothing else
                Cmsg_PutBe16(p, item.length);
                p += 2;
                break;
        }
    }
    Cmsg_PutBe16(buf + 4, written);
    return size_t(p - buf);
}

// Returns the bytes consumed, or 0 on failure. Bytes after the last item are not an error; compare
// the result with len to notice them.
uint16_t CMsg2::Parse(const uint8_t* data, size_t len) {
    return ParseAt(data, len, 0);
}

uint16_t CMsg2::ParseAt(const uint8_t* data, size_t len, int depth) {
    size_t used = 0;
    return ParseInto(data, len, depth, &used) == ParseResult::kOk ? uint16_t(used) : 0;
}

// Replaces the content of this message. Clear runs first, so data must not point into a buffer
// this message owns. Too deep and otherwise failed are separate results because the level above
// treats them differently.
CMsg2::ParseResult CMsg2::ParseInto(const uint8_t* data, size_t len, int depth, size_t* used) {
    Clear();
    if (depth > kCmsgMaxDepth) return ParseResult::kTooDeep;
    if (!data || len < 4) return ParseResult::kFailed;
    // Stored before the remaining checks, so even a message cut off after 4 bytes leaves its tag
    // behind.
    m_tag = Cmsg_GetBe32(data);
    if (len < kCmsgHeaderSize) return ParseResult::kFailed;
    const uint16_t n = Cmsg_GetBe16(data + 4);
    // The smallest item takes 6 bytes. A count the data cannot hold would fail below anyway;
    // failing first keeps a short hostile message from making us allocate for 65535 items at
    // every level of nesting.
    if (size_t(n) * 6 > len - kCmsgHeaderSize) return ParseResult::kFailed;
    // An array that is large enough is reused. Otherwise it is replaced by one of exactly n
    // entries, whatever m_grow says; Clear has already freed the values of the old one.
    if (m_capacity < n) {
        m_items = NewArray<CMsg2Item>(n, nullptr);
        m_capacity = n;
    }
    // Raised before the items are filled so that Clear, on a failure halfway, reaches those
    // already decoded. The entries not yet reached are blank and cost nothing.
    m_count = n;
    ParseResult result = ParseResult::kOk;
    size_t pos = kCmsgHeaderSize;
    for (uint16_t i = 0; i < n && result == ParseResult::kOk; ++i) {
        CmsgWireItem w;
        if (!Cmsg_DecodeItem(data + pos, len - pos, &w)) {
            result = ParseResult::kFailed;
            break;
        }
        CMsg2Item& item = m_items[i];
        // Equal tags are not merged here: each wire item keeps its own entry, in wire order.
        item.tag = w.tag;
        switch (Cmsg_LayoutOf(w.type).kind) {
            case CmsgValueKind::kFixed:
                if (w.type == kMsgQuad) {
                    item.value.quad.lo = uint32_t(w.number);
                    item.value.quad.hi = uint32_t(w.number >> 32);
                } else if (w.type == kMsgByte) {
                    // Received bytes are signed: GetNumber of 0xFF is -1, GetByte still 255.
                    item.value.num = uint32_t(int32_t(int8_t(uint8_t(w.number))));
                } else {
                    item.value.num = uint32_t(w.number);
                }
                break;
            case CmsgValueKind::kNested: {
                // A nested message that does not parse stays empty and the outer parse goes on,
                // unless it nests too deep: that fails the whole message.
                auto child = std::make_unique<CMsg2>();
                size_t child_used = 0;
                if (child->ParseInto(w.data, w.count, depth + 1, &child_used) ==
                    ParseResult::kTooDeep) {
                    result = ParseResult::kTooDeep;
                    break;
                }
                item.value.msg = child.release();
                break;
            }
            case CmsgValueKind::kCounted:
                item.length = w.count;
                switch (w.type) {
                    case kMsgShortArray:
                        item.value.shorts = DecodeArray<uint16_t>(w.data, w.count).release();
                        break;
                    case kMsgLongArray:
                        item.value.longs = DecodeArray<uint32_t>(w.data, w.count).release();
                        break;
                    case kMsgQuadArray:
                        item.value.quads = DecodeArray<uint64_t>(w.data, w.count).release();
                        break;
                    default:
                        // Strings and bytes both land here and are copied whole. Unlike SetText,
                        // nothing is cut after a NUL.
                        item.value.bytes = NewArray<uint8_t>(w.count, w.data).release();
                }
                break;
            case CmsgValueKind::kBare:
                item.length = w.count;
                break;
        }
        // The break in the too-deep case leaves only the switch, so the loop has to be left here,
        // before the type is set on an item that has no value.
        if (result != ParseResult::kOk) break;
        // The type comes after the value, since Clear uses it to decide what to free. The position
        // moves by the size of the outer item, however much of it a nested message used.
        item.type = w.type;
        pos += w.size;
    }
    // len may be larger than 16 bits can hold, but the callers return the used size as uint16_t,
    // so a longer message is refused.
    if (result == ParseResult::kOk && pos > kCmsgMaxSize) result = ParseResult::kFailed;
    if (result != ParseResult::kOk) {
        Clear();  // the tag keeps what was read
        return result;
    }
    *used = pos;
    return ParseResult::kOk;
}

// ---- message utilities ----

int fourcc_digits_to_int(uint32_t tag) {
    // Reads the four bytes as decimal digits, the highest byte first: 0042 gives 42. One byte that
    // is not a digit makes the result -1.
    int value = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint8_t c = uint8_t(tag >> shift);
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool msg_set_u8(CMsg2* msg, uint32_t tag, uint8_t value) {
    return msg->SetByte(tag, value);
}

bool msg_set_u32(CMsg2* msg, uint32_t tag, uint32_t value) {
    return msg->SetLong(tag, value);
}

// Stored as four big-endian bytes, not as a long, so GetLong of this tag gives 0; msg_get_stag is
// the matching reader.
bool msg_set_stag(CMsg2* msg, uint32_t value) {
    uint8_t bytes[4];
    Cmsg_PutBe32(bytes, value);
    return msg->SetBytes(kTagStag, 4, bytes);
}

bool msg_get_stag(CMsg2* msg, uint32_t* out) {
    const CMsg2Item* item = msg->Find(kTagStag);
    // Stricter than the msg_get_u helpers: a wrong type or length is a failure, and *out is then
    // left alone.
    if (!item || item->type != kMsgBytes || item->length != 4 || !item->value.bytes) return false;
    *out = Cmsg_GetBe32(item->value.bytes);
    return true;
}

// The mask says which tags are wanted; only the presence of the tag counts, not its type or value.
// A tag that is not wanted counts as success and leaves target unchanged, so false means that the
// setter failed.
bool msg_set_u8_if(CMsg2* mask, CMsg2* target, uint32_t tag, uint8_t value) {
    return !mask->Find(tag) || target->SetByte(tag, value);
}

bool msg_set_u16_if(CMsg2* mask, CMsg2* target, uint32_t tag, uint16_t value) {
    return !mask->Find(tag) || target->SetShort(tag, value);
}

bool msg_set_u32_if(CMsg2* mask, CMsg2* target, uint32_t tag, uint32_t value) {
    return !mask->Find(tag) || target->SetLong(tag, value);
}

namespace {

// The value of item when it has the type, else 0.
uint32_t NumberOfType(const CMsg2Item* item, uint8_t type) {
    // The item must not be null; the callers have returned before this when the tag is missing.
    return item->type == type ? item->value.num : 0;
}

}  // namespace

// False only when the tag is missing, and *out is then untouched. An item of another type is a
// success with 0: reading a long of 5 through this gives true and 0.
bool msg_get_u8(CMsg2* msg, uint32_t tag, uint8_t* out) {
    const CMsg2Item* item = msg->Find(tag);
    if (!item) return false;
    *out = uint8_t(NumberOfType(item, kMsgByte));
    return true;
}

bool msg_get_u16(CMsg2* msg, uint32_t tag, uint16_t* out) {
    const CMsg2Item* item = msg->Find(tag);
    if (!item) return false;
    *out = uint16_t(NumberOfType(item, kMsgShort));
    return true;
}

bool msg_get_u32(CMsg2* msg, uint32_t tag, uint32_t* out) {
    const CMsg2Item* item = msg->Find(tag);
    if (!item) return false;
    *out = NumberOfType(item, kMsgLong);
    return true;
}

// Also true when the mask lacks the tag, and then *out is not written, so the caller sets its
// default first.
bool msg_get_u8_if(CMsg2* mask, uint32_t tag, CMsg2* source, uint8_t* out) {
    return !mask->Find(tag) || msg_get_u8(source, tag, out);
}

bool msg_get_u16_if(CMsg2* mask, uint32_t tag, CMsg2* source, uint16_t* out) {
    return !mask->Find(tag) || msg_get_u16(source, tag, out);
}

bool msg_get_u32_if(CMsg2* mask, uint32_t tag, CMsg2* source, uint32_t* out) {
    return !mask->Find(tag) || msg_get_u32(source, tag, out);
}

namespace {

// The INDI message under the section tag of a NEST message, when it holds the tag.
CMsg2* IndiSection(CMsg2* msg, uint32_t tag, uint32_t section) {
    // Both message tags have to match, and the section must hold the wanted tag, of any type; the
    // callers check the type through their getter. The result still belongs to msg.
    if (msg->Tag() != kTagNest) return nullptr;
    CMsg2* indi = msg->GetMsg(section);
    if (!indi || indi->Tag() != kTagIndi || !indi->Find(tag)) return nullptr;
    return indi;
}

}  // namespace

// The data points into msg and is not a copy. Without a matching section, neither output is
// written. When the tag is there with another type or with no entries, *data becomes null and the
// result is false, although *count has been set.
bool msg_get_indi_u8_array(CMsg2* msg, uint32_t tag, const uint8_t** data, uint32_t section,
                           uint16_t* count) {
    CMsg2* indi = IndiSection(msg, tag, section);
    if (!indi) return false;
    *data = indi->GetBytes(tag);
    *count = indi->GetCount(tag);
    return *data != nullptr;
}

// The entries are in host order, already converted when the message was parsed.
bool msg_get_indi_u16_array(CMsg2* msg, uint32_t tag, const uint16_t** data, uint32_t section,
                            uint16_t* count) {
    CMsg2* indi = IndiSection(msg, tag, section);
    if (!indi) return false;
    *data = indi->GetShortArray(tag);
    *count = indi->GetCount(tag);
    return *data != nullptr;
}

bool msg_get_indi_u32_array(CMsg2* msg, uint32_t tag, const uint32_t** data, uint32_t section,
                            uint16_t* count) {
    CMsg2* indi = IndiSection(msg, tag, section);
    if (!indi) return false;
    *data = indi->GetLongArray(tag);
    *count = indi->GetCount(tag);
    return *data != nullptr;
}

// The list ends at the first tag of 0. Nothing is removed: a listed tag becomes a byte item of 0,
// added when it was missing and replacing a value of any other type.
void msg_clear_u8_list(CMsg2* msg, const uint32_t* tags) {
    for (; *tags != 0; ++tags) msg->SetByte(*tags, 0);
}

namespace {

// The engine's view of a message for the dump writer: items in list order, each showing the
// value that a lookup of its tag finds.
class EngineDumpSource {
public:
    EngineDumpSource() = default;
    explicit EngineDumpSource(CMsg2* msg) : m_msg(msg) {}

    // A source without a message acts as an empty one with tag 0, which is how a nested item
    // without a message gets printed.
    uint32_t Tag() const { return m_msg ? m_msg->Tag() : 0; }

    bool Next(CmsgDumpValue* v) {
        if (!m_msg || m_next >= m_msg->Count()) return false;
        const CMsg2Item* item = m_msg->ItemAt(m_next++);
        // With two neighbouring items of the same tag, both lines show the one item that Find
        // settles on. Find moves m_last_hit, which is why the source needs a message that is not
        // const.
        if (const CMsg2Item* found = m_msg->Find(item->tag)) item = found;
        v->tag = item->tag;
        v->type = item->type;
        v->count = item->length;
        v->number = 0;
        v->data = nullptr;
        // Parse and the setters keep array entries in host order, so the writer must not read them
        // as big-endian.
        v->wire_order = false;
        switch (item->type) {
            case kMsgLong:
            case kMsgByte:
            case kMsgShort:
                v->number = item->value.num;
                break;
            case kMsgQuad:
                v->number = (uint64_t(item->value.quad.hi) << 32) | item->value.quad.lo;
                break;
            case kMsgString:
            case kMsgBytes:
                v->data = item->value.bytes;
                break;
            case kMsgShortArray:
                v->data = item->value.shorts;
                break;
            case kMsgLongArray:
                v->data = item->value.longs;
                break;
            case kMsgQuadArray:
                v->data = item->value.quads;
                break;
            case kMsgNested:
                v->data = item->value.msg;
                break;
            default:
                break;
        }
        return true;
    }

    // Meant for values of type kMsgNested only: Next stored a CMsg2 pointer in data for those, and
    // the cast takes it back to that type. The child does not own the message.
    bool Open(const CmsgDumpValue& v, EngineDumpSource* child) {
        *child = EngineDumpSource(static_cast<CMsg2*>(const_cast<void*>(v.data)));
        return true;
    }

private:
    CMsg2* m_msg = nullptr;
    uint16_t m_next = 0;
};

}  // namespace

std::string msg_to_text(CMsg2* msg) {
    if (!msg) return {};
    std::string text;
    CmsgTextOut out(&text);
    EngineDumpSource source(msg);
    // When the writer gives up, the text collected so far is dropped, so the caller gets the whole
    // dump or an empty string.
    if (!Cmsg_DumpMessage(out, CmsgQuoteStyle::kEngine, source, 0)) return {};
    return text;
}

// out needs the 16 bytes that Cmsg_FormatTag asks for.
char* fourcc_to_dump_text(uint32_t tag, char* out) {
    return Cmsg_FormatTag(tag, out);
}

// The length is explicit, so text needs no NUL at its end. A null text is quoted as an empty one,
// whatever length says.
std::string c_quote_string(const char* text, size_t length) {
    std::string quoted;
    CmsgTextOut out(&quoted);
    Cmsg_QuoteText(out, CmsgQuoteStyle::kEngine, reinterpret_cast<const uint8_t*>(text),
                   text ? length : 0);
    return quoted;
}
