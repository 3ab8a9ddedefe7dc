// deckhost gives the engine's stdout and stderr a log file, <data folder>/log/mixlogic.log, in a
// folder only the user can read; when that file cannot be had the engine shares deckhost's
// output and deckhost says why. deckhost runs in a scratch folder (its data folder there is the
// working folder) with link_child standing in for the engine: link_child prints
// "link_child: up" on its stdout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deckhost_child.h"
#include "tests/support/scratch.h"

namespace {

const std::string kBin = QUENDA_TEST_BIN_DIR;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitForText(const std::string& path, const std::string& text, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class DeckhostEngineLog : public ::testing::Test {
protected:
    // Starts deckhost in the scratch folder, its own output into <dir>/deckhost.out.
    void StartDeckhost() { ASSERT_TRUE(deckhost_.StartWithEngine(dir_, kBin + "/link_child")); }
    // SIGTERM, and the exit status within a generous bound (-1 when it did not end).
    int StopDeckhost() {
        deckhost_.Signal(SIGTERM);
        return deckhost_.WaitExit();
    }

    ScratchDir scratch_{"deckhost_log"};
    const std::string dir_ = scratch_.str();
    deckhost_test::DeckhostChild deckhost_;
};

TEST_F(DeckhostEngineLog, TheEnginesOutputGoesToLogMixlogicLogInAPrivateFolder) {
    StartDeckhost();
    const std::string log = dir_ + "/log/mixlogic.log";
    EXPECT_TRUE(WaitForText(log, "link_child: up", 10000)) << ReadFile(dir_ + "/deckhost.out");
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const int status = StopDeckhost();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(dir_ + "/deckhost.out").find("link_child: up"), std::string::npos);

    // A second run appends to the same file.
    StartDeckhost();
    EXPECT_TRUE(WaitForText(log, "link_child: up\nlink_child: up", 10000));
    StopDeckhost();
}

TEST_F(DeckhostEngineLog, WithoutALogFolderTheEngineSharesDeckhostsOutputAndTheReasonIsLogged) {
    // A file where the folder should be: neither the folder nor the file can be made.
    std::ofstream(dir_ + "/log") << "not a folder\n";
    StartDeckhost();
    const std::string out = dir_ + "/deckhost.out";
    EXPECT_TRUE(WaitForText(out, "link_child: up", 10000)) << ReadFile(out);
    const int status = StopDeckhost();
    // The reason is in deckhost's system log (the files below <data folder>/logs).
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/logs"))
        logs += ReadFile(entry.path().string());
    EXPECT_NE(logs.find("/log/mixlogic.log: Not a directory"), std::string::npos) << logs;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
