// Label and list window objects as scripts use them: their shape, the style objects (key order,
// conversions, skipped keys), the list methods and row properties read back from the widget, the
// signed and unsigned views of a row id, and the quiet failure of dead objects.
//
// The host runs for real (a scratch working folder with an empty script), so destroying a window
// object goes through the event hook as in the program; the screen is an image of the test's own.
// The two constructors are put on a test object `t` of the global scope, since the binding is
// tested here apart from the gui object that lists them. Every message the binding sends to a
// widget, except the list's pure reads, is recorded by link-time wrappers of GuiLabel_Send and
// GuiList_Send (see the .cmake file) and then handled by the real widget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/scripting/js_gui_internal.h"
#include "host/gui/widget_lists.h"
#include "tests/scripting/js_host_support.h"

namespace {

struct Sent {
    uint32_t msg = 0;
    uint32_t p1 = 0;
    uint32_t p2 = 0;
    bool has_p3 = false;
    std::string text;              // names and texts
    std::vector<int32_t> columns;  // GuiMsg_ListColumns, the widths the widget may read
    GuiListNewRow row{};           // GuiMsg_ListInsert (text in `text`)
};

std::vector<Sent>& Record() {
    static std::vector<Sent> sent;
    return sent;
}

}  // namespace

// The real entry points and their recording wrappers, under the names the linker gives them.
extern "C" int32_t __real__Z13GuiLabel_SendjjjjPKc(GuiHandle, uint32_t, uint32_t, uint32_t,
                                                   const char*);
extern "C" int32_t __real__Z12GuiList_SendjjjjPv(GuiHandle, uint32_t, uint32_t, uint32_t, void*);

extern "C" int32_t __wrap__Z13GuiLabel_SendjjjjPKc(GuiHandle handle, uint32_t msg, uint32_t p1,
                                                   uint32_t p2, const char* p3) {
    Sent s{msg, p1, p2, p3 != nullptr};
    if (p3) s.text = p3;
    Record().push_back(s);
    return __real__Z13GuiLabel_SendjjjjPKc(handle, msg, p1, p2, p3);
}

// Messages that only read the list's state; they are not recorded, so the record shows what the
// binding changed even when a test reads properties in between.
bool ReadsOnly(uint32_t msg) {
    switch (msg) {
        case GuiMsg_ListCount:
        case GuiMsg_ListSelection:
        case GuiMsg_ListSelText:
        case GuiMsg_ListCurId:
        case GuiMsg_ListCurFlags:
        case GuiMsg_ListCurText:
        case GuiMsg_ListCurIcon:
            return true;
        default:
            return false;
    }
}

extern "C" int32_t __wrap__Z12GuiList_SendjjjjPv(GuiHandle handle, uint32_t msg, uint32_t p1,
                                                 uint32_t p2, void* p3) {
    if (ReadsOnly(msg)) return __real__Z12GuiList_SendjjjjPv(handle, msg, p1, p2, p3);
    Sent s{msg, p1, p2, p3 != nullptr};
    if (p3) {
        switch (msg) {
            case GuiMsg_ListFont:
            case GuiMsg_ListIconImage:
            case GuiMsg_ListCurSetText:
                s.text = static_cast<const char*>(p3);
                break;
            case GuiMsg_ListInsert:
                s.row = *static_cast<const GuiListNewRow*>(p3);
                s.text = s.row.text;
                s.row.text = nullptr;
                break;
            case GuiMsg_ListColumns:
                if (int32_t(p1) >= 1 && p1 <= 8) {
                    const auto* widths = static_cast<const int32_t*>(p3);
                    s.columns.assign(widths, widths + p1);
                }
                break;
            default:
                break;
        }
    }
    Record().push_back(s);
    return __real__Z12GuiList_SendjjjjPv(handle, msg, p1, p2, p3);
}

