// Tests of common/util/log_file.h: a full log file moves into its generations with the oldest
// deleted and gaps skipped, and the stamp has the form both programs' logs show.
#include "common/util/log_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// name -> content of every file in dir.
std::map<std::string, std::string> Files(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename().string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

TEST(RotateGenerations, ShiftsEachGenerationUpDeletesTheOldestAndSkipsGaps) {
    using Folder = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        Folder before;
        Folder after;
    };
    const Case cases[] = {
        {"first rotation", {{"m.log", "now"}}, {{"m.log.1", "now"}}},
        {"all generations there: the oldest goes",
         {{"m.log", "now"}, {"m.log.1", "one"}, {"m.log.2", "two"}, {"m.log.3", "three"}},
         {{"m.log.1", "now"}, {"m.log.2", "one"}, {"m.log.3", "two"}}},
        {"a gap in the middle",
         {{"m.log", "now"}, {"m.log.2", "two"}},
         {{"m.log.1", "now"}, {"m.log.3", "two"}}},
        {"no current file: the old ones still move", {{"m.log.1", "one"}}, {{"m.log.2", "one"}}},
        {"a generation past the kept ones and other names stay",
         {{"m.log", "now"}, {"m.log.4", "four"}, {"m.logx", "x"}, {"other.log", "o"}},
         {{"m.log.1", "now"}, {"m.log.4", "four"}, {"m.logx", "x"}, {"other.log", "o"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir("rotate");
        for (const auto& [name, content] : c.before)
            std::ofstream(dir.path() / name, std::ios::binary) << content;
        EXPECT_TRUE(File_RotateGenerations((dir.path() / "m.log").c_str(), 3));
        EXPECT_EQ(Files(dir.path()), c.after);
    }
}

TEST(RotateGenerations, RefusesNoGenerationsAndReportsARenameThatFails) {
    ScratchDir dir("rotate");
    const std::string path = (dir.path() / "m.log").string();
    std::ofstream(path) << "now";
    errno = 0;
    EXPECT_FALSE(File_RotateGenerations(path.c_str(), 0));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(File_RotateGenerations(nullptr, 3));
    // A folder where the oldest generation is cannot be deleted: nothing moves.
    fs::create_directories(dir.path() / "m.log.3" / "inside");
    EXPECT_FALSE(File_RotateGenerations(path.c_str(), 3));
    EXPECT_TRUE(fs::exists(path));
}

TEST(LogStamp, LocalTimeWithOrWithoutMillisecondsAndEmptyWhenItCannotFit) {
    const int64_t when = 1714564800;  // a fixed second; its local form depends on the zone
    char seconds[64];
    Log_FormatStamp(when, -1, seconds, sizeof seconds);
    const std::regex day(
        "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    EXPECT_TRUE(std::regex_match(std::string(seconds), day)) << seconds;
    char millis[64];
    Log_FormatStamp(when, 7, millis, sizeof millis);
    EXPECT_EQ(std::string(millis), std::string(seconds) + ".007");
    char small[26];  // room for the seconds, not for the milliseconds
    Log_FormatStamp(when, 7, small, sizeof small);
    EXPECT_STREQ(small, "");
    Log_FormatStamp(when, 1000, millis, sizeof millis);
    EXPECT_STREQ(millis, seconds);
}

}  // namespace
