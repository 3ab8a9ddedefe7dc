// An uploaded configuration backup under libFuzzer: the restore parses it whole, applies its
// host variables and writes the engine part, all inside a private data folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/platform/log.h"
#include "host/runtime/config.h"

namespace {
void Quiet(int, const char*) {}

// The private data folder, removed when the run ends (libFuzzer ends a run through exit()).
char g_folder[] = "/tmp/hostcfgfuzz_XXXXXX";

void RemoveFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

bool Setup() {
    if (!mkdtemp(g_folder)) return false;
    std::atexit(&RemoveFolder);
    setenv("XDG_DATA_HOME", g_folder, 1);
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