namespace {

using js_host_test::JsHostFixture;

constexpr uint32_t kRed = 0xFFFF0000u;  // what gui.rgb(255, 0, 0) gives

class JsGuiText : public JsHostFixture {
protected:
    void SetUp() override {
        Start("");
        screen_.reset(Img_New(320, 240, 0));
        ASSERT_TRUE(Gui_InitWithImage(screen_.get()));
        JSContext* cx = host_.cx();
        JS::RootedObject global(cx, host_.global());
        JS::RootedObject t(cx, JS_NewPlainObject(cx));
        ASSERT_TRUE(t);
        ASSERT_TRUE(JS_DefineFunction(cx, t, "newLabel", JsGui_NewLabel, 6, 0));
        ASSERT_TRUE(JS_DefineFunction(cx, t, "newList", JsGui_NewList, 6, 0));
        ASSERT_TRUE(JS_DefineProperty(cx, global, "t", t, 0));
        ASSERT_EQ(Run("var lb = t.newLabel(null, 0, 0, 100, 20, '');"
                      "var l = t.newList(null, 0, 30, 100, 100, ''); typeof lb + typeof l"),
                  "objectobject");
        Record().clear();
        log_.clear();
    }
    // Windows go first, while the host that roots their objects still runs.
    void TearDown() override { Gui_Shutdown(); }

    // The value of text as a string; "<throw: message>" when it threw, "<stopped>" when it failed
    // without an exception (the quiet end of a script).
    std::string Run(const std::string& text) {
        JSContext* cx = host_.cx();
        JS::CompileOptions options(cx);
        options.setFileAndLine("probe.js", 1);
        JS::SourceText<mozilla::Utf8Unit> source;
        JS::RootedValue value(cx);
        if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed))
            return "<source>";
        if (!JS::Evaluate(cx, options, source, &value)) {
            if (!JS_IsExceptionPending(cx)) return "<stopped>";
            JS::RootedValue exception(cx);
            JS_GetPendingException(cx, &exception);
            JS_ClearPendingException(cx);
            JS::RootedString s(cx, JS::ToString(cx, exception));
            JS_ClearPendingException(cx);
            return "<throw: " + (s ? std::string(JS_EncodeStringToUTF8(cx, s).get()) : "?") + ">";
        }
        JS::RootedString s(cx, JS::ToString(cx, value));
        if (!s) return "<unprintable>";
        return JS_EncodeStringToUTF8(cx, s).get();
    }

    GuiHandle HandleOf(const char* name) {
        JSContext* cx = host_.cx();
        JS::RootedObject global(cx, host_.global());
        JS::RootedValue v(cx);
        if (!JS_GetProperty(cx, global, name, &v)) return 0;
        return JsWnd_HandleOf(v);
    }
    int32_t Query(uint32_t msg) {
        return __real__Z12GuiList_SendjjjjPv(HandleOf("l"), msg, 0, 0, nullptr);
    }

    static std::vector<Sent> Take() {
        std::vector<Sent> out;
        out.swap(Record());
        return out;
    }
    // The messages as "code:p1" (p1 as signed), joined with spaces.
    static std::string Codes(const std::vector<Sent>& sent) {
        std::string out;
        for (const Sent& s : sent) {
            char one[32];
            std::snprintf(one, sizeof one, "%s%X:%d", out.empty() ? "" : " ", s.msg, int32_t(s.p1));
            out += one;
        }
        return out;
    }

    ImgPtr screen_;
};

TEST_F(JsGuiText, ObjectsCarryTheirMethodsInTableOrderAndTheListItsPermanentProperties) {
    const char* const functions =
        "(o => Object.getOwnPropertyNames(o).filter(n => typeof Object.getOwnPropertyDescriptor("
        "o, n).value == 'function').slice(7).map(n => n + o[n].length).join())";
    EXPECT_EQ(Run(std::string(functions) + "(lb)"), "setProps1,setText1");
    EXPECT_EQ(Run(std::string(functions) + "(l)"),
              "setProps1,setColumns1,insert1,clear0,select1,advance1,goFirst0,goLast0,goNext0,"
              "goPrev0,goPos1");
    // Accessors, permanent; the read-only ones have no setter.
    EXPECT_EQ(Run("Object.getOwnPropertyNames(l).filter(n => Object.getOwnPropertyDescriptor(l, "
                  "n).get).map(n => { var d = Object.getOwnPropertyDescriptor(l, n);"
                  "return n + (d.set ? '=' : '') + (d.configurable ? '?' : ''); }).join()"),
              "id=,icon=,flags=,text=,count,selection=,selId,selTxt");
    EXPECT_EQ(Run("delete l.count; delete l.id; typeof Object.getOwnPropertyDescriptor(l, 'id')"
                  ".get + l.count"),
              "function0");
    EXPECT_EQ(Run("'id' in lb"), "false");
    EXPECT_TRUE(Take().empty());
}

