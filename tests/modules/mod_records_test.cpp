// Surface records and activation: the channel-map check, and what a module that comes up is
// sent from the records (and what a module that leaves takes away from them).
#include <gtest/gtest.h>

#include "tests/modules/mod_records_support.h"

namespace records_test {
namespace {

// Builds module states and records by hand, activates or deactivates the modules, and checks the
// frames, records, log lines and host messages that follow. A test usually fills a map or calls
// setters first, then calls Mod_Activate, because activation is the step that replays the stored
// state to the module. Captured frames come from Take, which empties the capture, so a result is
// kept in a local when several checks need it, and an extra Take or TakeMsgs drops output a later
// check must not see. Channels, strips and records meet through the map entries: 1 to 64 name a
// channel's first fader, 65 to 128 the second fader of channel entry - 64, and 0 means unassigned.
class ModRecordsTest : public RecordsTest {};

// Returns the first frame to addr with this command whose first data byte matches, or nullptr. The
// pointer refers into cmds, so that vector must outlive it. The empty check has to come before
// data[0], as a frame may carry no data.
const Cmd* Find(const std::vector<Cmd>& cmds, uint8_t addr, uint8_t cmd, uint8_t first) {
    for (const Cmd& c : cmds) {
        if (c.addr == addr && c.cmd == cmd && !c.data.empty() && c.data[0] == first) return &c;
    }
    return nullptr;
}

TEST_F(ModRecordsTest, CheckChannelMapKeepsLowestAddressAndDerivesRecords) {
    // 0x12 is filled in before 0x11 but must still lose channel 7: the address decides which
    // duplicate stays, not the order of assignment.
    mm.chmap[0x12] = {1, {7}};
    mm.chmap[0x11] = {3, {0, 7, 71}};  // strip 1 first fader of 7, strip 2 second fader of 7
    mm.chmap[0x13] = {1, {71}};
    // The same rule for phone units: 0x31 and 0x32 both claim unit 2, and the lower address keeps
    // it.
    mm.phonemap[0x32] = 2;
    mm.phonemap[0x31] = 2;
    mm.phonemap[0x33] = 16;  // accepted, but there is no record for it
    Mod_CheckChannelMap(mm);

    // Records are zero-based, so channel 7 is ch[6]. Entry 71 is the second fader of channel 71 -
    // 64 = 7, which puts both faders on 0x11, strips 1 and 2.
    EXPECT_TRUE(HasFaders(mm.ch[6], 0x11, 1, 0x11, 2));
    EXPECT_EQ(mm.chmap[0x12].entry[0], 0) << "the later first-fader duplicate is cleared";
    EXPECT_EQ(mm.chmap[0x13].entry[0], 0) << "the later second-fader duplicate is cleared";
    EXPECT_EQ(mm.chmap[0x11].entry[1], 7);

    EXPECT_TRUE(mm.phone[1].has);
    EXPECT_EQ(mm.phone[1].addr, 0x31);
    EXPECT_EQ(mm.phonemap[0x32], 0);
    EXPECT_EQ(mm.phonemap[0x33], 16);
    // Unit 2 lands in phone[1], and the other 14 records must stay unbound, also with 16 in the
    // map.
    for (int u = 0; u < 15; ++u) EXPECT_EQ(mm.phone[u].has, u == 1) << u;
}

TEST_F(ModRecordsTest, UnmappedStripShowsInactiveAndMappedStripItsNumber) {
    ModState& m = Working(0x11, 3);
    // One entry for three strips: strip 0 gets channel 3, while strips 1 and 2 lie beyond the
    // map's count and are treated as unassigned.
    Map(0x11, {3});
    Mod_Activate(mm, m);
    const auto sent = Take();
    EXPECT_EQ(FieldText(sent, 0x11, 1), "Inactive");
    EXPECT_EQ(FieldText(sent, 0x11, 2), "Inactive");
    EXPECT_EQ(FieldText(sent, 0x11, 0), "<none>") << "a blank channel text is not sent";
    // Digit 3 centred: rows 30 40 70 40 30 shifted right by 2.
    EXPECT_TRUE(Has(sent, {0x11, 0x33, {0, 0x0C, 0x10, 0x1C, 0x10, 0x0C}}));
    EXPECT_EQ(Find(sent, 0x11, 0x33, 1), nullptr);
}

TEST_F(ModRecordsTest, ChannelStateIsReplayedOnTheStrip) {
    ModState& m = Working(0x11, 2);
    Map(0x11, {0, 9});
    // Entry 9 sits on strip 1, so the state stored in ch[8] must come out under strip index 1.
    ModChannel& ch = mm.ch[8];
    ch.key_led[3] = 0x7F;
    ch.icon = 42;
    Mod_SetTextField("Guitar", ch.text, 0);
    Mod_Activate(mm, m);
    const auto sent = Take();
    EXPECT_EQ(FieldText(sent, 0x11, 1), "Guitar");
    EXPECT_TRUE(Has(sent, {0x11, 0x32, {1, 42}})) << "a channel icon is switched on";
    // A key LED number is strip * 16 + index, so LED 3 of strip 1 is 0x13.
    EXPECT_EQ(LedState(sent, 0x11, 0x13), 0x7F);
    // LedState gives -1 for an LED that was not sent, so 0 proves that dark LEDs are sent
    // explicitly as well.
    EXPECT_EQ(LedState(sent, 0x11, 0x10), 0);
}

TEST_F(ModRecordsTest, SecondFaderOnUnmotorisedModuleWarnsAndIsNotDriven) {
    Working(0x11, 1, 0x10);  // first fader, motorised
    ModState& second = Working(0x12, 1, 0x00);
    Map(0x11, {5});
    // 69 - 64 = 5, so this strip is the second fader of channel 5, whose first fader is on 0x11.
    Map(0x12, {69});
    // A nonzero first-fader position gives the second fader something to follow, so the missing
    // 0x48 frame below is due to the missing motor.
    mm.ch[4].position1 = 40000;
    Mod_Activate(mm, mm.state[0x11]);
    Mod_Activate(mm, second);
    const auto sent = Take();
    // The log names the module as type:id, 1:2 for address 0x12, and marks a second fader with an
    // apostrophe after the channel.
    EXPECT_TRUE(Logged("mman: 1:2 non-motorized fader 1 configured as 5'"));
    EXPECT_FALSE(mm.ch[4].flags & kChMotor2);
    EXPECT_TRUE(mm.ch[4].flags & kChMotor1);
    EXPECT_TRUE(Only(sent, 0x48).empty()) << "no motor target for a fader without motor";
    // Its number display shows channel + 100 in the narrow form.
    EXPECT_NE(Find(sent, 0x12, 0x33, 0), nullptr);
}

TEST_F(ModRecordsTest, MotorisedSecondFaderIsDrivenToTheFirstFaderUnlessTouched) {
    Working(0x11, 1, 0x10);
    ModState& second = Working(0x12, 1, 0x10);
    Map(0x11, {5});
    Map(0x12, {69});
    mm.ch[4].position1 = 0x1234;
    Mod_Activate(mm, second);
    auto sent = Take();
    // The target is the strip followed by the position, high byte first: 0x1234 goes out as 0x12,
    // 0x34.
    EXPECT_TRUE(Has(sent, {0x12, 0x48, {0, 0x12, 0x34, 0x80}}));
    EXPECT_TRUE(mm.ch[4].flags & kChMoving2);
    EXPECT_FALSE(Logged("non-motorized"));

    Mod_Deactivate(mm, second);
    // Leaving must clear both flags, otherwise the record would still describe a motor and a
    // movement on a module that is gone.
    EXPECT_EQ(mm.ch[4].flags & (kChMotor2 | kChMoving2), 0);
    // Key strip * 16 + 5 is the touch contact, here 0x05 for strip 0. It is set before activation
    // because activation reads the key bits to decide whether the fader may be driven.
    Mod_SetKeyBit(second, 0x05, true);  // the operator holds the fader
    // Drops whatever the deactivation sent, so the check below sees the second activation alone.
    Take();
    Mod_Activate(mm, second);
    sent = Take();
    EXPECT_TRUE(Only(sent, 0x48).empty());
    EXPECT_TRUE(mm.ch[4].flags & kChTouch2);
}

TEST_F(ModRecordsTest, PendingPassPositionShowsArrowAndDrivesMotorisedFirstFader) {
    ModState& m = Working(0x11, 2, 0x10);
    Map(0x11, {1, 2});
    mm.ch[0].pass = 40001;         // odd: the fader must come up
    mm.ch[1].pass = 20000;         // even: down
    Mod_SetKeyBit(m, 0x15, true);  // strip 1 is touched
    Mod_Activate(mm, m);
    const auto sent = Take();
    // The arrow takes the place of the channel number in the same 0x33 frame. The down arrow on
    // strip 1 is this pattern with its rows reversed.
    EXPECT_TRUE(Has(sent, {0x11, 0x33, {0, 0x08, 0x1C, 0x2A, 0x08, 0x08}}));
    EXPECT_TRUE(Has(sent, {0x11, 0x33, {1, 0x08, 0x08, 0x2A, 0x1C, 0x08}}));
    // 40001 is 0x9C41, so the pass position is sent whole, with its odd direction bit still in it.
    EXPECT_TRUE(Has(sent, {0x11, 0x48, {0, 0x9C, 0x41, 0x80}}));
    EXPECT_EQ(Only(sent, 0x48).size(), 1u) << "the touched fader is left alone";
    EXPECT_TRUE(mm.ch[1].flags & kChTouch1);
}

TEST_F(ModRecordsTest, SecondIntercomTakesOverWithWarning) {
    // The high half of the variant is the sub-type: 0x10 gives 1 here and 0x20 gives 2 for the
    // second module. It comes back as a4 of message 10 and from Mod_GetIcomType.
    ModState& first = Working(0xC1, 0, 0x10, 2);
    Mod_Activate(mm, first);
    auto msgs = TakeMsgs();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].id, 10u);
    EXPECT_EQ(msgs[0].a4, 1u);
    EXPECT_TRUE(Logged("mman: Intercom module activated 1 [0 11 5 1]"));
    EXPECT_FALSE(Logged("several Intercom"));
    EXPECT_EQ(Mod_GetIcomType(), 1);

