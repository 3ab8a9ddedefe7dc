// The script side of the two text widgets: gui.newLabel and gui.newList, the label and list
// methods, the list's row properties, and the style objects that set fonts, colours, alignment,
// icons, sorting and borders.
//
// A style object is any script object. Its keys are read by name in a fixed order (getters run);
// a key that is missing or undefined, that cannot be read, or whose value cannot be converted is
// skipped, and the rest still apply. Colour keys keep the low 32 bits of the value truncated
// toward zero, so an opaque colour (2^31 or more, as gui.rgb makes it) arrives intact; integer
// keys use the engine's rounding integer conversion; text keys take the value's text.
//
// The list's properties are permanent accessors on each list object. id, icon, flags and text act
// on the row cursor that the go methods move; count, selection, selId and selTxt on the rows and
// the selection. A property of a dead object fails like a method (no message, the script stops);
// count, selId and selTxt have no setter, so writing them changes nothing; a written value that
// cannot be converted changes nothing either, and the script goes on.
//
// Texts go to the widget as plain bytes (each character's low 8 bits); the widget cuts them at
// 255 and never interprets them. Texts come back through 256-byte buffers of which only the part
// before the first NUL (at most 255 bytes) is read.
//
// Converting a value can run script code (getters, valueOf, toString), which may destroy the very
// window being worked on, and a new window may then get the same handle. So the handle is taken
// again from the object after every conversion and before each message: once the object is dead
// nothing more is sent, and the call fails as on a dead object.
//
// Window thread only; the natives run inside script calls and so hold the script lock. No state.
#include <js/Array.h>
#include <js/Conversions.h>
#include <js/PropertySpec.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>

#include "host/scripting/js_gui_internal.h"
#include "host/scripting/js_internal.h"
#include "host/gui/widget_lists.h"

namespace {

// The widget reads at most this many column widths; a longer array means no columns to it.
constexpr uint32_t kMaxColumns = 8;
constexpr size_t kTextBuffer = 256;

enum class Widget { kLabel, kList };

int32_t Send(Widget widget, GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2 = 0,
             void* p3 = nullptr) {
    return widget == Widget::kLabel
               ? GuiLabel_Send(handle, msg, p1, p2, static_cast<const char*>(p3))
               : GuiList_Send(handle, msg, p1, p2, p3);
}

// True when the object still carries handle (no script code in between has destroyed it).
bool Alive(JS::HandleValue self, GuiHandle handle) {
    return handle != 0 && JsWnd_HandleOf(self) == handle;
}

// After a failed read or conversion: a script exception is dropped (the value is skipped) and
// true returned; a failure without one (the script was stopped) must go on failing, so false.
bool DropException(JSContext* cx) {
    if (!JS_IsExceptionPending(cx)) return false;
    JS_ClearPendingException(cx);
    return true;
}

// The conversions of style keys and written properties. False with the engine's exception
// pending (or none, when the script was stopped) when the value cannot be converted.
bool ToText(JSContext* cx, JS::HandleValue v, std::string* out) {
    JS::RootedString text(cx, JS::ToString(cx, v));
    return text && Js_StringToLatin1(cx, text, out);
}

bool ToColour(JSContext* cx, JS::HandleValue v, uint32_t* out) {
    double d = 0;
    if (!JS::ToNumber(cx, v, &d)) return false;
    *out = JS::ToUint32(d);  // truncated toward zero, modulo 2^32
    return true;
}

// ---- style objects ----

enum class KeyKind { kText, kColour, kInteger };

struct StyleKey {
    const char* name;
    KeyKind kind;
    uint32_t msg;
};

constexpr StyleKey kLabelStyle[] = {
    {"font", KeyKind::kText, GuiMsg_LabelFont},
    {"color", KeyKind::kColour, GuiMsg_LabelColor},
    {"bgcolor", KeyKind::kColour, GuiMsg_LabelBgColor},
    {"align", KeyKind::kInteger, GuiMsg_LabelAlign},
    {"valign", KeyKind::kInteger, GuiMsg_LabelValign},
};

constexpr StyleKey kListStyle[] = {
    {"font", KeyKind::kText, GuiMsg_ListFont},
    {"color", KeyKind::kColour, GuiMsg_ListTextColor},
    {"bgcolor", KeyKind::kColour, GuiMsg_ListBgColor},
    {"selcolor", KeyKind::kColour, GuiMsg_ListSelTextColor},
    {"acolor", KeyKind::kColour, GuiMsg_ListActiveColor},
    {"selacolor", KeyKind::kColour, GuiMsg_ListSelActiveColor},
    {"dcolor", KeyKind::kColour, GuiMsg_ListDisabledColor},
    {"seldcolor", KeyKind::kColour, GuiMsg_ListSelDisabledColor},
    {"selbgcolor", KeyKind::kColour, GuiMsg_ListSelBgColor},
    {"barw", KeyKind::kInteger, GuiMsg_ListBarWidth},
    {"barcolor", KeyKind::kColour, GuiMsg_ListBarColor},
    {"icosrc", KeyKind::kText, GuiMsg_ListIconImage},
    {"icow", KeyKind::kInteger, GuiMsg_ListIconWidth},
    {"sort", KeyKind::kInteger, GuiMsg_ListSort},
    {"bordercolor", KeyKind::kColour, GuiMsg_ListBorderColor},
    {"border", KeyKind::kInteger, GuiMsg_ListBorderWidth},
};

// Applies the keys of style to the window of self. False only when the script was stopped inside
// a getter or conversion; when the object dies meanwhile, nothing more is sent (true).
bool ApplyStyle(JSContext* cx, JS::HandleValue self, GuiHandle handle, JS::HandleObject style,
                Widget widget, std::span<const StyleKey> keys) {
    JS::RootedValue v(cx);
    for (const StyleKey& key : keys) {
        if (!JS_GetProperty(cx, style, key.name, &v)) {
            if (!DropException(cx)) return false;
            continue;
        }
        if (v.isUndefined()) continue;
        std::string text;
        uint32_t colour = 0;
        int32_t integer = 0;
        bool converted = false;
        switch (key.kind) {
            case KeyKind::kText:
                converted = ToText(cx, v, &text);
                break;
            case KeyKind::kColour:
                converted = ToColour(cx, v, &colour);
                break;
            case KeyKind::kInteger:
                converted = Js_ToInt32Rounded(cx, v, &integer);
                break;
        }
        if (!converted) {
            if (!DropException(cx)) return false;
            continue;
        }
        if (!Alive(self, handle)) return true;
        switch (key.kind) {
            case KeyKind::kText:
                Send(widget, handle, key.msg, 0, 0, text.data());
                break;
            case KeyKind::kColour:
                Send(widget, handle, key.msg, colour);
                break;
            case KeyKind::kInteger:
                Send(widget, handle, key.msg, static_cast<uint32_t>(integer));
                break;
        }
    }
    return true;
}

// setProps of either widget: the argument must be an object (not null).
bool SetProps(JSContext* cx, unsigned argc, JS::Value* vp, Widget widget,
              std::span<const StyleKey> keys) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    if (args.length() < 1 || !args[0].isObject()) return Js_StopScript(JsStop::kNotAnObject);
    JS::RootedObject style(cx, &args[0].toObject());
    if (!ApplyStyle(cx, args.thisv(), handle, style, widget, keys)) return false;
    if (!Alive(args.thisv(), handle)) return Js_StopScript(JsStop::kNotAWindow);
    args.rval().setUndefined();
    return true;
}