TEST_F(JsGuiText, AStyleOfOnlyAColourSendsOneMessageWithTheOpaqueColourIntact) {
    ASSERT_EQ(Run("lb.setProps({color: 4294901760})"), "undefined");
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg, GuiMsg_LabelColor);
    EXPECT_EQ(sent[0].p1, kRed);
    EXPECT_EQ(sent[0].p2, 0u);
    EXPECT_FALSE(sent[0].has_p3);

    ASSERT_EQ(Run("l.setProps({color: 4294901760})"), "undefined");
    EXPECT_EQ(Codes(Take()), "FF74:-65536");
}

TEST_F(JsGuiText, StyleKeysAreAppliedInTheirTableOrderWhateverTheObjectsOrder) {
    ASSERT_EQ(Run("lb.setProps({valign: 2, align: 1, bgcolor: 0xFF000080, color: 5, "
                  "font: 'nofont', other: 1})"),
              "undefined");
    auto sent = Take();
    EXPECT_EQ(Codes(sent), "FF60:0 FF62:5 FF65:-16777088 FF63:1 FF64:2");
    EXPECT_EQ(sent[0].text, "nofont");

    ASSERT_EQ(Run("l.setProps({border: 2, bordercolor: 3, sort: 1, icow: 16, icosrc: 'ic.png',"
                  "barcolor: 4, barw: 5, selbgcolor: 6, seldcolor: 7, dcolor: 8, selacolor: 9,"
                  "acolor: 10, selcolor: 11, bgcolor: 12, color: 13, font: 'f'})"),
              "undefined");
    sent = Take();
    EXPECT_EQ(Codes(sent),
              "FF70:0 FF74:13 FF73:12 FF75:11 FF76:10 FF77:9 FF78:8 FF79:7 FF7A:6 FF71:5 FF72:4 "
              "FF83:0 FF84:16 FF7B:1 FF87:3 FF86:2");
    ASSERT_EQ(sent.size(), 16u);
    EXPECT_EQ(sent[0].text, "f");
    EXPECT_EQ(sent[11].text, "ic.png");
}

TEST_F(JsGuiText, StyleValuesAreConvertedByKindAndUnconvertibleOnesSkipped) {
    struct Case {
        const char* style;
        const char* codes;
    };
    const Case cases[] = {
        // Colours: truncated toward zero, low 32 bits.
        {"{color: -1}", "FF62:-1"},
        {"{color: 4294967296 + 5}", "FF62:5"},
        {"{color: 1.9}", "FF62:1"},
        {"{color: -1.9}", "FF62:-1"},
        {"{color: '0x80'}", "FF62:128"},
        {"{color: null}", "FF62:0"},
        // Integers: rounded; beyond 32 bits or not a number cannot be converted.
        {"{align: 1.5}", "FF63:2"},
        {"{align: -1.5}", "FF63:-1"},
        {"{align: 1e10, valign: 1}", "FF64:1"},
        {"{align: 'abc', valign: 2}", "FF64:2"},
        // Missing, undefined, unreadable and unconvertible keys are skipped; the rest apply.
        {"{}", ""},
        {"{color: undefined, bgcolor: 7}", "FF65:7"},
        {"{get color() { throw new Error('no'); }, align: 2}", "FF63:2"},
        {"{color: Symbol(), bgcolor: {valueOf() { throw 1; }}, align: 1}", "FF63:1"},
        {"{font: Symbol(), align: 1}", "FF63:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(std::string("lb.setProps(") + c.style + ")"), "undefined") << c.style;
        EXPECT_EQ(Codes(Take()), c.codes) << c.style;
    }
    // Getters run, once each.
    EXPECT_EQ(Run("var reads = 0; lb.setProps({get color() { ++reads; return 3; }}); reads"), "1");
    EXPECT_EQ(Codes(Take()), "FF62:3");
    EXPECT_TRUE(log_.all().empty()) << AllLines();
    // A text key takes the value's text.
    EXPECT_EQ(Run("lb.setProps({font: 12})"), "undefined");
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "12");
}

