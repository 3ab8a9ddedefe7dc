// The gui object and the window objects it makes, on the real script host over a small screen of
// the test's own (Gui_InitWithImage, no host window): the natives' table and constants, colour
// numbers, text measures, the screen background, window-object tests across a compacting
// collection, every widget method's message or its effect on the widget, and the events that
// reach the objects' handlers.
//
// Message-only methods are checked by a spy put in front of the widget's procedure, which records
// the control messages (0xFF10 and up) and passes everything on. Methods that reach the widget
// through its typed entry points (scale, axis, records, names) are checked by what the widget then
// shows on the screen, since those entry points recognise the widget by its procedure.
//
// The artwork is flat colours written as PNG files into the scratch working folder; scripts name
// it relative to that folder (the image cache keeps it by name for the whole process, and every
// case writes the same pictures).
#include <gtest/gtest.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Object.h>
#include <js/SourceText.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/scripting/js_gui_internal.h"
#include "host/gui/draw.h"
#include "host/gui/gui.h"
#include "host/gui/img.h"
#include "host/gui/widget_keys.h"
#include "tests/scripting/gui_test_art.h"
#include "tests/scripting/js_host_support.h"

namespace {

using js_host_test::JsHostFixture;
using namespace gui_test_art;

constexpr int32_t kScreenW = 160, kScreenH = 120;

// ---- the message spy ----

struct Sent {
    uint32_t msg, p1, p2;
    bool operator==(const Sent&) const = default;
};
std::map<GuiHandle, GuiWndProc> g_spied;
std::vector<Sent> g_sent;

int32_t SpyProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t p3) {
    if (msg >= 0xFF10) g_sent.push_back({msg, p1, p2});
    return g_spied.at(handle)(handle, msg, p1, p2, p3);
}

void Spy(GuiHandle handle) {
    GuiWnd* wnd = Gui_GetWnd(handle);
    ASSERT_NE(wnd, nullptr);
    g_spied[handle] = wnd->proc;
    wnd->proc = &SpyProc;
}

class GuiObj : public JsHostFixture {
protected:
    GuiObj() {
        g_spied.clear();
        g_sent.clear();
        screen_.reset(Img_New(kScreenW, kScreenH, 0));
        gui_test_art::WriteAll();
        Gui_SetBgImage(nullptr);
        Gui_SetBgColor(0xFF000000);
        EXPECT_TRUE(Gui_InitWithImage(screen_.get()));
    }
    ~GuiObj() override {
        // While the host still runs, so that every object hears its window go.
        Gui_Shutdown();
        Gui_SetBgImage(nullptr);
        g_spied.clear();
    }

    // The window handle of the object that expr gives (0 when it is none).
    GuiHandle HandleOf(const std::string& expr) {
        JSContext* cx = host_.cx();
        JS::CompileOptions options(cx);
        options.setFileAndLine("handle.js", 1);
        JS::SourceText<mozilla::Utf8Unit> source;
        JS::RootedValue value(cx);
        if (!source.init(cx, expr.data(), expr.size(), JS::SourceOwnership::Borrowed) ||
            !JS::Evaluate(cx, options, source, &value)) {
            JS_ClearPendingException(cx);
            return 0;
        }
        return JsWnd_HandleOf(value);
    }

    uint32_t Pixel(int32_t x, int32_t y) const {
        return screen_->pixels[size_t(y) * kScreenW + size_t(x)];
    }

    // Starts the host with a script that keeps its event records in `ev`.
    void StartWith(const std::string& text) { Start("var ev = [];\n" + text); }

    ImgPtr screen_;
};

// ---- the object ----

TEST_F(GuiObj, HoldsItsNativesInTableOrderWithTheirArgumentCounts) {
    Start("");
    EXPECT_EQ(Eval("Object.keys(gui).filter(k => typeof gui[k] == 'function')"
                   ".map(k => k + '/' + gui[k].length).join(',')"),
              "rgb/3,rgba/4,getTextW/2,getTextH/2,init/2,setBgImage/1,setBgColor/1,setTitle/1,"
              "createMeter/4,deleteMeter/1,linkMeter/2,setMeterPeaks/1,feedMeterData/4,"
              "hookMeter/2,isWnd/1,newFrame/6,newPicture/6,newLabel/6,newList/6,newMeter/6,"
              "newMeterEx/6,newKnob/6,newClock/6,newEq/6,newPan/6,newFader/6,newKey/6");
    JS::RootedValue gui(host_.cx());
    JS::RootedObject global(host_.cx(), host_.global());
    ASSERT_TRUE(JS_GetProperty(host_.cx(), global, "gui", &gui));
    ASSERT_TRUE(gui.isObject());
    EXPECT_STREQ(JS::GetClass(&gui.toObject())->name, "gui");
}