// The handle of `this`, and again after the arguments were converted (which may have run script
// code): false, quietly, when the object is or became dead.
template <typename Convert>
bool ThisThenArgs(JSContext* cx, const JS::CallArgs& args, GuiHandle* handle, Convert convert) {
    if (!JsWnd_This(cx, args, handle) || !convert()) return false;
    return Alive(args.thisv(), *handle) || Js_StopScript(JsStop::kNotAWindow);
}

// ---- label methods ----

bool LabelSetProps(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SetProps(cx, argc, vp, Widget::kLabel, kLabelStyle);
}

bool LabelSetText(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    std::string text;
    if (!ThisThenArgs(cx, args, &handle, [&] { return Js_ConvertArgs(cx, args, "s", &text); }))
        return false;
    GuiLabel_Send(handle, GuiMsg_LabelText, 0, 0, text.c_str());
    args.rval().setUndefined();
    return true;
}

constexpr JSFunctionSpec kLabelMethods[] = {
    JS_FN("setProps", LabelSetProps, 1, JSPROP_ENUMERATE),
    JS_FN("setText", LabelSetText, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

// ---- list methods ----

bool ListSetProps(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SetProps(cx, argc, vp, Widget::kList, kListStyle);
}

bool ListSetColumns(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    if (args.length() < 1) return Js_StopScript(JsStop::kNotAnArray);
    if (args[0].isNull()) {
        GuiList_Send(handle, GuiMsg_ListColumns, 0, 0, nullptr);
        args.rval().setUndefined();
        return true;
    }
    bool is_array = false;
    if (!args[0].isObject()) return Js_StopScript(JsStop::kNotAnArray);
    if (!JS::IsArrayObject(cx, args[0], &is_array)) return false;
    if (!is_array) return Js_StopScript(JsStop::kNotAnArray);
    JS::RootedObject array(cx, &args[0].toObject());
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx, array, &length)) return false;
    // Only the widths the widget can take are read: a longer array means no columns to it
    // whatever its items hold, and its length alone (up to 2^32 - 1) must not size a buffer.
    std::array<int32_t, kMaxColumns> widths{};
    JS::RootedValue item(cx);
    for (uint32_t i = 0; i < std::min(length, kMaxColumns); ++i) {
        if (!JS_GetElement(cx, array, i, &item) || !Js_ToInt32Rounded(cx, item, &widths[i])) {
            if (!DropException(cx)) return false;
            widths[i] = 0;
        }
    }
    if (!Alive(args.thisv(), handle)) return Js_StopScript(JsStop::kNotAWindow);
    GuiList_Send(handle, GuiMsg_ListColumns, length, 0, widths.data());
    args.rval().setUndefined();
    return true;
}

