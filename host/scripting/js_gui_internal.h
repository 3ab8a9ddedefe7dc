// Window objects as the script files of the surface binding share them: the `wnd` class, the
// test that turns a script value into a live window handle, the wrapping of a new window, the
// constructors' common arguments, and the label and list constructors that the gui object lists.
//
// A window object is an object of class `wnd` whose handle slot is set; the handle is cleared
// when its window is destroyed, and the object is then dead: every method and property fails on
// it without a message (the calling script stops), and gui.isWnd says false. The window keeps
// its object alive through a persistent root stored in its user word, so a script need not
// keep a variable of its own; the root goes with the window (or with the host's end).
//
// Window thread only; the natives run inside script calls and so hold the script lock.
#pragma once

#include <js/CallArgs.h>
#include <js/RootingAPI.h>
#include <jsapi.h>

#include <cstdint>
#include <string>

#include "host/gui/gui.h"

// The live window handle of v, or 0 when v is not a live window object.
GuiHandle JsWnd_HandleOf(JS::HandleValue v);

// The handle of a method's `this`. False (no message, no pending exception: the calling script
// stops quietly) when `this` is not a live window object.
bool JsWnd_This(JSContext* cx, const JS::CallArgs& args, GuiHandle* handle);

// Makes the object of a new window: class `wnd`, its handle, the seven common methods; hooks
// the window's events to the object and roots it through the user word. Null when it cannot.
JSObject* Js_WrapWnd(JSContext* cx, GuiHandle handle);

// The common arguments of the window constructors: parent (a window object, else no parent),
// x, y, w, h and a name ("dddds"). False (with the engine's error) when a conversion fails or an
// argument is missing; nothing has been created then.
struct JsWndCtorArgs {
    GuiHandle parent = 0;
    int32_t x = 0, y = 0, w = 0, h = 0;
    std::string name;
};
bool JsWnd_CtorArgs(JSContext* cx, const JS::CallArgs& args, JsWndCtorArgs* out);

// gui.newLabel and gui.newList (the label and list binding): make the widget, wrap it, add the
// label or list methods and properties, apply a seventh argument that is an object as style.
bool JsGui_NewLabel(JSContext* cx, unsigned argc, JS::Value* vp);
bool JsGui_NewList(JSContext* cx, unsigned argc, JS::Value* vp);
