// Argument conversion of natives (Js_ConvertArgs) and the two text makers, driven through a
// native of the test's own so that the arguments are real script values with their conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "tests/scripting/js_context.h"

namespace {

using Hook = std::function<bool(JSContext*, const JS::CallArgs&)>;
// A native is a plain function pointer and cannot carry captures, so the lambda of the running
// test reaches Probe through this global. Those lambdas capture locals of the test by reference,
// so a hook is valid only while the Call that set it is running.
Hook g_hook;

// The result of the hook is the result of the native: when Js_ConvertArgs returns false, the
// script call fails, Eval takes the pending exception, and Call returns false with the message in
// js.error().
bool Probe(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // The engine keeps the return value in the slot that held the callee, and no hook sets it, so
    // it is given a value first.
    args.rval().setUndefined();
    return g_hook(cx, args);
}

// The test framework builds a new fixture for each test, so context, global and error text start
// fresh. Within one test js.error() keeps the last failure, because a successful Eval does not
// clear it.
class ConvertArgsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(js.ready());
        // The count of 0 only sets the length property of the function; a script may still pass
        // more arguments, and args.length() tells how many came.
        ASSERT_TRUE(JS_DefineFunction(js.cx(), js.global(), "probe", Probe, 0, 0));
    }
    // Calls probe(arguments) with hook as its body; true when the call completed.
    bool Call(const std::string& arguments, Hook hook) {
        // The arguments are pasted in as source text: 7 arrives as a number, '12' with its quotes
        // as a string, and an empty text makes a call without arguments.
        g_hook = std::move(hook);
        return js.Eval("probe(" + arguments + ")");
    }

    js_test::JsContext js;
};

TEST_F(ConvertArgsTest, RoundsIntegersAndCopiesTexts) {
    int32_t d = 0;
    std::string s;
    ASSERT_TRUE(Call("3.6, 7", [&](JSContext* cx, const JS::CallArgs& args) {
        return Js_ConvertArgs(cx, args, "ds", &d, &s);
    }));
    EXPECT_EQ(d, 4);
    EXPECT_EQ(s, "7");
}

TEST_F(ConvertArgsTest, IntegerConversionTable) {
    struct Row {
        const char* value;
        bool ok;
        int32_t expected;
    };
    // Rounding comes before the range check, so 2147483647.4 still fits while -2147483648.6
    // becomes -2147483649 and fails. The value just under one half guards against adding 0.5 and
    // taking the floor: that sum is rounded to 1.0 in a double and would give 1.
    const Row rows[] = {
        {"-2.5", true, -2},  // halves go up
        {"2.5", true, 3},
        {"0.49999999999999994", true, 0},
        {"-2147483648", true, INT32_MIN},
        {"2147483647.4", true, INT32_MAX},
        {"'12'", true, 12},
        {"null", true, 0},
        {"2147483647.5", false, 0},  // rounds to 2^31
        {"-2147483648.6", false, 0},
        {"3000000000", false, 0},
        {"NaN", false, 0},
        {"Infinity", false, 0},
        {"undefined", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        // No row expects 77, so a conversion that reports success without storing anything is
        // noticed.
        int32_t value = 77;
        const bool ok = Call(row.value, [&](JSContext* cx, const JS::CallArgs& args) {
            return Js_ConvertArgs(cx, args, "i", &value);
        });
        EXPECT_EQ(ok, row.ok);
        if (row.ok)
            EXPECT_EQ(value, row.expected);
        else
            EXPECT_NE(js.error().find("to an integer"), std::string::npos) << js.error();
    }
}

TEST_F(ConvertArgsTest, UnsignedWrapsModulo2To32) {
    struct Row {
        const char* value;
        uint32_t expected;
    };
    // Here the fraction is cut off and not rounded, then the value wraps: -1.9 becomes -1 and so
    // 4294967295, and 4294967297 less 2^32 is 1. NaN and the infinities, which "i" refuses, give
    // 0.
    const Row rows[] = {{"-1", 4294967295u},   {"4294967297", 1}, {"1.9", 1},
                        {"-1.9", 4294967295u}, {"NaN", 0},        {"-Infinity", 0},
                        {"'0x10'", 16}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        uint32_t value = 77;
        ASSERT_TRUE(Call(row.value, [&](JSContext* cx, const JS::CallArgs& args) {
            return Js_ConvertArgs(cx, args, "u", &value);
        }));
        EXPECT_EQ(value, row.expected);
    }
}

TEST_F(ConvertArgsTest, BooleansNumbersAndEightBitTexts) {
    // The "b" conversion stores a whole int, so its destinations must not be bool. The 7 differs
    // from both possible results.
    int b[4] = {7, 7, 7, 7};
    double f = 0;
    std::string s1, s2;
    // Eight arguments meet seven conversion characters; the last one, 5, is left over and does no
    // harm. The doubled backslashes leave the escapes for the script to read.
    ASSERT_TRUE(Call("0, '', 'x', {}, '2.5', '\\u0141\\u00e9', {toString() { return 'obj'; }}, 5",
                     [&](JSContext* cx, const JS::CallArgs& args) {
                         return Js_ConvertArgs(cx, args, "bbbbfss", &b[0], &b[1], &b[2], &b[3], &f,
                                               &s1, &s2);
                     }));
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 1);
    EXPECT_EQ(b[3], 1);
    EXPECT_EQ(f, 2.5);
    EXPECT_EQ(s1, "\x41\xE9");  // U+0141 keeps its low 8 bits
    EXPECT_EQ(s2, "obj");
}

