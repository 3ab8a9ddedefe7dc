// Module settings, config/channels.cfg and capture mode. Each test runs in a data folder of its
// own (the working folder is the data folder in a test run) with the settings started, so the
// channel file and the settings file are real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "host/runtime/config.h"
#include "tests/modules/mod_records_support.h"
#include "tests/support/scratch.h"

namespace records_test {
namespace {

// Runs the loading, storing and sending of module settings, the channel file and capture mode
// against real files in a scratch folder. The typical path is to write a channels.cfg, let
// Mod_LoadChannels parse it into the channel and phone maps, and read the file again, because
// loading also writes it back in a normal form. Settings go in through Cfg_SetString and take
// effect once a load or change function is called. The capture tests start from Working modules,
// enter capture mode, press strip or phone keys and look at maps, frames and the saved file.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is closed on return, so the text is completely on disk before the caller loads it.
// Truncating keeps nothing of an earlier, longer file.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string GetSetting(const char* name) {
    char buffer[256];
    return Cfg_GetString(buffer, "<none>", name, sizeof buffer);
}

// The start of the file as it is written. The round-trip tests compare whole files, so a change to
// this text in the writer must be made here too.
constexpr const char* kHeader =
    "# Quenda module manager channel configuration file\n\n# fader channels\n";

// The scratch folder is a member, so it is in place before SetUp creates "config" by a relative
// path. That folder must exist before the settings start and the channel file is written. TearDown
// goes in reverse: settings first, then the log sink and the queues.
class ModSettingsTest : public RecordsTest {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir("config", 0700), 0);
        RecordsTest::SetUp();
        ASSERT_TRUE(Cfg_Init());
    }
    void TearDown() override {
        Cfg_Shutdown();
        RecordsTest::TearDown();
    }

    static std::string Path() { return Mod_ChannelsPath(); }

    // Reads the file as at start and gives back what was written afterwards.
    std::string Load(const std::string& text) {
        WriteText(Path(), text);
        Mod_LoadChannels(mm);
        return ReadText(Path());
    }

    ScratchWorkDir folder_{"mod_settings_test"};
};

TEST_F(ModSettingsTest, ChannelsPathIsInTheDataFoldersConfig) {
    EXPECT_EQ(Path(), "./config/channels.cfg");
}

// 67 is the second fader of channel 67 - 64 = 3, so strips 0 and 2 share ch[2]. The 0 leaves strip
// 1 unassigned but still takes its place and counts, otherwise 67 would slide to strip 1.
TEST_F(ModSettingsTest, FaderLineAssignsFirstAndSecondFaders) {
    Load(std::string(kHeader) + "fader='1:2 3,0,67'\n");
    const ModChannelMapEntry& map = mm.chmap[0x12];
    ASSERT_EQ(map.count, 3);
    EXPECT_EQ(map.entry[0], 3);
    EXPECT_EQ(map.entry[1], 0);
    EXPECT_EQ(map.entry[2], 67);
    EXPECT_TRUE(HasFaders(mm.ch[2], 0x12, 0, 0x12, 2));
    EXPECT_FALSE(Logged("malformed"));
}

