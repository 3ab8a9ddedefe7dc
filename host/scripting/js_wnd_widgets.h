// The window constructors of the gui object, one per widget kind, each of which makes its widget,
// wraps the window in a `wnd` object (js_gui_internal.h) and adds the methods of that kind: the
// picture's cell and image, the meters' level, bars, scale, direction and centre, the knob's angle
// and cell, the clock's time and ring, the equaliser curve's bands, axis, scale and colour, the
// pan display's centre and dots, the fader's position and the key's LED.
//
// Each constructor has the gui natives' signature and gives the new object, or null when the
// widget or its object cannot be made; a failed argument conversion fails it (the calling script
// stops) before anything is created. Window thread only; they run inside script calls and so
// hold the script lock.
#pragma once

#include <js/CallArgs.h>
#include <jsapi.h>

bool JsGui_NewFrame(JSContext* cx, unsigned argc, JS::Value* vp);
bool JsGui_NewPicture(JSContext* cx, unsigned argc, JS::Value* vp);
bool JsGui_NewMeter(JSContext* cx, unsigned argc, JS::Value* vp);
bool JsGui_NewMeterEx(JSContext* cx, unsigned argc, JS::Value* vp);
bool JsGui_NewKnob(JSContext* cx, unsigned argc, JS::Value* vp);
bool JsGui_NewClock(JSContext* cx, unsigned argc, JS::Value* vp);
bool JsGui_NewEq(JSContext* cx, unsigned argc, JS::Value* vp);
bool JsGui_NewPan(JSContext* cx, unsigned argc, JS::Value* vp);
// These two take an optional seventh argument, the number reported in notifications (-1 when
// missing: a key numbered -1 ignores the pointer).
bool JsGui_NewFader(JSContext* cx, unsigned argc, JS::Value* vp);
bool JsGui_NewKey(JSContext* cx, unsigned argc, JS::Value* vp);
