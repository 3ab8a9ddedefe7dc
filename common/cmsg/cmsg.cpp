// Cmsg: deckhost's builder, reader, dump and reliable-UDP send over the shared wire core.
//
// The builder appends items straight into its buffer, doubling it as needed, and writes the
// item count into the header only at the finish. Every add goes through Reserve, the one place
// that enforces the item and size limits and marks the builder failed.
#include "common/cmsg/cmsg.h"

#include <array>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Must not be zero, since Reserve grows the buffer by doubling.
constexpr uint32_t kInitialCapacity = 128;
// The header's item count is a 16-bit field.
constexpr uint16_t kMaxItems = 0xFFFF;

// Swapping with an empty vector releases the memory, which clear() would not. The builder is left
// marked failed, so adds are refused until Cmsg_Init succeeds.
void Reset(CmsgBuilder* b) {
    std::vector<uint8_t>().swap(b->buffer);
    b->length = 0;
    b->capacity = 0;
    b->count = 0;
    b->finished = nullptr;
    b->failed = 1;
}

// The mark stays until Cmsg_Init, so a caller may chain adds and check only Cmsg_Finish.
uint8_t* Fail(CmsgBuilder* b) {
    b->failed = 1;
    return nullptr;
}

// The place of a new item of size bytes (tag and type included), or null with the builder
// marked failed.
uint8_t* Reserve(CmsgBuilder* b, size_t size, uint32_t tag, uint8_t type) {
    if (!b) return nullptr;
    if (b->failed || b->buffer.empty()) return Fail(b);
    if (b->count == kMaxItems) return Fail(b);
    const size_t need = size_t(b->length) + size;
    if (need > kCmsgMaxSize) return Fail(b);
    if (need > b->capacity) {
        // Only need is held to kCmsgMaxSize, not the doubled capacity. With 128 bytes and a need
        // of 300, capacity goes to 256 and then 512.
        size_t capacity = b->capacity;
        while (capacity < need) capacity *= 2;
        try {
            b->buffer.resize(capacity);
        } catch (const std::bad_alloc&) {
            // Running out of memory drops the items added so far, unlike the limit failures above,
            // which keep the buffer.
            Reset(b);
            return nullptr;
        }
        b->capacity = uint32_t(capacity);
    }
    // Taken after the resize, which may have moved the buffer. For the same reason, pointers
    // handed out by earlier adds do not survive a later one.
    uint8_t* item = b->buffer.data() + b->length;
    Cmsg_PutBe32(item, tag);
    item[4] = type;
    b->length = uint32_t(need);
    ++b->count;
    // The count in the header is now out of date, so the message must be finished again before it
    // is sent or nested.
    b->finished = nullptr;
    return item + kCmsgItemHeaderSize;
}

}  // namespace

CmsgBuilder::CmsgBuilder(CmsgBuilder&& other) noexcept {
    *this = std::move(other);
}

CmsgBuilder& CmsgBuilder::operator=(CmsgBuilder&& other) noexcept {
    if (this != &other) {
        length = other.length;
        capacity = other.capacity;
        failed = other.failed;
        count = other.count;
        buffer = std::move(other.buffer);
        // Points into this builder's own buffer, and stays null if the source was not finished.
        finished = other.finished ? buffer.data() : nullptr;
        // The source ends up empty and failed, and needs Cmsg_Init before it can be used again.
        Reset(&other);
    }
    return *this;
}

// Also restarts a used builder, discarding its contents. The failed mark is cleared last, so a
// failed allocation leaves a builder that refuses adds.
bool Cmsg_Init(uint32_t tag, CmsgBuilder* builder) {
    if (!builder) return false;
    Reset(builder);
    try {
        builder->buffer.resize(kInitialCapacity);
    } catch (const std::bad_alloc&) {
        return false;
    }
    Cmsg_PutBe32(builder->buffer.data(), tag);
    builder->capacity = kInitialCapacity;
    builder->length = kCmsgHeaderSize;
    builder->failed = 0;
    return true;
}

// Fixed-size values carry no length field; the type code, 7 here, tells the reader how many bytes
// follow.
bool Cmsg_AddU8(CmsgBuilder* builder, uint32_t tag, uint8_t value) {
    uint8_t* p = Reserve(builder, kCmsgItemHeaderSize + 1, tag, 7);
    if (!p) return false;
    p[0] = value;
    return true;
}

bool Cmsg_AddU16(CmsgBuilder* builder, uint32_t tag, uint16_t value) {
    uint8_t* p = Reserve(builder, kCmsgItemHeaderSize + 2, tag, 8);
    if (!p) return false;
    Cmsg_PutBe16(p, value);
    return true;
}

bool Cmsg_AddU32(CmsgBuilder* builder, uint32_t tag, uint32_t value) {
    uint8_t* p = Reserve(builder, kCmsgItemHeaderSize + 4, tag, 1);
    if (!p) return false;
    Cmsg_PutBe32(p, value);
    return true;
}

