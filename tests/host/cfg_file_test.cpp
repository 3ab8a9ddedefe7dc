// host_cfg.xml: what a save writes and a start reads back, the saver's one write per burst, the
// durable replace when a write fails, and an unreadable file kept aside as host_cfg.xml.bad.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/host/cfg_support.h"
#include "tests/support/write_refusal.h"

namespace cfg_test {
namespace {

// Moves settings in both directions between memory and config/host_cfg.xml: variables set through
// the API are compared with the file's text, and files written by hand are compared with what a
// start reads from them. Tests that count writes create a RenameWatch before the first change,
// because inotify reports only what happens after the watch exists. Log checks search the lines
// captured since SetUp, so a check that nothing was logged covers the earlier starts of the same
// test too.
class CfgFileTest : public CfgTest {
protected:
    // Ends the settings (writing what is pending) and starts them again from the file.
    void Restart() {
        Cfg_Shutdown();
        // The assertion inside Start leaves only Start when it fails, so the calling test would
        // carry on with settings that never started.
        Start();
    }
};

TEST_F(CfgFileTest, SpecialCharactersSurviveTheFile) {
    Start();
    Cfg_SetString("quote", "a\"<b>&c");
    Cfg_SetString("lines", "one\ttwo\nthree\r\nfour");
    Cfg_SetString("blanks", "  lead and trail  ");
    Cfg_SetString("utf8", "caf\xc3\xa9 \xe2\x82\xac");
    Cfg_SetString("empty", "");
    ASSERT_TRUE(Cfg_Flush());
    // Variables come out sorted by name, not in the order they were set. Tab, line feed and
    // carriage return are written as character references because an XML parser turns literal ones
    // in an attribute into spaces.
    EXPECT_EQ(ReadText(CfgFile()),
              "<?xml version=\"1.0\"?>\n"
              "<config version=\"1\">\n"
              "\t<variable name=\"blanks\" value=\"  lead and trail  \" />\n"
              "\t<variable name=\"empty\" value=\"\" />\n"
              "\t<variable name=\"lines\" value=\"one&#9;two&#10;three&#13;&#10;four\" />\n"
              "\t<variable name=\"quote\" value=\"a&quot;&lt;b&gt;&amp;c\" />\n"
              "\t<variable name=\"utf8\" value=\"caf\xc3\xa9 \xe2\x82\xac\" />\n"
              "</config>\n");
    struct stat st {};
    ASSERT_EQ(stat(CfgFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Restart();
    EXPECT_EQ(Get("quote"), "a\"<b>&c");
    EXPECT_EQ(Get("lines"), "one\ttwo\nthree\r\nfour");
    EXPECT_EQ(Get("blanks"), "  lead and trail  ");
    EXPECT_EQ(Get("utf8"), "caf\xc3\xa9 \xe2\x82\xac");
    EXPECT_EQ(Get("empty"), "");
    EXPECT_FALSE(Logged(quenda::kLogError, "cfg:"));
}

TEST_F(CfgFileTest, ABurstOfChangesIsWrittenOnceAfterTheFirstChange) {
    Start();
    RenameWatch watch("config", "host_cfg.xml");
    ASSERT_TRUE(watch.ok());
    // Taken before the first change, so the measured time can only be longer than the saver's real
    // delay.
    const uint64_t before = Sys_GetMs();
    Cfg_SetString("first", "1");
    // 100 ms lies inside the 250 ms minimum delay, so the second change joins the save already
    // pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Cfg_SetString("second", "2");

    ASSERT_EQ(watch.Wait(3000, true), 1);
    EXPECT_GE(Sys_GetMs() - before, 250u) << "written before the save time";
    // Counts for the full 700 ms, longer than the save time, so a separate save for the second
    // change would show up.
    EXPECT_EQ(watch.Wait(700, false), 0) << "the burst was written more than once";
    const std::string text = ReadText(CfgFile());
    EXPECT_NE(text.find("name=\"first\""), std::string::npos);
    EXPECT_NE(text.find("name=\"second\""), std::string::npos);
}

TEST_F(CfgFileTest, SettingTheSameValueSchedulesNothing) {
    Start();
    RenameWatch watch("config", "host_cfg.xml");
    ASSERT_TRUE(watch.ok());
    Cfg_SetString("x", "1");
    Cfg_SetInt("n", 5);
    // Consumes the rename caused by the two first sets, so the counts below start from nothing.
    ASSERT_EQ(watch.Wait(3000, true), 1);

    Cfg_SetString("x", "1");
    Cfg_SetString("X", "1");
    Cfg_SetInt("n", 5);
    // 5.0 is whole and is stored as "5", the same text Cfg_SetInt left, so it is no change.
    Cfg_SetNumber(5.0, "n");
    EXPECT_EQ(watch.Wait(700, false), 0);
    EXPECT_TRUE(Cfg_Flush());
    EXPECT_EQ(watch.Wait(50, false), 0) << "a flush with nothing pending wrote the file";
}

TEST_F(CfgFileTest, APendingSaveIsWrittenAtShutDown) {
    Start();
    Cfg_SetString("late", "change");
    // Comes right after the change, well before the save time, so the write has to come from the
    // shutdown itself. TearDown then calls Cfg_Shutdown a second time.
    Cfg_Shutdown();
    EXPECT_NE(ReadText(CfgFile()).find("name=\"late\" value=\"change\""), std::string::npos);
}

TEST_F(CfgFileTest, AFailedWriteKeepsTheOldFileWholeAndTheChangesPending) {
    Start();
    Cfg_SetString("a", "old");
    ASSERT_TRUE(Cfg_Flush());
    const std::string old_text = ReadText(CfgFile());

    {
        const WriteRefusal full_disk;
        Cfg_SetString("a", "new");
        Cfg_SetString("b", std::string(100000, 'b').c_str());
        EXPECT_FALSE(Cfg_Flush());
        EXPECT_TRUE(Logged(quenda::kLogError, "cfg: unable to save"));
        EXPECT_EQ(ReadText(CfgFile()), old_text);
        // The saver's own try fails the same way and leaves the file alone.
        Cfg_SetString("c", "3");
        // Outlasts the save time, so the saver has made its own attempt while writes are still
        // refused.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(ReadText(CfgFile()), old_text);
        // One line from the flush and at least one from the saver; further tries may add more.
        EXPECT_GE(LogCount("cfg: unable to save"), 2u);
    }
    // No variable is set between the failure and this flush, so "new" and "3" can reach the file
    // only if the failed saves left them pending.
    EXPECT_TRUE(Cfg_Flush());
    const std::string text = ReadText(CfgFile());
    EXPECT_NE(text.find("name=\"a\" value=\"new\""), std::string::npos);
    EXPECT_NE(text.find("name=\"c\" value=\"3\""), std::string::npos);
    // rfind with position 0 tests for a prefix. The trailing dot lets host_cfg.xml itself pass
    // while any name that continues after it is caught.
    for (const auto& e : std::filesystem::directory_iterator("config"))
        EXPECT_EQ(e.path().filename().string().rfind("host_cfg.xml.", 0), std::string::npos)
            << "a temporary is left: " << e.path();
}

TEST_F(CfgFileTest, AnUnreadableFileIsKeptAsBadAndWhatWasReadStays) {
    const std::string broken =
        "<?xml version=\"1.0\"?>\n"
        "<config version=\"1\">\n"
        "\t<variable name=\"a\" value=\"1\" />\n"
        "\t<variable name=\"b\" value=\"2\" <<</>\n"
        "\t<variable name=\"c\" value=\"3\" />\n"
        "</config>\n";
    WriteText(CfgFile(), broken);
    Start();
    EXPECT_TRUE(Logged(quenda::kLogError, "cfg: error at line 4: "));
    EXPECT_EQ(Get("a"), "1");
    EXPECT_EQ(Get("c"), "<none>");
    EXPECT_EQ(ReadText(CfgFile() + ".bad"), broken);

    ASSERT_TRUE(Cfg_Flush());
    EXPECT_NE(ReadText(CfgFile()).find("name=\"a\" value=\"1\""), std::string::npos);
    EXPECT_EQ(ReadText(CfgFile() + ".bad"), broken);
}

TEST_F(CfgFileTest, VariablesAreReadUnderAnyRoot) {
    struct Case {
        const char* file;
        const char* expected_x;
    };
    // Neither the root's name nor the depth matters, but the element name is case-sensitive and
    // both attributes are required.
    const Case cases[] = {
        {"<config><variable name=\"x\" value=\"1\"/></config>", "1"},
        {"<foo><bar><variable name=\"x\" value=\"2\"/></bar></foo>", "2"},
        {"<variable name=\"x\" value=\"3\"/>", "3"},
        {"<config><variable name=\"x\"/><variable value=\"5\"/></config>", "<none>"},
        {"<config><Variable name=\"x\" value=\"6\"/></config>", "<none>"},
    };
    for (const Case& c : cases) {
        WriteText(CfgFile(), c.file);
        Start();
        EXPECT_EQ(Get("x"), c.expected_x) << c.file;
        Cfg_Shutdown();
    }
    EXPECT_FALSE(Logged(quenda::kLogError, "cfg: error"));
}

TEST_F(CfgFileTest, AnEmptyOrMissingFileGivesNoVariablesAndNoError) {
    WriteText(CfgFile(), "");
    Start();
    EXPECT_EQ(Cfg_GetInt(9, "anything"), 9);
    Cfg_Shutdown();
    // The file goes first because remove deletes a folder only when it is empty.
    std::filesystem::remove(CfgFile());
    std::filesystem::remove("config");
    Start();
    EXPECT_TRUE(std::filesystem::is_directory("config"));
    EXPECT_FALSE(Logged(quenda::kLogError, "cfg:"));
    EXPECT_FALSE(std::filesystem::exists(CfgFile() + ".bad"));
}

}  // namespace
}  // namespace cfg_test
