// The configuration backup: merging the engine's settings file with the host variables into one
// download, and splitting such a file on restore, which takes a whole well-formed file or
// nothing.
#include <filesystem>
#include <string>

#include "common/platform/data_folder.h"
#include "tests/host/cfg_support.h"

namespace cfg_test {
namespace {

// Built on QUENDA_SOURCE_DIR rather than the working directory, where relative names such as
// engine.xml are looked up.
std::string Golden(const char* name) {
    return ReadText(std::string(QUENDA_SOURCE_DIR) + "/tests/host/golden/" + name);
}

// The length travels separately from the bytes, so an empty text arrives as length 0 and a byte
// like 0xFF reaches the parser unchanged.
bool Restore(const std::string& text) {
    return Cfg_RestoreBackup(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

class CfgBackupTest : public CfgTest {
protected:
    void SetUp() override {
        CfgTest::SetUp();
        Start();
    }
    // Chosen to exercise the writer: user#10 is set before user#2, so the golden file also pins
    // their order, and the value of quote holds a double quote, angle brackets and an ampersand,
    // which need escaping inside an XML attribute.
    void SetHostVariables() {
        Cfg_SetString("user#10.role", "admin");
        Cfg_SetString("user#2.role", "op");
        Cfg_SetString("quote", "a\"<b>&c");
        Cfg_SetString("Http.Port", "8080");
    }
};

TEST_F(CfgBackupTest, BackupMergesEngineSettingsAndHostSection) {
    SetHostVariables();
    const std::string engine =
        std::string(QUENDA_SOURCE_DIR) + "/tests/host/golden/backup-engine.xml";
    ASSERT_TRUE(Cfg_WriteBackup(engine.c_str()));
    EXPECT_EQ(Cfg_BackupPath(), std::string(Sys_DataFolder()) + "/device/tmp/backup-ful.xml");
    EXPECT_EQ(ReadText(Cfg_BackupPath()), Golden("backup-ful.xml"));
}

TEST_F(CfgBackupTest, BackupWithoutUsableEngineSettingsHoldsTheHostSection) {
    Cfg_SetString("k", "v");
    // The whole expected file for each case below. A missing or unusable engine file still counts
    // as success, because the host section can be saved without it.
    const std::string host_only =
        "<configuration version=\"2\">\n"
        "  <host_cfg description=\"GUI, phone, VMIXER settings\">\n"
        "\t<variable name=\"k\" value=\"v\" />\n"
        "  </host_cfg>\n"
        "</configuration>\n";
    ASSERT_TRUE(Cfg_WriteBackup(nullptr));
    EXPECT_EQ(ReadText(Cfg_BackupPath()), host_only);

    ASSERT_TRUE(Cfg_WriteBackup("no-such-file.xml"));
    EXPECT_EQ(ReadText(Cfg_BackupPath()), host_only);

    // A root that is neither config nor configuration: nothing of it, the host section all
    // the same.
    WriteText("other.xml", "<settings><general t=\"g\"/></settings>");
    ASSERT_TRUE(Cfg_WriteBackup("other.xml"));
    EXPECT_EQ(ReadText(Cfg_BackupPath()), host_only);

    // A half-readable engine file would leave the backup malformed: none of it goes in.
    WriteText("broken.xml", "<config><general t=\"g\"><engine_addr v=\"1\"/>");
    // The engine_addr element is complete, but general and config are still open when the file
    // ends. The error shows up only after usable content has been read, so that content has to be
    // discarded too.
    ASSERT_TRUE(Cfg_WriteBackup("broken.xml"));
    EXPECT_EQ(ReadText(Cfg_BackupPath()), host_only);
    EXPECT_TRUE(
        Logged(quenda::kLogWarning, "cfg: backup without the engine's settings: broken.xml"));
}

TEST_F(CfgBackupTest, BackupRewritesEveryLevelAndStaysWellFormed) {
    // Read in pieces of 4096 bytes: the long value crosses several.
    const std::string long_value(10000, 'v');
    // Each oddity has its counterpart in the expected text: version 9 becomes 2, x="0" becomes
    // x='1', y is dropped, odd keeps v but loses its child, and after, which has no attributes,
    // gets separate start and end tags. The tab has to stay a character reference, since a literal
    // tab in an attribute is read back as a space.
    WriteText(
        "engine.xml",
        "<?xml version=\"1.0\"?>\n"
        "<configuration version=\"9\">\n"
        " <shows x=\"0\" t=\"a&amp;b\" y=\"dropped\"><show t=\"s1\">"
        "<name v=\"tab&#9;here\"/><big v=\"" +
            long_value +
            "\"/></show></shows>\n"
            " <sources><odd v=\"1\"><child t=\"lost\"><leaf/></child></odd><after/></sources>\n"
            "</configuration>\n");
    ASSERT_TRUE(Cfg_WriteBackup("engine.xml"));
    EXPECT_EQ(ReadText(Cfg_BackupPath()),
              "<configuration version=\"2\">\n"
              "  <shows description=\"Show profiles\" t=\"a&amp;b\" x='1'>\n"
              "    <show t=\"s1\">\n"
              "      <name v=\"tab&#9;here\"/>\n"
              "      <big v=\"" +
                  long_value +
                  "\"/>\n"
                  "    </show>\n"
                  "  </shows>\n"
                  "  <sources description=\"Source profiles\">\n"
                  "    <odd v=\"1\"/>\n"
                  "    <after>\n"
                  "    </after>\n"
                  "  </sources>\n"
                  "  <host_cfg description=\"GUI, phone, VMIXER settings\">\n"
                  "  </host_cfg>\n"
                  "</configuration>\n");
}

TEST_F(CfgBackupTest, RestoreSplitsEnginePartAndAppliesHostVariables) {
    Cfg_SetString("http.port", "80");
    // Set beforehand and still there afterwards: a restore merges its variables into the current
    // ones instead of clearing them first.
    Cfg_SetString("untouched", "stays");
    ASSERT_TRUE(Restore(Golden("restore-in.xml")));
    EXPECT_EQ(ReadText(Cfg_EngineBackupPath()), Golden("restore-acl.xml"));
    // Set as http.port and read as HTTP.PORT, so names match regardless of case and 8081 replaces
    // the 80 from above.
    EXPECT_EQ(Get("HTTP.PORT"), "8081");
    EXPECT_EQ(Get("lines"), "a\tb\nc");
    EXPECT_EQ(Get("nested"), "yes");
    EXPECT_EQ(Get("untouched"), "stays");
    // Restore does not run the hooks itself: the customize page does, after the engine's part.
}

TEST_F(CfgBackupTest, ABackupRestoresToTheSameSettings) {
    SetHostVariables();
    // Tab, carriage return and line feed come through an XML attribute only as character
    // references; written literally they would be normalised on reading and the comparison with
    // before would fail.
    Cfg_SetString("lines", "x\ty\r\nz");
    const std::string engine =
        std::string(QUENDA_SOURCE_DIR) + "/tests/host/golden/backup-engine.xml";
    ASSERT_TRUE(Cfg_WriteBackup(engine.c_str()));
    const std::string backup = ReadText(Cfg_BackupPath());
    const std::string before = Cfg_ConfigurationXml();

    Cfg_Shutdown();
    // Removed between shutdown and start, so the new start has no saved variables to load. The
    // assertion below confirms that, which means a match with before can come only from the
    // restore.
    std::filesystem::remove(CfgFile());
    Start();
    ASSERT_EQ(Cfg_ConfigurationXml().find("variable"), std::string::npos);
    ASSERT_TRUE(Restore(backup));
    EXPECT_EQ(Cfg_ConfigurationXml(), before);
    // The engine's part comes back under a config root, although the backup's root is
    // configuration, and without host_cfg.
    EXPECT_EQ(ReadText(Cfg_EngineBackupPath()),
              "<?xml version=\"1.0\"?>\n"
              "<config version=\"2\">\n"
              "  <general t=\"g\">\n"
              "    <engine_addr v=\"10.0.0.1\"/>\n"
              "  </general>\n"
              "</config>\n");
}

TEST_F(CfgBackupTest, AMalformedRestoreAppliesNothing) {
    // Well-formed, so nesting is the only ground for refusal: 100 n elements inside the root make
    // 101 levels.
    std::string deep = "<configuration><host_cfg><variable name=\"deep\" value=\"1\"/></host_cfg>";
    for (int i = 0; i < 100; ++i) deep += "<n>";
    for (int i = 0; i < 100; ++i) deep += "</n>";
    deep += "</configuration>";
    // The host variable and an engine element both precede the point of failure, so a restore that
    // applied things while reading would already have changed x.
    const std::string valid_start =
        "<configuration><host_cfg><variable name=\"x\" value=\"new\"/></host_cfg>"
        "<general t=\"g\"><a v=\"1\"/></general>";
    const std::string cases[] = {
        "",
        valid_start,                                 // cut short
        valid_start + "</general></configuration>",  // mismatched end tag
        valid_start + "</configuration><second/>",   // content after the root
        valid_start + "<b v=\"&bogus;\"/></configuration>",
        "<configuration><host_cfg><variable name=\"x\" "
        "value=\"new\"/></host_cfg>\xff</configuration>",
        deep,
    };
    Cfg_SetString("x", "old");
    for (const std::string& text : cases) {
        // Cleared before each case, so the check at the end of the loop speaks for this case
        // alone. Removing a file that does not exist is not an error.
        std::filesystem::remove(Cfg_EngineBackupPath());
        EXPECT_FALSE(Restore(text)) << text.substr(0, 80);
        EXPECT_EQ(Get("x"), "old");
        EXPECT_EQ(Get("deep"), "<none>");
        EXPECT_FALSE(std::filesystem::exists(Cfg_EngineBackupPath()));
    }
    // One refusal line per case, seven in all. The null call below comes after this count and so
    // cannot affect it.
    EXPECT_EQ(LogCount("cfg: restore refused, nothing applied"), std::size(cases));
    EXPECT_TRUE(Logged(quenda::kLogError, "nested deeper than"));
    EXPECT_FALSE(Cfg_RestoreBackup(nullptr, 10));
}

TEST_F(CfgBackupTest, ABackupThatCannotBeWrittenFails) {
    // A directory at the target path makes opening it as a file fail whatever the user's
    // permissions are.
    std::filesystem::create_directories(Cfg_BackupPath());  // a folder where the file goes
    EXPECT_FALSE(Cfg_WriteBackup(nullptr));
    std::filesystem::create_directories(Cfg_EngineBackupPath());
    Cfg_SetString("x", "old");
    // The same input restores successfully in RestoreSplitsEnginePartAndAppliesHostVariables, so
    // only the blocked engine file can cause the failure. There nested becomes "yes"; here it
    // stays unset, so host variables must not take effect when the engine's part cannot be stored.
    EXPECT_FALSE(Restore(Golden("restore-in.xml")));
    EXPECT_EQ(Get("x"), "old");
    EXPECT_EQ(Get("nested"), "<none>");
    EXPECT_TRUE(Logged(quenda::kLogError, "cfg: unable to write"));
}

}  // namespace
}  // namespace cfg_test
