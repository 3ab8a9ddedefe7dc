// The surface back ends as the scripts and the user modules call them: what they store, what
// they send and when, their answers, and their range checks.
#include <gtest/gtest.h>

#include <cmath>

#include "common/platform/clock.h"
#include "tests/modules/mod_records_support.h"

namespace records_test {
namespace {

// Gives these cases their own suite name on top of the RecordsTest fixture. Take, TakeFaderEvents
// and TakeMsgs return what has been queued and empty it, so a bare call to one of them in a case
// discards output of the setup, and the next check sees just what the calls after it produced.
class ModApiTest : public RecordsTest {};

TEST_F(ModApiTest, ChannelTextWaitsForTheModuleAndIsShownOnActivation) {
    // Numbers in a map are one-based channels, and adding 64 names the second fader of the same
    // channel. Strip 1 of 0x11 is thus the first fader of channel 5 and strip 0 of 0x12 its second
    // (69 - 64 = 5). The back ends count channels from zero, so both strips answer to index 4.
    Map(0x11, {0, 5});
    Map(0x12, {69});
    ASSERT_TRUE(Mod_SetChnText(4, "Vocals", 0));
    EXPECT_TRUE(Take().empty()) << "modules absent: only stored";
    EXPECT_FALSE(Mod_SetChnText(5, "Nobody", 0)) << "channel 6 has no first fader";

    ModState& first = Working(0x11, 2);
    Working(0x12, 1);
    Mod_Activate(mm, first);
    Mod_Activate(mm, mm.state[0x12]);
    auto sent = Take();
    EXPECT_EQ(FieldText(sent, 0x11, 1), "Vocals");
    EXPECT_EQ(FieldText(sent, 0x12, 0), "Vocals");

    // Present now: a change goes out at once to both strips.
    ASSERT_TRUE(Mod_SetChnText(4, "Choir", kTextRight));
    sent = Take();
    EXPECT_EQ(FieldText(sent, 0x11, 1), "Choir");
    EXPECT_EQ(FieldText(sent, 0x12, 0), "Choir");
}

// Arguments run key, channel index, value. Index 2 is channel 3, on strip 1 of 0x11 and, through
// 67 - 64, on strip 0 of 0x12. The LED number carries the strip in its high nibble and the key in
// the low one: strip 1, key 11 gives 0x1B, strip 0 gives 0x0B. Keys end at 15 and channels at
// index 63.
TEST_F(ModApiTest, ChannelKeyLedSendsOnlyChanges) {
    Working(0x11, 2);
    Working(0x12, 2);
    Map(0x11, {0, 3});
    Map(0x12, {67});
    ASSERT_TRUE(Mod_SetChnKeyLed(11, 2, 0x80));
    EXPECT_EQ(Take(), (std::vector<Cmd>{{0x11, 0x30, {0x1B, 0x80}}, {0x12, 0x30, {0x0B, 0x80}}}));
    EXPECT_TRUE(Mod_SetChnKeyLed(11, 2, 0x80)) << "unchanged still answers true";
    EXPECT_TRUE(Take().empty()) << "and sends nothing";
    EXPECT_FALSE(Mod_SetChnKeyLed(16, 2, 1));
    EXPECT_FALSE(Mod_SetChnKeyLed(1, 64, 1));
}

TEST_F(ModApiTest, ChannelBackEndsAnswerFalseOutOfRangeInCaptureAndWithoutFirstFader) {
    Working(0x11, 1);
    Map(0x11, {1});
    // The lambdas capture nothing, so they convert to plain function pointers and calls with
    // different signatures fit one table. Each entry uses an index just past its range or further
    // out; the argument order differs between back ends, so check which position holds the index
    // before adding one.
    struct Case {
        const char* what;
        bool (*call)();
    };
    const Case cases[] = {
        {"text 64", [] { return Mod_SetChnText(64, "x", 0); }},
        {"icon 200", [] { return Mod_SetChnIcon(200, 1, 0); }},
        {"fader 64", [] { return Mod_SetChnFader(64, 0); }},
        {"key 64", [] { return Mod_GetChnKey(64, 0); }},
        {"phone icon unit 15", [] { return Mod_SetPhoneIcon(15, 0, 1, 0); }},
        {"phone key unit 15", [] { return Mod_GetPhoneKey(0, 15); }},
        {"phone config unit 15",
         [] {
             std::string s;
             return Mod_GetPhoneConfig(15, &s);
         }},
        {"master led 96", [] { return Mod_SetMasterKeyLed(1, 96); }},
        {"prod cbg 14", [] { return Mod_SetProdCBG(14, 1); }},
        {"prod led 8", [] { return Mod_SetProdLED(1, 8); }},
        {"icom key led 10", [] { return Mod_SetIcomKeyLed(1, 10); }},
        {"icom oled area 10", [] { return Mod_SetIcomOled(10, 0, "x"); }},
        {"icom oled line 2", [] { return Mod_SetIcomOled(0, 2, "x"); }},
        {"gpio byte 8", [] { return Mod_SetGpioOut(8, 0, true); }},
        {"gpio bit 8", [] { return Mod_GetGpioIn(0, 8); }},
        {"user 15", [] { return Mod_UserSetKeyLed(1, 15, 0); }},
        {"user key 10", [] { return Mod_UserSetKeyText(10, 0, "x"); }},
        {"user colour key 10", [] { return Mod_UserSetKeyColorA(10, 1, 0); }},
        {"user text 15", [] { return Mod_UserSetText(15, "x", 0); }},
        {"acc 15", [] { return Mod_AccSetText(15, "x"); }},
        {"acc button 10", [] { return Mod_AccSetKeyLed(1, 0, 10); }},
        {"acc key text 4", [] { return Mod_AccSetKeyText(4, 0, "x"); }},
        {"acc colour key 4", [] { return Mod_AccSetKeyColorB(0, 1, 4); }},
        {"mapped key button 10", [] { return Mod_UserGetMappedKey(0, 10); }},
    };
    for (const Case& c : cases) EXPECT_FALSE(c.call()) << c.what;
    // A refused call must also leave the bus untouched, not just answer false.
    EXPECT_TRUE(Take().empty());

    // Succeeds first with the same arguments, so the refusal that follows can come from capture
    // mode alone.
    EXPECT_TRUE(Mod_SetChnText(0, "x", 0));
    mm.capture = true;
    EXPECT_FALSE(Mod_SetChnText(0, "x", 0));
    EXPECT_FALSE(Mod_SetChnIcon(0, 3, 1));
    EXPECT_FALSE(Mod_SetChnFader(0, 0));
    // With no level to give, the getter answers the marker value -1000000 instead of a level in
    // dB.
    EXPECT_EQ(Mod_GetChnFader(0), -1000000);
    // The configuration is one byte per channel, 64 in all, and reads as all zero during capture.
    // Afterwards byte 0 is 1 again, because channel 1 is mapped and the mapping was kept.
    EXPECT_EQ(Mod_GetChnConfig(), std::string(64, '\0'));
    mm.capture = false;
    std::string expected(64, '\0');
    expected[0] = '\1';
    EXPECT_EQ(Mod_GetChnConfig(), expected);
}

TEST_F(ModApiTest, UnmotorisedFaderFarFromTheLevelGetsAPassPositionWithArrows) {
    ModState& m = Working(0x11, 1);
    Working(0x12, 1);
    Map(0x11, {1});
    Map(0x12, {65});
    Mod_Activate(mm, m);
    // Puts the physical fader at 30000, the position that the distances below are measured from.
    Mod_OnAnalog(mm, m, 0, 30000);
    TakeFaderEvents();
    Take();
    ASSERT_EQ(mm.ch[0].position1, 30000);

    // Less than 1024 positions away: the level is taken as reached, no pass position.
    const double near_db = Mod_FaderPosToDb(31000, 0);
    ASSERT_TRUE(Mod_SetChnFader(0, near_db));
    EXPECT_EQ(mm.ch[0].pass, 0);
    EXPECT_TRUE(Take().empty());

    // The setter takes dB and converts back to a position, which may round. The expected target
    // therefore goes through the same two conversions rather than being taken as exactly 40000.
    const double target_db = Mod_FaderPosToDb(40000, 0);
    const uint16_t target = Mod_DbToFaderPos(target_db, 0);
    ASSERT_TRUE(Mod_SetChnFader(0, target_db));
    // A nonzero pass means the channel waits for the user to move the fader past that position. An
    // odd value marks a target above the fader, an even one a target below it, so the direction is
    // kept in the lowest bit.
    EXPECT_EQ(mm.ch[0].pass, target | 1);
    const auto sent = Take();
    EXPECT_TRUE(Has(sent, {0x11, 0x33, {0, 0x08, 0x1C, 0x2A, 0x08, 0x08}})) << "up arrow";
    EXPECT_TRUE(Has(sent, {0x12, 0x33, {0, 0x08, 0x1C, 0x2A, 0x08, 0x08}})) << "on both strips";
    auto events = TakeFaderEvents();
    // One event for two setter calls: the earlier near-level call posted none, since its events
    // were not drained before this point. The event names the channel from one, so index 0 appears
    // as fader 1.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fader, 1);
    EXPECT_NEAR(events[0].level, Mod_FaderPosToDb(target | 1, 0), 1e-9);
    EXPECT_NEAR(Mod_GetChnFader(0), Mod_FaderPosToDb(target | 1, 0), 1e-9)
        << "reads the pending level";

    // Below the target nothing is posted; past it the arrows go and the fader is followed.
    Mod_OnAnalog(mm, m, 0, 35000);
    // 35000 is still short of the target near 40000, so the wait goes on and the script's level
    // stands. 41000 crosses it, which clears pass and posts the fader's real position.
    EXPECT_TRUE(TakeFaderEvents().empty());
    Mod_OnAnalog(mm, m, 0, 41000);
    EXPECT_EQ(mm.ch[0].pass, 0);
    events = TakeFaderEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NEAR(events[0].level, Mod_FaderPosToDb(41000, 0), 1e-9);
    EXPECT_FALSE(Only(Take(), 0x33).empty()) << "the channel number is back";
}

TEST_F(ModApiTest, PassPositionDownwardIsEvenAndCancelledWhenTheLevelComesBack) {
    ModState& m = Working(0x11, 1);
    Map(0x11, {1});
    Mod_Activate(mm, m);
    Mod_OnAnalog(mm, m, 0, 50000);
    TakeFaderEvents();
    Take();
    ASSERT_TRUE(Mod_SetChnFader(0, -1000));  // far below: position 0
    // Zero already means that no wait is pending, so a downward target of position 0 has to be
    // moved to the next even value or the wait would be lost.
    EXPECT_EQ(mm.ch[0].pass, 2) << "an even pass position of 0 becomes 2";
    EXPECT_TRUE(Has(Take(), {0x11, 0x33, {0, 0x08, 0x08, 0x2A, 0x1C, 0x08}}));
    TakeFaderEvents();
    // Setting it back near the fader ends the wait and posts the fader's own level.
    ASSERT_TRUE(Mod_SetChnFader(0, Mod_FaderPosToDb(50000, 0)));
    EXPECT_EQ(mm.ch[0].pass, 0);
    const auto events = TakeFaderEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NEAR(events[0].level, Mod_FaderPosToDb(50000, 0), 1e-9);
}

TEST_F(ModApiTest, MotorisedFadersAreDrivenUnlessTouched) {
    // The third argument carries the sub-type in its high nibble; 0x10 makes these four-fader
    // modules motorised, so the level goes out as a motor target and no pass position is needed.
    Working(0x11, 1, 0x10);
    Working(0x12, 1, 0x10);
    Map(0x11, {1});
    Map(0x12, {65});
    Mod_Activate(mm, mm.state[0x11]);
    Mod_Activate(mm, mm.state[0x12]);
    Take();
    const double level = Mod_FaderPosToDb(0x8000, 0);
    const uint16_t p = Mod_DbToFaderPos(level, 0);
    ASSERT_TRUE(Mod_SetChnFader(0, level));
    // The motor frame holds the strip, the position with its high byte first, then 0x80.
    EXPECT_EQ(Only(Take(), 0x48),
              (std::vector<Cmd>{{0x11, 0x48, {0, uint8_t(p >> 8), uint8_t(p), 0x80}},
                                {0x12, 0x48, {0, uint8_t(p >> 8), uint8_t(p), 0x80}}}));
    mm.ch[0].flags |= kChTouch2;
    // The level is the same as before, yet the first fader is driven again: unlike key LEDs, motor
    // targets are not dropped when unchanged.
    ASSERT_TRUE(Mod_SetChnFader(0, level));
    EXPECT_EQ(Only(Take(), 0x48).size(), 1u) << "the held second fader is left alone";
    EXPECT_EQ(mm.ch[0].pass, 0);
}

TEST_F(ModApiTest, ChannelIconAndKeysReadThroughBothStrips) {
    ModState& a = Working(0x11, 1);
    ModState& b = Working(0x12, 1);
    Map(0x11, {1});
    Map(0x12, {65});
    ASSERT_TRUE(Mod_SetChnIcon(0, 12, 1));
    EXPECT_EQ(Take(), (std::vector<Cmd>{{0x11, 0x32, {0, 12}}, {0x12, 0x32, {0, 12}}}));
    // Switching the icon off brings the channel number back in its place: 1 on the first strip and
    // 101 on the second.
    ASSERT_TRUE(Mod_SetChnIcon(0, 0, 0));
    auto numbers = Only(Take(), 0x33);
    ASSERT_EQ(numbers.size(), 2u) << "channel number and number + 100";

    // The key bits of the two strips are read together, but not for every key: key 11 counts from
    // the second strip, while key 3 counts from the first alone.
    Mod_SetKeyBit(b, 0x0B, true);  // key 11 on the second strip
    Mod_SetKeyBit(b, 0x03, true);  // key 3 there counts for nothing
    EXPECT_TRUE(Mod_GetChnKey(0, 11));
    EXPECT_FALSE(Mod_GetChnKey(0, 3));
    Mod_SetKeyBit(a, 0x03, true);
    EXPECT_TRUE(Mod_GetChnKey(0, 3));
    // The bit for key 3 is still set here; test mode by itself makes the getter answer false.
    mm.test = true;
    EXPECT_FALSE(Mod_GetChnKey(0, 3));
}

// Master key numbers are shared out over two modules. Key 7 is read from the master itself, while
// 69 falls to the combo with 32 taken off: 69 - 32 = 37, which is 0x25. LEDs shift the same way,
// so 95 goes out as 63, or 0x3F. Numbers from 0x90 read encoder pushes, held in the top bit of the
// encoder value, so 0x91 looks at encoder 1.
TEST_F(ModApiTest, MasterKeysMapOntoMasterAndCombo) {
    ModState& master = Working(0x41, 0);
    ModState& combo = Working(0x71, 2, 0, 8);
    Mod_Activate(mm, master);
    Mod_Activate(mm, combo);
    combo.encoder[1] = 0x8000;  // encoder push 1
    Mod_SetKeyBit(combo, 0x25, true);
    Mod_SetKeyBit(master, 7, true);
    EXPECT_TRUE(Mod_GetMasterKey(0x91));
    EXPECT_FALSE(Mod_GetMasterKey(0x90));
    EXPECT_TRUE(Mod_GetMasterKey(69)) << "Combo key 0x25";
    EXPECT_TRUE(Mod_GetMasterKey(7));
    EXPECT_FALSE(Mod_GetMasterKey(0x98));
    EXPECT_FALSE(Mod_GetMasterKey(300));
    Take();
    ASSERT_TRUE(Mod_SetMasterKeyLed(0xFF, 95));
    EXPECT_EQ(Take(), (std::vector<Cmd>{{0x71, 0x30, {0x3F, 0xFF}}}));
}

// Numbers from 48 are button LEDs and low numbers belong to OLED areas, four to an area. LED 50 is
// button 2, beyond the two fitted; LED 19 is the last of area 4 and LED 20 the first of area 5,
// beyond the five fitted. Values for parts that the sub-type lacks are stored and answered with
// true, but not sent.
TEST_F(ModApiTest, IntercomLedsAndOledTexts) {
    ModState& ic = Working(0xC1, 0, 0x20, 1);  // sub-type 2: 5 OLED areas, 2 button LEDs
    Mod_Activate(mm, ic);
    Take();
    TakeMsgs();
    EXPECT_TRUE(Mod_SetIcomLed(0xFF, 45)) << "no such LED: nothing changes, still true";
    EXPECT_TRUE(Mod_SetIcomLed(0xFF, 53));
    EXPECT_TRUE(Take().empty());
    ASSERT_TRUE(Mod_SetIcomLed(0xFF, 49));
    EXPECT_EQ(Take(), (std::vector<Cmd>{{0xC1, 0x30, {49, 0xFF}}}));
    ASSERT_TRUE(Mod_SetIcomLed(0xFF, 50));
    EXPECT_TRUE(Take().empty()) << "button LED 2 does not exist on sub-type 2";
    EXPECT_EQ(mm.icom.button_led[2], 0xFF) << "but it is kept";
    ASSERT_TRUE(Mod_SetIcomLed(0x22, 19));
    EXPECT_EQ(Take(), (std::vector<Cmd>{{0xC1, 0x30, {19, 0x22}}}));
    ASSERT_TRUE(Mod_SetIcomLed(0x22, 20));
    EXPECT_TRUE(Take().empty()) << "area 5 does not exist";

    ASSERT_TRUE(Mod_SetIcomOled(1, 0, "ABCDEFGHIJKL"));
    auto sent = Take();
    EXPECT_STREQ(mm.icom.area_text[1][0], "ABCDEFGHIJ") << "cut to 10";
    EXPECT_TRUE(Only(sent, 0x3E).size() >= 2u);
    // The high nibble of the first byte is the area, and a low nibble of 0 marks the bar that
    // clears a line.
    for (const Cmd& c : sent)
        EXPECT_NE(c.data[0] & 15, 0) << "no clearing bar before the first text";
    // Same length: only the changed characters.
    ASSERT_TRUE(Mod_SetIcomOled(1, 0, "ABCDEFGHIX"));
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    // The texts differ at index 9 alone, so a single frame for area 1 carries the one new
    // character.
    EXPECT_EQ(sent[0].data[0], 6 | 1 << 4);
    EXPECT_EQ(sent[0].data[3], 'X');
    // Another length: the line is cleared first.
    ASSERT_TRUE(Mod_SetIcomOled(1, 0, "Hi"));
    sent = Take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], (Cmd{0xC1, 0x3E, {1 << 4, 0, 12, 0x60, 13}}));
    EXPECT_TRUE(Mod_SetIcomOled(1, 0, "Hi"));
    EXPECT_TRUE(Take().empty()) << "unchanged";
    ASSERT_TRUE(Mod_SetIcomOled(7, 1, "Later"));
    EXPECT_TRUE(Take().empty()) << "area 7 does not exist on sub-type 2: stored only";
    EXPECT_STREQ(mm.icom.area_text[7][1], "Later");

