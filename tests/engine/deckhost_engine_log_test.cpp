// deckhost gives the engine's stdout and stderr a log file, <data folder>/log/mixlogic.log, in a
// folder only the user can read: every line stamped with the local time, one separator line per
// start, the last line kept even when the engine ends in the middle of it. When that file cannot
// be had the engine shares deckhost's output and deckhost says why. deckhost runs in a scratch
// folder (its data folder there is the working folder) with link_child standing in for the
// engine (it prints "link_child: up" on its stdout, and "link_child: down" without a newline as
// it ends), or with the real mixlogic: its log holds no per-thread lines at the default level,
// and its save-and-load folders are gone after a clean end, those of a crashed run at its start.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deckhost_child.h"
#include "tests/support/scratch.h"
#include "tests/support/stamped_log.h"

namespace {

const std::string kBin = QUENDA_TEST_BIN_DIR;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace fs = std::filesystem;

// Occurrences of what in the file at path.
size_t CountIn(const std::string& path, const std::string& what) {
    const std::string text = ReadFile(path);
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool WaitForCount(const std::string& path, const std::string& text, size_t count, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (CountIn(path, text) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Whether text matches pattern, where each '*' stands for any run of characters.
bool Matches(const std::string& text, const std::string& pattern) {
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

std::string Joined(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += n + " ";
    return out;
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
    EXPECT_TRUE(WaitForCount(log, "link_child: up", 2, 10000));
    StopDeckhost();

    // Each run: its separator, then its lines, the last one ended although the engine did not.
    const std::vector<std::string> lines = stamped_log::Texts(log);
    std::vector<std::string> expected;
    for (int run = 0; run < 2; ++run) {
        expected.push_back("==== mixlogic * started (pid *) ====");
        expected.push_back("link_child: up");
        expected.push_back("link_child: down");
    }
    ASSERT_EQ(lines.size(), expected.size()) << ReadFile(log);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(Matches(lines[i], expected[i])) << lines[i];
}

TEST_F(DeckhostEngineLog, TheRealEngineLogsStampedLinesWithoutTheThreadFloodAndTidiesItsFolders) {
    // What earlier runs left below <data folder>/exchange: folders of the service's pattern whose
    // engine is gone (both name forms) go at the next start; a live process's folder, other
    // names and a plain file stay.
    const fs::path exchange = fs::path(dir_) / "exchange";
    const std::string alive = "ctl-" + std::to_string(getpid()) + "-Alive1";
    for (const std::string& folder : std::vector<std::string>{"ctl-4194305-Crash1", "ctl-Old123",
                                                              alive, "ctl-notmine", "backup"}) {
        fs::create_directories(exchange / folder);
        std::ofstream(exchange / folder / "a.cfg") << "x\n";
    }
    std::ofstream(exchange / "ctl-File12") << "a file, not a folder\n";
    const std::set<std::string> kept = {alive, "ctl-notmine", "backup", "ctl-File12"};

    const std::string log = dir_ + "/log/mixlogic.log";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(deckhost_.StartWithEngine(dir_, kBin + "/mixlogic"));
        // The service announces its folder once it has made it; the stale ones went before.
        ASSERT_TRUE(WaitForCount(log, "c_task_describer: exchange folder", run, 30000))
            << ReadFile(log) << ReadFile(dir_ + "/deckhost.out");
        std::set<std::string> names = Names(exchange);
        EXPECT_EQ(names.size(), kept.size() + 1) << Joined(names);
        for (const std::string& name : kept) EXPECT_EQ(names.count(name), 1u) << name;
        const int status = StopDeckhost();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The engine ended normally with its link: its own folder went with it.
        EXPECT_EQ(Names(exchange), kept);
    }

    const std::vector<std::string> lines = stamped_log::Texts(log);
    size_t separators = 0;
    for (const std::string& line : lines) {
        if (Matches(line, "==== mixlogic * started (pid *) ====")) ++separators;
        EXPECT_EQ(line.find("sys: thread"), std::string::npos) << line;
    }
    EXPECT_EQ(separators, 2u) << ReadFile(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(Matches(lines.front(), "==== mixlogic * started (pid *) ====")) << lines.front();
    EXPECT_TRUE(std::filesystem::exists(exchange / alive / "a.cfg"));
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