    ModState& second = Working(0xC2, 0, 0x20, 1);
    // The first module is still bound at this point, which is what brings up the warning. The
    // binding then moves to the module activated last.
    Mod_Activate(mm, second);
    EXPECT_TRUE(Logged("mman: several Intercom modules detected"));
    EXPECT_EQ(mm.icom.addr, 0xC2);
    EXPECT_EQ(Mod_GetIcomType(), 2);
    EXPECT_EQ(mm.icom.oled_areas, 5);
    // Discards the message of the second activation, so the empty check after the first module
    // leaves covers that deactivation only.
    TakeMsgs();

    // The old one leaving must not unbind the new one.
    Mod_Deactivate(mm, first);
    EXPECT_EQ(mm.icom.addr, 0xC2);
    EXPECT_TRUE(TakeMsgs().empty());
    Mod_Deactivate(mm, second);
    EXPECT_EQ(Mod_GetIcomType(), -1);
    msgs = TakeMsgs();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].id, 10u);
    // a4 is compared as a signed number because "no intercom" is reported as -1 in an unsigned
    // field.
    EXPECT_EQ(static_cast<int32_t>(msgs[0].a4), -1);
}

TEST_F(ModRecordsTest, IntercomSubtypeZeroIsGuessedFromTheEncoders) {
    struct Case {
        uint8_t encoders;
        int32_t subtype;
    };
    // Two encoders are taken as sub-type 1 and one encoder as sub-type 2, matching the modules of
    // the previous test.
    for (const Case& c : {Case{2, 1}, Case{1, 2}}) {
        {
            // Logged searches all lines collected so far, so without clearing, the second case
            // would pass on the first one's line. The guard must end before Mod_Activate, since
            // CaptureLog takes the same non-recursive mutex.
            std::lock_guard guard(g_lock);
            g_log.clear();
        }
        ModState& m = Working(0xC3, 0, 0x00, c.encoders);
        Mod_Activate(mm, m);
        EXPECT_EQ(Mod_GetIcomType(), c.subtype) << int(c.encoders);
        EXPECT_TRUE(Logged("mman: intercom module with wrong sub-type, trying to guess"));
        // Unbinds the module so that the next case starts with no intercom present.
        Mod_Deactivate(mm, m);
    }
}

