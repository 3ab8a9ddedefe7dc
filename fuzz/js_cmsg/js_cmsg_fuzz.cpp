// Messages from the engine reach the scripts as objects: arbitrary bytes here go through the
// decoder into a script object and, when decoding succeeds, back through the encoder. The
// encoder's bytes must decode again and encode to the very same bytes (what a script gets it can
// send back unchanged). One engine context is made for the whole run; each input is decoded in
// it. Any read past the input, disagreement or sanitizer report fails.
#include <js/Initialization.h>
#include <jsapi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "common/platform/log.h"
#include "host/scripting/js_internal.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// The engine context of the run, made on first use and kept until the process ends (it goes
// before the engine library, whose shut-down was registered while it was being made).
struct Engine {
    JSContext* cx = nullptr;
    std::optional<JS::PersistentRootedObject> global;
    std::optional<JSAutoRealm> realm;

    Engine() {
        Log_SetSink([](int, const char*) {});  // refused messages are logged; not wanted here
        Check(Js_EngineInit());
        cx = JS_NewContext(8u * 1024 * 1024);
        Check(cx && JS::InitSelfHostedCode(cx));
        static const JSClass kGlobal = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};
        JS::RealmOptions options;
        global.emplace(cx,
                       JS_NewGlobalObject(cx, &kGlobal, nullptr, JS::FireOnNewGlobalHook, options));
        Check(*global != nullptr);
        realm.emplace(cx, *global);
    }
    ~Engine() {
        realm.reset();
        global.reset();
        JS_DestroyContext(cx);
    }
};

}  // namespace

// The engine keeps malloc'd memory reachable only through its own collected heap, which the leak
// checker does not scan, so between two inputs everything the engine holds looks leaked. Leaks
// are still checked everywhere else.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libmozjs-102.so\n";
}
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Engine engine;
    JSContext* cx = engine.cx;
    // The bytes in a buffer of their own size, so a read past them is caught.
    std::vector<uint8_t> input(data, data + size);
    JS::RootedObject obj(cx);
    if (!Js_CmsgToObject(cx, input.data(), input.size(), &obj)) {
        Check(!JS_IsExceptionPending(cx));
        return 0;
    }
    Check(obj != nullptr);
    // Empty texts grow by their zero byte when encoded again; nothing else grows.
    std::vector<uint8_t> first(2 * size + 64);
    const size_t n = Js_ObjectToCmsg(cx, obj, first.data(), first.size(), nullptr);
    if (n == 0) {
        // Only a nested message pushed past 65535 bytes by that growth may fail.
        Check(size > 32768);
        return 0;
    }
    JS::RootedObject again(cx);
    Check(Js_CmsgToObject(cx, first.data(), n, &again));
    std::vector<uint8_t> second(first.size());
    Check(Js_ObjectToCmsg(cx, again, second.data(), second.size(), nullptr) == n);
    Check(std::memcmp(first.data(), second.data(), n) == 0);
    return 0;
}
