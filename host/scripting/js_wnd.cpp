// The `wnd` class: the script object of a window, how a window gets one, and how the window's
// events reach the object's handlers.
//
// An object keeps its window's handle in reserved slot 0 (an int32 holding the 32-bit handle;
// undefined once the window is gone). The window keeps its object in its user word: a
// heap-allocated link holding the script host and a persistent root of the object, so the object
// lives as long as the window whether or not a script holds it, follows the collector when it
// moves, and the window's events find their host without any global. The link is deleted, the
// user word cleared and the slot emptied when the window is destroyed (its Destroy message
// reaches the hook first) or when the host ends (ScriptHost::ReleaseWindows, before the context
// goes).
//
// The handles of every wrapped window are also kept in the host's set, so the host's end can
// find them without walking the tree; a handle leaves the set with its link.
//
// Events: the hook runs before the window's own procedure and always answers 0, so a widget
// works the same whether or not the script handles its events. A handler is called only when
// the object has a data property of that name holding a function, on a free script thread (it
// may suspend); a missing handler is normal and not logged.
//
// Window thread only; the natives hold the script lock because they run inside script calls, and
// the hook (an entry point of the host) takes it for the call it makes.
#include <js/Object.h>

#include <cassert>
#include <memory>
#include <mutex>
#include <set>

#include "common/platform/log.h"
#include "host/scripting/js_gui_internal.h"
#include "host/scripting/js_internal.h"

