// The project's version (see version.h); QUENDA_VERSION comes from the top CMakeLists.txt.
#include "common/util/version.h"

const char* Quenda_Version() {
    return QUENDA_VERSION;
}
