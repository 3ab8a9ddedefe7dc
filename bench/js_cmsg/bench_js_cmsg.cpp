// Cost of handing a received message to a script: Js_CmsgToObject on a 1 KB message with items
// of every type a script sees (numbers, texts, arrays, nested messages), against the floor of
// the same work without script objects: a reader walk that touches every value byte, and a
// memcpy of the bytes. Also the way back, Js_ObjectToCmsg of the decoded object. Each figure is
// the time per message; the ratios are against the reader walk.
#include <benchmark/benchmark.h>
#include <js/Initialization.h>
#include <jsapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "common/cmsg/cmsg.h"
#include "common/cmsg/wire.h"
#include "host/scripting/js_internal.h"

namespace {

// Each figure is taken through the same std::function, so the indirect call is part of every one
// and weighs most on the shortest, the memcpy.
double TimePerCall(const std::function<void()>& fn, int budget_ms = 400) {
    return Bench_NsPerRun(fn, std::chrono::milliseconds(budget_ms));
}

// Message bytes, written by hand so that every item type a script sees is present.
class Writer {
public:
    // The two zero bytes after the tag hold the place of the item count, which is known only at
    // the end; Finish() fills them in at offsets 4 and 5.
    explicit Writer(const char* tag) { Tag(tag), Be16(0); }
    // Copies exactly four characters without a length check, so a shorter tag would read past its
    // end.
    void Tag(const char* t) { bytes_.insert(bytes_.end(), t, t + 4); }
    void Be16(uint16_t v) { bytes_.push_back(uint8_t(v >> 8)), bytes_.push_back(uint8_t(v)); }
    // High half first, so every number is big-endian: -12345 goes out as FF FF CF C7.
    void Be32(uint32_t v) { Be16(uint16_t(v >> 16)), Be16(uint16_t(v)); }
    // Starts every item with its tag and type byte, and is the one place that counts items. A
    // value written without it would leave the count in the header wrong.
    void Head(const std::string& tag, uint8_t type) {
        Tag(tag.c_str());
        bytes_.push_back(type);
        ++items_;
    }
    void D(const std::string& tag, int32_t v) { Head(tag, 1), Be32(uint32_t(v)); }
    void B(const std::string& tag, uint8_t v) { Head(tag, 7), bytes_.push_back(v); }
    void W(const std::string& tag, int16_t v) { Head(tag, 8), Be16(uint16_t(v)); }
    // The length counts the closing zero: "nested text" has 11 characters and is written with
    // length 12.
    void S(const std::string& tag, const std::string& text) {
        Head(tag, 2), Be16(uint16_t(text.size() + 1));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
    }
    // The count is in elements, not bytes: type 4 with width 2 and n 8 writes the count 8 and then
    // 16 bytes. The fill pattern wraps at 256.
    void Vec(const std::string& tag, uint8_t type, size_t width, uint16_t n) {
        Head(tag, type), Be16(n);
        for (size_t i = 0; i < n * width; ++i) bytes_.push_back(uint8_t(i * 7));
    }
    // Takes the bytes of a finished message, header included; the length is in bytes and must fit
    // 16 bits.
    void M(const std::string& tag, const std::vector<uint8_t>& nested) {
        Head(tag, 6), Be16(uint16_t(nested.size()));
        bytes_.insert(bytes_.end(), nested.begin(), nested.end());
    }
    // Call it after the last item, as it stores the count reached so far and returns a copy of the
    // bytes.
    std::vector<uint8_t> Finish() {
        bytes_[4] = uint8_t(items_ >> 8);
        bytes_[5] = uint8_t(items_);
        return bytes_;
    }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
    uint16_t items_ = 0;
};

// Gives the four characters that Tag() copies, such as "D007"; the modulo keeps a non-negative
// index to three digits.
std::string Name(char kind, int i) {
    char t[8];
    std::snprintf(t, sizeof t, "%c%03d", kind, i % 1000);
    return t;
}

std::vector<uint8_t> Message() {
    Writer w("BNCH");
    for (int i = 0; i < 2; ++i) {
        Writer n("NEST");
        for (int k = 0; k < 4; ++k) n.D(Name('D', k), k * 1000);
        n.S("NAME", "nested text");
        w.M(Name('M', i), n.Finish());
    }
    // The three groups differ in element width, but each array carries 16 bytes of data.
    for (int i = 0; i < 4; ++i) w.Vec(Name('B', i), 3, 1, 16);
    for (int i = 0; i < 4; ++i) w.Vec(Name('W', i), 4, 2, 8);
    for (int i = 0; i < 4; ++i) w.Vec(Name('V', i), 5, 4, 4);
    int i = 0;
    // One pass adds at most 40 bytes, so the loop ends at 999 or less and the padding length below
    // cannot wrap under zero. With these items it stops at 971.
    while (w.size() < 1024 - 64) {
        w.D(Name('D', i), -i * 12345);
        w.B(Name('C', i), uint8_t(i));
        w.W(Name('F', i), int16_t(-i * 10));
        if (i % 2 == 0) w.S(Name('S', i), "channel " + std::to_string(i));
        ++i;
    }
    // The 8 bytes are the item's own cost: tag 4, type 1, length 2, closing zero 1. From 971 that
    // leaves 45 characters, and 971 + 8 + 45 = 1024.
    w.S("PADS", std::string(1024 - w.size() - 8, 'x'));  // exactly 1 KB
    return w.Finish();
}

// Every value byte of the message, nested messages included.
uint32_t Walk(const uint8_t* bytes, uint32_t length) {
    // The sum may wrap; it exists only to make each byte read count towards a result. A message
    // the reader refuses adds 0.
    CmsgReader r;
    if (!Cmsg_ReaderInit(&r, length, bytes)) return 0;
    uint32_t sum = r.tag;
    CmsgItem item;
    while (Cmsg_ReaderNext(&r, &item)) {
        sum += item.tag + item.value;
        if (item.type == 6) {
            sum += Walk(item.data, item.count);
        } else if (item.data) {
            // item.count is in elements for arrays, so it is scaled to bytes here; types other
            // than 4 and 5 are taken as one byte per element.
            const size_t width = item.type == 4 ? 2 : item.type == 5 ? 4 : 1;
            for (size_t k = 0; k < item.count * width; ++k) sum += item.data[k];
        }
    }
    return sum;
}

}  // namespace