TEST_F(GuiObj, ConstantsAreReadOnlyAndPermanent) {
    Start("");
    const char* list =
        "['LEFT','CENTER','RIGHT','TOP','MIDDLE','BOTTOM','SORT_DESC','SORT_NO','SORT_ASC',"
        "'ACTIVE','DISABLED','WRAP','SEL_DISABLED'].map(k => k + '=' + gui[k]).join(',')";
    const std::string expected =
        "LEFT=0,CENTER=1,RIGHT=2,TOP=0,MIDDLE=1,BOTTOM=2,SORT_DESC=-1,SORT_NO=0,SORT_ASC=1,"
        "ACTIVE=1,DISABLED=2,WRAP=1,SEL_DISABLED=2";
    EXPECT_EQ(Eval(list), expected);
    EXPECT_EQ(Eval("gui.RIGHT = 7; delete gui.SORT_DESC"), "false");
    EXPECT_EQ(Eval("(function(){ 'use strict'; try { gui.WRAP = 0; return 'set'; } catch (e) "
                   "{ return e.name; } })()"),
              "TypeError");
    EXPECT_EQ(Eval(list), expected);
}

TEST_F(GuiObj, ColourNumbersClampEachChannel) {
    Start("");
    const std::pair<const char*, const char*> cases[] = {
        {"gui.rgb(300, -5, 128)", "4294901888"},  // 0xFFFF0080
        {"gui.rgba(1, 2, 3, 0)", "66051"},        // 0x00010203
        {"gui.rgb(0, 0, 0)", "4278190080"},       // opaque black, above 2^31
        {"gui.rgba(255, 256, 1000, 999)", "4294967295"},
        {"gui.rgb(1.5, 2.4, -0.2)", "4278321664"},  // rounded: 2, 2, 0 -> 0xFF020200
        {"gui.rgba(0, 0, 0, -1)", "0"},
    };
    for (const auto& [call, value] : cases) EXPECT_EQ(Eval(call), value) << call;
    EXPECT_EQ(Eval("gui.rgb(1, 2)"), "<error: Error: too few arguments>");
}

TEST_F(GuiObj, TextMeasuresComeFromTheFontAndAreZeroWithoutOne) {
    // A font file of the loader's layout: 'A' advances 5 and is 4 wide at x offset 1.
    std::vector<uint8_t> font(6156, 0);
    std::memcpy(font.data(), "FNT2", 4);
    auto put = [&](size_t at, int32_t v) {
        for (int i = 0; i < 4; ++i) font[at + i] = uint8_t(uint32_t(v) >> (8 * i));
    };
    const size_t glyph = 4 + 24 * size_t('A');
    put(glyph, 5);
    put(glyph + 4, 1);
    put(glyph + 12, 4);
    put(6148, 9);
    std::filesystem::create_directories("font");
    std::ofstream("font/guiobj_measure.font", std::ios::binary)
        .write(reinterpret_cast<const char*>(font.data()), std::streamsize(font.size()));
    Start("");
    EXPECT_EQ(Eval("gui.getTextW('guiobj_measure', 'AA\\nAAAA')"), "10");
    EXPECT_EQ(Eval("gui.getTextH('guiobj_measure', 'anything')"), "9");
    EXPECT_EQ(Eval("gui.getTextW('guiobj_none', 'AA')"), "0");
    EXPECT_EQ(Eval("gui.getTextH('guiobj_none', 'AA')"), "0");
}