namespace {

constexpr uint32_t kHandleSlot = 0;

const JSClass kWndClass = {"wnd", JSCLASS_HAS_RESERVED_SLOTS(1), nullptr};

// What a wrapped window's user word holds.
struct WndLink {
    WndLink(ScriptHost* h, JSContext* cx, JSObject* obj) : host(h), object(cx, obj) {}
    ScriptHost* host;
    JS::PersistentRootedObject object;
};

WndLink* LinkOf(GuiHandle handle) {
    void** user = Gui_GetUserSlot(handle);
    return user && *user ? static_cast<WndLink*>(*user) : nullptr;
}

GuiHandle SlotHandle(JSObject* obj) {
    if (!obj || JS::GetClass(obj) != &kWndClass) return 0;
    const JS::Value v = JS::GetReservedSlot(obj, kHandleSlot);
    return v.isInt32() ? static_cast<GuiHandle>(v.toInt32()) : 0;
}

// Deletes the link in handle's user word and clears the word; the object itself is untouched.
void DropRoot(GuiHandle handle) {
    void** user = Gui_GetUserSlot(handle);
    if (!user || !*user) return;
    std::unique_ptr<WndLink> link(static_cast<WndLink*>(*user));
    *user = nullptr;
    link->host->ForgetWindow(handle);
}

bool NoResult(const JS::CallArgs& args) {
    args.rval().setUndefined();
    return true;
}

// ---- the seven common methods ----

bool WndShow(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    Gui_ShowWnd(handle);
    return NoResult(args);
}

bool WndHide(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    Gui_HideWnd(handle);
    return NoResult(args);
}

bool WndSetInput(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int on = 0;
    if (!JsWnd_This(cx, args, &handle) || !Js_ConvertArgs(cx, args, "b", &on)) return false;
    Gui_SetInput(handle, on != 0);
    return NoResult(args);
}

bool WndRefresh(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    Gui_RefreshWnd(handle);
    return NoResult(args);
}

bool WndSetBg(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    if (args.length() >= 1 && args[0].isString()) {
        std::string name;
        if (!Js_ConvertArgs(cx, args, "s", &name)) return false;
        Img* image = Img_Get(name.c_str());
        Gui_SetBg(handle, image);
        args.rval().setBoolean(image != nullptr);
        return true;
    }
    Gui_SetBg(handle, nullptr);
    args.rval().setBoolean(true);
    return true;
}

bool WndMoveTo(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    int32_t x = 0, y = 0;
    if (!JsWnd_This(cx, args, &handle) || !Js_ConvertArgs(cx, args, "dd", &x, &y)) return false;
    Gui_MoveWnd(handle, x, y);
    return NoResult(args);
}

bool WndDestroy(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    GuiHandle handle = 0;
    if (!JsWnd_This(cx, args, &handle)) return false;
    // The Destroy message of every window of the subtree reaches the hook, which kills the
    // objects and drops their roots; this object is killed here as well in case its window was
    // never hooked.
    Gui_DestroyWnd(handle);
    JS::SetReservedSlot(&args.thisv().toObject(), kHandleSlot, JS::UndefinedValue());
    return NoResult(args);
}

constexpr JSFunctionSpec kWndMethods[] = {
    JS_FN("show", WndShow, 0, JSPROP_ENUMERATE),
    JS_FN("hide", WndHide, 0, JSPROP_ENUMERATE),
    JS_FN("setInput", WndSetInput, 1, JSPROP_ENUMERATE),
    JS_FN("refresh", WndRefresh, 0, JSPROP_ENUMERATE),
    JS_FN("setBg", WndSetBg, 1, JSPROP_ENUMERATE),
    JS_FN("moveTo", WndMoveTo, 2, JSPROP_ENUMERATE),
    JS_FN("destroy", WndDestroy, 0, JSPROP_ENUMERATE),
    JS_FS_END,
};

// Calls obj.name(values...) on a free script thread when obj has such a function.
void CallHandler(JSContext* cx, JS::HandleObject obj, const char* name,
                 std::initializer_list<double> values) {
    JS::RootedValue fn(cx);
    if (!Js_FindHandler(cx, obj, name, false, &fn)) return;  // no handler: nothing to say
    ScriptHost* host = ScriptHost::From(cx);
    ScriptThread* thread = host->FindFreeThread();
    if (!thread) {
        Log_Printf(quenda::kLogWarning, "script: no free thread, to call \"%s\"", name);
        return;
    }
    JS::RootedValueArray<3> argv(cx);
    size_t n = 0;
    for (double v : values) argv[n++].setNumber(v);
    host->ThreadCall(name, obj, thread, fn, JS::HandleValueArray::subarray(argv, 0, n));
}

// The window event hook: an entry point of the host. Window thread.
int32_t Js_GuiEvent(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t) {
    // Gui_GetWnd writes the "gui: invalid handle" line itself; a second one here would log
    // every stale event twice.
    if (!Gui_GetWnd(handle)) return 0;
    WndLink* link = LinkOf(handle);
    if (!link) return 0;
    ScriptHost* host = link->host;
    std::lock_guard lock(host->lock());
    assert(host->OnWindowThread());
    JSObject* raw = link->object.get();
    if (msg == GuiMsg_Destroy) {
        // Needs no running host: the object dies and its root goes whatever the context's state.
        if (SlotHandle(raw) == handle) JS::SetReservedSlot(raw, kHandleSlot, JS::UndefinedValue());
        DropRoot(handle);
        return 0;
    }
    JSContext* cx = host->cx();
    if (!cx) return 0;
    JS::RootedObject obj(cx, raw);
    if (SlotHandle(obj) != handle) DropRoot(handle);
    const auto x = static_cast<double>(static_cast<int32_t>(p1));
    const auto y = static_cast<double>(static_cast<int32_t>(p2));
    switch (msg) {
        case GuiMsg_LeftUp:
            CallHandler(cx, obj, "onMouseUp", {x, y});
            break;
        case GuiMsg_LeftDown:
            CallHandler(cx, obj, "onMouseDown", {x, y});
            break;
        case GuiMsg_Enter:
            CallHandler(cx, obj, "onMouseOver", {x, y});
            break;
        case GuiMsg_Leave:
            CallHandler(cx, obj, "onMouseOut", {0, 0});
            break;
        case GuiMsg_Move:
            CallHandler(cx, obj, "onMouseMove", {x, y});
            break;
        case GuiMsg_Wheel:
            CallHandler(cx, obj, "onMouseWheel",
                        {double(p1 & 0xFFFF), double(p1 >> 16), double(static_cast<int32_t>(p2))});
            break;
        case GuiMsg_Char:
            CallHandler(cx, obj, "onKeyEvent", {double(p1 & 0xFFFF), double(p1 >> 16), double(p2)});
            break;
        case GuiMsg_Notify:
            CallHandler(cx, obj, "onCNotify",
                        {double(p1 & 0xFFFF), double(p1 >> 16), double(static_cast<int32_t>(p2))});
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

GuiHandle JsWnd_HandleOf(JS::HandleValue v) {
    if (!v.isObject()) return 0;
    const GuiHandle handle = SlotHandle(&v.toObject());
    return handle != 0 && Gui_GetWnd(handle) ? handle : 0;
}

bool JsWnd_This(JSContext*, const JS::CallArgs& args, GuiHandle* handle) {
    *handle = JsWnd_HandleOf(args.thisv());
    return *handle != 0 || Js_StopScript(JsStop::kNotAWindow);
}

JSObject* Js_WrapWnd(JSContext* cx, GuiHandle handle) {
    if (!cx || !Gui_GetWnd(handle)) return nullptr;
    JS::RootedObject obj(cx, JS_NewObjectWithGivenProto(cx, &kWndClass, nullptr));
    if (!obj) return nullptr;
    JS::SetReservedSlot(obj, kHandleSlot, JS::Int32Value(static_cast<int32_t>(handle)));
    if (!JS_DefineFunctions(cx, obj, kWndMethods)) return nullptr;
    Gui_SetScriptHookProc(&Js_GuiEvent);
    // A context without a host (a test's bare one) gets the object but no events.
    ScriptHost* host = ScriptHost::From(cx);
    if (void** user = Gui_GetUserSlot(handle); user && host) {
        DropRoot(handle);
        Gui_SetScriptHook(handle);
        *user = std::make_unique<WndLink>(host, cx, obj).release();  // owned by the user word
        host->NoteWindow(handle);
    }
    return obj;
}

bool JsWnd_CtorArgs(JSContext* cx, const JS::CallArgs& args, JsWndCtorArgs* out) {
    if (!Js_ConvertArgs(cx, args, "-dddds", &out->x, &out->y, &out->w, &out->h, &out->name))
        return false;
    out->parent = args.length() >= 1 ? JsWnd_HandleOf(args[0]) : 0;
    return true;
}

// Window thread, under the script lock (the host's end).
void ScriptHost::ReleaseWindows() {
    const std::set<GuiHandle> handles = windows_;
    for (GuiHandle handle : handles) {
        if (GuiWnd* wnd = Gui_GetWnd(handle); wnd && wnd->hook == &Js_GuiEvent) {
            std::lock_guard tree(Gui_Lock());
            wnd->hook = nullptr;
        }
        if (const WndLink* link = LinkOf(handle); link && link->host == this && cx_)
            JS::SetReservedSlot(link->object.get(), kHandleSlot, JS::UndefinedValue());
        DropRoot(handle);
    }
    windows_.clear();
}
