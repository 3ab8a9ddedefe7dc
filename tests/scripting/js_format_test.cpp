// The script formatter: every conversion's exact digits, the handling of missing and failing
// values, non-finite numbers, and output cut at the buffer's end however large the width or
// precision.
#include "host/scripting/js_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/scripting/js_context.h"

namespace {

// The native below is a plain function pointer and cannot reach the fixture, so buffer, text and
// verdict pass between it and Run through these globals. They outlive each test; SetUp refills the
// buffer.
std::vector<char> g_buffer;
std::string g_result;
bool g_ok = false;

// fmt(format, values...) formats into a buffer of the size in g_buffer.
bool Format(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // The verdict goes to g_ok rather than to the script: the native returns true either way, so a
    // refused format is not a script error.
    g_ok = Js_Sprintf(g_buffer.data(), g_buffer.size(), cx, args);
    // The text is read up to its terminator, so the formatter has to terminate the buffer even
    // when it refuses. An empty vector may have a null data(), which std::string must not be
    // given.
    g_result = g_buffer.empty() ? "" : std::string(g_buffer.data());
    args.rval().setUndefined();
    return true;
}

// The arguments are script source pasted between the parentheses of fmt(...), so a backslash meant
// for the script is doubled here.
struct Row {
    const char* arguments;
    const char* expected;
};

class FormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(js.ready());
        ASSERT_TRUE(JS_DefineFunction(js.cx(), js.global(), "fmt", Format, 1, 0));
        // Restores the full size after a test that shrank the buffer; the filler is not zero, so a
        // terminator has to come from the formatter.
        g_buffer.assign(kJsFormatBuffer, 'Z');
    }
    // The text of fmt(arguments), or "<false>" when the formatter refused.
    std::string Run(const std::string& arguments) {
        // Cleared first, so that a script which never reaches fmt cannot pass with the previous
        // call's text.
        g_ok = false;
        g_result.clear();
        if (!js.Eval("fmt(" + arguments + ")")) return "<error: " + js.error() + ">";
        return g_ok ? g_result : "<false>";
    }
    void Table(std::initializer_list<Row> rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.arguments);
            EXPECT_EQ(Run(row.arguments), row.expected);
        }
    }

    js_test::JsContext js;
};

// Signed conversions and %c round (3.5 gives 4, 65.6 gives 66, 'B'), while %u cuts and wraps:
// 4294967297.9 is 2^32 + 1 after the cut, so 1. Prefix and sign count towards the width, with
// zeros between them and the digits.
TEST_F(FormatTest, Integers) {
    Table({
        {"'%5d', 42", "   42"},
        {"'%-5d|', 42", "42   |"},
        {"'%05d', -42", "-0042"},
        {"'%5.3d', 7", "  007"},
        {"'%-05d|', 42", "42   |"},
        {"'%05.3d', 7", "  007"},  // a precision turns zero filling off
        {"'%#6x', 255", "  0xff"},
        {"'%#X', 0", "0X0"},
        {"'%#06x', 255", "0x00ff"},
        {"'%#o %o', 8, 8", "010 10"},
        {"'%+d % d %+ d % +d', 5, 5, 5, -5", "+5  5 +5 -5"},
        {"'%+u %+x', 5, 10", "5 a"},  // unsigned conversions have no sign
        {"'%.0d|%5.0d|%#.0x|%.0o', 0, 0, 0, 0", "|     |0x|"},
        {"'%d', -2147483648", "-2147483648"},
        {"'%i', 3.5", "4"},
        {"'%u %x %X %o', -1, -1, 255, -1", "4294967295 ffffffff FF 37777777777"},
        {"'%u', 4294967297.9", "1"},
        {"'%c', 65.6", "B"},
        {"'%3c', 65", "  A"},
        {"'%-3c|%03c', 65, 66", "A  |00B"},
        {"'%c', 321", "A"},  // the low 8 bits
    });
}

// An unknown conversion letter is dropped without taking a value: in '%ld' the l ends the
// conversion and the d is plain text. Characters keep their low byte, so U+0141 becomes 0x41, 'A'.
TEST_F(FormatTest, TextsAndTheFormatItself) {
    Table({
        {"'%s', 5", ""},
        {"'%s|%s', 5, 'x'", "|x"},  // the number was still taken
        {"'%.2s', 'abc'", "ab"},
        {"'%5s|%-5s|%05s', 'ab', 'ab', 'ab'", "   ab|ab   |000ab"},
        {"'%.0s|', 'abc'", "|"},
        {"'%s', '\\u0141\\u00e9'", "\x41\xE9"},
        {"'100%%'", "100%"},
        {"'100%%%d', 5", "100%5"},  // %% takes no value
        {"'%5%'", "%"},
        {"'%ld', 5", "d"},
        {"'%ld %d', 5", "d 5"},  // the l took no value
        {"'%y%d', 7", "7"},
        {"'abc%'", "abc"},
        {"'abc%-5'", "abc"},
        {"'plain'", "plain"},
        {"''", ""},
    });
}