TEST_F(ModRecordsTest, IntercomAreasTextsAndMenuAreReplayed) {
    // Texts, menu and LEDs are set while no intercom is bound, so they can reach the module only
    // through the replay on activation.
    Mod_SetIcomOled(0, 1, "Studio");
    const char* menu[4] = {"One", "Two", nullptr, nullptr};
    // The selection counts from 1: 2 picks "Two", the line expected in the selected font below.
    // The null entries are unused lines.
    Mod_SetIcomMenu(2, menu);
    Mod_SetIcomLed(0xFF, 49);
    Mod_SetIcomLed(0x11, 5);
    ModState& m = Working(0xC1, 0, 0x10, 2);
    Mod_Activate(mm, m);
    const auto sent = Take();
    EXPECT_EQ(LedState(sent, 0xC1, 0x31), 0xFF);
    EXPECT_EQ(LedState(sent, 0xC1, 5), 0x11);
    // A separator in each of the ten text areas, none in the menu area.
    size_t separators = 0;
    for (const Cmd& c : Only(sent, 0x3E)) {
        // The first data byte packs the font in its low half and the area in its high half.
        // Masking with 15 therefore finds the separators whatever their area; area 10 with font 7
        // is 0xA7.
        if (c.data.size() == 5 && (c.data[0] & 15) == 1 && c.data[2] == 31) ++separators;
    }
    EXPECT_EQ(separators, 10u);
    // "Studio" in area 0 at y 38, font 6.
    bool studio = false;
    for (const Cmd& c : Only(sent, 0x3E)) {
        if (c.data[0] == 6 && c.data[2] == 38 && c.data.size() > 3 && c.data[3] == 'S')
            studio = true;
    }
    EXPECT_TRUE(studio);
    // The menu goes to the last area (10): its selected line in font 7.
    bool selected = false;
    for (const Cmd& c : Only(sent, 0x3E)) {
        if (c.data[0] == (7 | 10 << 4) && c.data.size() > 3 && c.data[3] == 'T') selected = true;
    }
    EXPECT_TRUE(selected);
}

