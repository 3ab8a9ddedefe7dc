// Data folder resolution: the user's data folder with Ossin/Halvane when config.ini is in the
// working folder, "." otherwise. Each case runs in a fresh temporary working folder with its own
// HOME / XDG_DATA_HOME; the fixture puts the process's folder and environment back.
#include "common/platform/data_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/platform/sys.h"

#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(cwd_, 0);
        char tmpl[] = "/tmp/quenda_datafolder_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directory(root_ / "work");
        ASSERT_EQ(chdir((root_ / "work").c_str()), 0);
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
    }
    void TearDown() override {
        EXPECT_EQ(fchdir(cwd_), 0);
        close(cwd_);
        fs::remove_all(root_);
        Sys_InitDataFolder();  // back to what the restored folder gives
    }

    void WriteConfigIni() { close(open("config.ini", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }

    fs::path root_;

private:
    int cwd_ = -1;
    SavedEnv home_{"HOME"};
    SavedEnv xdg_{"XDG_DATA_HOME"};
};

TEST_F(DataFolder, WithoutConfigIniIsTheWorkingFolder) {
    setenv("HOME", (root_ / "home").c_str(), 1);
    Sys_InitDataFolder();
    EXPECT_STREQ(Sys_DataFolder(), ".");
    EXPECT_FALSE(fs::exists(root_ / "home")) << "nothing is created when the folder is not used";
}

TEST_F(DataFolder, WithConfigIniIsTheUserDataFolder) {
    struct Case {
        const char* what;
        const char* home;  // below root_, or null: unset
        const char* xdg;   // absolute below root_ when starting with '+', else as given; null unset
        std::string want;  // below root_, or "." for the working folder
    };
    const Case cases[] = {
        {"XDG_DATA_HOME wins", "home", "+xdg", "xdg/Ossin/Halvane"},
        {"HOME when XDG_DATA_HOME is unset", "home", nullptr, "home/.local/share/Ossin/Halvane"},
        {"a relative XDG_DATA_HOME is ignored", "home", "rel/data",
         "home/.local/share/Ossin/Halvane"},
        {"an empty XDG_DATA_HOME is ignored", "home", "", "home/.local/share/Ossin/Halvane"},
        {"trailing slash", nullptr, "+xdg2/", "xdg2/Ossin/Halvane"},
        {"no HOME, no XDG_DATA_HOME", nullptr, nullptr, "."},
    };
    WriteConfigIni();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.home)
            setenv("HOME", (root_ / c.home).c_str(), 1);
        else
            unsetenv("HOME");
        if (!c.xdg)
            unsetenv("XDG_DATA_HOME");
        else if (c.xdg[0] == '+')
            setenv("XDG_DATA_HOME", (root_.string() + "/" + (c.xdg + 1)).c_str(), 1);
        else
            setenv("XDG_DATA_HOME", c.xdg, 1);

        Sys_InitDataFolder();
        if (c.want == ".") {
            EXPECT_STREQ(Sys_DataFolder(), ".");
            continue;
        }
        fs::path want = root_ / c.want;
        EXPECT_EQ(std::string(Sys_DataFolder()), want.string());
        EXPECT_TRUE(fs::is_directory(want)) << "created when missing";
        // Found again when it already exists.
        Sys_InitDataFolder();
        EXPECT_EQ(std::string(Sys_DataFolder()), want.string());
    }
}

TEST_F(DataFolder, AFolderNamedConfigIniDoesNotCount) {
    fs::create_directory("config.ini");
    setenv("HOME", (root_ / "home").c_str(), 1);
    Sys_InitDataFolder();
    EXPECT_STREQ(Sys_DataFolder(), ".");
}

// A path that does not fit the 260-character record is not cut to some other folder's name.
TEST_F(DataFolder, APathTooLongForTheRecordFallsBackToTheWorkingFolder) {
    WriteConfigIni();
    std::string deep = root_.string() + "/" + std::string(120, 'd') + "/" + std::string(120, 'e');
    setenv("XDG_DATA_HOME", deep.c_str(), 1);
    Sys_InitDataFolder();
    EXPECT_STREQ(Sys_DataFolder(), ".");
}

TEST_F(DataFolder, UnusableUserFolderFallsBackToTheWorkingFolder) {
    WriteConfigIni();
    // A file where the data folder's parent would have to be.
    close(open((root_ / "blocker").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    setenv("XDG_DATA_HOME", (root_ / "blocker" / "data").c_str(), 1);
    Sys_InitDataFolder();
    EXPECT_STREQ(Sys_DataFolder(), ".");
}

TEST_F(DataFolder, SysInitResolvesTheFolderAndIgnoresSigpipe) {
    WriteConfigIni();
    setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    Sys_Init();
    EXPECT_EQ(std::string(Sys_DataFolder()), (root_ / "xdg/Ossin/Halvane").string());
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

}  // namespace
