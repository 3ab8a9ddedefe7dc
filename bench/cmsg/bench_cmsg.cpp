// Cost of the tagged-message codecs against the physical floor, memcpy of the same bytes.
//
// For a 20-item message and a ~64 KB message, each API does its whole round: the engine builds
// a CMsg2, serialises it, parses it back and reads every item; deckhost builds with Cmsg, then
// walks the result with the reader; then the reader's walk of the large message alone. Each
// figure is the time per message, followed by the memcpy of as many bytes and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "bench/support/timing.h"
#include "common/cmsg/cmsg.h"
#include "common/cmsg/cmsg2.h"

namespace {

// Nanoseconds per call of fn, run for about budget_ms.
double TimePerCall(const std::function<void()>& fn, int budget_ms = 250) {
    // The budget is the rough running time of one measurement, not of one call, so a fast fn
    // simply runs more often within it.
    return Bench_NsPerRun(fn, std::chrono::milliseconds(budget_ms));
}

// Both buffers are allocated and filled before timing starts, so the figure holds the copy alone,
// without allocation or first-touch page faults.
double MemcpyPerCall(size_t bytes) {
    std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
    return TimePerCall([&] {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        // Nobody reads dst afterwards; the clobber makes the compiler treat the copied bytes as
        // observed, so it can't drop the memcpy.
        benchmark::ClobberMemory();
    });
}

// Measures its own memcpy reference, so each report adds another timing run. The ratio line
// carries no name and belongs to the two lines printed just before it.
void Report(const char* name, double ns, size_t bytes) {
    const double ref = MemcpyPerCall(bytes);
    std::printf("%s: %.0f ns\n", name, ns);
    std::printf("%s_memcpy_%zu_bytes: %.1f ns\n", name, bytes, ref);
    std::printf("ratio: %.1f\n", ns / ref);
}

// ---- 20 items of every scalar and a few arrays ----

constexpr uint32_t kSmallItems = 20;

// i % 5 picks the item kind, so 20 items give four of each. ReadSmallEngine repeats the same
// switch and must change with this one, or a getter would ask for a type that was not set.
void BuildSmallEngine(CMsg2& m) {
    m.SetTag(FCC("WRNI"));
    static const uint16_t shorts[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint32_t i = 0; i < kSmallItems; ++i) {
        switch (i % 5) {
            case 0:
                m.SetLong(i, i * 1000);
                break;
            case 1:
                m.SetByte(i, uint8_t(i));
                break;
            case 2:
                m.SetShort(i, uint16_t(i * 3));
                break;
            case 3:
                m.SetQuad(i, uint64_t(i) << 40);
                break;
            default:
                m.SetShortArray(i, 8, shorts);
                break;
        }
    }
}

// Returns a sum so that the caller can keep the reads alive. Of each array only the last entry, 8,
// is read, whereas WalkHost adds up all eight.
uint64_t ReadSmallEngine(CMsg2& m) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kSmallItems; ++i) {
        switch (i % 5) {
            case 0:
                sum += m.GetLong(i);
                break;
            case 1:
                sum += m.GetByte(i);
                break;
            case 2:
                sum += m.GetShort(i);
                break;
            case 3:
                sum += m.GetQuad(i);
                break;
            default:
                sum += m.GetShortArray(i)[7];
                break;
        }
    }
    return sum;
}

void BuildSmallHost(CmsgBuilder* b) {
    Cmsg_Init(FCC("WRNI"), b);
    for (uint32_t i = 0; i < kSmallItems; ++i) {
        switch (i % 5) {
            case 0:
                Cmsg_AddU32(b, i, i * 1000);
                break;
            case 1:
                Cmsg_AddU8(b, i, uint8_t(i));
                break;
            case 2:
                Cmsg_AddU16(b, i, uint16_t(i * 3));
                break;
            case 3:
                // i << 8 as an upper 32-bit half is the same number as i << 40 in 64 bits: for i =
                // 3, 768 * 2^32 equals 3 << 40, the engine's value.
                Cmsg_AddU64(b, i, 0, i << 8);
                break;
            default: {
                // 16 bytes hold eight 16-bit values, written in place as 1 to 8 like the engine's
                // shorts table.
                uint8_t* p = Cmsg_AddBytes(b, 16, i);
                for (int k = 0; k < 8; ++k) Cmsg_PutBe16(p + 2 * k, uint16_t(k + 1));
            }
        }
    }
    Cmsg_Finish(b);
}

// ---- ~64 KB: 16 arrays of 2000 16-bit values ----

constexpr uint32_t kLargeItems = 16;
// 16 * 2000 * 2 bytes is 64000 bytes of values, which leaves 1535 of EngineRound's 65535-byte wire
// buffer for everything else. With 2048 entries the values alone would take 65536 bytes and no
// longer fit.
constexpr uint16_t kLargeEntries = 2000;