TEST_F(ModSettingsTest, MalformedLinesAreSkippedWithALogLineAndKeptAside) {
    const std::string text = std::string(kHeader) +
                             "fader='1:1 1,2'\n"
                             "fader='1:1 9,129'\n"  // out of range: 1:1 stays as it was
                             "fader='1:2 3,x'\n"    // not a number
                             "fader='12 3'\n"       // no type:id
                             "fader='1:3'\n"        // no strips
                             "fader='1:4 5,,6'\n"   // empty item
                             "fader = '1:5 7\n"     // no closing quote
                             "phone='3:1 17'\n"     // beyond unit 16
                             "phone='3:2 2 3'\n"    // trailing garbage
                             "phone='3:3 4'\n"
                             "mystery='ignored'\n"  // other keys are not ours
                             "fader=1:6 8 # unquoted, with a comment\n";
    // Of the twelve lines, eight are malformed, one has an unknown key and three are valid. A
    // malformed line is dropped whole: the good 9 before 129 is not taken either.
    const std::string written = Load(text);
    EXPECT_EQ(mm.chmap[0x11].count, 2);
    EXPECT_EQ(mm.chmap[0x11].entry[0], 1);
    EXPECT_EQ(mm.chmap[0x11].entry[1], 2);
    for (ModAddr a : {0x12, 0x13, 0x14, 0x15}) EXPECT_EQ(mm.chmap[a].count, 0) << int(a);
    EXPECT_EQ(mm.chmap[0x16].entry[0], 8);
    EXPECT_EQ(mm.phonemap[0x31], 0);
    EXPECT_EQ(mm.phonemap[0x32], 0);
    EXPECT_EQ(mm.phonemap[0x33], 4);

    size_t skipped = 0;
    {
        // The scope releases the mutex before the Logged calls below, which lock it themselves.
        std::lock_guard guard(g_lock);
        for (const std::string& line : g_log)
            skipped += line.find("malformed") != std::string::npos;
    }
    EXPECT_EQ(skipped, 8u);
    // The log line quotes the offending line, so the user can find it in the file.
    EXPECT_TRUE(Logged("fader='1:2 3,x'"));
    EXPECT_FALSE(Logged("mystery"));
    EXPECT_EQ(ReadText(Path() + ".bad"), text) << "the file as it was is kept before the rewrite";
    // The rewrite holds only what was understood, so the malformed lines and the unknown key are
    // gone from it. That is why the copy beside it matters.
    EXPECT_EQ(written, std::string(kHeader) +
                           "fader='1:1 1,2'\n"
                           "fader='1:6 8'\n"
                           "\n# phone channels\n"
                           "phone='3:3 4'\n\n");
}

TEST_F(ModSettingsTest, CleanFileIsNotKeptAside) {
    Load(std::string(kHeader) + "fader='1:1 1'\n");
    EXPECT_FALSE(std::filesystem::exists(Path() + ".bad"));
}

// A module has at most 16 map entries. Surplus numbers that are otherwise valid are cut off
// silently, and the line is not counted as malformed.
TEST_F(ModSettingsTest, MoreThanSixteenNumbersKeepTheFirstSixteen) {
    Load("fader='2:1 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18'\n");
    EXPECT_EQ(mm.chmap[0x21].count, 16);
    EXPECT_EQ(mm.chmap[0x21].entry[15], 16);
    EXPECT_FALSE(Logged("malformed"));
}

TEST_F(ModSettingsTest, MissingFileGivesEmptyMapsAndTheHeadersOnly) {
    // Called directly instead of through Load, which would create the file first.
    Mod_LoadChannels(mm);
    EXPECT_EQ(ReadText(Path()), std::string(kHeader) + "\n# phone channels\n\n");
    EXPECT_TRUE(Logged("mman: reading channel configuration"));
    const auto msgs = TakeMsgs();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().id, 1u) << "onConfigChange after the write";
}

// Lines are ordered by id first and type second: 1:1 and 2:1 come before 1:2. Spaces and double
// quotes are accepted on reading and normalised on writing, and trailing zeros inside a used line
// are kept.
TEST_F(ModSettingsTest, FileIsWrittenIdMajorAndSurvivesARoundTrip) {
    const std::string messy =
        "  fader = \"1:2 5\"\n"
        "phone='3:1 16'\n"
        "fader='2:1 0, 7 ,70'\n"
        "fader='1:1 1,2,0,0'\n"
        "fader='1:3 0,0'\n";  // nothing assigned: not written
    const std::string first = Load(messy);
    const std::string expected = std::string(kHeader) +
                                 "fader='1:1 1,2,0,0'\n"
                                 "fader='2:1 0,7,70'\n"
                                 "fader='1:2 5'\n"
                                 "\n# phone channels\n"
                                 "phone='3:1 16'\n\n";
    EXPECT_EQ(first, expected);
    EXPECT_FALSE(mm.phone[0].has) << "unit 16 never indexes a record";

    ModChannelMapEntry before[256];
    // The second Load replaces the maps, so the first result has to be copied beforehand.
    std::copy(std::begin(mm.chmap), std::end(mm.chmap), before);
    const std::string second = Load(first);
    EXPECT_EQ(second, first);
    for (int a = 0; a < 256; ++a) {
        EXPECT_EQ(0, memcmp(mm.chmap[a].entry, before[a].entry, 16)) << a;
        // The line for 1:3 held only zeros and was not written, so its count is lost in the round
        // trip while its entries stay equal.
        if (a != 0x13) {
            EXPECT_EQ(mm.chmap[a].count, before[a].count) << a;
        }
    }
    EXPECT_EQ(mm.chmap[0x13].count, 0) << "a line assigning nothing is not written";
    EXPECT_EQ(mm.phonemap[0x31], 16);
}

