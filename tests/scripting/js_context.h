// A bare engine context for testing script natives and conversions without the script host: one
// context with a global object of class global and the standard classes, entered for the
// fixture's lifetime. Only one context may exist per thread at a time, so a test that starts a
// real script host must not hold a bare one; it may instead view the host's own context through
// JsContext(host), which evaluates there and owns nothing.
//
// Eval runs a text in the global scope and returns whether it completed; on failure the pending
// exception is taken and its message kept in error().
#pragma once

#include <gtest/gtest.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/SourceText.h>
#include <jsapi.h>

#include <cstring>
#include <optional>
#include <string>

#include "host/scripting/js_internal.h"

namespace js_test {

class JsContext {
public:
    JsContext() {
        if (!Js_EngineInit()) return;
        cx_ = JS_NewContext(8u * 1024 * 1024);
        if (!cx_ || !JS::InitSelfHostedCode(cx_)) return;
        static const JSClass kGlobal = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};
        JS::RealmOptions options;
        global_.emplace(
            cx_, JS_NewGlobalObject(cx_, &kGlobal, nullptr, JS::FireOnNewGlobalHook, options));
        if (!*global_) return;
        realm_.emplace(cx_, *global_);
        ready_ = JS::InitRealmStandardClasses(cx_);
    }
    // The context of a running host, borrowed: the host keeps its context, global and realm.
    explicit JsContext(ScriptHost& host) : cx_(host.cx()), owned_(false) {
        if (!cx_) return;
        global_.emplace(cx_, host.global());
        ready_ = true;
    }
    ~JsContext() {
        realm_.reset();
        global_.reset();
        if (cx_ && owned_) JS_DestroyContext(cx_);
    }
    JsContext(const JsContext&) = delete;
    JsContext& operator=(const JsContext&) = delete;

    bool ready() const { return ready_; }
    JSContext* cx() const { return cx_; }
    JS::HandleObject global() const { return *global_; }

    // Runs text; true when it completed (its value in *result when given).
    bool Eval(const std::string& text, JS::MutableHandleValue result) {
        JS::CompileOptions options(cx_);
        options.setFileAndLine("test.js", 1);
        JS::SourceText<mozilla::Utf8Unit> source;
        if (!source.init(cx_, text.data(), text.size(), JS::SourceOwnership::Borrowed))
            return false;
        if (JS::Evaluate(cx_, options, source, result)) return true;
        error_ = TakeException();
        return false;
    }
    bool Eval(const std::string& text) {
        JS::RootedValue ignored(cx_);
        return Eval(text, &ignored);
    }
    // The value of text converted to a string ("<error: ...>" when it fails).
    std::string EvalString(const std::string& text) {
        JS::RootedValue v(cx_);
        if (!Eval(text, &v)) return "<error: " + error_ + ">";
        JS::RootedString s(cx_, JS::ToString(cx_, v));
        if (!s) return "<error: " + TakeException() + ">";
        JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx_, s);
        return utf8 ? utf8.get() : "";
    }
    const std::string& error() const { return error_; }

    // The message of the pending exception, cleared; empty when none is pending.
    std::string TakeException() {
        if (!JS_IsExceptionPending(cx_)) return "";
        JS::RootedValue exception(cx_);
        if (!JS_GetPendingException(cx_, &exception)) return "";
        JS_ClearPendingException(cx_);
        JS::RootedString s(cx_, JS::ToString(cx_, exception));
        JS_ClearPendingException(cx_);
        if (!s) return "<unprintable exception>";
        JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx_, s);
        return utf8 ? utf8.get() : "";
    }

private:
    JSContext* cx_ = nullptr;
    bool owned_ = true;
    std::optional<JS::PersistentRootedObject> global_;
    std::optional<JSAutoRealm> realm_;
    bool ready_ = false;
    std::string error_;
};

}  // namespace js_test