    const char* menu[4] = {"A", "B", "C", "D"};
    ASSERT_TRUE(Mod_SetIcomMenu(1, menu));
    EXPECT_TRUE(Take().empty()) << "sub-type 2 shows no menu";
    EXPECT_STREQ(mm.icom.menu_text.line[3], "D");
}

TEST_F(ModApiTest, IntercomKeysAndButtons) {
    EXPECT_FALSE(Mod_GetIcomKey(0));
    EXPECT_EQ(Mod_GetIcomType(), -1);
    ModState& ic = Working(0xC1, 0, 0x30, 1);  // sub-type 3: key split 10, 2 button LEDs
    Mod_Activate(mm, ic);
    Mod_SetKeyBit(ic, 4, true);
    Mod_SetKeyBit(ic, 49, true);
    Mod_SetKeyBit(ic, 50, true);
    EXPECT_TRUE(Mod_GetIcomKey(4));
    EXPECT_TRUE(Mod_GetIcomBtn(49));
    EXPECT_FALSE(Mod_GetIcomBtn(50)) << "only two buttons";
    // Key bit 4 is set, as the key getter just showed, so this false comes from the button range
    // and not from a released key.
    EXPECT_FALSE(Mod_GetIcomBtn(4)) << "no OLED areas on sub-type 3";
    ASSERT_TRUE(Mod_SetIcomKeyLed(7, 9));
    // Looks at the last frame because the frames sent on activation have not been drained in this
    // case.
    EXPECT_EQ(Take().back(), (Cmd{0xC1, 0x30, {9, 7}}));
}