TEST_F(ModSettingsTest, FailedWriteIsLoggedAndReported) {
    // A folder in the file's place: the final rename fails whoever runs the test.
    ASSERT_EQ(mkdir(Path().c_str(), 0700), 0);
    mm.chmap[0x11] = {1, {9}};
    // Set by hand, without entering capture, to show that the save itself ends the mode even when
    // the write fails.
    mm.capture = true;
    EXPECT_FALSE(Mod_SaveChannels(mm));
    EXPECT_TRUE(std::filesystem::is_directory(Path()));
    EXPECT_TRUE(Logged("mman: cannot write channel configuration"));
    EXPECT_FALSE(mm.capture) << "capture mode ends even so";
}

TEST_F(ModSettingsTest, PhoneServerLoginSplitsAtTheLastAtSign) {
    struct Case {
        int unit;
        const char* value;
        const char* host;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {1, "ops:s3cr@t:x@phones.local", "phones.local", "ops", "s3cr@t:x"},
        {2, "ops:plain@10.0.0.5", "10.0.0.5", "ops", "plain"},
        {3, "no-colon@host", "", "", ""},
        {4, "user:no-at-sign", "", "", ""},
        {5, "u:p@averyveryveryveryverylonghostname.example", "averyveryveryveryverylonghostna", "u",
         "p"},
    };
    for (const Case& c : cases) {
        char name[32];
        // Setting names count units from 1, while the records count from 0, so usphone#1 is read
        // into phone[0].
        std::snprintf(name, sizeof name, "usphone#%d.srv", c.unit);
        Cfg_SetString(name, c.value);
    }
    mm.phonemap[0x31] = 1;
    mm.phonemap[0x32] = 3;
    Mod_LoadChannels(mm);  // reads the phone settings too
    // Loading without a channel file empties the phone map, so the assignments are made again and
    // the records derived from them.
    mm.phonemap[0x31] = 1;
    mm.phonemap[0x32] = 3;
    Mod_CheckChannelMap(mm);
    for (const Case& c : cases) {
        const ModPhoneUnit& u = mm.phone[c.unit - 1];
        EXPECT_STREQ(u.host, c.host) << c.value;
        EXPECT_STREQ(u.user, c.user) << c.value;
        EXPECT_STREQ(u.password, c.password) << c.value;
    }
    std::string config;
    ASSERT_TRUE(Mod_GetPhoneConfig(0, &config));
    EXPECT_EQ(config, "phones.local,ops,s3cr@t:x");
    // Unit 3 has a module but no usable login: the call succeeds with an empty text. Unit 2 is the
    // opposite case, a login without a module, and fails.
    ASSERT_TRUE(Mod_GetPhoneConfig(2, &config));
    EXPECT_EQ(config, "");
    EXPECT_FALSE(Mod_GetPhoneConfig(1, &config)) << "unit 2 has no module";
    EXPECT_FALSE(Logged("s3cr@t")) << "the password is never logged";

    // Empties the queue so that the single message expected below can only come from the changed
    // setting.
    TakeMsgs();
    Cfg_SetString("usphone#2.srv", "new:pw@other");
    Mod_OnPhoneCfgChange();
    EXPECT_STREQ(mm.phone[1].host, "other");
    const auto msgs = TakeMsgs();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].id, 1u);
}

