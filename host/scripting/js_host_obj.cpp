// The `host` script object: the scripts' way into the rest of deckhost. It is one plain object
// (class "host", no private data) on the global object, holding a fixed table of natives: messages
// to the engine, fader levels, settings, files of the user folder, versions and identity, the
// navigation links and password of the web pages, and the engine link itself. The natives that
// suspend a script or deal with its thread (sleep, sendCmsgRq, setTitle, the timeouts) belong to
// the thread machinery and are only listed here.
//
// Every native runs on the window thread inside a script call, with the script lock held by the
// caller; the services it reaches take their own locks (the engine-link lock, the configuration
// lock, the queue locks), so nothing here locks. A native fails (returns false to the engine) when
// its arguments cannot be converted; that stops the calling script. Natives whose back ends do not
// exist yet stay in the table so that scripts keep their shape, and fail with a message that says
// so rather than doing nothing quietly.
//
// Files: every name a script gives is relative to user/ below the working folder and must stay
// there. A name is refused when it holds "..", or starts at the root; backslashes count as folder
// separators, since script authors may write either.

#include "host/scripting/js_host_obj.h"

#include <arpa/inet.h>
#include <js/Array.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/PropertyAndElement.h>
#include <js/PropertySpec.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/net.h"
#include "common/platform/dir_list.h"
#include "common/platform/local_if.h"
#include "common/platform/log.h"
#include "common/util/file.h"
#include "host/runtime/comm.h"
#include "host/runtime/config.h"
#include "host/runtime/host_msg.h"
#include "host/web/http_auth.h"
#include "host/web/http_pages.h"
#include "host/runtime/protolog.h"
#include "host/scripting/js_internal.h"

namespace {

constexpr uint16_t kFaderFirst = 1;
constexpr uint16_t kFaderLast = 64;
constexpr size_t kCfgTextMax = 1024;  // 1023 characters and the zero
constexpr size_t kPathMax = 260;      // 259 characters and the zero
constexpr size_t kHostNameMax = 64;   // 63 characters and the zero
constexpr size_t kIdentityMax = 128;  // 127 characters and the zero
constexpr const char* kUserFolder = "user";

// Js_ConvertArgsV starting at args[first].
bool ConvertFrom(JSContext* cx, const JS::CallArgs& args, unsigned first, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const bool ok = Js_ConvertArgsV(cx, args, first, format, ap);
    va_end(ap);
    return ok;
}

// An optional integer argument: nothing in *out when it is missing or does not convert (the
// conversion's exception is dropped). False only when the engine failed without an exception
// (out of memory, termination), which must stop the script.
bool OptionalInt(JSContext* cx, const JS::CallArgs& args, unsigned index,
                 std::optional<int32_t>* out) {
    out->reset();
    if (index >= args.length()) return true;
    int32_t value = 0;
    if (ConvertFrom(cx, args, index, "d", &value)) {
        *out = value;
        return true;
    }
    if (!JS_IsExceptionPending(cx)) return false;
    JS_ClearPendingException(cx);
    return true;
}

// The name as a path below user/ (without the "user/"), or nothing when it would leave the
// folder.
std::optional<std::string> UserRelative(const std::string& given) {
    // A text may hold a zero; the file calls see only what comes before it, so check that.
    std::string name(given.c_str());
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    if (name.find("..") != std::string::npos) return std::nullopt;
    if (!name.empty() && name.front() == '/') return std::nullopt;
    return name;
}

bool ReturnText(JSContext* cx, const JS::CallArgs& args, const char* text) {
    return Js_NewStringZ(text, cx, args.rval());
}

// Appends a text value to a new array; false when the engine cannot.
bool AppendText(JSContext* cx, JS::HandleObject array, uint32_t index, const char* text) {
    JS::RootedValue value(cx);
    if (!Js_NewStringZ(text, cx, &value)) return false;
    return JS_DefineElement(cx, array, index, value, JSPROP_ENUMERATE);
}

// ---- fader queue ----

// The queue put's result is the native's result: a level that never reaches the fader thread
// (no queue yet, or a full one) must not look delivered to the script.
bool PostFader(const JS::CallArgs& args, int32_t channel, uint16_t kind, double level) {
    if (channel < kFaderFirst || channel > kFaderLast) {
        args.rval().setBoolean(false);
        return true;
    }
    FaderEvent event;
    event.kind = kind;
    event.fader = static_cast<uint16_t>(channel);
    event.level = level;
    args.rval().setBoolean(Host_PostFaderEvent(event));
    return true;
}

bool HostSetFaderFilter(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t channel = 0;
    int on = 0;
    if (!Js_ConvertArgs(cx, args, "db", &channel, &on)) return false;
    return PostFader(args, channel, on ? kFaderPassOn : kFaderPassOff, 0.0);
}

bool HostSendFaderLevel(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t channel = 0;
    double level = 0;
    if (!Js_ConvertArgs(cx, args, "df", &channel, &level)) return false;
    return PostFader(args, channel, kFaderScriptLevel, level);
}

// ---- messages to the engine ----

enum class SendKind { kNow, kInitial };

bool SendMessage(JSContext* cx, unsigned argc, JS::Value* vp, SendKind kind) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (args.length() < 1 || !args[0].isObject()) return Js_StopScript(JsStop::kNotAMessage);
    JS::RootedObject msg(cx, &args[0].toObject());
    uint8_t buffer[kJsCmsgBuffer];
    const size_t length = Js_ObjectToCmsg(cx, msg, buffer, sizeof buffer, nullptr);
    if (length == 0 || length > sizeof buffer) {
        args.rval().setBoolean(false);
        return true;
    }
    ProtoLog_Hex(static_cast<uint32_t>(length), "COM:SND", buffer);
    if (kind == SendKind::kNow) {
        // The link's own answer: a message that did not go out is not reported as sent.
        args.rval().setBoolean(Comm_Send(static_cast<int32_t>(length), buffer));
    } else {
        // The link keeps the message and sends it first on every (re)connection, so storing it
        // is what makes it reach the engine; the link does not say whether the immediate send
        // went out.
        Comm_SetInitMsg(static_cast<int32_t>(length), buffer);
        args.rval().setBoolean(true);
    }
    return true;
}

