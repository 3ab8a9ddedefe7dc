// The script object `log`: levels, text conversion of plain values, formatting, and the failure
// of a formatting native whose format is not a text.
#include <gtest/gtest.h>
#include <js/Object.h>

#include <string>

#include "tests/scripting/js_context.h"
#include "tests/scripting/js_log_capture.h"

namespace {

using Lines = js_test::JsLogCapture::Lines;

// Each test runs script text against a fresh context and compares the whole capture, so SetUp
// clears it once log is defined. capture is declared last and so puts the old sink back before the
// context ends.
class LogObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(js.ready());
        ASSERT_NE(Js_DefineLog(js.cx(), js.global()), nullptr);
        capture.clear();
    }

    js_test::JsContext js;
    js_test::JsLogCapture capture;
};

// Levels are 6 for info, 4 for warning and 3 for error. Only the first argument counts, and %d
// stays as written. Characters are cut to their low byte: U+0141 becomes 0x41, "A".
TEST_F(LogObjectTest, PlainNativesLogTheValueAsText) {
    EXPECT_EQ(js.EvalString("log.info()"), "true");
    EXPECT_EQ(js.EvalString("log.error(5)"), "true");
    EXPECT_EQ(js.EvalString("log.warning('plain %d text')"), "true");
    EXPECT_EQ(js.EvalString("log.info({toString() { return 'obj'; }}, 'ignored')"), "true");
    EXPECT_EQ(js.EvalString("log.info('\\u0141')"), "true");
    EXPECT_EQ(capture.all(),
              (Lines{{6, "undefined"}, {3, "5"}, {4, "plain %d text"}, {6, "obj"}, {6, "A"}}));
}

// Both conversions throw, yet the native returns true and must clear the exception, or it would
// surface in later script.
TEST_F(LogObjectTest, ValueWithoutTextLogsTheEmptyText) {
    EXPECT_EQ(js.EvalString("log.warning({toString() { throw new Error('no'); }})"), "true");
    EXPECT_EQ(js.EvalString("log.error(Symbol('s'))"), "true");
    EXPECT_EQ(capture.all(), (Lines{{4, ""}, {3, ""}}));
    EXPECT_FALSE(JS_IsExceptionPending(js.cx()));
}

TEST_F(LogObjectTest, FormattingNativesFormatLikeSprintf) {
    EXPECT_EQ(js.EvalString("log.warning_f('x=%d', 3)"), "true");
    // Missing arguments count as empty text and zero; %5.1f pads 0.0 to five characters.
    EXPECT_EQ(js.EvalString("log.info_f('%s-%s|%5.1f', 'a')"), "true");
    EXPECT_EQ(js.EvalString("log.error_f('%x', 255)"), "true");
    EXPECT_EQ(capture.all(), (Lines{{4, "x=3"}, {6, "a-|  0.0"}, {3, "ff"}}));
}

TEST_F(LogObjectTest, FormatThatIsNotTextFailsWithoutWordsAndLogsNothing) {
    for (const char* call : {"log.warning_f(3)", "log.info_f()", "log.error_f(null, 'x')"}) {
        SCOPED_TRACE(call);
        // The native fails with no exception pending, so a script's catch can't intercept it.
        EXPECT_FALSE(js.Eval(call));
        EXPECT_EQ(js.error(), "");  // no exception: the script just stops
    }
    EXPECT_TRUE(capture.all().empty());
}

TEST_F(LogObjectTest, ShapeOfTheObject) {
    EXPECT_EQ(js.EvalString("['info', 'warning', 'error', 'info_f', 'warning_f', 'error_f']"
                            ".map(n => typeof log[n] + log[n].length).join()"),
              "function1,function1,function1,function1,function1,function1");
    JS::RootedValue v(js.cx());
    ASSERT_TRUE(js.Eval("log", &v));
    ASSERT_TRUE(v.isObject());
    EXPECT_STREQ(JS::GetClass(&v.toObject())->name, "log");
}

}  // namespace