TEST_F(JsGuiText, SetPropsWithoutAnObjectStopsTheScriptQuietly) {
    for (const char* call : {"lb.setProps(5)", "lb.setProps(null)", "lb.setProps()",
                             "lb.setProps('color')", "l.setProps(undefined)", "l.setProps(true)"}) {
        EXPECT_EQ(Run(std::string("try { ") + call + "; 'went on' } catch (e) { 'caught' }"),
                  "<stopped>")
            << call;
    }
    EXPECT_TRUE(Take().empty());
}

TEST_F(JsGuiText, AConstructorAppliesAnObjectAsStyleAndNothingElse) {
    ASSERT_EQ(Run("var s = t.newList(null, 0, 0, 50, 50, '', {barw: 3, color: 4294901760});"
                  "typeof s.insert"),
              "function");
    EXPECT_EQ(Codes(Take()), "FF74:-65536 FF71:3");
    ASSERT_EQ(Run("var a = t.newLabel(null, 0, 0, 50, 20, '', {align: 2});"
                  "var b = t.newLabel(null, 0, 0, 50, 20, '', null);"
                  "var c = t.newList(null, 0, 0, 50, 50, '', 7); typeof a.setText + typeof b + "
                  "typeof c.goFirst"),
              "functionobjectfunction");
    EXPECT_EQ(Codes(Take()), "FF63:2");
    // A failed conversion fails the constructor before anything is made.
    EXPECT_EQ(Run("t.newList(null, 'x', 0, 50, 50, '', {barw: 3})"),
              "<throw: Error: can't convert NaN to an integer>");
    EXPECT_EQ(Run("t.newLabel(null, 0, 0, 50)"), "<throw: Error: too few arguments>");
    EXPECT_TRUE(Take().empty());
}

TEST_F(JsGuiText, LabelTextGoesToTheWidgetAsPlainBytes) {
    ASSERT_EQ(Run("lb.setText('<b>&amp;\\u00e9\\u20ac%s')"), "undefined");
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg, GuiMsg_LabelText);
    EXPECT_EQ(sent[0].text, "<b>&amp;\xE9\xAC%s");  // each character's low 8 bits
    ASSERT_EQ(Run("lb.setText(42); lb.setText('x'.repeat(300))"), "undefined");
    sent = Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].text, "42");
    EXPECT_EQ(sent[1].text.size(), 300u);  // the widget cuts it
    EXPECT_EQ(Run("lb.setText()"), "<throw: Error: too few arguments>");
}

TEST_F(JsGuiText, AnEmptyListAnswersNoRowsNoSelectionAndNoCursorRow) {
    EXPECT_EQ(Run("[l.goFirst(), l.goLast(), l.goNext(), l.goPrev(), l.goPos(0), l.count, "
                  "l.selection, l.selId, JSON.stringify(l.selTxt), l.id, l.icon, l.flags, "
                  "JSON.stringify(l.text)].join()"),
              "false,false,false,false,false,0,-1,0,\"\",0,0,0,\"\"");
    // Without a cursor row the setters change nothing.
    EXPECT_EQ(Run("l.id = 5; l.icon = 2; l.flags = 1; l.text = 'x'; [l.id, l.icon, l.flags, "
                  "l.text, l.count].join()"),
              "0,0,0,,0");
}

TEST_F(JsGuiText, InsertFillsMissingValuesWithZeroAndTheCursorFollowsTheNewRow) {
    ASSERT_EQ(Run("l.insert('alone'); [l.count, l.id, l.icon, l.flags, l.text].join()"),
              "1,0,0,0,alone");
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg, GuiMsg_ListInsert);
    EXPECT_EQ(sent[0].text, "alone");
    EXPECT_EQ(sent[0].row.id, 0);
    EXPECT_EQ(sent[0].row.icon, 0);
    EXPECT_EQ(sent[0].row.flags, 0u);

    // text, id (unsigned), icon, flags
    ASSERT_EQ(Run("l.insert('full', 3000000000, 4, 2); [l.count, l.id, l.icon, l.flags, l.text]"
                  ".join()"),
              "2,3000000000,4,2,full");
    ASSERT_EQ(Run("l.insert('neg', -1); l.id"), "4294967295");
    EXPECT_EQ(Run("l.insert()"), "<throw: Error: too few arguments>");
    EXPECT_EQ(Run("l.insert('x', 1, 'icon')"), "<throw: Error: can't convert NaN to an integer>");
    EXPECT_EQ(Query(GuiMsg_ListCount), 3);
}

