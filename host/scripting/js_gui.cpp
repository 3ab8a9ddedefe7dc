// The `gui` script object: how the scripts build the on-screen surface. They start the surface at
// a size, choose the screen background and the host window's title, measure text, make colour
// numbers, test window objects, and create the widget windows (each constructor gives a `wnd`
// object, js_wnd.cpp and js_wnd_widgets.cpp; labels and lists js_gui_text.cpp). It also carries
// the meter-display natives, which reach the meter processing, and thirteen constants that name
// the alignment, sort, row-flag and advance values of labels and lists.
//
// Colours are the screen's pixel values 0xAARRGGBB, handed to scripts as unsigned numbers, so an
// opaque colour is a number of 2^31 or more.
//
// The object has no state of its own: the surface, its background and the window tree live in
// host/gui. Window thread only; the natives run inside script calls and so hold the script
// lock.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "host/scripting/js_gui_internal.h"
#include "host/scripting/js_internal.h"
#include "host/scripting/js_wnd_widgets.h"
#include "host/gui/font.h"
#include "host/gui/gui.h"
#include "host/gui/gui_win.h"
#include "host/gui/img.h"

namespace {

const JSClass kGuiClass = {"gui", 0, nullptr};

bool Done(const JS::CallArgs& args) {
    args.rval().setUndefined();
    return true;
}

uint32_t Channel(int32_t v) {
    return static_cast<uint32_t>(std::clamp(v, 0, 255));
}

// ---- colours and text ----

bool GuiRgb(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t r = 0, g = 0, b = 0;
    if (!Js_ConvertArgs(cx, args, "ddd", &r, &g, &b)) return false;
    args.rval().setNumber(0xFF000000u | Channel(r) << 16 | Channel(g) << 8 | Channel(b));
    return true;
}

bool GuiRgba(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t r = 0, g = 0, b = 0, a = 0;
    if (!Js_ConvertArgs(cx, args, "dddd", &r, &g, &b, &a)) return false;
    args.rval().setNumber(Channel(a) << 24 | Channel(r) << 16 | Channel(g) << 8 | Channel(b));
    return true;
}

bool GuiGetTextW(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string font_name, text;
    if (!Js_ConvertArgs(cx, args, "ss", &font_name, &text)) return false;
    const Font* font = Font_Get(font_name.c_str());
    args.rval().setInt32(font ? Font_TextWidth(font, text.c_str(), nullptr) : 0);
    return true;
}

bool GuiGetTextH(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string font_name, text;
    if (!Js_ConvertArgs(cx, args, "ss", &font_name, &text)) return false;
    const Font* font = Font_Get(font_name.c_str());
    args.rval().setInt32(font ? font->line_height : 0);
    return true;
}

// ---- the surface ----

bool GuiInit(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t w = 0, h = 0;
    if (!Js_ConvertArgs(cx, args, "dd", &w, &h)) return false;
    args.rval().setBoolean(Gui_Init(w, h));
    return true;
}

// A text names the image (false when it cannot be had: the colour shows); anything else means
// the colour background on purpose (true).
bool GuiSetBgImage(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Img* image = nullptr;
    bool ok = true;
    if (args.get(0).isString()) {
        std::string name;
        if (!Js_ConvertArgs(cx, args, "s", &name)) return false;
        image = Img_Get(name.c_str());
        ok = image != nullptr;
    }
    Gui_SetBgImage(image);
    Gui_RepaintAll();
    args.rval().setBoolean(ok);
    return true;
}

bool GuiSetBgColor(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    uint32_t colour = 0;
    if (!Js_ConvertArgs(cx, args, "u", &colour)) return false;
    Gui_SetBgColor(colour);
    Gui_RepaintAll();
    return Done(args);
}

// True also before the window exists (or with no window at all, offscreen).
bool GuiSetTitle(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string title;
    if (!Js_ConvertArgs(cx, args, "s", &title)) return false;
    GuiWin_SetTitle(title.c_str());
    args.rval().setBoolean(true);
    return true;
}

bool GuiIsWnd(JSContext*, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setBoolean(JsWnd_HandleOf(args.get(0)) != 0);
    return true;
}

// ---- meter displays: the meter processing is not there yet ----

constexpr char kCreateMeter[] = "gui.createMeter";
constexpr char kDeleteMeter[] = "gui.deleteMeter";
constexpr char kLinkMeter[] = "gui.linkMeter";
constexpr char kSetMeterPeaks[] = "gui.setMeterPeaks";
constexpr char kFeedMeterData[] = "gui.feedMeterData";
constexpr char kHookMeter[] = "gui.hookMeter";

constexpr JSFunctionSpec kGuiFunctions[] = {
    JS_FN("rgb", GuiRgb, 3, JSPROP_ENUMERATE),
    JS_FN("rgba", GuiRgba, 4, JSPROP_ENUMERATE),
    JS_FN("getTextW", GuiGetTextW, 2, JSPROP_ENUMERATE),
    JS_FN("getTextH", GuiGetTextH, 2, JSPROP_ENUMERATE),
    JS_FN("init", GuiInit, 2, JSPROP_ENUMERATE),
    JS_FN("setBgImage", GuiSetBgImage, 1, JSPROP_ENUMERATE),
    JS_FN("setBgColor", GuiSetBgColor, 1, JSPROP_ENUMERATE),
    JS_FN("setTitle", GuiSetTitle, 1, JSPROP_ENUMERATE),
    JS_FN("createMeter", Js_NotYet<kCreateMeter>, 4, JSPROP_ENUMERATE),
    JS_FN("deleteMeter", Js_NotYet<kDeleteMeter>, 1, JSPROP_ENUMERATE),
    JS_FN("linkMeter", Js_NotYet<kLinkMeter>, 2, JSPROP_ENUMERATE),
    JS_FN("setMeterPeaks", Js_NotYet<kSetMeterPeaks>, 1, JSPROP_ENUMERATE),
    JS_FN("feedMeterData", Js_NotYet<kFeedMeterData>, 4, JSPROP_ENUMERATE),
    JS_FN("hookMeter", Js_NotYet<kHookMeter>, 2, JSPROP_ENUMERATE),
    JS_FN("isWnd", GuiIsWnd, 1, JSPROP_ENUMERATE),
    JS_FN("newFrame", JsGui_NewFrame, 6, JSPROP_ENUMERATE),
    JS_FN("newPicture", JsGui_NewPicture, 6, JSPROP_ENUMERATE),
    JS_FN("newLabel", JsGui_NewLabel, 6, JSPROP_ENUMERATE),
    JS_FN("newList", JsGui_NewList, 6, JSPROP_ENUMERATE),
    JS_FN("newMeter", JsGui_NewMeter, 6, JSPROP_ENUMERATE),
    JS_FN("newMeterEx", JsGui_NewMeterEx, 6, JSPROP_ENUMERATE),
    JS_FN("newKnob", JsGui_NewKnob, 6, JSPROP_ENUMERATE),
    JS_FN("newClock", JsGui_NewClock, 6, JSPROP_ENUMERATE),
    JS_FN("newEq", JsGui_NewEq, 6, JSPROP_ENUMERATE),
    JS_FN("newPan", JsGui_NewPan, 6, JSPROP_ENUMERATE),
    JS_FN("newFader", JsGui_NewFader, 6, JSPROP_ENUMERATE),
    JS_FN("newKey", JsGui_NewKey, 6, JSPROP_ENUMERATE),
    JS_FS_END,
};
static_assert(std::size(kGuiFunctions) == 27 + 1, "the gui object holds 27 natives");

struct GuiConstant {
    const char* name;
    int32_t value;
};
// Label alignment, list sort order, list row flags and list.advance flags.
constexpr GuiConstant kGuiConstants[] = {
    {"LEFT", 0},     {"CENTER", 1},     {"RIGHT", 2},        {"TOP", 0},      {"MIDDLE", 1},
    {"BOTTOM", 2},   {"SORT_DESC", -1}, {"SORT_NO", 0},      {"SORT_ASC", 1}, {"ACTIVE", 1},
    {"DISABLED", 2}, {"WRAP", 1},       {"SEL_DISABLED", 2},
};
static_assert(std::size(kGuiConstants) == 13, "the gui object holds 13 constants");

}  // namespace

JSObject* Js_DefineGui(JSContext* cx, JS::HandleObject global) {
    if (!cx || !global) return nullptr;
    JS::RootedObject gui(cx, JS_DefineObject(cx, global, "gui", &kGuiClass, JSPROP_ENUMERATE));
    if (!gui || !JS_DefineFunctions(cx, gui, kGuiFunctions)) return nullptr;
    for (const GuiConstant& c : kGuiConstants) {
        if (!JS_DefineProperty(cx, gui, c.name, c.value,
                               JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT))
            return nullptr;
    }
    return gui;
}