bool HostSendInitCmsg(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SendMessage(cx, argc, vp, SendKind::kInitial);
}

bool HostSendCmsg(JSContext* cx, unsigned argc, JS::Value* vp) {
    return SendMessage(cx, argc, vp, SendKind::kNow);
}

// ---- versions, identity, ending ----

bool HostGetVerInfo(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
    if (!array) return false;
    if (const ScriptHost* host = ScriptHost::From(cx)) {
        const std::vector<std::string> lines = host->ModuleList();
        uint32_t index = 0;
        for (const std::string& line : lines) {
            if (!AppendText(cx, array, index++, line.c_str())) return false;
        }
    }
    args.rval().setObject(*array);
    return true;
}

bool HostGetIdentity(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    char name[kHostNameMax] = {};
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    name[sizeof name - 1] = '\0';
    NetAddr local{};
    Sys_GetLocalIp(&local);  // none: 0.0.0.0
    const uint32_t a = ntohl(local.addr);
    char address[16];
    std::snprintf(address, sizeof address, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF,
                  (a >> 8) & 0xFF, a & 0xFF);
    char identity[kIdentityMax];
    std::snprintf(identity, sizeof identity, "%s (%s)", name, address);
    return ReturnText(cx, args, identity);
}

bool HostReboot(JSContext*, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Log_Printf(quenda::kLogInfo, "script initiated reboot");
    Host_PostMsg(kHostMsgQuit);
    args.rval().setUndefined();
    return true;
}

// ---- files in user/ ----

bool HostFileList(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string given;
    if (!Js_ConvertArgs(cx, args, "s", &given)) return false;
    args.rval().setNull();
    const std::optional<std::string> pattern = UserRelative(given);
    if (!pattern) return true;
    std::string folder = kUserFolder;
    std::string wildcard = *pattern;
    if (const size_t slash = pattern->rfind('/'); slash != std::string::npos) {
        folder.append(1, '/').append(*pattern, 0, slash);
        wildcard.erase(0, slash + 1);
    }
    const std::unique_ptr<DirList> list =
        Sys_ListDir(folder.c_str(), kDirSortNatural, wildcard.c_str());
    if (!list) return true;
    JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
    if (!array) return false;
    uint32_t index = 0;
    for (const DirEntry& entry : list->entries) {
        if (!AppendText(cx, array, index++, entry.name)) return false;
    }
    args.rval().setObject(*array);
    return true;
}

// "user/<name>" into path; false when the name is refused or the path is too long.
bool UserPath(const std::string& given, char (&path)[kPathMax]) {
    const std::optional<std::string> name = UserRelative(given);
    if (!name) return false;
    const int n = std::snprintf(path, sizeof path, "%s/%s", kUserFolder, name->c_str());
    return n > 0 && static_cast<size_t>(n) < sizeof path;
}