TEST_F(GuiObj, BackgroundImageNullOrMissingLeavesTheColour) {
    Start("");
    EXPECT_EQ(Eval("gui.setBgColor(gui.rgb(1, 2, 3))"), "undefined");
    EXPECT_EQ(Pixel(5, 5), 0xFF010203u);
    EXPECT_EQ(Eval("gui.setBgImage('bg.png')"), "true");
    EXPECT_NE(Gui_BgImage(), nullptr);
    EXPECT_EQ(Pixel(5, 5), kBgPicture);
    EXPECT_EQ(Eval("gui.setBgImage(null)"), "true");
    EXPECT_EQ(Gui_BgImage(), nullptr);
    EXPECT_EQ(Pixel(5, 5), 0xFF010203u);
    Eval("gui.setBgImage('bg.png')");
    EXPECT_EQ(Eval("gui.setBgImage('missing.png')"), "false");
    EXPECT_EQ(Gui_BgImage(), nullptr);
    EXPECT_EQ(Pixel(5, 5), 0xFF010203u);
    Eval("gui.setBgImage('bg.png')");
    EXPECT_EQ(Eval("gui.setBgImage(42)"), "true");
    EXPECT_EQ(Gui_BgImage(), nullptr);
}

TEST_F(GuiObj, SetTitleIsTrueWithoutAWindow) {
    Start("");
    EXPECT_EQ(Eval("gui.setTitle('Console')"), "true");
}

TEST_F(GuiObj, MeterNativesSayTheyAreNotAvailableYet) {
    Start("");
    for (const char* call :
         {"createMeter(5, 3, null, [])", "deleteMeter(5)", "linkMeter(5, 65548)",
          "setMeterPeaks(true)", "feedMeterData(12, false, -200, -300)", "hookMeter(5, true)"}) {
        const std::string name(call, std::string(call).find('('));
        EXPECT_EQ(Eval("(function(){ try { gui." + std::string(call) +
                       "; return 'no throw'; } catch (e) { return e.message; } })()"),
                  "gui." + name + ": not available yet");
    }
}

// ---- window objects ----

TEST_F(GuiObj, IsWndOnlyForLiveWindowObjectsAcrossACompactingCollection) {
    Start(
        "var f = gui.newFrame(null, 0, 0, 50, 50, '');\n"
        "var k = gui.newKey(f, 1, 1, 12, 8, 'key.png', 1);\n");
    EXPECT_EQ(Eval("[gui.isWnd(f), gui.isWnd(k), gui.isWnd(7), gui.isWnd({}), gui.isWnd(null),"
                   " gui.isWnd(), gui.isWnd(Object.create(f))].join()"),
              "true,true,false,false,false,false,false");
    Eval("var junk = []; for (var i = 0; i < 50000; i++) junk.push({i: i}); junk = null;");
    CompactingGc();
    EXPECT_EQ(Eval("gui.isWnd(f) && gui.isWnd(k)"), "true");
    EXPECT_EQ(HandleOf("k") != 0 && Gui_GetParent(HandleOf("k")) == HandleOf("f"), true);
    // Destroying the parent kills both objects.
    EXPECT_EQ(Eval("f.destroy()"), "undefined");
    CompactingGc();
    EXPECT_EQ(Eval("[gui.isWnd(f), gui.isWnd(k)].join()"), "false,false");
    EXPECT_EQ(Lines("gui:").size(), 0u) << AllLines();
}

TEST_F(GuiObj, AnObjectNoScriptKeepsStillHearsItsWindowAfterACompactingCollection) {
    StartWith(
        "(function() {\n"
        "  var f = gui.newFrame(null, 10, 10, 40, 40, '');\n"
        "  f.setInput(true);\n"
        "  f.onMouseDown = function(x, y) { ev.push('down ' + x + ',' + y); };\n"
        "})();\n");
    Eval("var junk = []; for (var i = 0; i < 50000; i++) junk.push({i: i}); junk = null;");
    CompactingGc();
    Gui_MouseDown(13, 14, false);
    Gui_MouseUp(13, 14, false);
    EXPECT_EQ(Eval("ev.join(';')"), "down 3,4");
}

TEST_F(GuiObj, ShowAfterDestroyStopsTheScriptWithoutALine) {
    StartWith(
        "var k = gui.newKey(null, 0, 0, 12, 8, 'key.png', 1);\n"
        "var step = 0;\n"
        "function f() { k.destroy(); step = 1; k.show(); step = 2; }\n"
        "function g() { k.setLed.call({}, true); step = 3; }\n");
    log_.clear();
    EXPECT_FALSE(Call("f"));
    EXPECT_EQ(Eval("step"), "1");
    EXPECT_EQ(Eval("gui.isWnd(k)"), "false");
    EXPECT_FALSE(Call("g"));
    EXPECT_EQ(Eval("step"), "1");
    EXPECT_TRUE(log_.all().empty()) << AllLines();
}

