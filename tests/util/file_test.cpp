// Tests of common/util/file.h: the durable replace keeps the old file on every failure and leaves
// no temporary behind; the whole-file helpers read, write, delete and copy.
//
// Write failures are real ones, not mocks: a child process lowers its file-size limit (with the
// size signal ignored, writes past it fail with EFBIG), which behaves like a full disk. Running
// as root makes read-only folders useless for this, so they are not used.
#include "common/util/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

class FileTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    static void Put(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string Get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Names in the folder, so that a stray temporary shows up.
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs fn in a child whose writes fail beyond limit bytes; returns fn's result.
    static bool WithFileSizeLimit(rlim_t limit, const std::function<bool()>& fn) {
        const pid_t pid = fork();
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit rl{limit, limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            _exit(fn() ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        return WEXITSTATUS(status) == 0;
    }

    ScratchDir scratch_;
    std::string dir_ = scratch_.str();
};

TEST_F(FileTest, CommitReplacesTheTargetAndLeavesNoTemporary) {
    const std::string target = Path("settings.ini");
    Put(target, "old\n");
    DurableFile f;
    ASSERT_TRUE(f.Open(target.c_str()));
    // Beside the target, with a name of its own.
    EXPECT_EQ(f.temp().rfind(target + ".", 0), 0u) << f.temp();
    EXPECT_EQ(f.temp().size(), target.size() + 7) << f.temp();
    fputs("new content\n", f.file());
    EXPECT_EQ(Get(target), "old\n");  // nothing visible before the commit
    EXPECT_EQ(f.Commit(), 0);
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(Get(target), "new content\n");
    EXPECT_EQ(Listing(), std::vector<std::string>{"settings.ini"});
}

TEST_F(FileTest, CommitCreatesAMissingTarget) {
    const std::string target = Path("fresh");
    DurableFile f;
    ASSERT_TRUE(f.Open(target.c_str(), 0600));
    fputs("x", f.file());
    ASSERT_EQ(f.Commit(), 0);
    EXPECT_EQ(Get(target), "x");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTest, WriteErrorOnTheStreamKeepsTheOldFile) {
    const std::string target = Path("store.xml");
    Put(target, "old");
    DurableFile f;
    ASSERT_TRUE(f.Open(target.c_str()));
    fputs("half", f.file());
    // Reading from a write-only stream sets its error flag, as a failed write would.
    EXPECT_EQ(fgetc(f.file()), EOF);
    ASSERT_TRUE(ferror(f.file()));
    EXPECT_NE(f.Commit(), 0);
    EXPECT_EQ(Get(target), "old");
    EXPECT_EQ(Listing(), std::vector<std::string>{"store.xml"});
}

TEST_F(FileTest, FullDiskKeepsTheOldFileAndRemovesTheTemporary) {
    const std::string target = Path("channels.cfg");
    Put(target, "old channel setup");
    const std::string big(100000, 'n');
    // Small text: the write sits in the stream buffer and fails at the flush.
    EXPECT_FALSE(WithFileSizeLimit(
        10, [&] { return Str_WriteFile(dir_.c_str(), "0123456789abcdef", "channels.cfg", 16); }));
    EXPECT_EQ(Get(target), "old channel setup");
    EXPECT_EQ(Listing(), std::vector<std::string>{"channels.cfg"});
    // Large text: fwrite itself fails.
    EXPECT_FALSE(WithFileSizeLimit(
        1000, [&] { return Str_WriteFile(dir_.c_str(), big.data(), "channels.cfg", big.size()); }));
    EXPECT_EQ(Get(target), "old channel setup");
    EXPECT_EQ(Listing(), std::vector<std::string>{"channels.cfg"});
}

TEST_F(FileTest, SafeFileCloseOnFullDiskReportsTheErrorAndKeepsTheTarget) {
    const std::string target = Path("config.xml");
    Put(target, "<old/>");
    const std::string path = target;
    // The child reports success only when safe_file_close returned EFBIG.
    EXPECT_TRUE(WithFileSizeLimit(4, [path] {
        safe_file_record rec;
        if (!safe_file_open(path.c_str(), &rec)) return false;
        fputs("<new>much more than four bytes</new>", rec.file());
        return safe_file_close(&rec) == EFBIG;
    }));
    EXPECT_EQ(Get(target), "<old/>");
    EXPECT_EQ(Listing(), std::vector<std::string>{"config.xml"});
}

TEST_F(FileTest, SafeFileRoundTripAndPathLimit) {
    const std::string target = Path("config.xml");
    Put(target, "<old/>");
    safe_file_record rec;
    ASSERT_TRUE(safe_file_open(target.c_str(), &rec));
    fputs("<new/>", rec.file());
    EXPECT_EQ(safe_file_close(&rec), 0);
    EXPECT_EQ(Get(target), "<new/>");

    std::string long_path = dir_ + "/" + std::string(255 - dir_.size(), 'p');
    ASSERT_EQ(long_path.size(), 256u);
    EXPECT_FALSE(safe_file_open(long_path.c_str(), &rec));
    EXPECT_EQ(Listing(), (std::vector<std::string>{"config.xml"}));
    long_path.pop_back();
    ASSERT_TRUE(safe_file_open(long_path.c_str(), &rec));
    EXPECT_EQ(safe_file_close(&rec), 0);
    EXPECT_TRUE(fs::exists(long_path));
}

TEST_F(FileTest, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
    // The target is a folder with content: rename cannot replace it.
    const std::string target = Path("busy");
    fs::create_directory(target);
    Put(target + "/inside", "x");
    DurableFile f;
    ASSERT_TRUE(f.Open(target.c_str()));
    fputs("data", f.file());
    EXPECT_NE(f.Commit(), 0);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(Listing(), std::vector<std::string>{"busy"});
}

TEST_F(FileTest, AbandonAndDestructorDropTheNewContent) {
    const std::string target = Path("a");
    Put(target, "old");
    {
        DurableFile f;
        ASSERT_TRUE(f.Open(target.c_str()));
        fputs("new", f.file());
    }
    EXPECT_EQ(Get(target), "old");
    EXPECT_EQ(Listing(), std::vector<std::string>{"a"});
    DurableFile g;
    EXPECT_EQ(g.Commit(), EBADF);  // never opened
}

TEST_F(FileTest, TemporaryIsAlwaysANewFileAndASymlinkBesideTheTargetIsNotFollowed) {
    const std::string target = Path("t");
    const std::string victim = Path("victim");
    Put(victim, "keep");
    // Where a fixed temporary name would have put it.
    ASSERT_EQ(symlink(victim.c_str(), (target + ".new").c_str()), 0);
    DurableFile f;
    ASSERT_TRUE(f.Open(target.c_str()));
    struct stat st {};
    ASSERT_EQ(lstat(f.temp().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    fputs("new", f.file());
    ASSERT_EQ(f.Commit(), 0);
    EXPECT_EQ(Get(victim), "keep");
    EXPECT_EQ(Get(target), "new");
}

// Two writers of one target (the threads here stand for two programs on one data folder) never
// share a temporary file: every commit succeeds, the target always holds one writer's whole
// content, and no temporary is left.
TEST_F(FileTest, WritersOfOneTargetAtOnceEachCommitWholeContent) {
    const std::string target = Path("shared.xml");
    constexpr int kWriters = 4;
    constexpr int kRounds = 50;
    auto content = [](int writer) { return std::string(20000 + writer, char('a' + writer)); };
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            const std::string mine = content(w);
            for (int round = 0; round < kRounds; ++round) {
                DurableFile f;
                if (!f.Open(target.c_str()) ||
                    fwrite(mine.data(), 1, mine.size(), f.file()) != mine.size() ||
                    f.Commit() != 0) {
                    ++failures;
                }
                const std::string seen = Get(target);
                bool whole = false;
                for (int other = 0; other < kWriters; ++other) whole |= seen == content(other);
                if (!whole) ++torn;
            }
        });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(Listing(), std::vector<std::string>{"shared.xml"});
}

TEST_F(FileTest, ReadFile) {
    const std::string path = Path("r.txt");
    Put(path, std::string("ab\0cd", 5));
    std::unique_ptr<char[]> buf;
    EXPECT_EQ(Str_ReadFile(path.c_str(), &buf, true), 5);
    ASSERT_TRUE(buf);
    EXPECT_EQ(std::string(buf.get(), 5), std::string("ab\0cd", 5));
    EXPECT_EQ(buf[5], '\0');
    EXPECT_EQ(Str_ReadFile(path.c_str(), &buf, false), 5);
    EXPECT_EQ(Str_ReadFile(path.c_str(), nullptr, false), 5);

    Put(Path("empty"), "");
    EXPECT_EQ(Str_ReadFile(Path("empty").c_str(), &buf, true), 0);
    EXPECT_EQ(buf[0], '\0');

    EXPECT_EQ(Str_ReadFile(Path("missing").c_str(), &buf, true), -1);
    EXPECT_FALSE(buf);
    EXPECT_EQ(Str_ReadFile(dir_.c_str(), &buf, true), -1);  // a folder has no content to read
    EXPECT_FALSE(buf);
}

TEST_F(FileTest, WriteFileArgumentsAndPathLimit) {
    EXPECT_TRUE(Str_WriteFile(dir_.c_str(), "hello", "w.txt", 5));
    EXPECT_EQ(Get(Path("w.txt")), "hello");
    EXPECT_TRUE(Str_WriteFile(nullptr, "bye", Path("w.txt").c_str(), 3));
    EXPECT_EQ(Get(Path("w.txt")), "bye");

    EXPECT_FALSE(Str_WriteFile(dir_.c_str(), "x", nullptr, 1));
    EXPECT_FALSE(Str_WriteFile(dir_.c_str(), nullptr, "n", 1));
    EXPECT_FALSE(Str_WriteFile(dir_.c_str(), "x", "zero", 0));
    EXPECT_FALSE(fs::exists(Path("zero")));

    // "%s/%s" of 260 characters does not fit the 259 allowed; 259 does.
    const std::string name_260(260 - dir_.size() - 1, 'n');
    EXPECT_FALSE(Str_WriteFile(dir_.c_str(), "x", name_260.c_str(), 1));
    EXPECT_EQ(Listing(), std::vector<std::string>{"w.txt"});
    const std::string name_259(259 - dir_.size() - 1, 'n');
    EXPECT_TRUE(Str_WriteFile(dir_.c_str(), "x", name_259.c_str(), 1));
    EXPECT_EQ(Get(Path(name_259)), "x");
}

TEST_F(FileTest, DeleteFile) {
    Put(Path("d"), "x");
    EXPECT_TRUE(Str_DeleteFile(dir_.c_str(), "d"));
    EXPECT_FALSE(fs::exists(Path("d")));
    EXPECT_FALSE(Str_DeleteFile(dir_.c_str(), "d"));
    Put(Path("e"), "x");
    EXPECT_TRUE(Str_DeleteFile(nullptr, Path("e").c_str()));
    EXPECT_FALSE(Str_DeleteFile(dir_.c_str(), nullptr));
}

TEST_F(FileTest, UserFileExistsLooksBelowTheWorkingFolder) {
    ScratchWorkDir work("file_test");
    EXPECT_FALSE(Str_UserFileExists("main.js"));
    fs::create_directory("user");
    Put("user/main.js", "1;");
    EXPECT_TRUE(Str_UserFileExists("main.js"));
    EXPECT_FALSE(Str_UserFileExists("other.js"));
    EXPECT_FALSE(Str_UserFileExists(nullptr));
}

TEST_F(FileTest, CopyToFileCopiesTheWholeStream) {
    std::string content(3000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    Put(Path("src"), content);
    Put(Path("dst"), "old");
    FILE* in = fopen(Path("src").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(Str_CopyToFile(Path("dst").c_str(), in));  // closes in
    EXPECT_EQ(Get(Path("dst")), content);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(FileTest, CopyToFileFailuresKeepTheOldFile) {
    Put(Path("dst"), "old");
    // A stream that cannot be read: opened for writing only.
    FILE* in = fopen(Path("wo").c_str(), "wb");
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(Str_CopyToFile(Path("dst").c_str(), in));
    EXPECT_EQ(Get(Path("dst")), "old");

    std::string content(5000, 'c');
    Put(Path("src"), content);
    const std::string src = Path("src"), dst = Path("dst");
    EXPECT_FALSE(WithFileSizeLimit(2048, [&] {
        FILE* f = fopen(src.c_str(), "rb");
        return f && Str_CopyToFile(dst.c_str(), f);
    }));
    EXPECT_EQ(Get(Path("dst")), "old");

    // A target that cannot be created still closes the input.
    FILE* again = fopen(src.c_str(), "rb");
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(Str_CopyToFile(Path("no/such/folder/x").c_str(), again));
    EXPECT_EQ(Listing(), (std::vector<std::string>{"dst", "src", "wo"}));
}

}  // namespace
