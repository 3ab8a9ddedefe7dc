// The variable list and its typed access: natural, case-insensitive names cut to 31 bytes, the
// number formats, the refusal of text the settings file could not give back, reload hooks and
// the /configuration.xml body.
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "tests/host/cfg_support.h"

namespace cfg_test {
namespace {

// Sets variables in memory and reads them back as text, as numbers and as the complete XML
// listing, which also reveals their order and spelling. The fixture prepares only the folder and
// the log capture, so each test starts the settings itself. Values are held as text: a number can
// be checked by its stored spelling, and any text can be read as a number. Loops reuse one
// variable, so each case also replaces the value left by the one before.
class CfgVarsTest : public CfgTest {};

TEST_F(CfgVarsTest, NamesAreNaturalCaseInsensitiveAndKeepTheirFirstSpelling) {
    Start();
    Cfg_SetString("user#10.role", "ten");
    Cfg_SetString("user#2.role", "two");
    Cfg_SetString("Http.Port", "80");
    Cfg_SetString("http.port", "81");
    Cfg_SetString("user#02.role", "two again");  // a digit run compares by value

    EXPECT_EQ(Get("HTTP.PORT"), "81");
    EXPECT_EQ(Get("user#2.ROLE"), "two again");
    // Natural order puts user#2 before user#10, where a plain byte comparison would put "1" before
    // "2". Setting http.port changed the value but kept the spelling Http.Port. The version here
    // is "1.0", while the saved file carries "1".
    EXPECT_EQ(Cfg_ConfigurationXml(),
              "<?xml version=\"1.0\"?>\n"
              "<config version=\"1.0\">\n"
              "\t<variable name=\"Http.Port\" value=\"81\" />\n"
              "\t<variable name=\"user#2.role\" value=\"two again\" />\n"
              "\t<variable name=\"user#10.role\" value=\"ten\" />\n"
              "</config>\n");
}

TEST_F(CfgVarsTest, NamesAreSignificantTo31Bytes) {
    Start();
    // Exactly the significant length: "-first" and "-other" both fall behind the cut and name the
    // same variable, while 30 bytes name another.
    const std::string base(31, 'n');
    Cfg_SetString((base + "-first").c_str(), "1");
    EXPECT_EQ(Get((base + "-other").c_str()), "1");
    EXPECT_EQ(Get(base.c_str()), "1");
    EXPECT_EQ(Get(base.substr(0, 30).c_str()), "<none>");

    // A cut through a two-byte character drops the whole character, so the stored name stays
    // text the file can hold.
    const std::string accented = std::string(30, 'a') + "\xc3\xa9" + "tail";
    // The 30 letters leave one byte, but the accented character needs bytes 31 and 32. Cutting at
    // 31 would leave a lone \xc3, so the name ends after 30.
    Cfg_SetString(accented.c_str(), "x");
    EXPECT_EQ(Get(std::string(30, 'a').c_str()), "x");
    EXPECT_NE(Cfg_ConfigurationXml().find("name=\"" + std::string(30, 'a') + "\""),
              std::string::npos);
}

TEST_F(CfgVarsTest, GetIntReadsTheLeadingNumber) {
    Start();
    struct Case {
        const char* value;
        int32_t expected;
    };
    // Reading is decimal and stops at the first character that does not fit, so "0x10" gives 0.
    // Numbers beyond 32 bits are clamped to the nearest limit.
    const Case cases[] = {
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {" -7", -7},
        {"+5", 5},
        {"0x10", 0},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    for (const Case& c : cases) {
        Cfg_SetString("int", c.value);
        // The default of -1 never appears here: text without a number reads as 0, and the default
        // is for a missing or null name.
        EXPECT_EQ(Cfg_GetInt(-1, "int"), c.expected) << '"' << c.value << '"';
    }
    EXPECT_EQ(Cfg_GetInt(42, "missing"), 42);
    EXPECT_EQ(Cfg_GetInt(42, nullptr), 42);
}

TEST_F(CfgVarsTest, NumbersAreStoredAsIntegerWhenWholeElseSixDecimals) {
    Start();
    struct Case {
        double number;
        const char* text;
    };
    // Whole numbers get the integer form only within the int32 range: 2147483647 stays plain,
    // while 2147483648, one more, gets six decimals.
    const Case cases[] = {
        {3.0, "3"},
        {2.5, "2.500000"},
        {3000000000.0, "3000000000.000000"},
        {-2147483648.0, "-2147483648"},
        {2147483647.0, "2147483647"},
        {2147483648.0, "2147483648.000000"},
        {-0.25, "-0.250000"},
        {1e20, "100000000000000000000.000000"},
    };
    for (const Case& c : cases) {
        Cfg_SetNumber(c.number, "num");
        EXPECT_EQ(Get("num"), c.text) << c.number;
    }
    Cfg_SetInt("int", -12);
    EXPECT_EQ(Get("int"), "-12");

    Cfg_SetString("num", "2.5x");
    EXPECT_DOUBLE_EQ(Cfg_GetNumber(-1.0, "num"), 2.5);
    Cfg_SetString("num", "x");
    EXPECT_DOUBLE_EQ(Cfg_GetNumber(-1.0, "num"), 0.0);
    EXPECT_DOUBLE_EQ(Cfg_GetNumber(7.5, "missing"), 7.5);
}

TEST_F(CfgVarsTest, GetStringCutsAndFallsBackToTheDefault) {
    Start();
    char buffer[6];
    EXPECT_STREQ(Cfg_GetString(buffer, "dflt", "missing", sizeof buffer), "dflt");
    EXPECT_STREQ(Cfg_GetString(buffer, nullptr, "missing", sizeof buffer), "");
    Cfg_SetString("long", "0123456789");
    // Six bytes hold five characters and the terminator, so "0123456789" is cut to "01234".
    EXPECT_STREQ(Cfg_GetString(buffer, "dflt", "long", sizeof buffer), "01234");
    // A null value is stored as empty text. The variable then exists, so the default is not used.
    Cfg_SetString("empty", nullptr);
    EXPECT_STREQ(Cfg_GetString(buffer, "dflt", "empty", sizeof buffer), "");
}

TEST_F(CfgVarsTest, TextTheFileCannotCarryIsRefused) {
    Start();
    // Control characters other than tab, line feed and carriage return are not XML 1.0 text. The
    // others are not valid UTF-8, such as the overlong \xc0\xaf, or encode something XML excludes,
    // such as U+FFFE.
    const char* refused[] = {
        "a\x01",
        "\x08",
        "\x0b",
        "\x0c",
        "x\x1f",
        "\xff",
        "\xc3",
        "\xc0\xaf",
        "\xed\xa0\x80",
        "\xef\xbf\xbe",
        "\xf4\x90\x80\x80",
        "\x80",
    };
    Cfg_SetString("v", "before");
    for (const char* value : refused) {
        Cfg_SetString("v", value);
        // A refused value leaves the old one in place. The mask keeps a signed char such as \xff
        // from printing as ffffffff.
        EXPECT_EQ(Get("v"), "before")
            << "value byte 0x" << std::hex << (static_cast<unsigned>(value[0]) & 0xff);
        // A refused set must not create the variable either, not even an empty one.
        Cfg_SetString("fresh", value);
        EXPECT_EQ(Get("fresh"), "<none>");
    }
    // One line per refusal; the refusals of "fresh" name another variable and are not counted.
    EXPECT_EQ(LogCount("cfg: value of v refused"), std::size(refused));
    EXPECT_TRUE(Logged(quenda::kLogWarning, "cfg: value of fresh refused"));

    Cfg_SetString("bad\x02name", "x");
    EXPECT_TRUE(Logged(quenda::kLogWarning, "cfg: variable name refused"));
    EXPECT_EQ(Cfg_ConfigurationXml().find("bad"), std::string::npos);

    const char* kept[] = {"\t\n\r",           "\x7f",    "caf\xc3\xa9", "\xe2\x82\xac",
                          "\xf0\x9d\x84\x9e", "\xc2\x85"};
    for (const char* value : kept) {
        Cfg_SetString("v", value);
        EXPECT_EQ(Get("v"), value);
    }
}

// Hooks are plain functions without a context argument, so they record their order in a global,
// which the test has to clear first.
std::vector<int> g_hook_order;
void HookA() {
    g_hook_order.push_back(1);
}
void HookB() {
    g_hook_order.push_back(2);
}
void HookC() {
    g_hook_order.push_back(3);
}

TEST_F(CfgVarsTest, ReloadHooksRunNewestFirst) {
    Start();
    g_hook_order.clear();
    Cfg_AddReloadHook(HookA);
    Cfg_AddReloadHook(HookB);
    Cfg_AddReloadHook(nullptr);
    Cfg_AddReloadHook(HookC);
    Cfg_RunReloadHooks();
    // Three entries for four calls: the null hook was ignored.
    EXPECT_EQ(g_hook_order, (std::vector<int>{3, 2, 1}));
}

TEST_F(CfgVarsTest, WriteVariablesFeedsTheSinkOneLineEach) {
    Start();
    Cfg_SetString("b", "2");
    Cfg_SetString("a", "<1>");
    std::vector<std::string> lines;
    // Neither lambda captures anything, so both convert to function pointers. The vector travels
    // as a context pointer instead, first through Cfg_Locked and then through the sink.
    Cfg_Locked(
        [](void* context) {
            CfgSink sink;
            sink.context = context;
            sink.write = [](void* ctx, const char* text, int32_t length) {
                static_cast<std::vector<std::string>*>(ctx)->emplace_back(
                    text, static_cast<size_t>(length));
            };
            Cfg_WriteVariables(sink);
        },
        &lines);
    // Each write call carries one whole line with its line feed, already escaped, and "a" comes
    // first although "b" was set first.
    EXPECT_EQ(lines, (std::vector<std::string>{"\t<variable name=\"a\" value=\"&lt;1&gt;\" />\n",
                                               "\t<variable name=\"b\" value=\"2\" />\n"}));
}

}  // namespace
}  // namespace cfg_test