TEST_F(GuiObj, ConstructorsCheckTheirArgumentsBeforeMakingAnything) {
    Start("var f = gui.newFrame(null, 20, 30, 50, 50, 'bg.png');\n");
    const GuiHandle frame = HandleOf("f");
    ASSERT_NE(frame, 0u);
    EXPECT_EQ(Gui_GetWnd(frame)->bg, Img_Get("bg.png"));
    EXPECT_STREQ(Gui_GetWnd(frame)->class_name, "frame");
    EXPECT_EQ(Eval("gui.newKey(f, 0, 0, 12, 8)"), "<error: Error: too few arguments>");
    EXPECT_EQ(Eval("gui.newKey(f, 'x', 0, 12, 8, 'key.png')"),
              "<error: Error: can't convert NaN to an integer>");
    EXPECT_EQ(Eval("gui.newFader(f, 0, 0, 16, 60, 'cap.png', 'x')"),
              "<error: Error: can't convert NaN to an integer>");
    EXPECT_EQ(Gui_GetWnd(frame)->child, nullptr);  // nothing was made
    // Widgets that cannot be made give null.
    EXPECT_EQ(Eval("gui.newClock(f, 0, 0, 1, 40, '')"), "null");
    EXPECT_EQ(Eval("gui.newFader(f, 0, 0, 16, 60, 'missing.png', 1)"), "null");
    // A parent that is not a live window object makes a top-level window.
    Eval("var dead = gui.newFrame(null, 0, 0, 5, 5, ''); dead.destroy();");
    for (const char* parent : {"null", "{}", "dead", "7"}) {
        const GuiHandle h =
            HandleOf(std::string("gui.newPicture(") + parent + ", 1, 2, 8, 8, 'pic.png')");
        ASSERT_NE(h, 0u) << parent;
        EXPECT_EQ(Gui_GetParent(h), 0u) << parent;
        EXPECT_EQ(Gui_GetWnd(h)->x, 1);
    }
    const GuiHandle child = HandleOf("gui.newPicture(f, 1, 2, 8, 8, 'pic.png')");
    EXPECT_EQ(Gui_GetParent(child), frame);
    EXPECT_EQ(Gui_GetWnd(child)->left, 21);
    EXPECT_EQ(Gui_GetWnd(child)->top, 32);
}

// ---- widget methods ----

TEST_F(GuiObj, KnobAnglesAreTenthsOfADegreeTruncated) {
    Start("var n = gui.newKnob(null, 0, 0, 15, 15, 'knob.png');\n");
    Spy(HandleOf("n"));
    Eval(
        "n.setAngleNrm(0.5); n.setAngleNrm(1.5); n.setAngleNrm(-1); n.setAngle(12.34);"
        "n.setAngle(-12.34); n.setAngle(NaN); n.setIndex(2); n.setIndex(1, 1)");
    const std::vector<Sent> expected = {
        {0xFFA0, 0, 0},
        {0xFFA0, 1400, 0},
        {0xFFA0, uint32_t(-1400), 0},
        {0xFFA0, 123, 0},
        {0xFFA0, uint32_t(-123), 0},
        {0xFFA0, 0x80000000u, 0},
        {0xFFA1, 2, uint32_t(-1)},
        {0xFFA1, 1, 1},
    };
    EXPECT_EQ(g_sent, expected);
}

TEST_F(GuiObj, ClockTimeIsPackedAndTheRingClamped) {
    Start("var c = gui.newClock(null, 0, 0, 40, 40, '');\n");
    Spy(HandleOf("c"));
    Eval(
        "c.setTime(13, 5, 9); c.setTime(1, 2, 3, 4); c.setTime(3, 300, 5);"
        "c.setRing(75); c.setRing(-5); c.setRing(15)");
    const std::vector<Sent> expected = {
        {0xFFA9, 0x0D050900, 0}, {0xFFA9, 0x01020304, 0}, {0xFFA9, 0x032C0500, 0},
        {0xFFAA, 60, 0},         {0xFFAA, 0, 0},          {0xFFAA, 15, 0},
    };
    EXPECT_EQ(g_sent, expected);
    EXPECT_EQ(Eval("c.setTime(1, 2)"), "<error: Error: too few arguments>");
}

