// Cost of a channel's message handling on the console-logic side alone: a READ of twelve common
// attributes (lookup, shared lock, answer built and handed to a reply that, outside a served
// request, is dropped) and a WRIN of twelve items that are all refused before any engine write
// (lookup and the type and range checks). The reference is the floor of the same walk: finding
// each item of the request by its tag and summing the values, with no handler behind it.
//
// The channel is a record of its own on a transaction of its own: nothing here reaches the
// engine, the host or the console object.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "bench/support/timing.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/channel.h"
#include "mixlogic/runtime/txn.h"

namespace {

constexpr auto kRunTime = std::chrono::milliseconds(1000);
constexpr int kWarmup = 1000;

constexpr uint32_t kReadTags[] = {kTagOnsw, kTagPgm1, kTagAux2, kTagEqhg, kTagNgth, kTagA3gn,
                                  kTagComo, kTagMode, kTagFagn, kTagSrci, kTagPano, kTagMute};

void BuildRead(CMsg2& m) {
    m.SetTag(kTagRead);
    for (uint32_t tag : kReadTags) m.SetByte(tag, 0);
}

// Every item is refused: out of range, of a type that carries no value, or of an unknown tag.
void BuildRefusedWrin(CMsg2& m) {
    static const uint8_t bytes[2] = {1, 2};
    m.SetTag(kTagWrin);
    m.SetShort(kTagA1gn, 0x7FFF);
    m.SetShort(kTagNgth, 1);
    m.SetShort(kTagEqhf, 1);
    m.SetShort(kTagCort, 5);
    m.SetShort(kTagDytg, 0x300);
    m.SetByte(kTagComo, 3);
    m.SetShort(kTagFatg, 0x300);
    m.SetBytes(kTagOnsw, 2, bytes);
    m.SetBytes(kTagAux1, 2, bytes);
    m.SetBytes(kTagEqac, 2, bytes);
    m.SetBytes(kTagPano, 2, bytes);
    m.SetByte(FCC("XXXX"), 1);
}

// The floor: each item found by its tag and its value read.
double WalkFloor(CMsg2& m) {
    return Bench_NsPerRun(
        [&] {
            uint32_t sum = 0;
            for (uint16_t i = 0; i < m.Count(); ++i) {
                const CMsg2Item* item = m.Find(m.ItemAt(i)->tag);
                sum += item ? item->value.num : 0;
            }
            benchmark::DoNotOptimize(sum);
        },
        kRunTime, kWarmup, 100);
}

void Report(const char* name, double ns, double floor, unsigned items) {
    std::printf("%s: %.0f ns\n", name, ns);
    std::printf("%s_per_item: %.1f ns\n", name, ns / items);
    std::printf("%s_walk_floor: %.1f ns\n", name, floor);
    std::printf("ratio: %.1f\n", ns / floor);
}

}  // namespace

int main() {
    c_txn_dscr txn;
    txn_set_current(&txn);
    acl::c_channel channel;
    channel.obj_tag = acl_channel_tag(0);

    CMsg2 read;
    BuildRead(read);
    const double read_ns = Bench_NsPerRun([&] { channel.on_read(&read); }, kRunTime, kWarmup, 100);
    Report("channel_read_12", read_ns, WalkFloor(read), read.Count());

    CMsg2 wrin;
    BuildRefusedWrin(wrin);
    const double wrin_ns =
        Bench_NsPerRun([&] { channel.on_msg(&txn, &wrin); }, kRunTime, kWarmup, 100);
    Report("channel_wrin_refused_12", wrin_ns, WalkFloor(wrin), wrin.Count());

    txn_set_current(nullptr);
    return 0;
}
