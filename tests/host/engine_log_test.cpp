// EngineLog (host/runtime/engine_log.h), the writer of mixlogic.log: every line stamped however the
// output arrives in pieces, separators on lines of their own, and a full file moved into its
// generations without splitting or losing a line.
#include "host/runtime/engine_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/support/stamped_log.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Texts(const fs::path& path) {
    return stamped_log::Texts(path.string());
}

TEST(EngineLog, EveryLineIsStampedWhereverTheOutputIsCutAndSeparatorsStandAlone) {
    ScratchDir dir("engine_log");
    const fs::path path = dir.path() / "mixlogic.log";
    {
        EngineLog log;
        ASSERT_EQ(log.Open(path.string()), 0);
        log.Separator("mixlogic 0.1 started (pid 1)");
        log.Append("one\ntw");
        log.Append("o\n");
        log.Append("");
        log.Append("\n\nthree");
        log.Separator("mixlogic 0.1 started (pid 2)");  // ends the open line first
        log.Append("four");
        log.EndLine();
        log.EndLine();  // nothing more to end
        EXPECT_EQ(log.failed_writes(), 0u);
    }
    EXPECT_EQ(Texts(path), (std::vector<std::string>{
                               "==== mixlogic 0.1 started (pid 1) ====", "one", "two", "", "",
                               "three", "==== mixlogic 0.1 started (pid 2) ====", "four"}));
    // A new run appends.
    EngineLog again;
    ASSERT_EQ(again.Open(path.string()), 0);
    again.Append("five\n");
    EXPECT_EQ(Texts(path).back(), "five");
    EXPECT_EQ(Texts(path).size(), 9u);
}

TEST(EngineLog, AFullFileMovesIntoThreeGenerationsWithoutSplittingOrLosingALine) {
    ScratchDir dir("engine_log");
    const fs::path path = dir.path() / "mixlogic.log";
    constexpr uint64_t kCap = 400;
    EngineLog log;
    ASSERT_EQ(log.Open(path.string(), kCap, 3), 0);
    // 200 numbered lines, handed over in pieces that cut lines anywhere.
    std::string output;
    for (int i = 0; i < 200; ++i) output += "line " + std::to_string(i) + "\n";
    for (size_t at = 0; at < output.size(); at += 7)
        log.Append(std::string_view(output).substr(at, 7));

    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(dir.path() / "mixlogic.log.4"));
    std::vector<std::string> kept;
    for (const char* name :
         {"mixlogic.log.3", "mixlogic.log.2", "mixlogic.log.1", "mixlogic.log"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(dir.path() / name));
        // A file is closed once it holds the cap; only the piece that filled it goes past.
        if (std::string(name) != "mixlogic.log") {
            EXPECT_GE(fs::file_size(dir.path() / name), kCap - 48);
        }
        EXPECT_LT(fs::file_size(dir.path() / name), kCap + 48);
        for (const std::string& text : Texts(dir.path() / name)) kept.push_back(text);
    }
    // The newest lines, consecutive across the generations; the oldest ones were deleted.
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(kept.size(), 200u);
    const int first = 200 - int(kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i], "line " + std::to_string(first + int(i)));
}

TEST(EngineLog, AFileFullFromAnEarlierRunIsRotatedAtOpenAndAnUnopenableOneIsReported) {
    ScratchDir dir("engine_log");
    const fs::path path = dir.path() / "mixlogic.log";
    const std::string earlier(500, 'x');
    std::ofstream(path, std::ios::binary) << earlier;
    EngineLog log;
    ASSERT_EQ(log.Open(path.string(), 400, 3), 0);
    EXPECT_EQ(ReadAll(dir.path() / "mixlogic.log.1"), earlier);
    EXPECT_EQ(fs::file_size(path), 0u);

    EngineLog nowhere;
    EXPECT_EQ(nowhere.Open((dir.path() / "missing" / "mixlogic.log").string()), ENOENT);
    EXPECT_FALSE(nowhere.is_open());
    nowhere.Append("lost\n");
    EXPECT_EQ(nowhere.failed_writes(), 1u);
}

}  // namespace