TEST_F(FormatTest, MissingAndFailingValuesCountAsZero) {
    Table({
        {"'%d %u %x %f %s|'", "0 0 0 0.000000 |"},
        {"'%d%d', 1", "10"},
        {"'%d', 'abc'", "0"},
        {"'%d', 3e9", "0"},  // does not fit 32 bits
        {"'%d', NaN", "0"},
        {"'%f', 'x'", "nan"},  // converts, to NaN
        {"'%d %d', {valueOf() { throw new Error('no'); }}, 4", "0 4"},
        {"'%*d', 5, 42", "   42"},
        {"'%*d|', -5, 42", "42|"},  // a negative width counts as 0
        {"'%-*d|', 4, 42", "42  |"},
        {"'%.*f', 2, 1.5", "1.50"},
        {"'%.*f', -2, 1.5", "1"},
        {"'%*d'", "0"},
    });
    // The throwing valueOf above must leave nothing pending, since the native reports success to
    // the engine.
    EXPECT_FALSE(JS_IsExceptionPending(js.cx()));
}

// Digits are cut here, also in the mantissa: -1234.5 with %012.3e gives -1.234e+03, ten
// characters, and two zeros after the sign fill the twelve.
TEST_F(FormatTest, FixedAndExponent) {
    Table({
        {"'%f', 2.5", "2.500000"},
        {"'%.2f', 1.999", "1.99"},  // cut, not rounded
        {"'%.0f', 3.7", "3"},
        {"'%#.0f', 3.7", "3."},
        {"'%08.2f', -1.5", "-0001.50"},
        {"'%-8.2f|', -1.5", "-1.50   |"},
        {"'%+.1f % .1f', 0.25, 0.25", "+0.2  0.2"},
        {"'%f', 0.1", "0.100000"},
        {"'%f', 123456789", "123456789.000000"},
        {"'%.3f', 0.0005", "0.000"},
        {"'%e', 15000", "1.500000e+04"},
        {"'%E', 0.125", "1.250000E-01"},
        {"'%e', 0", "0.000000e+00"},
        {"'%.2e', 1.999", "1.99e+00"},
        {"'%.0e|%#.0e', 5, 5", "5e+00|5.e+00"},
        {"'%e', 1e300", "1.000000e+300"},
        {"'%e', -0.5", "-5.000000e-01"},
        {"'%e', 5e-310", "4.999999e-310"},  // the scaling of a tiny value shows
        {"'%012.3e', -1234.5", "-001.234e+03"},
    });
}

// Unlike %f and %e, this rounds. The exponent form starts once the rounded value needs more digits
// than the precision: 9.5 at one digit becomes 10, so 1e+01. %G keeps trailing zeros and %g drops
// them, even with #.
TEST_F(FormatTest, General) {
    Table({
        {"'%g', 2.5", "2.5"},
        {"'%G', 2.5", "2.50000"},
        {"'%g', 100", "100"},
        {"'%G', 100", "100.000"},
        {"'%g', 1234567", "1.23457e+06"},
        {"'%G', 1234567", "1.23457E+06"},
        {"'%g', 0.000123", "0.00012"},  // the leading 0 spends a digit
        {"'%g', 0.0000123", "1.23e-05"},
        {"'%g', 123456", "123456"},
        {"'%.1g|%.1g', 9.5, 8.5", "1e+01|8"},           // half to even; 9.5 reaches 10
        {"'%.0g %.0g %.1g', 2.5, 3.5, 0.25", "2 4 0"},  // 0.2 spends its digit on 0
        {"'%.2g', 2.25", "2.2"},
        {"'%g|%G', 0, 0", "0|0.00000"},
        {"'%g', -1.5", "-1.5"},
        {"'%10.3g|%-10.3g|%010.3g', 3.14159, 3.14159, -3.14159",
         "      3.14|3.14      |-000003.14"},
        {"'%#g', 2.5", "2.5"},
        {"'%g', 1e100", "1e+100"},
    });
}

// Only width, left alignment and letter case apply to these words; a plus sign is ignored and zero
// filling turns into blanks.
TEST_F(FormatTest, NonFiniteNumbers) {
    Table({
        {"'%f %e %g', Infinity, Infinity, Infinity", "inf inf inf"},
        {"'%f %e %g', -Infinity, -Infinity, -Infinity", "-inf -inf -inf"},
        {"'%f %e %g', NaN, NaN, NaN", "nan nan nan"},
        {"'%E %G', -Infinity, NaN", "-INF NAN"},
        {"'%6f|%-6e|%06g|%+f', Infinity, -Infinity, NaN, Infinity", "   inf|-inf  |   nan|inf"},
    });
}

