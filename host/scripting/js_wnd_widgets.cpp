// The widget window objects: the constructors of gui that make a frame, picture, meter, segment
// meter, knob, clock, equaliser curve, pan display, fader or key and wrap it, and the methods each
// kind adds to its object, which hand the script's values to the widget as its control messages.
//
// A method is a thin translation: it takes the live handle of `this` (a dead or foreign object
// stops the calling script without a message), converts its arguments, and sends the widget one
// message. Messages that carry a block (a scale, an axis, a record of band parameters, a name)
// cannot travel in a window procedure's 32-bit p3 on this machine, so those go through the
// widgets' typed entry points instead; each of those checks that the window really is a widget of
// its kind, so a method borrowed onto another window object (`pan.setValues.call(key, ...)`) finds
// nothing to change, just as a message the other widget does not know would do nothing.
//
// The values a method hands over (arrays, records, names) live only for the call; the widget
// copies what it keeps. The objects belong to the windows (js_wnd.cpp roots them through the user
// word), never to this file, which keeps no state.
//
// Window thread only; the natives run inside script calls and so hold the script lock.
#include "host/scripting/js_wnd_widgets.h"

#include <js/Array.h>
#include <js/Conversions.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "host/scripting/js_gui_internal.h"
#include "host/scripting/js_internal.h"
#include "host/gui/widget_clock.h"
#include "host/gui/widget_eq.h"
#include "host/gui/widget_keys.h"
#include "host/gui/widget_meter.h"

namespace {

// The handle of `this` and the arguments by format; false stops the calling script.
template <typename... Out>
bool Begin(JSContext* cx, const JS::CallArgs& args, GuiHandle* handle, const char* format,
           Out*... out) {
    return JsWnd_This(cx, args, handle) && Js_ConvertArgs(cx, args, format, out...);
}

bool Send(const JS::CallArgs& args, GuiHandle handle, uint32_t msg, int32_t p1, int32_t p2 = 0) {
    Gui_SendMsg(handle, msg, static_cast<uint32_t>(p1), static_cast<uint32_t>(p2), 0);
    args.rval().setUndefined();
    return true;
}

bool Done(const JS::CallArgs& args) {
    args.rval().setUndefined();
    return true;
}

// A number truncated toward zero into 32 bits the way the console's own processor does it: a
// value that is not a number or does not fit gives the "integer indefinite" 0x80000000.
int32_t TruncToInt32(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

constexpr uint32_t kMaxArrayItems = 65536;

// The items of an array argument (setPoints, setFreq), each converted by convert into T; an item
// that cannot be read or converted counts as 0. False when v is not an Array object of even
// length of at least 2: the method then fails without a message. *allocated is false when the
// temporary array could not be had (the method then sends nothing and ends normally).
template <typename T, typename Convert>
bool ReadArray(JSContext* cx, JS::HandleValue v, std::vector<T>* out, bool* allocated,
               Convert convert) {
    *allocated = false;
    bool is_array = false;
    if (!v.isObject() || !JS::IsArrayObject(cx, v, &is_array) || !is_array) {
        JS_ClearPendingException(cx);
        return false;
    }
    JS::RootedObject array(cx, &v.toObject());
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx, array, &length) || length < 2 || length % 2 != 0) {
        JS_ClearPendingException(cx);
        return false;
    }
    // A scale or an axis has a few dozen points; a length beyond this is a sparse array that would
    // take gigabytes and billions of reads, so it is treated like a temporary that cannot be had.
    if (length > kMaxArrayItems) return true;
    try {
        out->assign(length, T{});
    } catch (const std::bad_alloc&) {
        return true;
    }
    *allocated = true;
    JS::RootedValue item(cx);
    for (uint32_t i = 0; i < length; ++i) {
        if (!JS_GetElement(cx, array, i, &item) || !convert(cx, item, &(*out)[i])) {
            JS_ClearPendingException(cx);
            (*out)[i] = T{};
        }
    }
    return true;
}

// ---- picture ----

bool PicSetIndex(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t column = 0, row = -1;
    if (!Begin(cx, args, &handle, "d|d", &column, &row)) return false;
    return Send(args, handle, GuiMsg_PicCell, column, row);
}

