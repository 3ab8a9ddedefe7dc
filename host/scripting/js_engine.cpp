// The engine library's process-wide start. The library must be initialised once before the first
// context is made and shut down once after the last one is gone; doing both here, behind one
// flag, lets the host and the tests make and destroy contexts as often as they need.
#include <js/Initialization.h>

#include <cstdlib>
#include <mutex>

#include "host/scripting/js_internal.h"

bool Js_EngineInit() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        ready = JS_Init();
        if (ready) std::atexit([] { JS_ShutDown(); });
    });
    return ready;
}
