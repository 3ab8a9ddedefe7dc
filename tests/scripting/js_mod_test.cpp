// The script object `mod`: its shape and constants, the range checks in front of the back ends
// (out of range answers false and sends nothing), the 1-based channel and unit numbers reaching
// the back ends 0-based, conversion failures, and the two configuration reads. The back ends are
// the real ones; their frames are captured by the send sink instead of a bus.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/modules/mod_manager.h"
#include "tests/scripting/js_context.h"
#include "tests/scripting/js_log_capture.h"

namespace {

// Runs script snippets and checks two things: the text a snippet evaluates to and the frames that
// leave because of it. The fixture installs its own ModManager, defines the script object in its
// context and names Record as the sink, which appends to one static list. Take empties that list,
// so a case compares just what was sent since the last Take. Cases that need a reachable module
// first call WorkingFirstFader, which writes the manager's state directly while holding Mod_Lock.
struct Sent {
    uint32_t id;
    std::vector<uint8_t> data;
    bool operator==(const Sent&) const = default;
};

// Record is a free function with no fixture to write to, so the list is static. It outlives a
// single test, which is why SetUp clears it.
std::vector<Sent>& Frames() {
    static std::vector<Sent> frames;
    return frames;
}

// Copies just the first f.length bytes, so comparing two Sent values checks the payload length as
// well as its bytes.
void Record(const CanFrame& f) {
    Frames().push_back({f.identifier, {f.data, f.data + f.length}});
}

// The identifier expected on a frame: module address from bit 18 up, a fixed 0x7000, and the
// command in the low byte. IdTo(0x10, 0x30) is 0x400000 | 0x7000 | 0x30 = 0x407030.
uint32_t IdTo(uint8_t addr, uint8_t cmd) {
    return uint32_t(addr) << 18 | 0x7000 | cmd;
}

class ModObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(js.ready());
        ASSERT_NE(Js_DefineMod(js.cx(), js.global()), nullptr);
        Mod_SetSendSink(mm, &Record);
        // Cleared last, so that nothing sent or logged while the object was being set up counts
        // towards a test.
        Frames().clear();
        capture.clear();
    }

    // Channel c (1-based) served by strip `strip` of the Working fader module 1:0.
    void WorkingFirstFader(unsigned c, uint8_t strip) {
        std::lock_guard<std::recursive_mutex> lock(Mod_Lock());
        ModState& m = mm.state[0x10];
        m.state = kModWorking;
        m.analog_count = 4;
        // Four strips of sixteen keys each, in line with key bytes that carry the strip in the
        // high half and the key in the low half.
        m.key_count = 64;
        mm.chmap[0x10].count = 4;
        // The map keeps the 1-based channel number, while mm.ch is indexed from 0: for channel 3
        // the entry holds 3 and the record is mm.ch[2].
        mm.chmap[0x10].entry[strip] = uint8_t(c);
        ModChannel& ch = mm.ch[c - 1];
        ch.has1 = true;
        ch.addr1 = 0x10;
        ch.strip1 = strip;
    }
    std::vector<Sent> Take() {
        std::vector<Sent> out;
        // Swapping hands the frames out and leaves the list empty for the next check in one step.
        out.swap(Frames());
        return out;
    }

    // The back ends reach this test's own manager while it is installed.
    std::unique_ptr<ModManager> owned_ = std::make_unique<ModManager>();
    ModManager& mm = *owned_;
    // Members are destroyed in reverse order, so the script context goes while the manager is
    // still installed, and the manager itself goes last.
    ModInstallation installed_{mm};
    js_test::JsContext js;
    js_test::JsLogCapture capture;
};