// Values are limited to -80 to 80 and kept to one decimal: 12.345 becomes 12.3 and 0.05 becomes
// 0.1. The record and the stored setting must agree.
TEST_F(ModSettingsTest, FaderOffsetIsRoundedToATenthAndClamped) {
    struct Case {
        double in, stored;
    };
    for (const Case& c :
         {Case{12.345, 12.3}, Case{-100, -80}, Case{100, 80}, Case{-0.04, 0}, Case{0.05, 0.1}}) {
        ASSERT_TRUE(Mod_SetFaderOffset(c.in));
        EXPECT_NEAR(mm.fader_offset, c.stored, 1e-9) << c.in;
        EXPECT_NEAR(Cfg_GetNumber(999, "mod.fader_offset"), c.stored, 1e-9) << c.in;
    }
    // Not-a-number is refused and leaves the value alone, so the 0.1 of the last case above is
    // still there.
    EXPECT_FALSE(Mod_SetFaderOffset(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_NEAR(mm.fader_offset, 0.1, 1e-9);

    // A value written straight into the settings bypasses the setter, so loading has to apply the
    // limits itself.
    Cfg_SetString("mod.fader_offset", "-123.4");
    Mod_LoadSettings(mm);
    EXPECT_EQ(mm.fader_offset, -80);
}

// Item 0 takes a level, so 50 percent of 255 is 127.5 and rounds to 128. Items 1 and 4 take an
// option index instead, chosen as the first option that is not below the percentage.
TEST_F(ModSettingsTest, BrightnessPercentages) {
    EXPECT_EQ(Mod_BrightFromPercent(0, 50), 128);
    EXPECT_EQ(Mod_BrightFromPercent(0, 0), 0);
    EXPECT_EQ(Mod_BrightFromPercent(0, 100), 255);
    EXPECT_EQ(Mod_BrightFromPercent(1, 50), 6) << "53 is the first option not below 50";
    EXPECT_EQ(Mod_BrightFromPercent(1, 0), 0);
    EXPECT_EQ(Mod_BrightFromPercent(1, 7), 2);
    EXPECT_EQ(Mod_BrightFromPercent(4, 100), 7);
    EXPECT_STREQ(Mod_BrightItem(8).key, "mod.bright_oled");
}

TEST_F(ModSettingsTest, BrightnessIsLoadedClampedAndSentInThreeFrames) {
    // One value above its range, one option index past the end and one negative value: loading
    // limits them to 255, 7 and 0.
    Cfg_SetString("mod.bright_icon", "300");
    Cfg_SetString("mod.bright_disp", "12");  // option index beyond the 8 options
    Cfg_SetString("mod.bright_lcd", "-5");
    Mod_LoadSettings(mm);
    Mod_SendBrightness(mm, 0x11);
    const auto sent = Take();
    // Nine items are sent as pairs of code and value, four pairs to a frame, which gives 4 + 4 +
    // 1.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (Cmd{0x11, 0x38, {3, 255, 2, 7, 0, 255, 1, 255}}));
    EXPECT_EQ(sent[1], (Cmd{0x11, 0x38, {4, 0, 5, 0, 7, 128, 8, 128}}));
    EXPECT_EQ(sent[2], (Cmd{0x11, 0x38, {9, 128}}));

    Mod_SetBrightness(mm, 8, 77);
    Mod_StoreBrightness(mm);
    EXPECT_EQ(GetSetting("mod.bright_oled"), "77");
    EXPECT_EQ(GetSetting("mod.bright_icon"), "255");

    Cfg_SetString("mod.bright_oled", "10");
    // A changed setting is read again and sent to address 0xFF instead of to one module. As
    // exactly three frames follow, setting and storing the 77 above sent none of their own.
    Mod_OnConfigChange();
    const auto again = Take();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[2], (Cmd{0xFF, 0x38, {9, 10}}));
}

TEST_F(ModSettingsTest, MotorCoefficientsGoToAllModules) {
    // The whole vector is compared, so this also proves that a single frame goes out.
    Mod_SendMotorPid(mm);
    EXPECT_EQ(Take(), (std::vector<Cmd>{{0xFF, 0x4B, {0, 96, 0, 60, 0x02, 0x58, 50, 1}}}));
}

// ---- capture mode ----

TEST_F(ModSettingsTest, CaptureNumbersStripsIdMajorAndMarksTheSurplusInactive) {
    // Five 16-strip modules: 80 strips for 64 channels. Visiting order is by id, then type.
    for (ModAddr a : {0x15, 0x14, 0x13, 0x12, 0x11}) Working(a, 16);
    Working(0x21, 0);  // no faders: not part of capture
    Mod_EnterCapture();
    EXPECT_TRUE(Mod_InCapture());
    const auto sent = Take();
    EXPECT_TRUE(Has(sent, {0x11, 0x52, {3}}));
    EXPECT_FALSE(Has(sent, {0x21, 0x52, {3}}));
    // Each module takes the next 16 channels: 0x11 gets 1 to 16, 0x12 starts at 17 and 0x14 ends
    // at 64, which leaves nothing for 0x15.
    EXPECT_EQ(mm.chmap[0x11].entry[0], 1);
    EXPECT_EQ(mm.chmap[0x12].entry[0], 17);
    EXPECT_EQ(mm.chmap[0x14].entry[15], 64);
    EXPECT_EQ(mm.chmap[0x15].entry[0], 0);
    EXPECT_EQ(FieldText(sent, 0x11, 3), "Capture");
    EXPECT_TRUE(Has(sent, {0x11, 0x30, {0x30, 0xFF, 0x31, 0xFF, 0x34, 0xFF}}));
    for (uint8_t s = 0; s < 16; ++s) {
        EXPECT_EQ(FieldText(sent, 0x15, s), "Inactive") << int(s);
        EXPECT_TRUE(Has(sent, {0x15, 0x31, {s, 0}})) << int(s);
    }
    for (int c = 0; c < 64; ++c) EXPECT_TRUE(mm.ch[c].has1) << c;
    // Compared with an explicit length of 64, since the text consists of zero characters and would
    // otherwise end at the first.
    EXPECT_EQ(Mod_GetChnConfig(), std::string(64, '\0')) << "no channels while capturing";
}

TEST_F(ModSettingsTest, CaptureKeysCycleAndMoveFaders) {
    ModState& a = Working(0x11, 2, 0x10);  // channels 1, 2
    ModState& b = Working(0x12, 2, 0x10);  // channels 3, 4
    Mod_EnterCapture();
    Take();

    // Cycle on channel 4's fader: released, then it becomes the second fader of channel 1.
    Mod_CaptureStripKey(mm, b, 1, 2);
    // 65 is the second fader of channel 1, the lowest channel that has a first fader and no
    // second.
    EXPECT_EQ(mm.chmap[0x12].entry[1], 65);
    auto sent = Take();
    EXPECT_EQ(FieldText(sent, 0x12, 1), "Slave");
    EXPECT_TRUE(mm.ch[0].has2);
    EXPECT_FALSE(mm.ch[3].has1);

    // Up on channel 1's first fader: the next free channel above is 4; its second comes along.
    Mod_CaptureStripKey(mm, a, 0, 1);
    // Channels 2 and 3 are taken, and 4 was released in the step before. The second fader follows
    // from 65 to 64 + 4 = 68.
    EXPECT_EQ(mm.chmap[0x11].entry[0], 4);
    EXPECT_EQ(mm.chmap[0x12].entry[1], 68);
    sent = Take();
    EXPECT_EQ(Only(sent, 0x33).size(), 2u) << "both number displays follow";

    // Down on the second fader: the next lower channel with a first and no second is 3.
    Mod_CaptureStripKey(mm, b, 1, 0);
    // 64 + 3 = 67: channel 3 has its first fader on strip 0 of this module and no second yet.
    EXPECT_EQ(mm.chmap[0x12].entry[1], 67);

    // Cycle on channel 3's first fader releases it and its second fader.
    Take();
    Mod_CaptureStripKey(mm, b, 0, 2);
    sent = Take();
    EXPECT_EQ(mm.chmap[0x12].entry[1], 0);
    EXPECT_EQ(FieldText(sent, 0x12, 1), "Inactive");
    EXPECT_TRUE(Has(sent, {0x12, 0x31, {1, 0}}));
    // The released strip itself became the second fader of the lowest channel without one.
    EXPECT_EQ(mm.chmap[0x12].entry[0], 66);

    // An unassigned strip ignores up and down, and a cycle gives it the lowest free channel.
    Mod_CaptureStripKey(mm, b, 1, 1);
    EXPECT_EQ(mm.chmap[0x12].entry[1], 0);
    Mod_CaptureStripKey(mm, b, 1, 2);
    // For the same reason channel 1 is now the lowest free channel.
    EXPECT_EQ(mm.chmap[0x12].entry[1], 1);
    EXPECT_EQ(FieldText(Take(), 0x12, 1), "Capture");
}

TEST_F(ModSettingsTest, CapturePhoneKeysStepToTheNearestFreeUnit) {
    ModState& p1 = Working(0x31, 1);
    Working(0x32, 1);
    Mod_EnterCapture();
    EXPECT_EQ(mm.phonemap[0x31], 1);
    EXPECT_EQ(mm.phonemap[0x32], 2);
    Take();
    Mod_CapturePhoneKey(mm, p1, true);
    EXPECT_EQ(mm.phonemap[0x31], 3) << "unit 2 is taken";
    EXPECT_FALSE(mm.phone[0].has) << "the old unit loses its module";
    EXPECT_NE(Only(Take(), 0x33).size(), 0u);
    // From 3 the first step down skips unit 2, which 0x32 holds, and reaches 1. The second wraps
    // to 15, so the keys do not offer unit 16.
    Mod_CapturePhoneKey(mm, p1, false);
    Mod_CapturePhoneKey(mm, p1, false);
    EXPECT_EQ(mm.phonemap[0x31], 15) << "down from 1 wraps to 15";
}

TEST_F(ModSettingsTest, CaptureEndRewritesTheFileAndSendsTheModulesToSignUpAgain) {
    // The loaded assignment to channel 9 must not survive: capture numbers the strips afresh, and
    // the saved file gives 1:1 channel 1.
    Load("fader='1:1 9'\n");
    Working(0x12, 2);
    Working(0x21, 1);
    Working(0x11, 1);
    Working(0x31, 0);  // a US Phone without faders also signs up again
    Working(0x41, 0);  // a master does not
    Mod_EnterCapture();
    TakeMsgs();
    Mod_CaptureSave(mm);
    EXPECT_FALSE(Mod_InCapture());
    for (ModAddr a : {0x11, 0x12, 0x21, 0x31}) EXPECT_EQ(mm.state[a].state, kModOffLine) << int(a);
    EXPECT_EQ(mm.state[0x41].state, kModWorking);
    // Numbering follows the order of the file: 1:1 gets channel 1, 2:1 gets 2, and the two strips
    // of 1:2 get 3 and 4. The phone module has no faders, so it was given no unit and the phone
    // section is empty.
    EXPECT_EQ(ReadText(Path()), std::string(kHeader) +
                                    "fader='1:1 1'\n"
                                    "fader='2:1 2'\n"
                                    "fader='1:2 3,4'\n"
                                    "\n# phone channels\n\n");
    const auto msgs = TakeMsgs();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().id, 1u);
}

TEST_F(ModSettingsTest, CaptureEndKeyReentersTheModuleLock) {
    // The manager thread holds Mod_Lock while it hands a key to the input handling, which ends
    // capture mode and saves under the same lock.
    ModState& master = Working(0x41, 0);
    Working(0x11, 1);
    // The test passes only if the thread holding the lock may take it again. With a plain mutex,
    // the save reached through Mod_OnKey would wait for its own thread for good.
    std::lock_guard hold(Mod_Lock());
    Mod_EnterCapture();
    ASSERT_TRUE(Mod_InCapture());
    // Key 0x2F on the master ends capture and saves, so the file must already be written when the
    // call returns.
    Mod_OnKey(mm, master, 0x2F, true);
    EXPECT_FALSE(Mod_InCapture());
    EXPECT_EQ(mm.state[0x11].state, kModOffLine);
    EXPECT_NE(ReadText(Path()).find("fader='1:1 1'"), std::string::npos);
}

}  // namespace
}  // namespace records_test