// Arguments are byte, bit and state. Each call sends all eight output bytes, so earlier outputs
// are repeated: bit 5 of byte 1 is 0x20 in the first frame, and in the third it is gone while bit
// 0 of byte 7 stays. No module needs to be Working.
TEST_F(ModApiTest, GpioOutputsAreSentAsOneInterfaceFrame) {
    ASSERT_TRUE(Mod_SetGpioOut(1, 5, true));
    ASSERT_TRUE(Mod_SetGpioOut(7, 0, true));
    ASSERT_TRUE(Mod_SetGpioOut(1, 5, false));
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (Cmd{0xFF, 0xA0, {0, 0x20, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(sent[2], (Cmd{0xFF, 0xA0, {0, 0, 0, 0, 0, 0, 0, 1}}));
    mm.itf.gpio_in[1] = 0x20;
    EXPECT_TRUE(Mod_GetGpioIn(1, 5));
    EXPECT_FALSE(Mod_GetGpioIn(1, 4));
}

TEST_F(ModApiTest, UserAndAccessoryBackEnds) {
    // The low nibble of the address is the unit the back ends take: 0x52 is user unit 2 and 0x93
    // accessory unit 3.
    ModState& user = Working(0x52, 0, 0x00);  // sub-type 0: 5 keys, layout 1
    ModState& acc = Working(0x93, 0, 0x30);   // sub-type 3: buttons 0-3 on keys 2, 3, 0, 1
    Mod_Activate(mm, user);
    Mod_Activate(mm, acc);
    Take();
    ASSERT_TRUE(Mod_UserSetKeyLed(1, 2, 7));
    EXPECT_TRUE(Take().empty()) << "key 7 beyond the 5 keys: stored only";
    ASSERT_TRUE(Mod_UserSetKeyLed(1, 2, 4));
    EXPECT_EQ(Take(), (std::vector<Cmd>{{0x52, 0x30, {4, 1}}}));
    Mod_SetKeyBit(user, 4, true);
    EXPECT_TRUE(Mod_UserGetKey(2, 4));
    EXPECT_FALSE(Mod_UserGetKey(3, 4));

    ASSERT_TRUE(Mod_AccSetKeyLed(0xFF, 3, 0));
    // Button 0 goes out as key 2 through the sub-type's mapping. Reading uses the same mapping, so
    // key bit 3 set below answers for button 1.
    EXPECT_EQ(Take(), (std::vector<Cmd>{{0x93, 0x30, {2, 0xFF}}}));
    ASSERT_TRUE(Mod_AccSetKeyLed(0xFF, 3, 5));
    EXPECT_TRUE(Take().empty()) << "button 5 is not mapped on sub-type 3";
    Mod_SetKeyBit(acc, 3, true);
    EXPECT_TRUE(Mod_UserGetMappedKey(3, 1));
    ASSERT_TRUE(Mod_AccSetKeyText(0, 3, "X"));
    ASSERT_TRUE(Mod_AccSetKeyColorA(3, 0xFF0000, 0));
    EXPECT_TRUE(Take().empty()) << "labels and colours only on sub-type 1";
    ASSERT_TRUE(Mod_AccSetText(3, "Hello"));
    EXPECT_EQ(FieldText(Take(), 0x93, 0), "Hello");
}

TEST_F(ModApiTest, TestModeTakesTheModulesOverAndGivesThemBack) {
    ModState& m = Working(0x11, 1);
    Map(0x11, {1});
    Mod_Activate(mm, m);
    // An address marked invalid, to show that entering test mode resets this state too.
    mm.state[0xE5].state = kModInvalid;
    Take();
    EXPECT_FALSE(Mod_TestSetKeyLed(0x11, 1, 1)) << "outside test mode";
    EXPECT_TRUE(Take().empty());

    ASSERT_TRUE(Mod_TestBegin());
    EXPECT_TRUE(mm.test);
    EXPECT_EQ(m.state, kModOffLine);
    EXPECT_EQ(m.analog_count, 0);
    EXPECT_EQ(mm.state[0xE5].state, kModOffLine) << "reserved addresses may sign up now";
    EXPECT_TRUE(Logged("mman: module 1:1: disconnected"));
    EXPECT_TRUE(Has(Take(), {0xFF, 0x52, {0}}));

    // Entering test mode put every module checked here off line, so the module has to be made
    // Working again before the test calls can reach it.
    Working(0x11, 1);
    EXPECT_TRUE(Mod_TestSetKeyLed(0x11, 1, 9));
    EXPECT_TRUE(Mod_TestSetDispText("TESTTESTTESTTEST", 0x11, 0));
    EXPECT_TRUE(Mod_TestSetIcon(0x11, 2, 5, 1));
    EXPECT_TRUE(Mod_TestSetCBG(0x11, 3, 0x1234));
    auto sent = Take();
    EXPECT_TRUE(Has(sent, {0x11, 0x30, {1, 9}}));
    EXPECT_EQ(FieldText(sent, 0x11, 0), "TESTTESTTE");
    EXPECT_TRUE(Has(sent, {0x11, 0x32, {2, 5}}));
    // The colour is sent high byte first, so 0x1234 becomes 0x12, 0x34.
    EXPECT_TRUE(Has(sent, {0x11, 0x3D, {3, 0x12, 0x34}}));
    // Surface back ends store, but send nothing to the modules in test mode.
    EXPECT_TRUE(Mod_SetChnKeyLed(0, 0, 1));
    EXPECT_TRUE(Take().empty());

    ASSERT_TRUE(Mod_TestEnd());
    EXPECT_FALSE(mm.test);
    // Leaving test mode also drops the module to off line, so it has to sign up again before
    // normal use.
    EXPECT_EQ(mm.state[0x11].state, kModOffLine);
    EXPECT_TRUE(Has(Take(), {0xFF, 0x52, {0}}));
    EXPECT_FALSE(Mod_TestSetCBG(0x11, 3, 1));

    // Test mode has already ended here, so the refusal can come only from the module in firmware
    // state.
    mm.state[0x21].state = kModFirmware;
    EXPECT_FALSE(Mod_TestBegin()) << "not while a module is being written";
    EXPECT_FALSE(mm.test);
}

TEST_F(ModApiTest, ListTextNamesTheInterfaceAndTheModules) {
    EXPECT_TRUE(Mod_ListText(0).empty());
    EXPECT_TRUE(Mod_ListText(5).empty()) << "nothing seen";

    mm.itf.status_seen = true;
    mm.itf.status_time = Sys_GetMs();
    mm.itf.status[5] = 3;
    mm.itf.status[6] = 1;
    mm.itf.status[7] = 12;
    ModState& a = Working(0x12, 4);
    // These fields come out as revision text and date: 2 and 0x1A give "2 {1A}", 1 and 5 give
    // "1.5", and 0x17, 0x03, 2021 are day 23, month 3 and the year, printed month first.
    a.fw = {0x1A, 2, 1, 5, 0x17, 0x03, 2021};
    mm.state[0x41].state = kModFwError;
    mm.state[0x31].state = kModSignUp2;  // not listed

    // The argument limits the number of lines. The interface comes first, then the modules by
    // address; a module with a firmware error is listed, one still signing up is not.
    const auto lines = Mod_ListText(10);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "GPIO\t-\t3\t1.12\t");
    EXPECT_EQ(lines[1], "4-fader\t2\t2 {1A}\t1.5\t(03/23/2021)");
    EXPECT_EQ(lines[2].rfind("Master\t1\t", 0), 0u) << lines[2];
    EXPECT_EQ(Mod_ListText(2).size(), 2u);

    // A status 6 seconds old counts as stale, so the GPIO line drops out and the two module lines
    // remain.
    mm.itf.status_time = Sys_GetMs() - 6000;
    EXPECT_EQ(Mod_ListText(10).size(), 2u) << "the interface went quiet";
}

}  // namespace
}  // namespace records_test