TEST_F(GuiObj, PictureFaderKeyAndMeterMessages) {
    Start(
        "var p = gui.newPicture(null, 0, 0, 8, 8, 'pic.png');\n"
        "var d = gui.newFader(null, 20, 0, 16, 60, 'cap.png', 3);\n"
        "var k = gui.newKey(null, 40, 0, 12, 8, 'key.png', 4);\n"
        "var m = gui.newMeter(null, 60, 0, 4, 20, 'meter.png');\n"
        "var x = gui.newMeterEx(null, 70, 0, 4, 20, 'meter.png');\n");
    for (const char* name : {"p", "d", "k", "m", "x"}) Spy(HandleOf(name));
    Eval(
        "p.setIndex(-1, 2); p.setIndex(1); d.setPosition(1000); d.setPosition(-5);"
        "k.setLed(true); k.setLed(0); k.setLed('on'); m.setVal(-300, -100); m.setBars(12);"
        "m.setDir(2); x.setVal(-50, 0); x.setCPoint(4)");
    const std::vector<Sent> expected = {
        {0xFF12, uint32_t(-1), 2},
        {0xFF12, 1, uint32_t(-1)},
        {0xFF42, 1000, 0},
        {0xFF42, uint32_t(-5), 0},
        {0xFF10, 1, 0},
        {0xFF10, 0, 0},
        {0xFF10, 1, 0},
        {0xFF50, uint32_t(-300), uint32_t(-100)},
        {0xFF51, 12, 0},
        {0xFF53, 2, 0},
        {0xFF50, uint32_t(-50), 0},
        {0xFF54, 4, 0},
    };
    EXPECT_EQ(g_sent, expected);
    EXPECT_EQ(Eval("typeof m.setCPoint + typeof x.setBars + typeof x.setDir"),
              "undefinedundefinedundefined");
}

TEST_F(GuiObj, PictureImageByName) {
    Start("var p = gui.newPicture(null, 0, 0, 8, 8, 'pic.png');\n");
    EXPECT_EQ(Gui_GetWnd(HandleOf("p"))->bg, Img_Get("pic.png"));
    EXPECT_EQ(Eval("p.setPicture('pic2.png')"), "undefined");
    EXPECT_EQ(Gui_GetWnd(HandleOf("p"))->bg, Img_Get("pic2.png"));
    Eval("p.setPicture('missing.png')");
    EXPECT_EQ(Gui_GetWnd(HandleOf("p"))->bg, nullptr);
}

// The meter's scale arrives as value/position pairs: 10 bars of 2 pixels, -600 maps to none and
// 0 to all, so -300 lights the lower half.
TEST_F(GuiObj, MeterPointsArriveAsPairsAndABadArrayStopsTheScript) {
    StartWith(
        "var m = gui.newMeter(null, 10, 10, 4, 20, 'meter.png');\n"
        "var x = gui.newMeterEx(null, 20, 10, 4, 20, 'meter.png');\n"
        "var step = 0;\n"
        "function good() { m.setBars(10); m.setPoints([-600, 0, 0, 10]); m.setVal(-300, -1000);"
        " step = 1; }\n"
        "function odd() { m.setPoints([-600, 0, 0]); step = 2; }\n"
        "function short() { m.setPoints([5]); step = 3; }\n"
        "function notArray() { m.setPoints({length: 2, 0: 1, 1: 2}); step = 4; }\n"
        "function missing() { m.setPoints(); step = 5; }\n"
        "function unreadable() { m.setPoints([-1200, 0, {valueOf() { throw 1; }}, 10]);"
        " m.setVal(-600, -1000); step = 6; }\n"
        "function borrowed() { m.setPoints.call(x, [0, 0, 1, 1]); step = 7; }\n"
        "function huge() { m.setPoints(new Array(4294967294)); step = 8; }\n");
    ASSERT_TRUE(Call("good"));
    EXPECT_EQ(Pixel(11, 29), kMeterLit);
    EXPECT_EQ(Pixel(11, 20), kMeterLit);
    EXPECT_NE(Pixel(11, 19), kMeterLit);
    log_.clear();
    for (const char* f : {"odd", "short", "notArray", "missing"}) {
        EXPECT_FALSE(Call(f)) << f;
        EXPECT_EQ(Eval("step"), "1") << f;
    }
    EXPECT_TRUE(log_.all().empty()) << AllLines();
    // An item that cannot be converted counts as 0: (-1200, 0), (0, 10); -600 lights half.
    Eval("m.setVal(-1200, -1200)");
    ASSERT_TRUE(Call("unreadable"));
    EXPECT_EQ(Eval("step"), "6");
    EXPECT_EQ(Pixel(11, 20), kMeterLit);
    EXPECT_NE(Pixel(11, 19), kMeterLit);
    ASSERT_TRUE(Call("borrowed"));  // another meter's method works on a meterEx
    EXPECT_TRUE(log_.all().empty()) << AllLines();
    // A sparse array of four billion items: nothing is read or sent (the scale stays), the script
    // goes on.
    ASSERT_TRUE(Call("huge"));
    EXPECT_EQ(Eval("step"), "8");
    EXPECT_EQ(Pixel(11, 20), kMeterLit);
    EXPECT_NE(Pixel(11, 19), kMeterLit);
}