TEST_F(ModRecordsTest, UserModuleKeepsItsOutputsAcrossDeactivation) {
    // The low half of address 0x53 is the unit number 3, which the setters below take and which
    // indexes mm.user.
    ModState& m = Working(0x53, 0, 0x30);  // sub-type 3: 10 keys, layout 2
    Mod_Activate(mm, m);
    EXPECT_EQ(mm.user[3].key_count, 10);
    EXPECT_EQ(mm.user[3].layout, 2);
    ASSERT_TRUE(Mod_UserSetKeyLed(0xFF, 3, 2));
    // The two colours of a key are set separately but travel in one 0x3B frame: the key, three
    // bytes of colour A, then three bytes of colour B.
    ASSERT_TRUE(Mod_UserSetKeyColorA(1, 0x112233, 3));
    ASSERT_TRUE(Mod_UserSetKeyColorB(1, 0x445566, 3));
    ASSERT_TRUE(Mod_UserSetKeyText(0, 3, "AB\nCD"));
    ASSERT_TRUE(Mod_UserSetText(3, "HELLO", 0));
    ASSERT_TRUE(Mod_UserSetMode(3, 7));
    const auto live = Take();
    EXPECT_TRUE(Has(live, {0x53, 0x30, {2, 0xFF}}));

    Mod_Deactivate(mm, m);
    // Deactivation drops the binding and the layout data taken from the sub-type, while LEDs,
    // colours, texts and mode stay in the record for the next activation.
    EXPECT_FALSE(mm.user[3].has);
    EXPECT_EQ(mm.user[3].key_count, 0);
    // Changes while absent are only stored.
    ASSERT_TRUE(Mod_UserSetKeyLed(0x40, 3, 4));
    m.state = kModOffLine;
    EXPECT_TRUE(Take().empty());

    m.state = kModWorking;
    Mod_Activate(mm, m);
    const auto sent = Take();
    EXPECT_EQ(LedState(sent, 0x53, 2), 0xFF);
    EXPECT_EQ(LedState(sent, 0x53, 4), 0x40);
    EXPECT_TRUE(Has(sent, {0x53, 0x3B, {1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}}));
    EXPECT_EQ(Find(sent, 0x53, 0x3B, 0), nullptr) << "keys without a colour get none";
    EXPECT_TRUE(Has(sent, {0x53, 0x3A, {0, 0xFE}}));
    EXPECT_NE(Find(sent, 0x53, 0x39, 0), nullptr);
    EXPECT_EQ(FieldText(sent, 0x53, 0), "HELLO");
    EXPECT_TRUE(Has(sent, {0x53, 0x3C, {0, 7}}));
}