bool ListInsert(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    std::string text;
    uint32_t id = 0;
    int32_t icon = 0, flags = 0;
    if (!ThisThenArgs(cx, args, &handle,
                      [&] { return Js_ConvertArgs(cx, args, "s|udd", &text, &id, &icon, &flags); }))
        return false;
    GuiListNewRow row{static_cast<int32_t>(id), static_cast<uint32_t>(flags), icon, text.c_str()};
    GuiList_Send(handle, GuiMsg_ListInsert, 0, 0, &row);
    args.rval().setUndefined();
    return true;
}

bool ListClear(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    GuiList_Send(handle, GuiMsg_ListClear, 0, 0);
    args.rval().setUndefined();
    return true;
}

bool ListSelect(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t position = 0;
    if (!ThisThenArgs(cx, args, &handle, [&] { return Js_ConvertArgs(cx, args, "d", &position); }))
        return false;
    GuiList_Send(handle, GuiMsg_ListSelect, static_cast<uint32_t>(position), 0);
    args.rval().setUndefined();
    return true;
}

bool ListAdvance(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t n = 0, flags = 0;
    if (!ThisThenArgs(cx, args, &handle,
                      [&] { return Js_ConvertArgs(cx, args, "d|d", &n, &flags); }))
        return false;
    GuiList_Send(handle, GuiMsg_ListAdvance, static_cast<uint32_t>(n),
                 static_cast<uint32_t>(flags));
    args.rval().setUndefined();
    return true;
}

// The cursor moves: true when the cursor is on a row afterwards.
template <uint32_t Msg>
bool ListCursorMove(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    args.rval().setBoolean(GuiList_Send(handle, Msg, 0, 0) != 0);
    return true;
}

bool ListGoPos(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t position = 0;
    if (!ThisThenArgs(cx, args, &handle, [&] { return Js_ConvertArgs(cx, args, "d", &position); }))
        return false;
    args.rval().setBoolean(
        GuiList_Send(handle, GuiMsg_ListCurGo, static_cast<uint32_t>(position), 0) != 0);
    return true;
}

constexpr JSFunctionSpec kListMethods[] = {
    JS_FN("setProps", ListSetProps, 1, JSPROP_ENUMERATE),
    JS_FN("setColumns", ListSetColumns, 1, JSPROP_ENUMERATE),
    JS_FN("insert", ListInsert, 1, JSPROP_ENUMERATE),
    JS_FN("clear", ListClear, 0, JSPROP_ENUMERATE),
    JS_FN("select", ListSelect, 1, JSPROP_ENUMERATE),
    JS_FN("advance", ListAdvance, 1, JSPROP_ENUMERATE),
    JS_FN("goFirst", ListCursorMove<GuiMsg_ListCurFirst>, 0, JSPROP_ENUMERATE),
    JS_FN("goLast", ListCursorMove<GuiMsg_ListCurLast>, 0, JSPROP_ENUMERATE),
    JS_FN("goNext", ListCursorMove<GuiMsg_ListCurNext>, 0, JSPROP_ENUMERATE),
    JS_FN("goPrev", ListCursorMove<GuiMsg_ListCurPrev>, 0, JSPROP_ENUMERATE),
    JS_FN("goPos", ListGoPos, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};

// ---- list properties ----

// A getter whose widget answer is a signed number.
template <uint32_t Msg>
bool ListGetInt(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    args.rval().setInt32(GuiList_Send(handle, Msg, 0, 0));
    return true;
}

bool ListGetId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    args.rval().setNumber(static_cast<uint32_t>(GuiList_Send(handle, GuiMsg_ListCurId, 0, 0)));
    return true;
}

// The cursor row's text (Msg GuiMsg_ListCurText) or the selected row's (GuiMsg_ListSelText).
template <uint32_t Msg>
bool ListGetText(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    char buffer[kTextBuffer] = {};
    GuiList_Send(handle, Msg, sizeof buffer, 0, buffer);
    return Js_NewStringN(buffer, strnlen(buffer, sizeof buffer - 1), cx, args.rval());
}