bool HostFileCopy(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string source, destination;
    if (!Js_ConvertArgs(cx, args, "ss", &source, &destination)) return false;
    char from[kPathMax];
    char to[kPathMax];
    bool copied = false;
    if (UserPath(source, from) && UserPath(destination, to)) {
        // Str_CopyToFile closes the source in every case and removes a partial destination.
        if (FILE* in = std::fopen(from, "rbe")) copied = Str_CopyToFile(to, in);
    }
    args.rval().setBoolean(copied);
    return true;
}

bool HostFileDelete(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string given;
    if (!Js_ConvertArgs(cx, args, "s", &given)) return false;
    const std::optional<std::string> name = UserRelative(given);
    args.rval().setBoolean(name && Str_DeleteFile(kUserFolder, name->c_str()));
    return true;
}

bool HostFileExists(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string given;
    if (!Js_ConvertArgs(cx, args, "s", &given)) return false;
    const std::optional<std::string> name = UserRelative(given);
    args.rval().setBoolean(name && Str_UserFileExists(name->c_str()));
    return true;
}

// ---- settings ----

bool HostCfgGetString(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string name, def;
    if (!Js_ConvertArgs(cx, args, "ss", &name, &def)) return false;
    char value[kCfgTextMax];
    return ReturnText(cx, args, Cfg_GetString(value, def.c_str(), name.c_str(), sizeof value));
}

bool HostCfgGetInteger(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string name;
    int32_t def = 0;
    if (!Js_ConvertArgs(cx, args, "sd", &name, &def)) return false;
    args.rval().setInt32(Cfg_GetInt(def, name.c_str()));
    return true;
}

bool HostCfgGetNumber(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string name;
    double def = 0;
    if (!Js_ConvertArgs(cx, args, "sf", &name, &def)) return false;
    args.rval().setNumber(Cfg_GetNumber(def, name.c_str()));
    return true;
}

bool HostCfgSetString(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string name, value;
    if (!Js_ConvertArgs(cx, args, "ss", &name, &value)) return false;
    Cfg_SetString(name.c_str(), value.c_str());
    args.rval().setUndefined();
    return true;
}

bool HostCfgSetInteger(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string name;
    int32_t value = 0;
    if (!Js_ConvertArgs(cx, args, "sd", &name, &value)) return false;
    Cfg_SetInt(name.c_str(), value);
    args.rval().setUndefined();
    return true;
}

bool HostCfgSetNumber(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string name;
    double value = 0;
    if (!Js_ConvertArgs(cx, args, "sf", &name, &value)) return false;
    Cfg_SetNumber(value, name.c_str());
    args.rval().setUndefined();
    return true;
}

// ---- dates and time ----

// The host never sets the machine's clock; the calls stay so that scripts that make them run.
bool HostSetDate(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Js_ConvertArgs(cx, args, "dddddd", &year, &month, &day, &hour, &minute, &second))
        return false;
    args.rval().setUndefined();
    return true;
}

bool HostSetJSDate(JSContext*, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const JS::HandleValue date = args.get(0);
    if (!date.isObject() && !date.isNull()) return Js_StopScript(JsStop::kNotAnObject);
    args.rval().setUndefined();
    return true;
}

bool HostGetms(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setNumber(static_cast<double>(Js_Now(cx)));
    return true;
}

// ---- texts ----

// Bytes from an array of numbers. The range test is done in 64 bits and a negative start is
// refused: start + length must neither wrap nor reach before the array.
bool HostArrtostr(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    bool is_array = false;
    if (args.length() < 1 || !args[0].isObject()) return Js_StopScript(JsStop::kNotAnArray);
    if (!JS::IsArrayObject(cx, args[0], &is_array)) return false;
    if (!is_array) return Js_StopScript(JsStop::kNotAnArray);
    JS::RootedObject array(cx, &args[0].toObject());
    uint32_t array_length = 0;
    if (!JS::GetArrayLength(cx, array, &array_length)) return false;

    std::optional<int32_t> given_start, given_length;
    if (!OptionalInt(cx, args, 1, &given_start) || !OptionalInt(cx, args, 2, &given_length))
        return false;
    const int64_t start = given_start.value_or(0);
    const int64_t length = given_length ? int64_t(*given_length) : int64_t(array_length) - start;

    args.rval().setNull();
    if (start < 0 || length < 1 || start + length > int64_t(array_length)) return true;

    std::string bytes;
    bool ended = false;
    JS::RootedValue entry(cx);
    for (int64_t i = 0; i < length; ++i) {
        int32_t value = 0;
        if (!JS_GetElement(cx, array, static_cast<uint32_t>(start + i), &entry) ||
            !JS::ToInt32(cx, entry, &value)) {
            if (!JS_IsExceptionPending(cx)) return false;
            JS_ClearPendingException(cx);
            args.rval().setNull();
            return true;
        }
        // ToInt32 truncates toward zero and wraps modulo 2^32, which keeps the low 8 bits of the
        // truncated number for every finite value.
        const char byte = static_cast<char>(static_cast<uint32_t>(value) & 0xFF);
        if (byte == '\0') ended = true;
        if (ended) continue;
        try {
            bytes.push_back(byte);
        } catch (const std::bad_alloc&) {
            JS_ReportOutOfMemory(cx);
            return false;
        }
    }
    return Js_NewStringN(bytes.data(), bytes.size(), cx, args.rval());
}