TEST_F(JsGuiText, AnIdReadsBackUnsignedThroughIdAndSignedThroughSelId) {
    ASSERT_EQ(Run("l.insert('a'); l.insert('b'); l.goPos(1)"), "true");
    ASSERT_EQ(Run("l.id = 3000000000; l.id"), "3000000000");
    EXPECT_EQ(Query(GuiMsg_ListCurId), int32_t(3000000000u));
    EXPECT_EQ(Run("l.selId"), "0");  // nothing selected yet
    ASSERT_EQ(Run("l.select(1); [l.selection, l.selId, l.selTxt].join()"), "1,-1294967296,b");

    // The written id is taken modulo 2^32; NaN counts as 0.
    struct Case {
        const char* value;
        const char* id;
    };
    const Case cases[] = {
        {"-1", "4294967295"}, {"4294967296 + 7", "7"}, {"'12'", "12"}, {"'abc'", "0"}, {"2.9", "2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run(std::string("l.goPos(0); l.id = ") + c.value + "; l.id"), c.id) << c.value;
}

TEST_F(JsGuiText, AValueThatCannotBeConvertedChangesNothingAndTheScriptGoesOn) {
    ASSERT_EQ(Run("l.insert('row', 9, 3, 1); l.select(0); l.id"), "9");
    Take();
    EXPECT_EQ(Run("l.id = Symbol(); l.id = {valueOf() { throw 1; }}; l.icon = 'abc';"
                  "l.icon = 1e10; l.flags = Infinity; l.text = Symbol(); l.selection = NaN;"
                  "[l.id, l.icon, l.flags, l.text, l.selection].join()"),
              "9,3,1,row,0");
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(log_.all().empty()) << AllLines();
}

TEST_F(JsGuiText, WritingAReadOnlyPropertyChangesNothing) {
    ASSERT_EQ(Run("l.insert('a', 5); l.select(0)"), "undefined");
    Take();
    EXPECT_EQ(Run("l.count = 9; l.selId = 1; l.selTxt = 'z'; [l.count, l.selId, l.selTxt]"
                  ".join()"),
              "1,5,a");
    EXPECT_TRUE(Take().empty());
}

TEST_F(JsGuiText, TheCursorMethodsAndPropertiesWalkAndEditTheRows) {
    ASSERT_EQ(Run("['a', 'b', 'c'].forEach((s, i) => l.insert(s, i + 1)); l.count"), "3");
    EXPECT_EQ(Run("[l.goFirst(), l.text, l.goNext(), l.text, l.goLast(), l.text, l.goNext(), "
                  "l.text, l.goLast(), l.goPrev(), l.text, l.goPos(1), l.id, l.goPos(3), "
                  "l.goPos(-1)].join()"),
              "true,a,true,b,true,c,false,,true,true,b,true,2,false,false");
    // Editing the cursor row.
    EXPECT_EQ(Run("l.goPos(2); l.text = 'C2'; l.icon = 4; l.flags = 3; l.id = 30;"
                  "[l.text, l.icon, l.flags, l.id].join()"),
              "C2,4,3,30");
    // A text longer than the widget keeps reads back as its first 255 characters.
    EXPECT_EQ(Run("l.text = 'y'.repeat(300); l.text.length + ',' + l.text[254]"), "255,y");
    // selection writes select; advance moves the selection (1 = wrap), select and clear.
    EXPECT_EQ(Run("l.selection = 2; l.selTxt.length"), "255");
    EXPECT_EQ(Run("l.advance(1, 1); [l.selection, l.selTxt, l.selId].join()"), "0,a,1");
    EXPECT_EQ(Run("l.advance(-1); l.selection"), "0");  // no wrap without flags
    EXPECT_EQ(Run("l.select(9); l.selection"), "-1");
    EXPECT_EQ(Run("l.clear(); [l.count, l.goFirst()].join()"), "0,false");
    EXPECT_EQ(Codes(Take()).find("FF7E:0") != std::string::npos, true);
}

TEST_F(JsGuiText, SetColumnsTakesNullOrAnArrayOfIntegers) {
    ASSERT_EQ(Run("l.setColumns(null)"), "undefined");
    auto sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg, GuiMsg_ListColumns);
    EXPECT_EQ(sent[0].p1, 0u);
    EXPECT_FALSE(sent[0].has_p3);

    ASSERT_EQ(Run("l.setColumns([])"), "undefined");
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg, GuiMsg_ListColumns);
    EXPECT_EQ(sent[0].p1, 0u);

    // Items that cannot be read or converted count as 0.
    ASSERT_EQ(Run("var cols = [100, 'x', 2.6, , -5]; Object.defineProperty(cols, 5, "
                  "{get() { throw 1; }}); l.setColumns(cols)"),
              "undefined");
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].p1, 6u);
    EXPECT_EQ(sent[0].columns, (std::vector<int32_t>{100, 0, 3, 0, -5, 0}));

    // More widths than the widget takes: the count goes as it is (the widget shows no columns),
    // and a vast length neither sizes a buffer nor walks its items.
    ASSERT_EQ(Run("l.setColumns([1, 2, 3, 4, 5, 6, 7, 8, 9]); var big = []; "
                  "big.length = 4294967295; l.setColumns(big)"),
              "undefined");
    EXPECT_EQ(Codes(Take()), "FF85:9 FF85:-1");

    for (const char* call : {"l.setColumns()", "l.setColumns(undefined)", "l.setColumns(5)",
                             "l.setColumns({length: 2, 0: 1, 1: 2})", "l.setColumns('12')"})
        EXPECT_EQ(Run(std::string("try { ") + call + "; 'went on' } catch (e) { 'caught' }"),
                  "<stopped>")
            << call;
    EXPECT_TRUE(Take().empty());
}