// Curve colour red, zero line at row 10 and one row per dB: the flat curve lies in row 10 of the
// widget. The zero line is setdB's third argument and the scale its fourth.
TEST_F(GuiObj, EqualiserScaleAxisAndBands) {
    StartWith(
        "var e = gui.newEq(null, 0, 0, 20, 40, '');\n"
        "var step = 0;\n"
        "var axis = [];\n"
        "for (var i = 0; i < 20; i++) axis.push(20 * Math.pow(2, i / 2), i);\n"
        "function setup() { e.setColor(gui.rgb(255, 0, 0)); e.setdB(0, 40, 10, 1);"
        " e.setFreq(axis); step = 1; }\n"
        "function odd() { e.setFreq([100, 0, 200]); step = 2; }\n"
        "function shelf() { e.setParams(100, 400, 16000, 6, 0, 0, true, false); step = 3; }\n");
    ASSERT_TRUE(Call("setup"));
    auto red = [&](int32_t x, int32_t y) { return (Pixel(x, y) >> 16 & 0xFF) > 200; };
    EXPECT_TRUE(red(5, 10));
    EXPECT_FALSE(red(5, 1));
    EXPECT_FALSE(red(5, 14));
    EXPECT_FALSE(Call("odd"));
    EXPECT_EQ(Eval("step"), "1");
    // A +6 dB low shelf lifts the low end about six rows and leaves the top at the zero line.
    ASSERT_TRUE(Call("shelf"));
    int32_t row = -1;
    for (int32_t y = 0; y < 40 && row < 0; ++y)
        if (red(0, y)) row = y;
    EXPECT_GE(row, 3);
    EXPECT_LE(row, 6);
    EXPECT_TRUE(red(19, 9) || red(19, 10));  // within a fraction of a dB: truncated either way
}

TEST_F(GuiObj, PanDotsArePlacedByCentreRadiusAndAngle) {
    Start("var p = gui.newPan(null, 0, 0, 100, 100, '');\n");
    Eval("p.setParams(50, 50, 'dot.png'); p.setValues(20, -1, 0, 0)");
    EXPECT_EQ(Pixel(45, 25), kDot);
    EXPECT_EQ(Pixel(54, 34), kDot);
    EXPECT_NE(Pixel(44, 25), kDot);
    EXPECT_NE(Pixel(55, 35), kDot);
    // Angle 90 (third value) puts dot 1 to the right of the centre.
    Eval("p.setValues(20, -1, 90, 0)");
    EXPECT_EQ(Pixel(65, 45), kDot);
    EXPECT_NE(Pixel(45, 25), kDot);
}

// ---- events ----

TEST_F(GuiObj, KeyPressReachesTheKeyAndItsParent) {
    StartWith(
        "var f = gui.newFrame(null, 10, 10, 60, 40, '');\n"
        "f.onCNotify = function(n, kind, v) { ev.push('notify ' + n + ',' + kind + ',' + v); };\n"
        "var k = gui.newKey(f, 5, 6, 12, 8, 'key.png', 5);\n"
        "k.onMouseDown = function(x, y) { ev.push('down ' + x + ',' + y); };\n"
        "k.onMouseUp = function(x, y) { ev.push('up ' + x + ',' + y); };\n");
    Gui_MouseDown(17, 18, false);
    EXPECT_EQ(Pixel(16, 17), kKeyBody[2]);
    Gui_MouseUp(30, 18, false);
    EXPECT_EQ(Eval("ev.join(';')"), "down 2,2;notify 5,1,1;up 15,2;notify 5,1,0");
}

