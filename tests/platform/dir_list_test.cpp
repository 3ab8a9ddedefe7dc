// Directory listing: files only, pattern filter, the four sort orders and their precedence, and
// all-or-nothing results.
#include "common/platform/dir_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

// Runs Sys_ListDir on a scratch folder filled with files of chosen size and modification time,
// then checks what comes back. MakeFile prepares the inputs, and Names reduces a listing to its
// names so that a whole order can be compared in one expectation. Tests that need sizes, times or
// the difference between an empty and a null result call Sys_ListDir directly.
class DirListTest : public ::testing::Test {
protected:

    void MakeFile(const std::string& name, size_t size, time_t mtime) {
        std::string path = (dir_ / name).string();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate sets the length without writing data; a size of 0 leaves the file empty.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        timespec times[2] = {{mtime, 0}, {mtime, 0}};
        // The times go on after the resize, because changing the length would itself update the
        // modification time.
        ASSERT_EQ(futimens(fd, times), 0);
        close(fd);
    }

    std::vector<std::string> Names(uint32_t flags, const char* pattern) {
        auto list = Sys_ListDir(dir_.c_str(), flags, pattern);
        // A null listing becomes one impossible name, so it cannot pass for an empty folder.
        if (!list) return {"<null>"};
        std::vector<std::string> names;
        for (const DirEntry& e : list->entries) names.emplace_back(e.name);
        return names;
    }

    // Must stay above dir_: members are initialised in declaration order, and dir_ reads
    // scratch_.path().
    ScratchDir scratch_;
    fs::path dir_ = scratch_.path();
};

TEST_F(DirListTest, SortOrdersAndTheirPrecedence) {
    // Sizes and times chosen so that every order differs from the others.
    MakeFile("b10.log", 300, 1'000'000'100);
    MakeFile("b9.log", 100, 1'000'000'300);
    MakeFile("A1.log", 200, 1'000'000'200);
    MakeFile("notes.txt", 50, 1'000'000'000);
    // The folder's name matches "*.log", so its absence from the expected lists shows that entries
    // are filtered by type as well as by name.
    fs::create_directory(dir_ / "old.log");

    using V = std::vector<std::string>;
    struct Case {
        uint32_t flags;
        V want;
    };
    // With several flags set, name beats natural, natural beats size, and size beats time. For
    // name, natural and size together, b10 comes before b9, which is the name order; natural order
    // would put b9 first.
    const Case cases[] = {
        {kDirSortNatural, {"A1.log", "b9.log", "b10.log"}},
        {kDirSortName, {"A1.log", "b10.log", "b9.log"}},
        {kDirSortSize, {"b9.log", "A1.log", "b10.log"}},
        {kDirSortTime, {"b10.log", "A1.log", "b9.log"}},
        {kDirSortName | kDirSortNatural | kDirSortSize, {"A1.log", "b10.log", "b9.log"}},
        {kDirSortNatural | kDirSortSize | kDirSortTime, {"A1.log", "b9.log", "b10.log"}},
        {kDirSortSize | kDirSortTime, {"b9.log", "A1.log", "b10.log"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Names(c.flags, "*.log"), c.want) << "flags " << c.flags;
    }
}

TEST_F(DirListTest, FilesOnlyWithSizeAndTime) {
    MakeFile("a.txt", 5000, 1'600'000'000);
    MakeFile("b.log", 0, 1'600'000'001);
    fs::create_directory(dir_ / "sub");
    fs::create_symlink(dir_ / "a.txt", dir_ / "link.txt");
    // Links are followed: link.txt is reported with the 5000 bytes of a.txt, while this one has no
    // target and is left out.
    fs::create_symlink(dir_ / "missing", dir_ / "dangling.txt");

    auto list = Sys_ListDir(dir_.c_str(), kDirSortName, nullptr);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 3u);
    EXPECT_STREQ(list->entries[0].name, "a.txt");
    EXPECT_EQ(list->entries[0].size, 5000u);
    EXPECT_EQ(list->entries[0].mtime, 1'600'000'000);
    EXPECT_STREQ(list->entries[1].name, "b.log");
    EXPECT_EQ(list->entries[1].size, 0u);
    EXPECT_STREQ(list->entries[2].name, "link.txt");
    EXPECT_EQ(list->entries[2].size, 5000u);

    EXPECT_EQ(Names(0, "*.log"), std::vector<std::string>{"b.log"});
}

TEST_F(DirListTest, ManyFilesGrowTheList) {
    for (int i = 0; i < 100; ++i) MakeFile(std::string("f").append(std::to_string(i)), 1, 0);
    auto names = Names(kDirSortNatural, nullptr);
    ASSERT_EQ(names.size(), 100u);
    EXPECT_EQ(names.front(), "f0");
    EXPECT_EQ(names.back(), "f99");
}

TEST_F(DirListTest, EmptyMissingAndNullFolders) {
    // An empty folder gives a list with no entries, whereas a missing path, a plain file or a null
    // path gives no list.
    auto empty = Sys_ListDir(dir_.c_str(), 0, nullptr);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count(), 0u);
    EXPECT_EQ(Sys_ListDir((dir_ / "nope").c_str(), 0, nullptr), nullptr);
    MakeFile("plain", 1, 0);
    EXPECT_EQ(Sys_ListDir((dir_ / "plain").c_str(), 0, nullptr), nullptr);
    EXPECT_EQ(Sys_ListDir(nullptr, 0, nullptr), nullptr);
}

}  // namespace