TEST_F(JsGuiText, ADeadObjectStopsTheScriptWithoutALogLine) {
    ASSERT_EQ(Run("l.insert('a'); var reached = [];"
                  "function viaMethod() { l.destroy(); l.insert('b'); reached.push('m'); }"
                  "function viaRead() { var n = l.count; reached.push('r'); }"
                  "function viaWrite() { l.id = 5; reached.push('w'); }"
                  "function viaLabel() { lb.destroy(); lb.setText('x'); reached.push('t'); }"
                  "function viaLabelStyle() { lb.setProps({color: 1}); reached.push('s'); }"),
              "undefined");
    Take();
    log_.clear();
    for (const char* fn : {"viaMethod", "viaRead", "viaWrite", "viaLabel", "viaLabelStyle"})
        EXPECT_FALSE(Call(fn)) << fn;
    EXPECT_EQ(Run("reached.length"), "0");
    EXPECT_TRUE(log_.all().empty()) << AllLines();
    // Only the destroy messages reached the widgets.
    for (const Sent& s : Take()) EXPECT_EQ(s.msg, uint32_t(GuiMsg_Destroy)) << std::hex << s.msg;
    // The methods of one object on another kind of `this` fail the same way.
    EXPECT_EQ(Run("var m = t.newList(null, 0, 0, 10, 10, ''); m.insert.call({}, 'x')"),
              "<stopped>");
    EXPECT_EQ(Run("Object.getOwnPropertyDescriptor(m, 'count').get.call(Object.create(m))"),
              "<stopped>");
}

TEST_F(JsGuiText, AnObjectDestroyedWhileItsStyleIsReadGetsNothingMore) {
    // The getter of bgcolor destroys the list and makes a new one, which may get the same handle.
    ASSERT_EQ(Run("var other; var style = { color: 1, get bgcolor() { l.destroy();"
                  "other = t.newList(null, 0, 0, 10, 10, ''); return 2; }, selcolor: 3 };"
                  "try { l.setProps(style); 'went on' } catch (e) { 'caught' }"),
              "<stopped>");
    std::string codes;
    for (const Sent& s : Take())
        if (s.msg != GuiMsg_Destroy) codes += Codes({s}) + " ";
    EXPECT_EQ(codes, "FF74:1 ");
    // Nothing of the rest reached the new list either.
    EXPECT_EQ(Run("typeof other.insert"), "function");
    EXPECT_EQ(Run("other.insert('x'); other.goFirst(); other.text"), "x");

    // The same for an argument whose conversion destroys the object.
    EXPECT_EQ(Run("other.insert({toString() { other.destroy(); return 'y'; }})"), "<stopped>");
}

}  // namespace