TEST_F(ModRecordsTest, AccessoryTakesItsKeyMapAndLosesItOnDeactivation) {
    // The LED is stored under its logical button before any key map exists. The translation to a
    // module key happens on activation, when the sub-type is known.
    Mod_AccSetKeyLed(0xFF, 2, 7);  // logical button 7 = module key 1 on sub-type 1
    ModState& m = Working(0x92, 0, 0x10);
    Mod_Activate(mm, m);
    const auto sent = Take();
    EXPECT_EQ(LedState(sent, 0x92, 1), 0xFF);
    EXPECT_EQ(mm.acc[2].key_map[9], 4);
    Mod_Deactivate(mm, m);
    EXPECT_FALSE(mm.acc[2].has);
    EXPECT_EQ(mm.acc[2].key_map[9], 0);
    // The LED belongs to the logical button, not to the module, so it outlives the key map.
    EXPECT_EQ(mm.acc[2].led[7], 0xFF);
}

TEST_F(ModRecordsTest, ProductionReplaysCircularBarGraphsInGroupsOfThree) {
    for (uint8_t k = 0; k < 14; ++k)
        ASSERT_TRUE(Mod_SetProdCBG(k, static_cast<uint16_t>(0x100 * k + k)));
    ASSERT_TRUE(Mod_SetProdLED(2, 5));
    ASSERT_TRUE(Mod_SetProdIcon(17, 2));  // number display
    EXPECT_TRUE(Take().empty()) << "nothing is sent while the module is absent";
    ModState& m = Working(0x61, 0);
    Mod_Activate(mm, m);
    const auto cbg = Only(Take(), 0x3D);
    // 14 graphs make four groups of three and one of two, hence five frames.
    ASSERT_EQ(cbg.size(), 5u);
    // The fourth byte packs the indices of the second and third graph, the second in the low half:
    // 0x21 is graphs 1 and 2. In the last frame there is no third graph, so the byte is just 13.
    EXPECT_EQ(cbg[0], (Cmd{0x61, 0x3D, {0, 0x00, 0x00, 0x21, 0x01, 0x01, 0x02, 0x02}}));
    EXPECT_EQ(cbg[1], (Cmd{0x61, 0x3D, {3, 0x03, 0x03, 0x54, 0x04, 0x04, 0x05, 0x05}}));
    EXPECT_EQ(cbg[3], (Cmd{0x61, 0x3D, {9, 0x09, 0x09, 0xBA, 0x0A, 0x0A, 0x0B, 0x0B}}));
    EXPECT_EQ(cbg[4], (Cmd{0x61, 0x3D, {12, 0x0C, 0x0C, 13, 0x0D, 0x0D}}));
    Mod_Deactivate(mm, m);
    // The Take above used up the whole first replay, so LEDs and icons are checked on a second
    // one. This also shows that the stored outputs survive a deactivation.
    Mod_Activate(mm, m);
    const auto again = Take();
    // Pair 5 covers LEDs 5 * 2 = 10 and 11, and value 2 lights the second of them.
    EXPECT_TRUE(Has(again, {0x61, 0x30, {10, 0, 11, 0xFF}})) << "LED pair 5, second LED";
    EXPECT_NE(Find(again, 0x61, 0x33, 0), nullptr) << "icon 17 as a number";
}

