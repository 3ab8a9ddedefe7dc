// How natives read their script arguments and hand texts back.
//
// A native names the host types it wants with a short format, one character per argument, and
// receives them through pointers in the same order. Every conversion is the engine's own (so
// valueOf and toString of objects run, and may fail with an exception); the host adds only the
// integer rule the natives rely on: d and i round to the nearest integer and refuse what does
// not fit 32 bits, rather than wrapping silently into a different channel or fader number.
//
// Host text is 8-bit: every script character becomes one byte (its low 8 bits) and every byte
// becomes one character. Js_StringToLatin1 is the one place that narrows, for this file, the
// message encoder and the formatter alike.
//
// Nothing here keeps state; everything runs on the thread that owns the context.
#include <js/Conversions.h>
#include <js/String.h>

#include <cmath>
#include <cstring>

#include "common/platform/log.h"
#include "host/scripting/js_internal.h"

bool Js_StringToLatin1(JSContext* cx, JSString* str, std::string* out) {
    if (!cx || !str || !out) return false;
    JSLinearString* linear = JS_EnsureLinearString(cx, str);
    if (!linear) return false;
    const size_t n = JS::GetLinearStringLength(linear);
    out->resize(n);
    JS::AutoCheckCannotGC nogc;
    if (JS::LinearStringHasLatin1Chars(linear)) {
        if (n > 0) std::memcpy(out->data(), JS::GetLatin1LinearStringChars(nogc, linear), n);
    } else {
        const char16_t* chars = JS::GetTwoByteLinearStringChars(nogc, linear);
        for (size_t i = 0; i < n; ++i) (*out)[i] = char(chars[i] & 0xFF);
    }
    return true;
}

bool Js_ToInt32Rounded(JSContext* cx, JS::HandleValue value, int32_t* out) {
    double d;
    if (!JS::ToNumber(cx, value, &d)) return false;
    // floor(d + 0.5) would round 0.49999999999999994 up; the difference to the floor is exact.
    double r = std::floor(d);
    if (d - r >= 0.5) r += 1.0;
    if (!std::isfinite(r) || r < -2147483648.0 || r > 2147483647.0) {
        JS::RootedValue number(cx, JS::NumberValue(d));
        JS::RootedString text(cx, JS::ToString(cx, number));
        JS::UniqueChars chars = text ? JS_EncodeStringToASCII(cx, text) : nullptr;
        JS_ReportErrorASCII(cx, "can't convert %s to an integer", chars ? chars.get() : "number");
        return false;
    }
    *out = int32_t(r);
    return true;
}

bool Js_ConvertArgsV(JSContext* cx, const JS::CallArgs& args, unsigned first, const char* format,
                     va_list ap) {
    if (!cx || !format) return false;
    bool optional = false;
    unsigned index = first;
    for (const char* p = format; *p; ++p) {
        if (*p == '|') {
            optional = true;
            continue;
        }
        if (index >= args.length()) {
            if (optional) return true;
            JS_ReportErrorASCII(cx, "too few arguments");
            return false;
        }
        JS::HandleValue arg = args[index++];
        switch (*p) {
            case 'b':
                *va_arg(ap, int*) = JS::ToBoolean(arg) ? 1 : 0;
                break;
            case 'd':
            case 'i':
                if (!Js_ToInt32Rounded(cx, arg, va_arg(ap, int32_t*))) return false;
                break;
            case 'f':
                if (!JS::ToNumber(cx, arg, va_arg(ap, double*))) return false;
                break;
            case 'u':
                if (!JS::ToUint32(cx, arg, va_arg(ap, uint32_t*))) return false;
                break;
            case 's': {
                // The text is copied out, so it need not outlive the call in the arguments.
                JS::RootedString text(cx, JS::ToString(cx, arg));
                if (!text || !Js_StringToLatin1(cx, text, va_arg(ap, std::string*))) return false;
                break;
            }
            default:
                break;  // taken without conversion and without a destination
        }
    }
    return true;
}

bool Js_ConvertArgs(JSContext* cx, const JS::CallArgs& args, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const bool ok = Js_ConvertArgsV(cx, args, 0, format, ap);
    va_end(ap);
    return ok;
}

bool Js_NewStringN(const char* bytes, size_t length, JSContext* cx, JS::MutableHandleValue result) {
    if (!bytes || length == 0) {
        result.set(JS_GetEmptyStringValue(cx));
        return true;
    }
    JSString* str = JS_NewStringCopyN(cx, bytes, length);
    if (!str) {
        Log_Printf(quenda::kLogWarning, "js: JS_NewStringCopyN returned NULL");
        result.setNull();
        return false;
    }
    result.setString(str);
    return true;
}

bool Js_NewStringZ(const char* text, JSContext* cx, JS::MutableHandleValue result) {
    if (!text || !*text) {
        result.set(JS_GetEmptyStringValue(cx));
        return true;
    }
    JSString* str = JS_NewStringCopyZ(cx, text);
    if (!str) {
        Log_Printf(quenda::kLogWarning, "js: JS_NewStringCopyZ returned NULL");
        result.setNull();
        return false;
    }
    result.setString(str);
    return true;
}
