// The script object `mod`: the scripts' access to the control-module surface (channel strips,
// phone units, master and Combo, production and Intercom modules, the GPIO of the CAN interface,
// the channel and phone assignment, capture mode and module test mode).
//
// Each native converts its arguments (Js_ConvertArgs: a conversion failure, or too few
// arguments, fails the call and so stops the script), checks their ranges, and calls a surface
// back end (host/modules/mod.h) with channel and unit numbers made 0-based; a value out of range
// does not fail, the native answers false (0 for getChnFader). A value is also checked against
// the width of the back end's parameter where the back end would otherwise see it cut to that
// width and take it for another key or index.
//
// The object holds no state. The natives run on the thread that owns the context (the window
// thread); the back ends take Mod_Lock themselves, and the two natives that read several records
// at once hold it across the read.
#include <js/Array.h>
#include <jsapi.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "common/platform/log.h"
#include "host/scripting/js_internal.h"
#include "host/modules/mod.h"

namespace {

// The class has no reserved slots, private data or class hooks, so a native has no per-object data
// to look up and none of them checks `this`: taking a function off `mod` and calling it on its own
// works the same.
const JSClass kModClass = {"mod", 0, nullptr};

// The highest channel number a script may name and the length of the text getChnConfig answers.
// Scripts count 1-64, the back ends 0-63, so each channel native subtracts 1 after its range check
// and before the cast to uint8_t.
constexpr unsigned kChannels = 64;
// Scripts count units 1-15, but the array of getPhoneConfig is indexed from 0: the entry of unit 1
// is element 0 and that of unit 15 is element 14.
constexpr unsigned kPhoneUnits = 15;

// Both limits are included. The test must run on the full int32 before any cast: channel 257 would
// otherwise become 256 after the subtraction, be cut to 0 as a uint8_t and address channel 1. A
// negative number is caught for the same reason, while it still has its sign.
bool InRange(int32_t v, int32_t lo, int32_t hi) {
    return v >= lo && v <= hi;
}

// Keeps two results apart: the value the script sees, and the native's own return value, which
// tells the engine whether the call succeeded. It returns true even for a false answer, because
// returning false from a native would end the script instead of handing it a value.
bool Answer(const JS::CallArgs& args, bool result) {
    args.rval().setBoolean(result);
    return true;
}

// ---- channels ----

bool ModSetChnText(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t channel = 0, flags = 0;
    std::string text;
    // In the format, each letter pairs with one pointer in order: d with an int32_t, s with a
    // std::string, f with a double, b with an int. Arguments after the bar are optional, so their
    // variables need a usable start value; here flags starts at 0, which is LEFT. A pointer of
    // another type would not be caught by the compiler.
    if (!Js_ConvertArgs(cx, args, "ds|d", &channel, &text, &flags)) return false;
    if (!InRange(channel, 1, kChannels)) return Answer(args, false);
    return Answer(args, Mod_SetChnText(uint8_t(channel - 1), text.c_str(), uint32_t(flags)));
}

bool ModSetChnKeyLed(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t channel = 0, key = 0, state = 0;
    if (!Js_ConvertArgs(cx, args, "ddd", &channel, &key, &state)) return false;
    if (!InRange(channel, 1, kChannels) || !InRange(key, 0, 15) || !InRange(state, 0, 255))
        return Answer(args, false);
    // The back end takes the key before the channel, the reverse of the script's order, while
    // Mod_GetChnKey takes the channel first. All these parameters are small integers, so swapped
    // arguments would compile without complaint.
    return Answer(args, Mod_SetChnKeyLed(uint8_t(key), uint8_t(channel - 1), uint8_t(state)));
}

bool ModSetChnIcon(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t channel = 0, icon = 0, flags = 0;
    if (!Js_ConvertArgs(cx, args, "dd|d", &channel, &icon, &flags)) return false;
    // The icon must fit the uint8_t it is cast to: 256 would turn into icon 0. The flags are
    // passed in their full 32 bits and so need no check.
    if (!InRange(channel, 1, kChannels) || !InRange(icon, 0, 255)) return Answer(args, false);
    return Answer(args, Mod_SetChnIcon(uint8_t(channel - 1), uint8_t(icon), uint32_t(flags)));
}

bool ModSetChnFader(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t channel = 0;
    double level = 0;
    int ignored = 0;  // a third argument is accepted and has no effect
    if (!Js_ConvertArgs(cx, args, "df|b", &channel, &level, &ignored)) return false;
    if (!InRange(channel, 1, kChannels)) return Answer(args, false);
    // The level goes to the back end as the script gave it; only the channel is checked here.
    return Answer(args, Mod_SetChnFader(uint8_t(channel - 1), level));
}

bool ModGetChnKey(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t channel = 0, key = 0;
    if (!Js_ConvertArgs(cx, args, "dd", &channel, &key)) return false;
    if (!InRange(channel, 1, kChannels) || !InRange(key, 0, 15)) return Answer(args, false);
    return Answer(args, Mod_GetChnKey(uint8_t(channel - 1), uint8_t(key)));
}

bool ModGetChnFader(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t channel = 0;
    if (!Js_ConvertArgs(cx, args, "d", &channel)) return false;
    // The range check guards the call itself: for a channel such as 0, the subtraction would give
    // -1 and the cast 255, so the back end is not asked and the level is 0. This native answers a
    // number in both cases, so a script need not handle a boolean.
    const double level = InRange(channel, 1, kChannels) ? Mod_GetChnFader(uint8_t(channel - 1)) : 0;
    args.rval().setNumber(level);
    return true;
}

// Character i has code 1 when channel i + 1 has a first fader (all 0 in capture mode).
bool ModGetChnConfig(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string config;
    {
        // The lock covers only the copy into config. The string for the script is made after the
        // block, so the engine's allocation, which may start a garbage collection, does not keep
        // other users of the module state waiting. The mutex is recursive, so a back end that
        // locks again on this thread does not block itself.
        std::lock_guard<std::recursive_mutex> lock(Mod_Lock());
        config = Mod_GetChnConfig();
    }
    // Makes the length exactly 64 whatever the back end delivered: a shorter text, such as an
    // empty one, is filled up with code 0 and a longer one is cut. Scripts can index every channel
    // without a length check.
    config.resize(kChannels, '\0');
    JS::RootedValue text(cx);
    // The length is passed explicitly because code 0 is a regular value here; a call that stops at
    // the first zero would end the text at the first channel without a fader.
    if (!Js_NewStringN(config.data(), config.size(), cx, &text)) return false;
    args.rval().set(text);
    return true;
}

// ---- phone units ----

bool ModSetPhoneIcon(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t unit = 0, line = 0, icon = 0, flags = 0;
    if (!Js_ConvertArgs(cx, args, "ddd|d", &unit, &line, &icon, &flags)) return false;
    if (!InRange(unit, 1, kPhoneUnits) || !InRange(line, 0, 23) || !InRange(icon, 0, 255))
        return Answer(args, false);
    return Answer(
        args, Mod_SetPhoneIcon(uint8_t(unit - 1), uint8_t(line), uint8_t(icon), uint32_t(flags)));
}

bool ModGetPhoneKey(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t unit = 0, key = 0;
    if (!Js_ConvertArgs(cx, args, "dd", &unit, &key)) return false;
    if (!InRange(unit, 1, kPhoneUnits) || !InRange(key, 0, 31)) return Answer(args, false);
    // Here the key comes first and the unit second, unlike Mod_SetPhoneIcon, which starts with the
    // unit.
    return Answer(args, Mod_GetPhoneKey(uint8_t(key), uint8_t(unit - 1)));
}

// An array of 15: null for a unit without a module (or in capture mode), the empty text for a
// unit without a phone server, else "host,user,password".
bool ModGetPhoneConfig(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Created before the module state is read, so a failed allocation ends the call early. It
    // stays rooted because each string made in the loop below may trigger a collection, which
    // could free or move an unrooted array.
    JS::RootedObject array(cx, JS::NewArrayObject(cx, kPhoneUnits));
    if (!array) return false;
    // Plain C++ copies of all units, filled in one pass under the lock, so the 15 entries belong
    // to the same moment. The flag in present is kept apart from the text because an empty text is
    // a valid entry of its own and must not be read as a missing module.
    std::string entries[kPhoneUnits];
    bool present[kPhoneUnits] = {};
    {
        std::lock_guard<std::recursive_mutex> lock(Mod_Lock());
        for (unsigned u = 0; u < kPhoneUnits; ++u)
            present[u] = Mod_GetPhoneConfig(uint8_t(u), &entries[u]);
    }
    JS::RootedValue value(cx);
    for (unsigned u = 0; u < kPhoneUnits; ++u) {
        // The order of the test matters: for a unit that is not present no string is made, and
        // value is set to null. The reset is needed because value is reused and would otherwise
        // still hold the text of the unit before.
        if (!present[u] || !Js_NewStringZ(entries[u].c_str(), cx, &value)) value.setNull();
        if (!JS_SetElement(cx, array, u, value)) return false;
    }
    args.rval().setObject(*array);
    return true;
}

// ---- master, Combo, production ----

bool ModSetMasterKeyLed(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t key = 0, state = 0;
    if (!Js_ConvertArgs(cx, args, "dd", &key, &state)) return false;
    if (!InRange(key, 0, 95) || !InRange(state, 0, 255)) return Answer(args, false);
    // The state comes first and the key second, the reverse of the script's order. Keys already
    // count from 0 and are passed unshifted.
    return Answer(args, Mod_SetMasterKeyLed(uint8_t(state), uint8_t(key)));
}

bool ModSetProdText(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string text;
    int32_t flags = 0;
    if (!Js_ConvertArgs(cx, args, "s|d", &text, &flags)) return false;
    return Answer(args, Mod_SetProdText(text.c_str(), uint32_t(flags)));
}

bool ModSetProdIcon(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t icon = 0, flags = 0;
    if (!Js_ConvertArgs(cx, args, "d|d", &icon, &flags)) return false;
    if (!InRange(icon, 0, 255)) return Answer(args, false);
    return Answer(args, Mod_SetProdIcon(uint8_t(icon), uint32_t(flags)));
}

bool ModSetProdCBG(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t index = 0, value = 0;
    if (!Js_ConvertArgs(cx, args, "dd", &index, &value)) return false;
    // The value is a uint16_t for the back end, hence the limit of 65535: 65536 would arrive as 0.
    // The index is held to 0-15.
    if (!InRange(index, 0, 15) || !InRange(value, 0, 65535)) return Answer(args, false);
    return Answer(args, Mod_SetProdCBG(uint8_t(index), uint16_t(value)));
}

bool ModSetProdLED(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t index = 0, state = 0;
    if (!Js_ConvertArgs(cx, args, "dd", &index, &state)) return false;
    if (!InRange(index, 0, 15) || !InRange(state, 0, 255)) return Answer(args, false);
    return Answer(args, Mod_SetProdLED(uint8_t(state), uint8_t(index)));
}

// Keys 0-255 (encoder pushes have bit 7 set) for the key reads below.
template <bool (*Read)(uint32_t)>
bool ModGetKey(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t key = 0;
    if (!Js_ConvertArgs(cx, args, "d", &key)) return false;
    if (!InRange(key, 0, 255)) return Answer(args, false);
    // Read is a template argument, not a runtime parameter, so each back end yields its own native
    // with the plain signature the function table needs. A new key read with this signature and
    // key range needs only another table row.
    return Answer(args, Read(uint32_t(key)));
}

bool ModComboPresent(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    (void)cx;
    return Answer(args, Mod_ComboPresent());
}

// ---- Intercom ----

bool ModSetIcomKeyLed(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t key = 0, state = 0;
    if (!Js_ConvertArgs(cx, args, "dd", &key, &state)) return false;
    if (!InRange(key, 0, 255) || !InRange(state, 0, 255)) return Answer(args, false);
    // As with the master and production LEDs, the back end takes the state before the key.
    return Answer(args, Mod_SetIcomKeyLed(uint8_t(state), uint8_t(key)));
}

bool ModSetIcomLed(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t index = 0, state = 0;
    if (!Js_ConvertArgs(cx, args, "dd", &index, &state)) return false;
    // The index is passed as a uint32_t, so nothing is cut and only negative numbers must be kept
    // out: -1 would turn into 4294967295. No upper limit is applied here.
    if (index < 0 || !InRange(state, 0, 255)) return Answer(args, false);
    return Answer(args, Mod_SetIcomLed(uint8_t(state), uint32_t(index)));
}

bool ModSetIcomOled(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t area = 0, line = 0;
    std::string text;
    if (!Js_ConvertArgs(cx, args, "dds", &area, &line, &text)) return false;
    if (area < 0 || line < 0) return Answer(args, false);
    return Answer(args, Mod_SetIcomOled(uint32_t(area), uint32_t(line), text.c_str()));
}

bool ModSetIcomMenu(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t selected = 0;
    std::string text[4];
    // The four lines are optional; one that is not given stays an empty std::string, so the back
    // end still gets four valid pointers and no null.
    if (!Js_ConvertArgs(cx, args, "d|ssss", &selected, &text[0], &text[1], &text[2], &text[3]))
        return false;
    if (!InRange(selected, 0, 255)) return Answer(args, false);
    // The pointers are taken only after the conversion, since assigning to a std::string can move
    // its buffer. They point into text and are valid only until this native returns.
    const char* const texts[4] = {text[0].c_str(), text[1].c_str(), text[2].c_str(),
                                  text[3].c_str()};
    return Answer(args, Mod_SetIcomMenu(uint8_t(selected), texts));
}

bool ModGetIcomType(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    (void)cx;
    int32_t type = -1;
    {
        // Only the number is read under the lock; it is handed to the script as an integer, not as
        // a boolean like most answers here.
        std::lock_guard<std::recursive_mutex> lock(Mod_Lock());
        type = Mod_GetIcomType();
    }
    args.rval().setInt32(type);
    return true;
}

// ---- GPIO of the CAN interface ----

bool ModSetGpioOut(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t byte = 0, bit = 0, on = 0;
    if (!Js_ConvertArgs(cx, args, "ddd", &byte, &bit, &on)) return false;
    if (!InRange(byte, 0, 7) || !InRange(bit, 0, 7)) return Answer(args, false);
    // Byte and bit both count from 0, so the outputs run from 0/0 to 7/7. Any nonzero third
    // argument switches the output on.
    return Answer(args, Mod_SetGpioOut(uint8_t(byte), uint8_t(bit), on != 0));
}

bool ModGetGpioIn(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t byte = 0, bit = 0;
    if (!Js_ConvertArgs(cx, args, "dd", &byte, &bit)) return false;
    if (!InRange(byte, 0, 7) || !InRange(bit, 0, 7)) return Answer(args, false);
    return Answer(args, Mod_GetGpioIn(uint8_t(byte), uint8_t(bit)));
}

// ---- capture and test mode ----

bool ModEnterCapture(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    (void)cx;
    Log_Printf(quenda::kLogInfo, "script initiated capture mode");
    {
        // The check and the entry share one lock, so the mode cannot change on another thread
        // between them. If capture mode is already on, nothing is entered again, yet the log line
        // is written and the answer is still true.
        std::lock_guard<std::recursive_mutex> lock(Mod_Lock());
        if (!Mod_InCapture()) Mod_EnterCapture();
    }
    return Answer(args, true);
}

bool ModTestBegin(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    (void)cx;
    Log_Printf(quenda::kLogInfo, "script initiated test mode");
    Mod_TestBegin();
    // The answer is true whatever the back end did; it tells the script only that the request was
    // made. The same holds for testEnd.
    return Answer(args, true);
}

bool ModTestEnd(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    (void)cx;
    Log_Printf(quenda::kLogInfo, "script finished test mode");
    Mod_TestEnd();
    return Answer(args, true);
}

bool ModTestSetKeyLed(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t addr = 0, key = 0, state = 0;
    if (!Js_ConvertArgs(cx, args, "ddd", &addr, &key, &state)) return false;
    // The test natives take a module address instead of a channel or unit, and it is passed on as
    // given, without subtracting 1. The key limit of 64 is itself allowed.
    if (!InRange(addr, 0, 255) || !InRange(key, 0, 64) || !InRange(state, 0, 255))
        return Answer(args, false);
    return Answer(args, Mod_TestSetKeyLed(uint8_t(addr), uint8_t(key), uint8_t(state)));
}

bool ModTestSetDispText(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t addr = 0, field = 0;
    std::string text;
    if (!Js_ConvertArgs(cx, args, "dds", &addr, &field, &text)) return false;
    if (!InRange(addr, 0, 255) || !InRange(field, 0, 255)) return Answer(args, false);
    return Answer(args, Mod_TestSetDispText(text.c_str(), uint8_t(addr), uint8_t(field)));
}

bool ModTestSetIcon(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t addr = 0, index = 0, value = 0, flags = 0;
    // All four arguments are required, flags included, whereas setChnIcon and setProdIcon let a
    // script omit them.
    if (!Js_ConvertArgs(cx, args, "dddd", &addr, &index, &value, &flags)) return false;
    if (!InRange(addr, 0, 255) || !InRange(index, 0, 255) || !InRange(value, 0, 255))
        return Answer(args, false);
    return Answer(args,
                  Mod_TestSetIcon(uint8_t(addr), uint8_t(index), uint8_t(value), uint32_t(flags)));
}

bool ModTestSetCBG(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t addr = 0, index = 0, value = 0;
    if (!Js_ConvertArgs(cx, args, "ddd", &addr, &index, &value)) return false;
    if (!InRange(addr, 0, 255) || !InRange(index, 0, 255) || !InRange(value, 0, 65535))
        return Answer(args, false);
    return Answer(args, Mod_TestSetCBG(uint8_t(addr), uint8_t(index), uint16_t(value)));
}

// The number in each row only sets the function's `length` property; how many arguments a call
// needs is decided by the format string in the native. With flags 0 the functions are not listed
// by for-in. JS_FS_END must stay last, as the engine reads rows until it meets it.
const JSFunctionSpec kModFunctions[] = {
    JS_FN("setChnText", ModSetChnText, 2, 0),
    JS_FN("setChnKeyLed", ModSetChnKeyLed, 3, 0),
    JS_FN("setChnIcon", ModSetChnIcon, 2, 0),
    JS_FN("setChnFader", ModSetChnFader, 2, 0),
    JS_FN("setPhoneIcon", ModSetPhoneIcon, 3, 0),
    JS_FN("setMasterKeyLed", ModSetMasterKeyLed, 2, 0),
    JS_FN("setProdText", ModSetProdText, 2, 0),
    JS_FN("setProdIcon", ModSetProdIcon, 1, 0),
    JS_FN("setProdCBG", ModSetProdCBG, 2, 0),
    JS_FN("setProdLED", ModSetProdLED, 2, 0),
    JS_FN("setIcomKeyLed", ModSetIcomKeyLed, 2, 0),
    JS_FN("setIcomLed", ModSetIcomLed, 2, 0),
    JS_FN("setIcomOled", ModSetIcomOled, 3, 0),
    JS_FN("setIcomMenu", ModSetIcomMenu, 1, 0),
    JS_FN("setGpioOut", ModSetGpioOut, 3, 0),
    JS_FN("getChnKey", ModGetChnKey, 2, 0),
    JS_FN("getChnFader", ModGetChnFader, 1, 0),
    JS_FN("getPhoneKey", ModGetPhoneKey, 2, 0),
    JS_FN("getMasterKey", ModGetKey<Mod_GetMasterKey>, 1, 0),
    JS_FN("getProdKey", ModGetKey<Mod_GetProdKey>, 1, 0),
    JS_FN("getIcomKey", ModGetKey<Mod_GetIcomKey>, 1, 0),
    JS_FN("getIcomBtn", ModGetKey<Mod_GetIcomBtn>, 1, 0),
    JS_FN("getIcomType", ModGetIcomType, 0, 0),
    JS_FN("getGpioIn", ModGetGpioIn, 2, 0),
    JS_FN("getChnConfig", ModGetChnConfig, 0, 0),
    JS_FN("getPhoneConfig", ModGetPhoneConfig, 0, 0),
    JS_FN("comboPresent", ModComboPresent, 0, 0),
    JS_FN("enterCapture", ModEnterCapture, 0, 0),
    JS_FN("testBegin", ModTestBegin, 0, 0),
    JS_FN("testEnd", ModTestEnd, 0, 0),
    JS_FN("testSetKeyLed", ModTestSetKeyLed, 3, 0),
    JS_FN("testSetDispText", ModTestSetDispText, 3, 0),
    JS_FN("testSetIcon", ModTestSetIcon, 4, 0),
    JS_FN("testSetCBG", ModTestSetCBG, 3, 0),
    JS_FS_END,
};

// One named number on `mod`. The values are meant to be combined as bits in a flags argument:
// CENTER | SCROLL gives 2 + 4 = 6, which a native receives as an int32 and passes on as a
// uint32_t.
struct ModConstant {
    const char* name;
    double value;
};
// The text-field flags (and ISYNC, which the host does not use).
const ModConstant kModConstants[] = {
    {"LEFT", 0}, {"RIGHT", 1}, {"CENTER", 2}, {"SCROLL", 4}, {"BLINK", 8}, {"ISYNC", 1},
};

}  // namespace

// Returns null as soon as a step fails. The object is attached to the global first, so after a
// later failure `mod` may exist with only part of its members; a caller must treat null as a
// failed setup. The returned pointer is no longer rooted and must be rooted before anything else
// allocates.
JSObject* Js_DefineMod(JSContext* cx, JS::HandleObject global) {
    if (!cx || !global) return nullptr;
    JS::RootedObject mod(cx, JS_DefineObject(cx, global, "mod", &kModClass, JSPROP_ENUMERATE));
    if (!mod || !JS_DefineFunctions(cx, mod, kModFunctions)) return nullptr;
    for (const ModConstant& c : kModConstants) {
        // Read-only and permanent, so a script can neither assign to nor delete a flag that other
        // scripts in the same context rely on.
        if (!JS_DefineProperty(cx, mod, c.name, c.value,
                               JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT))
            return nullptr;
    }
    return mod;
}