// The value comes in halves: 0x100000002 is passed as low 2 and high 1, and Cmsg_ReaderNext
// returns it split the same way.
bool Cmsg_AddU64(CmsgBuilder* builder, uint32_t tag, uint32_t low, uint32_t high) {
    uint8_t* p = Reserve(builder, kCmsgItemHeaderSize + 8, tag, 9);
    if (!p) return false;
    Cmsg_PutBe64(p, low, high);
    return true;
}

// Reserves count bytes and returns where the caller must write them, before the next add can move
// the buffer. A count too large for the 16-bit length field marks the builder failed.
uint8_t* Cmsg_AddBytes(CmsgBuilder* builder, uint32_t count, uint32_t tag) {
    if (count > 0xFFFF) return builder ? Fail(builder) : nullptr;
    uint8_t* p = Reserve(builder, kCmsgItemHeaderSize + 2 + size_t(count), tag, 3);
    if (!p) return nullptr;
    Cmsg_PutBe16(p, uint16_t(count));
    return p + 2;
}

// Here count is in two-byte units, and that is what the length field holds: a count of 3 reserves
// 6 data bytes. The caller fills them in, and no byte order conversion is done here.
uint8_t* Cmsg_AddMdat(CmsgBuilder* builder, uint32_t count) {
    if (count > 0xFFFF) return builder ? Fail(builder) : nullptr;
    uint8_t* p = Reserve(builder, kCmsgItemHeaderSize + 2 + 2 * size_t(count), kCmsgTagMdat, 4);
    if (!p) return nullptr;
    Cmsg_PutBe16(p, uint16_t(count));
    return p + 2;
}

// Nests a finished message whole, header included. An unfinished or failed block is refused
// without marking the outer builder failed.
bool Cmsg_AddBlock(CmsgBuilder* builder, uint32_t tag, const CmsgBuilder* block) {
    if (!block || block->failed || !block->finished) return false;
    // Copied from the block's buffer rather than `finished`: a builder may add itself, and the
    // growth inside Reserve may move its buffer.
    const uint32_t length = block->length;
    uint8_t* p = Reserve(builder, kCmsgItemHeaderSize + 2 + size_t(length), tag, 6);
    if (!p) return false;
    Cmsg_PutBe16(p, uint16_t(length));
    // When a builder adds itself, the copy starts past the old end, so the ranges do not overlap.
    // The copied header still holds the count from the last finish, because Reserve does not write
    // it.
    std::memcpy(p + 2, block->buffer.data(), length);
    return true;
}

// Does not copy: finished points into the builder's buffer. More items may follow, but each add
// clears finished.
bool Cmsg_Finish(CmsgBuilder* builder) {
    if (!builder || builder->failed || builder->buffer.empty()) return false;
    Cmsg_PutBe16(builder->buffer.data() + 4, builder->count);
    builder->finished = builder->buffer.data();
    return true;
}

void Cmsg_Free(CmsgBuilder* builder) {
    if (builder) Reset(builder);
}

// The reader keeps a pointer to the caller's bytes, which must outlive it and any item data it
// returns. Six bytes, a tag and a count of zero, is the shortest message accepted.
bool Cmsg_ReaderInit(CmsgReader* reader, uint32_t length, const void* bytes) {
    if (!reader) return false;
    *reader = CmsgReader{};
    if (!bytes || length <= 5) return false;
    reader->message = static_cast<const uint8_t*>(bytes);
    reader->length = length;
    reader->tag = Cmsg_GetBe32(reader->message);
    reader->count = Cmsg_GetBe16(reader->message + 4);
    Cmsg_ReaderRewind(reader);
    return true;
}

// Also revives a reader that stopped at a malformed item. The count is taken from the header as it
// stands; Cmsg_ReaderNext finds out whether the bytes suffice.
void Cmsg_ReaderRewind(CmsgReader* reader) {
    if (!reader || !reader->message || reader->length <= 5) return;
    reader->left = reader->count;
    reader->position = reader->message + kCmsgHeaderSize;
    reader->bytes_left = reader->length - uint32_t(kCmsgHeaderSize);
}

// False means either the end or a malformed item; after a malformed one, position is null. A null
// item skips over the entry.
bool Cmsg_ReaderNext(CmsgReader* reader, CmsgItem* item) {
    if (!reader || !reader->position || reader->left == 0) return false;
    --reader->left;
    CmsgWireItem w;
    // The length test comes first because the type is the fifth byte of an item.
    if (reader->bytes_left <= 4 || reader->position[4] == 0 || reader->position[4] > 10 ||
        !Cmsg_DecodeItem(reader->position, reader->bytes_left, &w)) {
        reader->position = nullptr;
        return false;
    }
    if (item) {
        const bool fixed = Cmsg_LayoutOf(w.type).kind == CmsgValueKind::kFixed;
        item->tag = w.tag;
        item->type = w.type;
        item->count = fixed ? 1 : w.count;
        item->value = uint32_t(w.number);
        item->high = uint32_t(w.number >> 32);
        // Points into the message, just past the 16-bit count.
        item->data = fixed ? nullptr : reader->position + kCmsgItemHeaderSize + 2;
    }
    reader->position += w.size;
    reader->bytes_left -= uint32_t(w.size);
    return true;
}