TEST_F(ConvertArgsTest, MissingArguments) {
    int32_t a = 11, b = 22;
    EXPECT_FALSE(Call("", [&](JSContext* cx, const JS::CallArgs& args) {
        return Js_ConvertArgs(cx, args, "d", &a);
    }));
    EXPECT_NE(js.error().find("too few arguments"), std::string::npos) << js.error();

    // Characters after the bar are optional: with one argument the conversion succeeds and stops
    // there, so a caller can put its default into the variable beforehand.
    ASSERT_TRUE(Call("5", [&](JSContext* cx, const JS::CallArgs& args) {
        return Js_ConvertArgs(cx, args, "d|d", &a, &b);
    }));
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 22);  // untouched

    // A skipping character needs its argument as much as a converting one.
    EXPECT_FALSE(Call("1", [&](JSContext* cx, const JS::CallArgs& args) {
        return Js_ConvertArgs(cx, args, "d-", &a);
    }));
    EXPECT_TRUE(Call("1, 2, 3, 4", [&](JSContext* cx, const JS::CallArgs& args) {
        return Js_ConvertArgs(cx, args, "d", &a);  // the rest is ignored
    }));
    EXPECT_FALSE(Call("1", [&](JSContext* cx, const JS::CallArgs& args) {
        return Js_ConvertArgs(cx, args, nullptr);
    }));
}

TEST_F(ConvertArgsTest, SkipCharactersTakeAnArgumentButNoDestination) {
    std::string s;
    uint32_t u = 0;
    // The first argument throws if anything converts it, so success proves that the skip does not
    // even look at its value. The destinations count only converting characters: two for three
    // arguments.
    ASSERT_TRUE(
        Call("{valueOf() { throw 1; }}, 5, -1", [&](JSContext* cx, const JS::CallArgs& args) {
            return Js_ConvertArgs(cx, args, "-su", &s, &u);
        }));
    EXPECT_EQ(s, "5");
    EXPECT_EQ(u, 4294967295u);
}

TEST_F(ConvertArgsTest, FailedConversionStopsBeforeTheRest) {
    // The second argument sets touched when it is converted, so the flag shows whether work went
    // on after the first one threw. The error of the script must also come through unchanged.
    ASSERT_TRUE(js.Eval("var touched = false;"));
    int32_t a = 0, b = 0;
    EXPECT_FALSE(
        Call("{valueOf() { throw new Error('boom'); }}, {valueOf() { touched = true; return 1; }}",
             [&](JSContext* cx, const JS::CallArgs& args) {
                 return Js_ConvertArgs(cx, args, "dd", &a, &b);
             }));
    EXPECT_NE(js.error().find("boom"), std::string::npos) << js.error();
    EXPECT_EQ(js.EvalString("touched"), "false");
}

TEST_F(ConvertArgsTest, ConvertArgsVStartsAtTheGivenArgument) {
    int32_t a = 0;
    ASSERT_TRUE(Call("'fmt', 9", [&](JSContext* cx, const JS::CallArgs& args) {
        // A va_list can only be made inside a variadic function, hence the inner lambda. Its
        // format is passed by value because va_start may not be given a reference.
        auto call = [&](const char* format, ...) {
            va_list ap;
            va_start(ap, format);
            // Index 1 passes over 'fmt', as a native does that has already used its first
            // argument; "d" then reads the 9.
            const bool ok = Js_ConvertArgsV(cx, args, 1, format, ap);
            va_end(ap);
            return ok;
        };
        return call("d", &a);
    }));
    EXPECT_EQ(a, 9);
}

TEST_F(ConvertArgsTest, NewStringsTakeBytesAsCharacters) {
    JSContext* cx = js.cx();
    JS::RootedValue v(cx);
    // The length is given, so the zero byte is kept as a character, and 0xE9 becomes character 233
    // without any UTF-8 decoding. The letter after a hex escape must not be a hex digit, or the
    // literal would take it in.
    ASSERT_TRUE(Js_NewStringN("a\0\xE9z", 4, cx, &v));
    ASSERT_TRUE(JS_SetProperty(cx, js.global(), "t", v));
    EXPECT_EQ(js.EvalString("[t.length, t.charCodeAt(1), t.charCodeAt(2), t[3]].join()"),
              "4,0,233,z");

    ASSERT_TRUE(Js_NewStringZ("\xFFok", cx, &v));
    ASSERT_TRUE(JS_SetProperty(cx, js.global(), "t", v));
    EXPECT_EQ(js.EvalString("t.length + ':' + t.charCodeAt(0)"), "3:255");

    for (int i = 0; i < 3; ++i) {
        // Null goes in first, so that isString below proves that this call stored a string and the
        // one from the previous round was not left behind.
        v.setNull();
        const bool ok = i == 0   ? Js_NewStringN(nullptr, 5, cx, &v)
                        : i == 1 ? Js_NewStringN("abc", 0, cx, &v)
                                 : Js_NewStringZ("", cx, &v);
        ASSERT_TRUE(ok);
        ASSERT_TRUE(v.isString());
        EXPECT_EQ(JS_GetStringLength(v.toString()), 0u);
    }
    ASSERT_TRUE(Js_NewStringZ(nullptr, cx, &v));
    EXPECT_TRUE(v.isString());
}

}  // namespace
