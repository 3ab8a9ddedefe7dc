// Placeholder until the gui object lands.
#include "host/scripting/js_gui_internal.h"
#include "host/scripting/js_internal.h"

const JSClass kGuiPlaceholderClass = {"gui", 0, nullptr};

JSObject* Js_DefineGui(JSContext* cx, JS::HandleObject global) {
    JS::RootedObject gui(cx, JS_NewObject(cx, &kGuiPlaceholderClass));
    if (!gui || !JS_DefineProperty(cx, global, "gui", gui, JSPROP_READONLY | JSPROP_PERMANENT))
        return nullptr;
    return gui;
}