TEST_F(FormatTest, FormatMustBeText) {
    EXPECT_EQ(Run("3"), "<false>");
    // A refusal still leaves an empty, terminated text.
    EXPECT_EQ(g_buffer[0], '\0');
    EXPECT_EQ(Run(""), "<false>");
    EXPECT_EQ(Run("{toString() { return '%d'; }}, 1"), "<false>");
}

TEST_F(FormatTest, OutputIsCutAtTheBufferEnd) {
    // Eight bytes hold seven characters and the terminator: the first %5d takes five, so only two
    // blanks of the second remain.
    g_buffer.assign(8, 'Z');
    EXPECT_EQ(Run("'%s', 'abcdefghij'"), "abcdefg");
    EXPECT_EQ(Run("'%5d%5d', 1, 2"), "    1  ");
    EXPECT_EQ(Run("'%.20f', 1.5"), "1.50000");
    EXPECT_EQ(Run("'%G', 1234567"), "1.23457");
    // Room for the terminator alone.
    g_buffer.assign(1, 'Z');
    EXPECT_EQ(Run("'%s', 'abc'"), "");

    // Huge widths and precisions cost no more than the buffer.
    g_buffer.assign(kJsFormatBuffer, 'Z');
    const std::string blanks(kJsFormatBuffer - 1, ' ');
    EXPECT_EQ(Run("'%1000000000d', 5"), blanks);
    // This width exceeds even 64 bits; it must act as a huge one, not wrap to a small or negative
    // number.
    EXPECT_EQ(Run("'%99999999999999999999d', 5"), blanks);
    std::string left_aligned = blanks;
    left_aligned[0] = '5';
    EXPECT_EQ(Run("'%-*d', 2000000000, 5"), left_aligned);
    const std::string fixed = Run("'%.*f', 2000000000, 1.5");
    ASSERT_EQ(fixed.size(), kJsFormatBuffer - 1);
    EXPECT_EQ(fixed.substr(0, 5), "1.500");
    // %G keeps its trailing zeros and so fills the buffer; %g drops them, so below only its start
    // and an upper bound are checked.
    EXPECT_EQ(Run("'%.2000000000G', 2.5").size(), kJsFormatBuffer - 1);
    const std::string general = Run("'%.2000000000g', 2.5");
    EXPECT_EQ(general.substr(0, 3), "2.5");
    EXPECT_LE(general.size(), kJsFormatBuffer - 1);
    EXPECT_EQ(Run("'%.2000000000e', 2.5").size(), kJsFormatBuffer - 1);
    // For a text the precision is only a maximum, so nothing is padded; for an integer it is a
    // minimum of digits, and the leading zeros push the 1 past the cut.
    EXPECT_EQ(Run("'%.2000000000s', 'ab'"), "ab");
    EXPECT_EQ(Run("'%.99999999999999d', 1"), std::string(kJsFormatBuffer - 1, '0'));
}

TEST(FormatRoutines, WorkWithoutAContext) {
    char buffer[16];
    JsFmtOut out(buffer, sizeof buffer);
    JsFmtSpec spec;
    Js_FmtInt(out, spec, -7);
    out.Put(' ');
    spec.precision = 2;
    Js_FmtFixed(out, spec, 0.75);
    out.Put(' ');
    spec = JsFmtSpec{};
    spec.upper = true;
    spec.alt = true;
    Js_FmtHex(out, spec, 0xBEEF);
    // Read without any closing call: the buffer is already terminated after the last routine.
    EXPECT_STREQ(buffer, "-7 0.75 0XBEEF");
    spec = JsFmtSpec{};
    spec.width = 100;
    // Fourteen of the fifteen usable characters are taken. The 99 blanks of padding come before
    // the x, so one blank lands and the x is lost.
    Js_FmtString(out, spec, "x");  // only one blank still fits
    EXPECT_EQ(out.length(), 15u);
    EXPECT_STREQ(buffer, "-7 0.75 0XBEEF ");

    // No buffer at all: nothing is written anywhere.
    JsFmtOut none(nullptr, 10);
    Js_FmtGeneral(none, spec, 1.5);
    EXPECT_EQ(none.length(), 0u);
    char one = 'Z';
    // With size 0 not even a terminator may be written; spec still asks for width 100, so padding
    // is attempted too.
    JsFmtOut empty(&one, 0);
    Js_FmtOct(empty, spec, 8);
    EXPECT_EQ(one, 'Z');
}

}  // namespace