void BuildLargeEngine(CMsg2& m, const std::vector<uint16_t>& values) {
    m.SetTag(FCC("DATA"));
    for (uint32_t i = 0; i < kLargeItems; ++i) m.SetShortArray(i, kLargeEntries, values.data());
}

uint64_t ReadLargeEngine(CMsg2& m) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kLargeItems; ++i) {
        const uint16_t* a = m.GetShortArray(i);
        const uint16_t n = m.GetCount(i);
        for (uint16_t k = 0; k < n; ++k) sum += a[k];
    }
    return sum;
}

void BuildLargeHost(CmsgBuilder* b, const std::vector<uint16_t>& values) {
    Cmsg_Init(FCC("DATA"), b);
    for (uint32_t i = 0; i < kLargeItems; ++i) {
        // Byte pointers may alias anything, so without __restrict the compiler must assume that
        // each store through p could change v, which hinders vectorising the loop.
        uint8_t* __restrict p = Cmsg_AddBytes(b, 2 * kLargeEntries, i);
        const uint16_t* __restrict v = values.data();
        for (uint16_t k = 0; k < kLargeEntries; ++k) Cmsg_PutBe16(p + 2 * k, v[k]);
    }
    Cmsg_Finish(b);
}

// Needs a builder that has been through Cmsg_Finish. Type 3 items are summed as big-endian 16-bit
// values, which suits what both host builders put in them.
uint64_t WalkHost(const CmsgBuilder& b) {
    CmsgReader r;
    Cmsg_ReaderInit(&r, b.length, b.finished);
    CmsgItem item;
    uint64_t sum = 0;
    while (Cmsg_ReaderNext(&r, &item)) {
        if (item.type == 3) {
            const uint8_t* data = item.data;
            // count is in bytes here: a 16-byte item gives 8 values.
            const size_t n = item.count / 2;
            for (size_t k = 0; k < n; ++k) sum += Cmsg_GetBe16(data + 2 * k);
        } else {
            // value and high are added without shifting high into place, since the sum only has to
            // depend on both; it is not meant to equal the engine's sum.
            sum += item.value + item.high;
        }
    }
    return sum;
}

// Builds one message untimed to learn its size, then times whole rounds, including construction
// and destruction of both CMsg2 objects. The wire buffer is shared by all rounds, so its
// allocation isn't counted.
template <class Build, class Read>
double EngineRound(Build build, Read read, size_t* bytes) {
    std::vector<uint8_t> wire(65535);
    {
        CMsg2 m;
        build(m);
        *bytes = m.GetSize();
    }
    return TimePerCall([&] {
        CMsg2 m;
        build(m);
        // The length is 16-bit, so a message has to stay within 65535 bytes, the size of wire.
        const uint16_t n = m.Serialize(wire.data());
        CMsg2 back;
        back.Parse(wire.data(), n);
        benchmark::DoNotOptimize(read(back));
    });
}

// There is no serialise or parse step because WalkHost reads the finished buffer directly. Each
// round frees its builder, so that cost is part of the figure.
template <class Build>
double HostRound(Build build, size_t* bytes) {
    {
        CmsgBuilder b;
        build(&b);
        *bytes = b.length;
        Cmsg_Free(&b);
    }
    return TimePerCall([&] {
        CmsgBuilder b;
        build(&b);
        benchmark::DoNotOptimize(WalkHost(b));
        Cmsg_Free(&b);
    });
}

}  // namespace

int main() {
    std::vector<uint16_t> values(kLargeEntries);
    // The largest value is 1999 * 31 = 61969, so nothing wraps at 16 bits.
    for (uint16_t k = 0; k < kLargeEntries; ++k) values[k] = uint16_t(k * 31);
    size_t bytes = 0;

    double ns = EngineRound(BuildSmallEngine, ReadSmallEngine, &bytes);
    Report("cmsg2_20_items_build_serialize_parse_read", ns, bytes);
    ns = HostRound(BuildSmallHost, &bytes);
    Report("cmsg_20_items_build_walk", ns, bytes);
    ns = EngineRound([&](CMsg2& m) { BuildLargeEngine(m, values); }, ReadLargeEngine, &bytes);
    Report("cmsg2_64k_build_serialize_parse_read", ns, bytes);
    ns = HostRound([&](CmsgBuilder* b) { BuildLargeHost(b, values); }, &bytes);
    Report("cmsg_64k_build_walk", ns, bytes);
    // The walk alone, over a message built once: what reading a received message costs.
    {
        CmsgBuilder b;
        BuildLargeHost(&b, values);
        ns = TimePerCall([&] {
            // The message never changes between runs; passing the pointer through here makes the
            // compiler assume it might, so it can't compute the walk once and reuse the sum.
            benchmark::DoNotOptimize(b.finished);
            benchmark::DoNotOptimize(WalkHost(b));
        });
        Report("cmsg_64k_walk", ns, b.length);
        Cmsg_Free(&b);
    }
    return 0;
}