bool PicSetPicture(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    std::string name;
    if (!Begin(cx, args, &handle, "s", &name)) return false;
    GuiPicture_SetImage(handle, name.c_str());
    return Done(args);
}

constexpr JSFunctionSpec kPictureMethods[] = {
    JS_FN("setIndex", PicSetIndex, 1, JSPROP_ENUMERATE),
    JS_FN("setPicture", PicSetPicture, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

// ---- meter and segment meter ----

bool MeterSetVal(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t level = 0, peak = 0;
    if (!Begin(cx, args, &handle, "dd", &level, &peak)) return false;
    return Send(args, handle, GuiMsg_MeterValue, level, peak);
}

bool MeterSetBars(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t count = 0;
    if (!Begin(cx, args, &handle, "d", &count)) return false;
    return Send(args, handle, GuiMsg_MeterBars, count);
}

bool MeterSetPoints(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    std::vector<int32_t> values;
    bool allocated = false;
    auto to_int = [](JSContext* c, JS::HandleValue item, int32_t* out) {
        return Js_ToInt32Rounded(c, item, out);
    };
    if (!ReadArray(cx, args.get(0), &values, &allocated, to_int))
        return Js_StopScript(JsStop::kNotAnArray);
    if (allocated) {
        std::vector<GuiMeterPoint> points(values.size() / 2);
        for (size_t i = 0; i < points.size(); ++i) points[i] = {values[2 * i], values[2 * i + 1]};
        GuiMeter_SetPoints(handle, points);
    }
    return Done(args);
}

bool MeterSetDir(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t direction = 0;
    if (!Begin(cx, args, &handle, "d", &direction)) return false;
    return Send(args, handle, GuiMsg_MeterDir, direction);
}

bool MeterSetCPoint(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t segment = 0;
    if (!Begin(cx, args, &handle, "d", &segment)) return false;
    return Send(args, handle, GuiMsg_MeterCentre, segment);
}

constexpr JSFunctionSpec kMeterMethods[] = {
    JS_FN("setVal", MeterSetVal, 2, JSPROP_ENUMERATE),
    JS_FN("setBars", MeterSetBars, 1, JSPROP_ENUMERATE),
    JS_FN("setPoints", MeterSetPoints, 1, JSPROP_ENUMERATE),
    JS_FN("setDir", MeterSetDir, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

constexpr JSFunctionSpec kMeterExMethods[] = {
    JS_FN("setVal", MeterSetVal, 2, JSPROP_ENUMERATE),
    JS_FN("setPoints", MeterSetPoints, 1, JSPROP_ENUMERATE),
    JS_FN("setCPoint", MeterSetCPoint, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

// ---- knob ----

bool KnobSetAngle(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    double degrees = 0;
    if (!Begin(cx, args, &handle, "f", &degrees)) return false;
    return Send(args, handle, GuiMsg_KnobAngle, TruncToInt32(degrees * 10));
}

// The knob's travel as a fraction: 0 is fully left (-140 degrees), 1 fully right (+140).
bool KnobSetAngleNrm(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    double x = 0;
    if (!Begin(cx, args, &handle, "f", &x)) return false;
    if (x < 0) x = 0;
    if (x > 1) x = 1;
    return Send(args, handle, GuiMsg_KnobAngle, TruncToInt32((x * 280 - 140) * 10));
}

bool KnobSetIndex(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t column = 0, row = -1;
    if (!Begin(cx, args, &handle, "d|d", &column, &row)) return false;
    return Send(args, handle, GuiMsg_KnobCell, column, row);
}

constexpr JSFunctionSpec kKnobMethods[] = {
    JS_FN("setAngle", KnobSetAngle, 1, JSPROP_ENUMERATE),
    JS_FN("setAngleNrm", KnobSetAngleNrm, 1, JSPROP_ENUMERATE),
    JS_FN("setIndex", KnobSetIndex, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

// ---- clock ----

bool ClockSetTime(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t hours = 0, minutes = 0, seconds = 0, hundredths = 0;
    if (!Begin(cx, args, &handle, "ddd|d", &hours, &minutes, &seconds, &hundredths)) return false;
    // The hours are not masked: the clock shows anything from 12 on as 11.
    const uint32_t packed =
        static_cast<uint32_t>(hours) << 24 | (static_cast<uint32_t>(minutes) & 255) << 16 |
        (static_cast<uint32_t>(seconds) & 255) << 8 | (static_cast<uint32_t>(hundredths) & 255);
    return Send(args, handle, GuiMsg_ClockTime, static_cast<int32_t>(packed));
}

bool ClockSetRing(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t minutes = 0;
    if (!Begin(cx, args, &handle, "d", &minutes)) return false;
    return Send(args, handle, GuiMsg_ClockRing, std::clamp(minutes, 0, 60));
}

constexpr JSFunctionSpec kClockMethods[] = {
    JS_FN("setTime", ClockSetTime, 3, JSPROP_ENUMERATE),
    JS_FN("setRing", ClockSetRing, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

// ---- equaliser curve ----

bool EqSetParams(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    GuiEqParams params{};
    double low_gain = 0, mid_gain = 0, high_gain = 0;
    int low_shelf = 0, high_shelf = 0;
    if (!Begin(cx, args, &handle, "dddfffbb", &params.low_freq, &params.mid_freq, &params.high_freq,
               &low_gain, &mid_gain, &high_gain, &low_shelf, &high_shelf))
        return false;
    params.low_gain = static_cast<float>(low_gain);
    params.mid_gain = static_cast<float>(mid_gain);
    params.high_gain = static_cast<float>(high_gain);
    params.low_type = low_shelf ? 1 : 0;
    params.high_type = high_shelf ? 1 : 0;
    GuiEq_Params(handle, params);
    return Done(args);
}

bool EqSetFreq(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    std::vector<float> values;
    bool allocated = false;
    auto to_float = [](JSContext* c, JS::HandleValue item, float* out) {
        double d = 0;
        if (!JS::ToNumber(c, item, &d)) return false;
        *out = static_cast<float>(d);
        return true;
    };
    if (!ReadArray(cx, args.get(0), &values, &allocated, to_float))
        return Js_StopScript(JsStop::kNotAnArray);
    if (allocated) GuiEq_Axis(handle, static_cast<uint32_t>(values.size() / 2), values);
    return Done(args);
}

// The script gives the zero line before the scale; the widget's record holds them the other way
// round.
bool EqSetdB(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    GuiEqScale scale{};
    double zero = 0, rows_per_db = 0;
    if (!Begin(cx, args, &handle, "ddff", &scale.top, &scale.bottom, &zero, &rows_per_db))
        return false;
    scale.scale = static_cast<float>(rows_per_db);
    scale.zero = static_cast<float>(zero);
    GuiEq_Scale(handle, scale);
    return Done(args);
}

bool EqSetColor(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    uint32_t colour = 0;
    if (!Begin(cx, args, &handle, "u", &colour)) return false;
    return Send(args, handle, GuiMsg_EqColor, static_cast<int32_t>(colour));
}

constexpr JSFunctionSpec kEqMethods[] = {
    JS_FN("setParams", EqSetParams, 8, JSPROP_ENUMERATE),
    JS_FN("setFreq", EqSetFreq, 1, JSPROP_ENUMERATE),
    JS_FN("setdB", EqSetdB, 4, JSPROP_ENUMERATE),
    JS_FN("setColor", EqSetColor, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

// ---- pan ----

bool PanSetParams(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t centre_x = 0, centre_y = 0;
    std::string dot;
    if (!Begin(cx, args, &handle, "dds", &centre_x, &centre_y, &dot)) return false;
    GuiPan_Setup(handle, centre_x, centre_y, dot.c_str());
    return Done(args);
}

bool PanSetValues(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    double v[4] = {};
    if (!Begin(cx, args, &handle, "ffff", &v[0], &v[1], &v[2], &v[3])) return false;
    const float values[4] = {static_cast<float>(v[0]), static_cast<float>(v[1]),
                             static_cast<float>(v[2]), static_cast<float>(v[3])};
    GuiPan_Values(handle, values);
    return Done(args);
}

constexpr JSFunctionSpec kPanMethods[] = {
    JS_FN("setParams", PanSetParams, 3, JSPROP_ENUMERATE),
    JS_FN("setValues", PanSetValues, 4, JSPROP_ENUMERATE),
    JS_FS_END,
};

// ---- fader and key ----

bool FaderSetPosition(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t position = 0;
    if (!Begin(cx, args, &handle, "d", &position)) return false;
    return Send(args, handle, GuiMsg_FaderSetPos, position);
}

constexpr JSFunctionSpec kFaderMethods[] = {
    JS_FN("setPosition", FaderSetPosition, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

bool KeySetLed(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int on = 0;
    if (!Begin(cx, args, &handle, "b", &on)) return false;
    return Send(args, handle, GuiMsg_KeyLed, on ? 1 : 0);
}

constexpr JSFunctionSpec kKeyMethods[] = {
    JS_FN("setLed", KeySetLed, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

// ---- constructors ----

// The object of a widget just made (or null): wrapped, with the kind's methods added. A widget
// that could not be made, or an object that could not be completed, gives null; the window, if
// any, stays in the tree.
bool Finish(JSContext* cx, const JS::CallArgs& args, GuiHandle handle,
            const JSFunctionSpec* methods) {
    args.rval().setNull();
    if (handle == 0) return true;
    JS::RootedObject obj(cx, Js_WrapWnd(cx, handle));
    if (!obj || (methods && !JS_DefineFunctions(cx, obj, methods))) {
        JS_ClearPendingException(cx);
        return true;
    }
    args.rval().setObject(*obj);
    return true;
}

using WidgetNew = GuiHandle (*)(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                                const char* name);
using NumberedNew = GuiHandle (*)(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                                  const char* name, int32_t number);

bool NewWidget(JSContext* cx, unsigned argc, JS::Value* vp, WidgetNew make,
               const JSFunctionSpec* methods) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JsWndCtorArgs a;
    if (!JsWnd_CtorArgs(cx, args, &a)) return false;
    return Finish(cx, args, make(a.parent, a.x, a.y, a.w, a.h, a.name.c_str()), methods);
}

bool NewNumbered(JSContext* cx, unsigned argc, JS::Value* vp, NumberedNew make,
                 const JSFunctionSpec* methods) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JsWndCtorArgs a;
    int32_t number = -1;
    if (!JsWnd_CtorArgs(cx, args, &a) || !Js_ConvertArgs(cx, args, "------|d", &number))
        return false;
    return Finish(cx, args, make(a.parent, a.x, a.y, a.w, a.h, a.name.c_str(), number), methods);
}

GuiHandle NewFrameWnd(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                      const char* background) {
    return Gui_CreateWnd(parent, "frame", x, y, w, h, 0, &GuiFrame_Proc, Img_Get(background));
}

}  // namespace

bool JsGui_NewFrame(JSContext* cx, unsigned argc, JS::Value* vp) {
    return NewWidget(cx, argc, vp, &NewFrameWnd, nullptr);
}

bool JsGui_NewPicture(JSContext* cx, unsigned argc, JS::Value* vp) {
    return NewWidget(cx, argc, vp, &GuiPicture_New, kPictureMethods);
}

bool JsGui_NewMeter(JSContext* cx, unsigned argc, JS::Value* vp) {
    return NewWidget(cx, argc, vp, &GuiMeter_New, kMeterMethods);
}

bool JsGui_NewMeterEx(JSContext* cx, unsigned argc, JS::Value* vp) {
    return NewWidget(cx, argc, vp, &GuiMeterEx_New, kMeterExMethods);
}

bool JsGui_NewKnob(JSContext* cx, unsigned argc, JS::Value* vp) {
    return NewWidget(cx, argc, vp, &GuiKnob_New, kKnobMethods);
}

bool JsGui_NewClock(JSContext* cx, unsigned argc, JS::Value* vp) {
    return NewWidget(cx, argc, vp, &GuiClock_New, kClockMethods);
}

bool JsGui_NewEq(JSContext* cx, unsigned argc, JS::Value* vp) {
    return NewWidget(cx, argc, vp, &GuiEq_New, kEqMethods);
}

bool JsGui_NewPan(JSContext* cx, unsigned argc, JS::Value* vp) {
    return NewWidget(cx, argc, vp, &GuiPan_New, kPanMethods);
}

bool JsGui_NewFader(JSContext* cx, unsigned argc, JS::Value* vp) {
    return NewNumbered(cx, argc, vp, &GuiFader_New, kFaderMethods);
}

bool JsGui_NewKey(JSContext* cx, unsigned argc, JS::Value* vp) {
    return NewNumbered(cx, argc, vp, &GuiKey_New, kKeyMethods);
}