bool HostStrcclamp(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string text;
    int32_t width = 0;
    if (!Js_ConvertArgs(cx, args, "sd", &text, &width)) return false;
    if (width < 2) width = 1;
    const size_t w = static_cast<size_t>(width);
    std::string out;
    try {
        out.assign(w, ' ');
    } catch (const std::bad_alloc&) {
        JS_ReportOutOfMemory(cx);
        return false;
    }
    if (text.size() < w)
        out.replace((w - text.size()) / 2, text.size(), text);
    else
        out.replace(0, w, text, 0, w);
    return Js_NewStringN(out.data(), out.size(), cx, args.rval());
}

bool HostSprintf(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kJsFormatBuffer]);
    if (!buffer) {
        JS_ReportOutOfMemory(cx);
        return false;
    }
    if (!Js_Sprintf(buffer.get(), kJsFormatBuffer, cx, args, 0)) return false;
    return ReturnText(cx, args, buffer.get());
}

// ---- web pages and the engine link ----

bool HostHttpAddLink(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string href, group, title;
    int32_t order = 0;
    if (!Js_ConvertArgs(cx, args, "sssd", &href, &group, &title, &order)) return false;
    Http_AddLink(href.c_str(), group.c_str(), title.c_str(), order);
    args.rval().setBoolean(true);
    return true;
}

// The password is in force only when the access file was written; the result says whether it
// was.
bool HostHttpSetPassword(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string password;
    if (!Js_ConvertArgs(cx, args, "s", &password)) return false;
    args.rval().setBoolean(Http_SetPassword(HttpRole::kUser, password.c_str()));
    return true;
}

bool HostConnect(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string address;
    if (!Js_ConvertArgs(cx, args, "s", &address)) return false;
    args.rval().setBoolean(Comm_Connect(address.c_str()));
    return true;
}

// ---- natives whose services come later ----

constexpr char kHttpRegister[] = "host.httpRegister";
constexpr char kVdcpRegisterObject[] = "host.vdcpRegisterObject";
constexpr char kSendVdMsg[] = "host.sendVdMsg";
constexpr char kVdcpConnect[] = "host.vdcpConnect";
constexpr char kVdcpClose[] = "host.vdcpClose";
constexpr char kRequestMeter[] = "host.requestMeter";
constexpr char kVdctrlAddSrc[] = "host.vdctrlAddSrc";
constexpr char kVdctrlDropSrc[] = "host.vdctrlDropSrc";
constexpr char kVdctrlSetGain[] = "host.vdctrlSetGain";
constexpr char kGetNTPdate[] = "host.getNTPdate";
constexpr char kGetNetSetup[] = "host.getNetSetup";
constexpr char kSetNetSetup[] = "host.setNetSetup";