TEST_F(ModObjectTest, ShapeNativesInOrderAndReadOnlyConstants) {
    // Property names come in the order they were created, so this string pins the order of
    // definition too. The digit is the function's length, not the fewest arguments it takes:
    // setProdText shows 2 but is called with one argument further down.
    EXPECT_EQ(js.EvalString("Object.getOwnPropertyNames(mod).filter(n => typeof mod[n] == "
                            "'function').map(n => n + mod[n].length).join()"),
              "setChnText2,setChnKeyLed3,setChnIcon2,setChnFader2,setPhoneIcon3,setMasterKeyLed2,"
              "setProdText2,setProdIcon1,setProdCBG2,setProdLED2,setIcomKeyLed2,setIcomLed2,"
              "setIcomOled3,setIcomMenu1,setGpioOut3,getChnKey2,getChnFader1,getPhoneKey2,"
              "getMasterKey1,getProdKey1,getIcomKey1,getIcomBtn1,getIcomType0,getGpioIn2,"
              "getChnConfig0,getPhoneConfig0,comboPresent0,enterCapture0,testBegin0,testEnd0,"
              "testSetKeyLed3,testSetDispText3,testSetIcon4,testSetCBG3");
    EXPECT_EQ(js.EvalString("[mod.LEFT, mod.RIGHT, mod.CENTER, mod.SCROLL, mod.BLINK, mod.ISYNC]"
                            ".join()"),
              "0,1,2,4,8,1");
    // Read-only and permanent: neither an assignment nor a delete changes them.
    EXPECT_EQ(js.EvalString("mod.SCROLL = 7; delete mod.BLINK; [mod.SCROLL, mod.BLINK].join()"),
              "4,8");
    // The directive takes effect because it opens a function body; in strict mode the same
    // assignment throws.
    EXPECT_EQ(js.EvalString("(() => { 'use strict'; try { mod.LEFT = 3; return 'no'; } "
                            "catch (e) { return 'threw'; } })()"),
              "threw");
    EXPECT_EQ(js.EvalString("var d = Object.getOwnPropertyDescriptor(mod, 'CENTER');"
                            "[d.writable, d.configurable].join()"),
              "false,false");
}

TEST_F(ModObjectTest, OutOfRangeArgumentsAnswerFalseAndSendNothing) {
    // Channel 1 is served by a working module, so a call such as setChnKeyLed(1, 16, 1) has a
    // valid target and it is the key number 16 that is refused.
    WorkingFirstFader(1, 0);
    const char* const calls[] = {
        "mod.setChnText(0, 'x')",
        "mod.setChnText(65, 'x')",
        "mod.setChnKeyLed(0, 1, 1)",
        "mod.setChnKeyLed(1, 16, 1)",
        "mod.setChnKeyLed(1, 1, 256)",
        "mod.setChnKeyLed(1, -1, 1)",
        "mod.setChnIcon(65, 1)",
        "mod.setChnIcon(1, 256)",
        "mod.setChnFader(0, 0)",
        "mod.setPhoneIcon(0, 0, 1)",
        "mod.setPhoneIcon(16, 0, 1)",
        "mod.setPhoneIcon(1, 24, 1)",
        "mod.setPhoneIcon(1, 0, 256)",
        "mod.setMasterKeyLed(96, 1)",
        "mod.setMasterKeyLed(0, 256)",
        "mod.setProdIcon(256)",
        "mod.setProdCBG(16, 1)",
        "mod.setProdCBG(0, 65536)",
        "mod.setProdLED(16, 1)",
        "mod.setIcomKeyLed(256, 1)",
        "mod.setIcomLed(-1, 1)",
        "mod.setIcomOled(-1, 0, 'x')",
        "mod.setGpioOut(8, 0, 1)",
        "mod.setGpioOut(0, 8, 1)",
        "mod.getChnKey(0, 0)",
        "mod.getChnKey(1, 16)",
        "mod.getPhoneKey(16, 0)",
        "mod.getPhoneKey(1, 32)",
        "mod.getMasterKey(256)",
        "mod.getProdKey(-1)",
        "mod.getIcomKey(256)",
        "mod.getIcomBtn(256)",
        "mod.getGpioIn(8, 0)",
        "mod.getGpioIn(0, -1)",
        "mod.testSetKeyLed(256, 0, 0)",
        "mod.testSetKeyLed(0, 65, 0)",
        "mod.testSetDispText(0, 256, 'x')",
        "mod.testSetIcon(0, 0, 256, 0)",
        "mod.testSetCBG(0, 0, 65536)",
    };
    for (const char* call : calls) EXPECT_EQ(js.EvalString(call), "false") << call;
    EXPECT_TRUE(Take().empty());
    std::lock_guard<std::recursive_mutex> lock(Mod_Lock());
    // Channels 1 and 64, the neighbours of the refused numbers 0 and 65, still have empty text.
    EXPECT_EQ(mm.ch[0].text.shown[0], '\0');
    EXPECT_EQ(mm.ch[63].text.shown[0], '\0');
}

