// The one switch that turns golden-file tests from comparing into rewriting: run a test with
// QUENDA_REGEN_GOLDEN=1 in its environment after a deliberate change, and review the diff of the
// rewritten files by eye before committing. Every test that keeps a golden file asks here, so the
// name is the same for pictures, text dumps and fonts.
#pragma once

#include <cstdlib>

namespace quenda_test {

inline constexpr const char* kRegenGoldenEnv = "QUENDA_REGEN_GOLDEN";

// Whether this run rewrites golden files ("1") instead of comparing with them.
inline bool RegenerateGolden() {
    const char* value = std::getenv(kRegenGoldenEnv);
    return value != nullptr && value[0] == '1';
}

}  // namespace quenda_test