int main() {
    if (!Js_EngineInit()) return 1;
    JSContext* cx = JS_NewContext(8u * 1024 * 1024);
    // Self-hosted code has to be set up before the first global is created on the context.
    if (!cx || !JS::InitSelfHostedCode(cx)) return 1;
    {
        // Static because the global object keeps a pointer to its class for as long as it lives.
        static const JSClass kGlobal = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};
        JS::RealmOptions options;
        JS::RootedObject global(
            cx, JS_NewGlobalObject(cx, &kGlobal, nullptr, JS::FireOnNewGlobalHook, options));
        if (!global) return 1;
        JSAutoRealm realm(cx, global);

        const std::vector<uint8_t> message = Message();
        const uint32_t length = uint32_t(message.size());
        JS::RootedObject obj(cx);
        // Decoding once before timing shows that the message is accepted, and leaves the object
        // that the encode measure reads.
        if (!Js_CmsgToObject(cx, message.data(), length, &obj)) {
            std::fprintf(stderr, "the benchmark message does not decode\n");
            return 1;
        }
        // Allocated once, outside the timed call, so the encode figure holds no buffer allocation.
        std::vector<uint8_t> encoded(kJsCmsgBuffer);

        const double decode = TimePerCall([&] {
            // A fresh root on each run lets the previous object become garbage, so collections
            // that start during the runs are part of the decode time.
            JS::RootedObject o(cx);
            benchmark::DoNotOptimize(Js_CmsgToObject(cx, message.data(), length, &o));
        });
        const double encode = TimePerCall([&] {
            benchmark::DoNotOptimize(
                Js_ObjectToCmsg(cx, obj, encoded.data(), encoded.size(), nullptr));
        });
        const double walk = TimePerCall([&] {
            // Keeps the compiler from treating the input as known and working out the walk ahead
            // of time.
            benchmark::DoNotOptimize(message.data());
            benchmark::DoNotOptimize(Walk(message.data(), length));
        });
        std::vector<uint8_t> copy(length);
        const double memcpy_ns = TimePerCall([&] {
            benchmark::DoNotOptimize(message.data());
            std::memcpy(copy.data(), message.data(), length);
            benchmark::ClobberMemory();
        });

        std::printf("message_bytes: %u bytes\n", length);
        std::printf("cmsg_to_object: %.0f ns\n", decode);
        std::printf("object_to_cmsg: %.0f ns\n", encode);
        std::printf("reader_walk: %.0f ns\n", walk);
        std::printf("memcpy: %.1f ns\n", memcpy_ns);
        std::printf("ratio: %.1f\n", decode / walk);
        std::printf("encode_ratio: %.1f\n", encode / walk);
    }
    // The block above has ended by now, so the roots and the entered realm are gone; they must not
    // outlive the context.
    JS_DestroyContext(cx);
    return 0;
}