TEST_F(ModObjectTest, ChannelNumbersReachTheBackEndsZeroBased) {
    // Channel 3 on strip 1 makes the 1-based number, the index 2 and the strip all different, so
    // mixing them up changes the result.
    WorkingFirstFader(3, 1);
    // Key 2 of channel 3: strip 1 of module 1:0, key byte 1 << 4 | 2.
    EXPECT_EQ(js.EvalString("mod.setChnKeyLed(3, 2, 0xFF)"), "true");
    EXPECT_EQ(Take(), (std::vector<Sent>{{IdTo(0x10, 0x30), {0x12, 0xFF}}}));
    // An unchanged state sends nothing and still answers true.
    EXPECT_EQ(js.EvalString("mod.setChnKeyLed(3, 2, 0xFF)"), "true");
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(js.EvalString("mod.setChnText(3, 'ABC', mod.RIGHT)"), "true");
    {
        std::lock_guard<std::recursive_mutex> lock(Mod_Lock());
        // The explicit length matters, because a string built from the pointer alone would stop at
        // the first NUL. Right alignment of three characters in ten cells leaves 10 - 3 = 7 NUL
        // bytes in front.
        EXPECT_EQ(std::string(mm.ch[2].text.shown, 10), std::string("\0\0\0\0\0\0\0ABC", 10));
    }
    // Key reads: key 7 of channel 3 is key 0x17 of the module.
    Mod_SetKeyBit(mm.state[0x10], 0x17, true);
    // Key 6 shows that just the one bit is read, and channel 4, which has no strip, answers false
    // for the same key.
    EXPECT_EQ(
        js.EvalString("[mod.getChnKey(3, 7), mod.getChnKey(3, 6), mod.getChnKey(4, 7)].join()"),
        "true,false,false");
}

TEST_F(ModObjectTest, FaderLevelsAndTheIgnoredThirdArgument) {
    // An out-of-range channel reads as level 0 here, not false, and so differs from a valid
    // channel without a fader.
    EXPECT_EQ(js.EvalString("mod.getChnFader(0)"), "0");
    EXPECT_EQ(js.EvalString("mod.getChnFader(65)"), "0");
    EXPECT_EQ(js.EvalString("mod.getChnFader(1)"), "-1000000");  // no fader assigned
    // Motorised, untouched first fader: the level goes out as a motor target, with or without
    // the third argument.
    WorkingFirstFader(2, 0);
    {
        std::lock_guard<std::recursive_mutex> lock(Mod_Lock());
        mm.state[0x10].motorised = 1;
        mm.ch[1].flags |= kChMotor1;
    }
    EXPECT_EQ(js.EvalString("mod.setChnFader(2, 0)"), "true");
    const auto plain = Take();
    // Moves away from 0 first, so the next call is a change of level again and its frame can be
    // compared with the plain one.
    EXPECT_EQ(js.EvalString("mod.setChnFader(2, -10, true)"), "true");
    EXPECT_EQ(js.EvalString("mod.setChnFader(2, 0, true)"), "true");
    auto flagged = Take();
    // The sizes are asserted, not merely expected, because the lines below index into both lists.
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(flagged.size(), 2u);
    EXPECT_EQ(flagged[1], plain[0]);
    EXPECT_EQ(plain[0].id, IdTo(0x10, 0x48));
}

TEST_F(ModObjectTest, ConversionFailuresFailTheCall) {
    for (const char* call :
         {"mod.setChnText()", "mod.setChnKeyLed(1, 2)", "mod.getChnKey(1)",
          "mod.setChnFader(1, Symbol('x'))", "mod.testSetIcon(0, 0, 0)", "mod.setIcomOled(0, 0)"}) {
        SCOPED_TRACE(call);
        // A missing or unconvertible argument makes the script itself fail, unlike an out-of-range
        // number, which gives an ordinary false.
        EXPECT_FALSE(js.Eval(call));
    }
    // Optional arguments may be left out.
    EXPECT_EQ(js.EvalString("mod.setProdText('x')"), "true");
    EXPECT_EQ(js.EvalString("mod.setIcomMenu(0)"), "true");
}