TEST_F(ModRecordsTest, MasterAndComboLedsAreReplayed) {
    ASSERT_TRUE(Mod_SetMasterKeyLed(0x55, 3));
    // Master key numbers continue on the Combo module: 70 - 32 = 38, which is 0x26.
    ASSERT_TRUE(Mod_SetMasterKeyLed(0x66, 70));  // Combo key 0x26
    ModState& master = Working(0x41, 0);
    ModState& combo = Working(0x71, 2);
    Mod_Activate(mm, master);
    Mod_Activate(mm, combo);
    const auto sent = Take();
    EXPECT_EQ(LedState(sent, 0x41, 3), 0x55);
    EXPECT_EQ(LedState(sent, 0x71, 0x26), 0x66);
    EXPECT_EQ(FieldText(sent, 0x71, 0), "Inactive") << "the Combo's strips are strips too";
    EXPECT_TRUE(Mod_ComboPresent());
}

TEST_F(ModRecordsTest, PhoneModuleShowsLineIconsOfItsUnitOnly) {
    mm.phonemap[0x31] = 1;
    mm.phonemap[0x32] = 16;
    Mod_CheckChannelMap(mm);
    mm.phone[0].icon[0] = 0xFF;
    mm.phone[0].icon[1] = 9;
    ModState& m = Working(0x31, 0);
    Mod_Activate(mm, m);
    auto sent = Take();
    EXPECT_EQ(Find(sent, 0x31, 0x33, 2), nullptr) << "line 0 shows nothing";
    EXPECT_TRUE(Has(sent, {0x31, 0x32, {3, 9}}));
    EXPECT_NE(Find(sent, 0x31, 0x33, 4), nullptr) << "line 2 shows its number";
    Mod_Activate(mm, Working(0x32, 0));
    sent = Take();
    EXPECT_TRUE(Only(sent, 0x33).empty()) << "unit 16 has no record and gets no icons";
    EXPECT_TRUE(Only(sent, 0x32).empty());
}

TEST_F(ModRecordsTest, TestModeOnlyPostsTestEvents) {
    ModState& m = Working(0x11, 1, 0x15);
    m.fw.hw_rev = 3;
    m.fw.major = 2;
    m.fw.minor = 7;
    Map(0x11, {1});
    // With the test flag set, activation and deactivation post events 15 and 16 and touch no
    // outputs, although the strip has a channel.
    mm.test = true;
    Mod_Activate(mm, m);
    Mod_Deactivate(mm, m);
    EXPECT_TRUE(Take().empty());
    const auto msgs = TakeMsgs();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].id, 15u);
    EXPECT_EQ(msgs[0].a1, 1u);
    EXPECT_EQ(msgs[0].a2, 1u);
    // Hardware revision, major and minor are packed one byte each: 3, 2 and 7 give 0x030207.
    EXPECT_EQ(msgs[0].a3, 0x030207u);
    EXPECT_EQ(msgs[0].a4, 0x15u);
    EXPECT_EQ(msgs[1].id, 16u);
}

TEST_F(ModRecordsTest, KeyLedsGoInFramesOfFourAcrossSixtyFourPairBatches) {
    ModState& m = Working(0x11, 16);
    ModChannelMapEntry& map = mm.chmap[0x11];
    map.count = 16;
    for (uint8_t i = 0; i < 16; ++i) map.entry[i] = static_cast<uint8_t>(i + 1);
    Mod_CheckChannelMap(mm);
    // The last LED of the last strip has number 15 * 16 + 15 = 255, so it checks the very end of
    // the final batch.
    mm.ch[15].key_led[15] = 0xAB;
    Mod_Activate(mm, m);
    const auto leds = Only(Take(), 0x30);
    EXPECT_EQ(leds.size(), 64u) << "256 pairs, four per frame";
    for (const Cmd& c : leds) EXPECT_EQ(c.data.size(), 8u);
    EXPECT_EQ(LedState(leds, 0x11, 0xFF), 0xAB);
}

}  // namespace
}  // namespace records_test