TEST_F(GuiObj, AKeyWithoutANumberIgnoresThePointerButShowsItsLed) {
    StartWith(
        "var f = gui.newFrame(null, 10, 10, 60, 40, '');\n"
        "f.onCNotify = function(n, kind, v) { ev.push('notify ' + n); };\n"
        "var k = gui.newKey(f, 5, 6, 12, 8, 'key.png');\n");
    Gui_TrackPointerAt(17, 18);
    Gui_MouseDown(17, 18, false);
    EXPECT_EQ(Pixel(16, 17), kKeyBody[0]);
    Gui_MouseUp(17, 18, false);
    EXPECT_EQ(Eval("ev.length"), "0");
    Eval("k.setLed(true)");
    EXPECT_EQ(Pixel(19, 19), kLed);
}

TEST_F(GuiObj, APressWithoutAHandlerReachesTheWidgetAndLogsNothing) {
    StartWith(
        "var f = gui.newFrame(null, 10, 10, 60, 40, '');\n"
        "f.onCNotify = function(n, kind, v) { ev.push('notify ' + n + ',' + kind + ',' + v); };\n"
        "var k = gui.newKey(f, 5, 6, 12, 8, 'key.png', 2);\n"
        "k.onMouseUp = 'not a function';\n");
    log_.clear();
    Gui_MouseDown(17, 18, false);
    Gui_MouseUp(17, 18, false);
    EXPECT_EQ(Eval("ev.join(';')"), "notify 2,1,1;notify 2,1,0");
    EXPECT_TRUE(log_.all().empty()) << AllLines();
}

// Wheel and character positions are packed 16-bit halves: left of or above the window they wrap.
TEST_F(GuiObj, WheelAndKeyPositionsArriveAsUnsignedHalves) {
    StartWith(
        "var w = gui.newFrame(null, 20, 20, 30, 30, '');\n"
        "w.setInput(true);\n"
        "w.onMouseWheel = function(x, y, n) { ev.push('wheel ' + x + ',' + y + ',' + n); };\n"
        "w.onKeyEvent = function(x, y, c) { ev.push('char ' + x + ',' + y + ',' + c); };\n");
    Gui_MouseDown(25, 25, false);  // the capture makes the window hear what happens outside it
    Gui_MouseWheel(17, 25, -1);
    Gui_MouseWheel(25, 18, 2);
    Gui_KeyCharAt('a', 24, 23);
    Gui_MouseUp(25, 25, false);
    EXPECT_EQ(Eval("ev.join(';')"), "wheel 65533,5,-1;wheel 5,65534,2;char 4,3,97");
}

TEST_F(GuiObj, AHandlerMayDestroyItsOwnWindow) {
    StartWith(
        "var f = gui.newFrame(null, 10, 10, 60, 40, '');\n"
        "f.onCNotify = function(n, kind, v) { ev.push('notify ' + n + ',' + kind + ',' + v);"
        " f.destroy(); };\n"
        "var k = gui.newKey(f, 5, 6, 12, 8, 'key.png', 5);\n"
        "k.onMouseDown = function(x, y) { ev.push('down'); };\n");
    Gui_MouseDown(17, 18, false);
    Gui_MouseUp(17, 18, false);
    EXPECT_EQ(Eval("ev.join(';') + ' ' + gui.isWnd(f) + ' ' + gui.isWnd(k)"),
              "down;notify 5,1,1 false false");
}

TEST_F(GuiObj, TheHookLogsAStaleHandleOnceAndCallsNothing) {
    StartWith(
        "var k = gui.newKey(null, 0, 0, 12, 8, 'key.png', 1);\n"
        "k.onMouseDown = function() { ev.push('down'); };\n");
    const GuiHandle handle = HandleOf("k");
    const GuiWndProc hook = Gui_GetWnd(handle)->hook;
    ASSERT_NE(hook, nullptr);
    Eval("k.destroy()");
    log_.clear();
    EXPECT_EQ(hook(handle, GuiMsg_LeftDown, 1, 1, 0), 0);
    char line[64];
    std::snprintf(line, sizeof line, "gui: invalid handle 0x%08X", handle);
    ASSERT_EQ(log_.all().size(), 1u) << AllLines();
    EXPECT_EQ(log_.all()[0], std::make_pair(int(quenda::kLogWarning), std::string(line)));
    EXPECT_EQ(Eval("ev.length"), "0");
}

}  // namespace
