// Received tagged messages are outside input on the pipe and on every UDP port. This target
// gives arbitrary bytes to both readers: the engine's CMsg2::Parse (with a serialise, re-parse
// and re-serialise that must agree, the dump and a copy) and deckhost's reader walk and dump into
// a bounded buffer. Any read past the input, any disagreement or any sanitizer report fails.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/cmsg/cmsg.h"
#include "common/cmsg/cmsg2.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void FuzzEngine(const uint8_t* data, size_t size) {
    CMsg2 m;
    const uint16_t used = m.Parse(data, size);
    if (used == 0) {
        Check(m.Count() == 0);
        return;
    }
    Check(used <= size);
    // A parsed message may still be too large to write: failed nested messages grow to six
    // bytes each. Whatever is written must read back to the very same bytes.
    if (const uint16_t n = m.GetSize()) {
        std::vector<uint8_t> first(n);
        Check(m.Serialize(first.data()) == n);
        CMsg2 again;
        Check(again.Parse(first.data(), n) == n);
        std::vector<uint8_t> second(again.GetSize());
        Check(second.size() == n && again.Serialize(second.data()) == n);
        Check(first == second);
    }
    Check(!msg_to_text(&m).empty());
    CMsg2 copy(m);
    if (const uint16_t n = copy.GetSize()) {
        std::vector<uint8_t> bytes(n);
        Check(copy.Serialize(bytes.data()) == n);
    }
    msg_to_text(&copy);
    // Look every item up by its tag, as the engine's readers do.
    for (uint16_t i = 0; i < m.Count(); ++i) {
        const uint32_t tag = m.ItemAt(i)->tag;
        m.GetNumber(tag);
        if (const char* text = m.GetString(tag)) Check(std::strlen(text) < m.GetCount(tag));
    }
}

void FuzzHost(const uint8_t* data, size_t size) {
    CmsgReader r;
    if (Cmsg_ReaderInit(&r, uint32_t(size), data)) {
        CmsgItem item;
        uint32_t sum = 0;
        while (Cmsg_ReaderNext(&r, &item)) {
            if (item.type == 1 || (item.type >= 7 && item.type <= 9)) continue;
            const size_t entry = item.type == 4 ? 2 : item.type == 5 ? 4 : item.type == 10 ? 8 : 1;
            for (size_t k = 0; k < item.count * entry; ++k) sum += item.data[k];
        }
        Check(!r.position || r.bytes_left <= size);
        (void)sum;
    }
    static char out[4096];
    const int n = Cmsg_Dump(out, sizeof out, data, uint32_t(size));
    Check(n < 0 || std::strlen(out) == size_t(n));
    char small[24];
    const int m = Cmsg_Dump(small, sizeof small, data, uint32_t(size));
    Check(m < 0 || std::strlen(small) == size_t(m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEngine(data, size);
    FuzzHost(data, size);
    return 0;
}
