// The script object `log`: how scripts write to deckhost's system log.
//
// Three levels (info 6, warning 4, error 3), each as a plain native that logs its argument as
// text and a formatting native (info_f, ...) that formats like host.sprintf. The text goes to
// the log unchanged, without a prefix: the system log adds level and time and cuts long lines.
//
// A plain native never fails: an argument whose text conversion throws logs the empty text. A
// formatting native whose format is not a text fails without an exception, which stops the
// calling script (a script that formats with a non-text has a bug worth stopping for).
//
// The object has no state; the natives run on the thread that owns the context.
#include <js/Conversions.h>
#include <jsapi.h>

#include <string>
#include <vector>

#include "common/platform/log.h"
#include "host/scripting/js_internal.h"

namespace {

const JSClass kLogClass = {"log", 0, nullptr};

template <int Level>
bool LogValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string text;
    JS::RootedString str(cx, JS::ToString(cx, args.get(0)));
    if (!str || !Js_StringToLatin1(cx, str, &text)) {
        JS_ClearPendingException(cx);
        text.clear();
    }
    Log_Printf(Level, "%s", text.c_str());
    args.rval().setBoolean(true);
    return true;
}

template <int Level>
bool LogFormatted(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Formatting may run script (valueOf of the values), which may log in turn: each call has
    // its own buffer.
    std::vector<char> buffer(kJsFormatBuffer);
    if (!Js_Sprintf(buffer.data(), buffer.size(), cx, args)) return false;
    Log_Printf(Level, "%s", buffer.data());
    args.rval().setBoolean(true);
    return true;
}

const JSFunctionSpec kLogFunctions[] = {
    JS_FN("info", LogValue<quenda::kLogInfo>, 1, 0),
    JS_FN("warning", LogValue<quenda::kLogWarning>, 1, 0),
    JS_FN("error", LogValue<quenda::kLogError>, 1, 0),
    JS_FN("info_f", LogFormatted<quenda::kLogInfo>, 1, 0),
    JS_FN("warning_f", LogFormatted<quenda::kLogWarning>, 1, 0),
    JS_FN("error_f", LogFormatted<quenda::kLogError>, 1, 0),
    JS_FS_END,
};

}  // namespace

JSObject* Js_DefineLog(JSContext* cx, JS::HandleObject global) {
    if (!cx || !global) return nullptr;
    JS::RootedObject log(cx, JS_DefineObject(cx, global, "log", &kLogClass, JSPROP_ENUMERATE));
    if (!log || !JS_DefineFunctions(cx, log, kLogFunctions)) return nullptr;
    return log;
}