// The setters: `this` first, then the value; a value that cannot be converted changes nothing
// and does not stop the script.
template <uint32_t Msg>
bool ListSetInt(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    args.rval().setUndefined();
    int32_t value = 0;
    if (!Js_ToInt32Rounded(cx, args.get(0), &value)) return DropException(cx);
    if (!Alive(args.thisv(), handle)) return Js_StopScript(JsStop::kNotAWindow);
    GuiList_Send(handle, Msg, static_cast<uint32_t>(value), 0);
    return true;
}

bool ListSetId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    args.rval().setUndefined();
    uint32_t id = 0;
    if (!JS::ToUint32(cx, args.get(0), &id)) return DropException(cx);
    if (!Alive(args.thisv(), handle)) return Js_StopScript(JsStop::kNotAWindow);
    GuiList_Send(handle, GuiMsg_ListCurSetId, id, 0);
    return true;
}

bool ListSetText(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    args.rval().setUndefined();
    std::string text;
    if (!ToText(cx, args.get(0), &text)) return DropException(cx);
    if (!Alive(args.thisv(), handle)) return Js_StopScript(JsStop::kNotAWindow);
    GuiList_Send(handle, GuiMsg_ListCurSetText, 0, 0, text.data());
    return true;
}

constexpr unsigned kPropAttrs = JSPROP_ENUMERATE | JSPROP_PERMANENT;

constexpr JSPropertySpec kListProperties[] = {
    JS_PSGS("id", ListGetId, ListSetId, kPropAttrs),
    JS_PSGS("icon", ListGetInt<GuiMsg_ListCurIcon>, ListSetInt<GuiMsg_ListCurSetIcon>, kPropAttrs),
    JS_PSGS("flags", ListGetInt<GuiMsg_ListCurFlags>, ListSetInt<GuiMsg_ListCurSetFlags>,
            kPropAttrs),
    JS_PSGS("text", ListGetText<GuiMsg_ListCurText>, ListSetText, kPropAttrs),
    JS_PSG("count", ListGetInt<GuiMsg_ListCount>, kPropAttrs),
    JS_PSGS("selection", ListGetInt<GuiMsg_ListSelection>, ListSetInt<GuiMsg_ListSelect>,
            kPropAttrs),
    // The selected row's id comes back as the widget's signed answer, unlike `id`.
    JS_PSG("selId", ListGetInt<GuiMsg_ListSelText>, kPropAttrs),
    JS_PSG("selTxt", ListGetText<GuiMsg_ListSelText>, kPropAttrs),
    JS_PS_END,
};

// ---- constructors ----

// The constructor's answer when the widget or its object cannot be made: null, and the script
// goes on (an engine error met on the way is not its concern).
bool NullResult(JSContext* cx, const JS::CallArgs& args) {
    JS_ClearPendingException(cx);
    args.rval().setNull();
    return true;
}

using WidgetNew = GuiHandle (*)(GuiHandle, int32_t, int32_t, int32_t, int32_t, const char*);

bool NewTextWidget(JSContext* cx, unsigned argc, JS::Value* vp, Widget widget) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JsWndCtorArgs in;
    if (!JsWnd_CtorArgs(cx, args, &in)) return false;
    const WidgetNew make = widget == Widget::kLabel ? &GuiLabel_New : &GuiList_New;
    const GuiHandle handle = make(in.parent, in.x, in.y, in.w, in.h, in.name.c_str());
    if (handle == 0) return NullResult(cx, args);
    JS::RootedObject obj(cx, Js_WrapWnd(cx, handle));
    if (!obj) return NullResult(cx, args);
    const bool defined = widget == Widget::kLabel
                             ? JS_DefineFunctions(cx, obj, kLabelMethods)
                             : JS_DefineFunctions(cx, obj, kListMethods) &&
                                   JS_DefineProperties(cx, obj, kListProperties);
    if (!defined) return NullResult(cx, args);
    JS::RootedValue self(cx, JS::ObjectValue(*obj));
    if (args.length() >= 7 && args[6].isObject()) {
        JS::RootedObject style(cx, &args[6].toObject());
        const std::span<const StyleKey> keys =
            widget == Widget::kLabel ? std::span<const StyleKey>(kLabelStyle) : kListStyle;
        // A stopped script stays stopped; an object that died in a getter is still the answer.
        if (!ApplyStyle(cx, self, handle, style, widget, keys)) return false;
    }
    args.rval().set(self);
    return true;
}

}  // namespace

bool JsGui_NewLabel(JSContext* cx, unsigned argc, JS::Value* vp) {
    return NewTextWidget(cx, argc, vp, Widget::kLabel);
}

bool JsGui_NewList(JSContext* cx, unsigned argc, JS::Value* vp) {
    return NewTextWidget(cx, argc, vp, Widget::kList);
}