TEST_F(ModObjectTest, ChannelConfigurationIsSixtyFourCodes) {
    WorkingFirstFader(1, 0);
    WorkingFirstFader(64, 1);
    // The variable c is global in the context, so the next evaluation can still use it. A length
    // of 64 also shows that codes of 0 do not cut the string short.
    EXPECT_EQ(js.EvalString("var c = mod.getChnConfig(); c.length"), "64");
    EXPECT_EQ(js.EvalString("[c.charCodeAt(0), c.charCodeAt(1), c.charCodeAt(63)].join()"),
              "1,0,1");
    {
        std::lock_guard<std::recursive_mutex> lock(Mod_Lock());
        // The channels stay assigned; setting the capture flag alone turns all the codes to 0.
        mm.capture = true;
    }
    EXPECT_EQ(js.EvalString("mod.getChnConfig().split('').every(ch => ch.charCodeAt(0) == 0)"),
              "true");
}

TEST_F(ModObjectTest, PhoneConfigurationNullEmptyOrServer) {
    {
        std::lock_guard<std::recursive_mutex> lock(Mod_Lock());
        mm.phone[0].has = true;
        mm.phone[0].addr = 0x30;
        std::strcpy(mm.phone[0].host, "10.0.0.9");
        std::strcpy(mm.phone[0].user, "op");
        std::strcpy(mm.phone[0].password, "p@ss");
        // An entry with an address but no host, which must read as an empty string, not null.
        mm.phone[4].has = true;
        mm.phone[4].addr = 0x31;
    }
    // Fifteen entries, index 0 to 14, for the phone numbers 1 to 15 that the range checks accept.
    EXPECT_EQ(js.EvalString("var p = mod.getPhoneConfig(); [p.length, p[0], p[1], p[4] === '', "
                            "p[14]].join('|')"),
              "15|10.0.0.9,op,p@ss||true|");
    // join writes null and an empty string alike, so null has to be tested by itself.
    EXPECT_EQ(js.EvalString("[p[1] === null, p[14] === null].join()"), "true,true");
    {
        std::lock_guard<std::recursive_mutex> lock(Mod_Lock());
        mm.capture = true;
    }
    EXPECT_EQ(js.EvalString("mod.getPhoneConfig().every(e => e === null)"), "true");
}

TEST_F(ModObjectTest, TestModeNativesAnswerWhetherTestModeIsOn) {
    // With the module working, the false below comes from test mode being off and not from an
    // unreachable module.
    WorkingFirstFader(1, 0);
    EXPECT_EQ(js.EvalString("mod.testSetKeyLed(0x10, 3, 1)"), "false");
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(js.EvalString("mod.getIcomType()"), "-1");
    EXPECT_EQ(js.EvalString("mod.testBegin()"), "true");
    // Drops whatever starting test mode may have sent, so the next Take holds the lamp frame
    // alone.
    Take();
    {
        std::lock_guard<std::recursive_mutex> lock(Mod_Lock());
        // Set again so that the lamp call does not depend on what testBegin did to the module's
        // state.
        mm.state[0x10].state = kModWorking;
    }
    EXPECT_EQ(js.EvalString("mod.testSetKeyLed(0x10, 3, 1)"), "true");
    // The test call names the module and its key directly, so key 3 goes out as byte 3 with no
    // strip added.
    EXPECT_EQ(Take(), (std::vector<Sent>{{IdTo(0x10, 0x30), {3, 1}}}));
    EXPECT_EQ(js.EvalString("mod.testEnd()"), "true");
    const auto lines = capture.all();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::make_pair(6, std::string("script initiated test mode"))),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::make_pair(6, std::string("script finished test mode"))),
              lines.end());
}

TEST_F(ModObjectTest, EnterCaptureOnceAndLogged) {
    EXPECT_EQ(js.EvalString("mod.enterCapture()"), "true");
    EXPECT_TRUE(Mod_InCapture());
    // A repeated call while already in capture still answers true and is logged again, hence the
    // count of 2 below.
    EXPECT_EQ(js.EvalString("mod.enterCapture()"), "true");
    EXPECT_TRUE(Mod_InCapture());
    size_t logged = 0;
    for (const auto& [level, text] : capture.all())
        logged += level == 6 && text == "script initiated capture mode";
    EXPECT_EQ(logged, 2u);
}

}  // namespace
