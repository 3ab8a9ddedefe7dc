// An uploaded configuration backup under libFuzzer: the restore parses it whole, applies its
// host variables and writes the engine part, all inside a private data folder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/platform/log.h"
#include "host/runtime/config.h"

namespace {
void Quiet(int, const char*) {}

bool Setup() {
    char tmpl[] = "/tmp/hostcfgfuzz_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    setenv("XDG_DATA_HOME", tmpl, 1);
    Log_SetSink(&Quiet);
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Setup();
    if (!ready) return 0;
    // Refused input is the common case here; what matters is that nothing breaks either way.
    static_cast<void>(Cfg_RestoreBackup(data, size));
    return 0;
}