// Restarts from the front, so it disturbs any iteration under way. After a match the reader stands
// behind it, and Cmsg_ReaderNext continues from there. A malformed item ends the search, and item
// is left untouched when nothing is found.
bool Cmsg_Find(CmsgReader* reader, uint32_t tag, uint32_t type, CmsgItem* item) {
    Cmsg_ReaderRewind(reader);
    CmsgItem found;
    while (Cmsg_ReaderNext(reader, &found)) {
        if (found.tag == tag && found.type == type) {
            if (item) *item = found;
            return true;
        }
    }
    return false;
}

// Reads a tag of 'S' and three decimal digits as 0 to 999, so "S012" gives 12; other tags give -1.
int Cmsg_IndexTag(uint32_t tag) {
    if ((tag >> 24) != 'S') return -1;
    int value = 0;
    for (int shift = 16; shift >= 0; shift -= 8) {
        const uint8_t c = uint8_t(tag >> shift);
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

int Cmsg_QuoteString(char* out, size_t size, const char* text) {
    if (!out || size == 0) return -1;
    CmsgTextOut quoted(out, size);
    // A null text is quoted as an empty one.
    const size_t n = text ? std::strlen(text) : 0;
    if (!Cmsg_QuoteText(quoted, CmsgQuoteStyle::kHost, reinterpret_cast<const uint8_t*>(text), n))
        return -1;
    return int(quoted.Length());
}

namespace {

// deckhost's view of a message for the dump writer: the items as the reader returns them.
class HostDumpSource {
public:
    bool Init(const void* bytes, uint32_t length) {
        return Cmsg_ReaderInit(&m_reader, length, bytes);
    }

    uint32_t Tag() const { return m_reader.tag; }

    bool Next(CmsgDumpValue* v) {
        CmsgItem item;
        if (!Cmsg_ReaderNext(&m_reader, &item)) return false;
        v->tag = item.tag;
        v->type = uint8_t(item.type);
        v->count = item.count;
        v->number = (uint64_t(item.high) << 32) | item.value;
        v->data = item.data;
        // The data pointer leads straight into the message, so its elements are still in wire byte
        // order.
        v->wire_order = true;
        return true;
    }

    // A nested block is a complete message and its count is its length in bytes, so a second
    // reader can run over the same memory.
    bool Open(const CmsgDumpValue& v, HostDumpSource* child) {
        return child->Init(v.data, v.count);
    }

private:
    CmsgReader m_reader;
};

}  // namespace

int Cmsg_Dump(char* out, size_t size, const void* bytes, uint32_t length, bool* cut) {
    if (cut) *cut = false;
    if (!out) return -1;
    CmsgTextOut text(out, size);
    HostDumpSource source;
    if (!source.Init(bytes, length)) return -1;
    if (!Cmsg_DumpMessage(text, CmsgQuoteStyle::kHost, source, 0)) {
        // Separates a failure of the output text from other causes of -1, such as a message too
        // short to open, for which cut stays false.
        if (cut) *cut = text.Failed();
        return -1;
    }
    return int(text.Length());
}

// Sends one datagram and does not wait for an acknowledgement: true means only that Net_SendTo
// took all of it.
bool Cmsg_SendRudp(RudpClient* client, const NetAddr* to, const void* payload, uint32_t length) {
    if (!client || client->sock < 0) return false;
    // Keeps the copy below within the fixed datagram array.
    if (kRudpHeaderSize + size_t(length) > kRudpMaxDatagram) return false;
    if (!to || (length > 0 && !payload)) return false;
    // Arguments are checked before this, so a rejected call uses up no number. A failed send does,
    // and calling again sends under a new one.
    if (++client->sequence == 0) client->sequence = 1;  // 0 is never sent
    std::array<uint8_t, kRudpMaxDatagram> datagram;
    Rudp_PutHeader(datagram.data(), kRudpModeNone, client->sequence);
    if (length > 0) std::memcpy(datagram.data() + kRudpHeaderSize, payload, length);
    const int total = int(kRudpHeaderSize + length);
    return Net_SendTo(to, client->sock, datagram.data(), total) == total;
}

bool Cmsg_SendRudpMsg(const CmsgBuilder* builder, RudpClient* client, const NetAddr* to) {
    if (!builder || builder->failed || !builder->finished) return false;
    return Cmsg_SendRudp(client, to, builder->finished, builder->length);
}