// The table, in the order scripts have always seen it; the counts are the functions' lengths.
constexpr JSFunctionSpec kHostFunctions[] = {
    JS_FN("setFaderFilter", HostSetFaderFilter, 2, JSPROP_ENUMERATE),
    JS_FN("sendFaderLevel", HostSendFaderLevel, 2, JSPROP_ENUMERATE),
    JS_FN("sendInitCmsg", HostSendInitCmsg, 1, JSPROP_ENUMERATE),
    JS_FN("sendCmsg", HostSendCmsg, 1, JSPROP_ENUMERATE),
    JS_FN("sendCmsgRq", Js_NativeSendCmsgRq, 1, JSPROP_ENUMERATE),
    JS_FN("sleep", Js_NativeSleep, 1, JSPROP_ENUMERATE),
    JS_FN("setTimeout", Js_NativeSetTimeout, 2, JSPROP_ENUMERATE),
    JS_FN("resetTimeout", Js_NativeResetTimeout, 3, JSPROP_ENUMERATE),
    JS_FN("clearTimeout", Js_NativeClearTimeout, 1, JSPROP_ENUMERATE),
    JS_FN("setTitle", Js_NativeSetTitle, 1, JSPROP_ENUMERATE),
    JS_FN("getNetSetup", Js_NotYet<kGetNetSetup>, 0, JSPROP_ENUMERATE),
    JS_FN("setNetSetup", Js_NotYet<kSetNetSetup>, 1, JSPROP_ENUMERATE),
    JS_FN("getVerInfo", HostGetVerInfo, 0, JSPROP_ENUMERATE),
    JS_FN("getIdentity", HostGetIdentity, 0, JSPROP_ENUMERATE),
    JS_FN("reboot", HostReboot, 0, JSPROP_ENUMERATE),
    JS_FN("fileList", HostFileList, 1, JSPROP_ENUMERATE),
    JS_FN("fileCopy", HostFileCopy, 2, JSPROP_ENUMERATE),
    JS_FN("fileDelete", HostFileDelete, 1, JSPROP_ENUMERATE),
    JS_FN("fileExists", HostFileExists, 1, JSPROP_ENUMERATE),
    JS_FN("cfgGetString", HostCfgGetString, 2, JSPROP_ENUMERATE),
    JS_FN("cfgGetInteger", HostCfgGetInteger, 2, JSPROP_ENUMERATE),
    JS_FN("cfgGetNumber", HostCfgGetNumber, 2, JSPROP_ENUMERATE),
    JS_FN("cfgSetString", HostCfgSetString, 2, JSPROP_ENUMERATE),
    JS_FN("cfgSetInteger", HostCfgSetInteger, 2, JSPROP_ENUMERATE),
    JS_FN("cfgSetNumber", HostCfgSetNumber, 2, JSPROP_ENUMERATE),
    JS_FN("getNTPdate", Js_NotYet<kGetNTPdate>, 1, JSPROP_ENUMERATE),
    JS_FN("setDate", HostSetDate, 6, JSPROP_ENUMERATE),
    JS_FN("setJSDate", HostSetJSDate, 1, JSPROP_ENUMERATE),
    JS_FN("getms", HostGetms, 0, JSPROP_ENUMERATE),
    JS_FN("arrtostr", HostArrtostr, 1, JSPROP_ENUMERATE),
    JS_FN("strcclamp", HostStrcclamp, 2, JSPROP_ENUMERATE),
    JS_FN("sprintf", HostSprintf, 1, JSPROP_ENUMERATE),
    JS_FN("httpRegister", Js_NotYet<kHttpRegister>, 4, JSPROP_ENUMERATE),
    JS_FN("httpAddLink", HostHttpAddLink, 4, JSPROP_ENUMERATE),
    JS_FN("httpSetPassword", HostHttpSetPassword, 1, JSPROP_ENUMERATE),
    JS_FN("vdcpRegisterObject", Js_NotYet<kVdcpRegisterObject>, 4, JSPROP_ENUMERATE),
    JS_FN("sendVdMsg", Js_NotYet<kSendVdMsg>, 5, JSPROP_ENUMERATE),
    JS_FN("vdcpConnect", Js_NotYet<kVdcpConnect>, 1, JSPROP_ENUMERATE),
    JS_FN("vdcpClose", Js_NotYet<kVdcpClose>, 1, JSPROP_ENUMERATE),
    JS_FN("requestMeter", Js_NotYet<kRequestMeter>, 2, JSPROP_ENUMERATE),
    JS_FN("vdctrlAddSrc", Js_NotYet<kVdctrlAddSrc>, 1, JSPROP_ENUMERATE),
    JS_FN("vdctrlDropSrc", Js_NotYet<kVdctrlDropSrc>, 1, JSPROP_ENUMERATE),
    JS_FN("vdctrlSetGain", Js_NotYet<kVdctrlSetGain>, 2, JSPROP_ENUMERATE),
    JS_FN("connect", HostConnect, 1, JSPROP_ENUMERATE),
    JS_FS_END,
};
static_assert(std::size(kHostFunctions) == 44 + 1, "the host object holds 44 natives");

const JSClass kHostClass = {"host", 0};

}  // namespace

JSObject* Js_DefineHost(JSContext* cx, JS::HandleObject global) {
    if (!cx || !global) return nullptr;
    JS::RootedObject host(cx, JS_DefineObject(cx, global, "host", &kHostClass, JSPROP_ENUMERATE));
    if (!host || !JS_DefineFunctions(cx, host, kHostFunctions)) return nullptr;
    return host;
}
