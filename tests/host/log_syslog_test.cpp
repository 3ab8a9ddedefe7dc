// System log tests: levels, the ring, the files (names, parts, the 64-file / 8 MiB walk, the
// 1 MiB roll-over), syslog datagrams at a UDP sink on loopback, the settings write-back and the
// data behind the log pages. Each test runs in a fresh temporary data folder (the working
// folder) with the log's clock fixed at 1 May 2024, 12:00 local time.
#include "common/platform/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/runtime/config.h"
#include "host/runtime/syslog.h"
#include "tests/web/http_client.h"
#include "tests/host/udp_sink.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

using http_test::FixedTime;
using http_test::g_fixed_time;
using http_test::LocalNoon;
using http_test::ReadAll;

// The content matters to no test, just the size: these files exist to be counted or measured by
// the log's walk. Binary mode keeps the size on disk equal to the size asked for.
void WriteSized(const fs::path& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
}

using log_test::UdpSink;

// The host name as this log's datagrams carry it.
std::string HostName() {
    return log_test::HostName(31);
}

// The log keeps process-wide state, so the fixture resets it around each test. SetUp does not open
// the log: a test first places old files or settings, then calls Start, because Log_Init reads
// both.
class SyslogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder has to exist before Start, since several tests put files in it first.
        fs::create_directory(Logs());
        g_fixed_time = LocalNoon(2024, 5, 1);
        Log_SetTimeSource(&FixedTime);
        Cfg_SetString("log.syslogIP", "0.0.0.0");
        Cfg_SetInt("log.syslogFilter", 6);
    }
    // Closing comes first, so that the next test starts with a log that refuses writes again. The
    // ring and the time source are global too and would otherwise carry over.
    void TearDown() override {
        Log_Close();
        Log_ClearRing();
        Log_SetTimeSource(nullptr);
    }
    // A failed ASSERT here ends just this helper, not the calling test, which goes on with a log
    // that is not open.
    void Start() { ASSERT_TRUE(Log_Init()); }
    fs::path Logs() const { return dir_.path() / "logs"; }
    // Directory order is unspecified, so the names are sorted. With zero-padded date and part
    // fields, name order is also age order, which lets tests read front() as the oldest log.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(Logs())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The file's entry lines (header lines left out).
    std::vector<std::string> EntryLines() const {
        // Header lines begin with '#', entries with '['. The "logging started" line is an entry as
        // well, so tests look at back() for their own line.
        std::vector<std::string> lines;
        std::istringstream in(ReadAll(Log_CurrentFile()));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] == '[') lines.push_back(line);
        return lines;
    }

    // As a member it is built before SetUp and destroyed after TearDown, so the log is closed
    // while its folder is still there.
    ScratchWorkDir dir_{"quenda-log"};
};

TEST_F(SyslogTest, NothingIsTakenBeforeInitOrWithoutText) {
    // This relies on no log being open at the start, which the previous test's TearDown ensures.
    EXPECT_FALSE(Log_Write("early", 6));
    Start();
    EXPECT_FALSE(Log_Write("", 6));
    EXPECT_FALSE(Log_Write(nullptr, 6));
    EXPECT_TRUE(Log_Write("x: fine", 6));
}

TEST_F(SyslogTest, FirstFileHasTheHeaderAndTheStartLine) {
    Start();
    EXPECT_EQ(fs::path(Log_CurrentFile()).filename(), "2024_05_01-0000.log");
    const std::string text = ReadAll(Log_CurrentFile());
    // rfind with position 0 can match at the very start only, so this is a prefix check. The name
    // counts parts from 0000 while the header counts from 1.
    EXPECT_EQ(
        text.rfind("# Quenda log file\n# created on Wed, 01 May 2024 12:00:00\n# part 1\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("[i] Wed, 01 May 2024 12:00:00 - slog: logging started, log buffer size: "
                        "100 entries\n"),
              std::string::npos)
        << text;
}

TEST_F(SyslogTest, LevelsOutsideTheRangeAreClamped) {
    Start();
    struct Case {
        int level;
        int stored;
        char letter;
    } cases[] = {{9, 7, 'd'}, {-1, 0, 'E'}, {3, 3, 'x'}, {4, 4, '!'}};
    for (const Case& c : cases) {
        // The text carries the level as given while the entry carries the clamped one: for 9 the
        // line reads "[d] ... - t: level 9" and the ring holds level 7.
        Log_Printf(c.level, "t: level %d", c.level);
        const std::vector<LogEntry> ring = Log_RingEntries();
        ASSERT_FALSE(ring.empty());
        EXPECT_EQ(ring[0].level, c.stored) << c.level;
        EXPECT_EQ(ring[0].time, g_fixed_time);
        const std::string want = std::string("[") + c.letter +
                                 "] Wed, 01 May 2024 12:00:00 - t: level " +
                                 std::to_string(c.level);
        EXPECT_EQ(EntryLines().back(), want);
        // Direct calls are clamped too, not only those through Log_Printf.
        Log_Write("t: direct", c.level);
        EXPECT_EQ(Log_RingEntries()[0].level, c.stored);
    }
}

TEST_F(SyslogTest, LongTextIsCutTo254InRingAndFile) {
    Start();
    // 3 + 297 = 300 characters, 46 more than an entry keeps.
    const std::string long_text = "t: " + std::string(297, 'a');
    Log_Printf(6, "%s", long_text.c_str());
    EXPECT_EQ(std::strlen(Log_RingEntries()[0].text), 254u);
    EXPECT_EQ(std::string(Log_RingEntries()[0].text), long_text.substr(0, 254));
    const std::string line = EntryLines().back();
    // The first " - " ends the time stamp, and + 3 skips it. The limit applies to the text alone,
    // not to the letter and time before it.
    EXPECT_EQ(line.substr(line.find(" - ") + 3), long_text.substr(0, 254));
}

TEST_F(SyslogTest, RingKeepsTheNewest100NewestFirstUntilCleared) {
    Start();
    // The start line and entries 0 to 49 are pushed out, which leaves 50 to 149.
    for (int i = 0; i < 150; ++i) Log_Printf(6, "t: %d", i);
    const std::vector<LogEntry> ring = Log_RingEntries();
    ASSERT_EQ(ring.size(), 100u);
    EXPECT_STREQ(ring.front().text, "t: 149");
    EXPECT_STREQ(ring.back().text, "t: 50");
    Log_ClearRing();
    EXPECT_TRUE(Log_RingEntries().empty());
    Log_Printf(6, "t: after");
    ASSERT_EQ(Log_RingEntries().size(), 1u);
}

TEST_F(SyslogTest, NewPartFollowsTheHighestPartOfToday) {
    // Parts 1 and 2 are absent on purpose: the next number is the highest plus one (3 gives 0004),
    // and gaps are not filled.
    WriteSized(Logs() / "2024_05_01-0000.log", 10);
    WriteSized(Logs() / "2024_05_01-0003.log", 10);
    WriteSized(Logs() / "2024_04_30-0007.log", 10);  // another day's parts do not count
    Start();
    EXPECT_EQ(fs::path(Log_CurrentFile()).filename(), "2024_05_01-0004.log");
}

TEST_F(SyslogTest, OpeningKeepsOnlyTheNewest64Files) {
    char name[64];
    // 70 files of 10 KiB make 700 KiB, far below the size limit, so the count alone decides. The
    // six oldest, 0000 to 0005, go.
    for (int i = 0; i < 70; ++i) {
        std::snprintf(name, sizeof name, "2024_04_01-%04d.log", i);
        WriteSized(Logs() / name, 10 * 1024);
    }
    Start();
    const std::vector<std::string> names = Names();
    ASSERT_EQ(names.size(), 65u);  // the 64 kept and the new one
    EXPECT_EQ(names.front(), "2024_04_01-0006.log");
    EXPECT_EQ(names.back(), "2024_05_01-0000.log");
}

TEST_F(SyslogTest, OpeningKeepsFilesOnlyUntilThe8MiBBefore) {
    char name[64];
    for (int i = 0; i < 10; ++i) {
        std::snprintf(name, sizeof name, "2024_04_%02d-0000.log", i + 1);
        fs::path path = Logs() / name;
        WriteSized(path, 0);
        // Growing an empty file gives it an exact 1 MiB without writing the bytes out.
        fs::resize_file(path, 1024 * 1024);
    }
    Start();
    const std::vector<std::string> names = Names();
    // Newest first: eight files reach 8 MiB, so the two oldest go.
    ASSERT_EQ(names.size(), 9u);
    // The files of 10 April back to 3 April are the eight kept; the ninth name is the new file.
    EXPECT_EQ(names.front(), "2024_04_03-0000.log");
}

TEST_F(SyslogTest, FileRollsOverAt1MiB) {
    Start();
    const std::string first = Log_CurrentFile();
    // The 253 characters stay under the 254 cut, so each line has the same length.
    const std::string text = "t: " + std::string(250, 'r');
    while (Log_CurrentFile() == first) Log_Printf(6, "%s", text.c_str());
    EXPECT_EQ(fs::path(Log_CurrentFile()).filename(), "2024_05_01-0001.log");
    EXPECT_GE(fs::file_size(first), 1024u * 1024u);
    // One line takes 4 + 25 + 3 + 253 + 1 = 286 bytes. The line that reaches the limit is still
    // written whole to the old file, so the overshoot stays below one line, well under 400.
    EXPECT_LT(fs::file_size(first), 1024u * 1024u + 400u);
    EXPECT_NE(ReadAll(Log_CurrentFile()).find("# part 2\n"), std::string::npos);
}

TEST_F(SyslogTest, SyslogGetsLinesUpToTheFilterAndThePortHoldsUntilReload) {
    UdpSink sink;
    const std::string ip = "127.0.0.1:" + std::to_string(sink.port());
    Cfg_SetString("log.syslogIP", ip.c_str());
    Cfg_SetInt("log.syslogFilter", 4);
    Start();
    char text[64];
    // Log_Init has already written the address back without its port, yet the datagrams below
    // still go to the sink's port.
    EXPECT_STREQ(Cfg_GetString(text, "", "log.syslogIP", sizeof text), "127.0.0.1");
    EXPECT_EQ(Cfg_GetInt(-1, "log.syslogFilter"), 4);

    Log_Printf(6, "t: informational");
    // In the expected datagram, <12> is the syslog priority: facility 1 times 8 plus severity 4.
    Log_Printf(4, "t: warning");
    // Loopback keeps the order: the first datagram here shows the level-6 one was never sent.
    EXPECT_EQ(sink.Next(), "<12>" + HostName() + ": t: warning\n");
    const std::vector<LogEntry> ring = Log_RingEntries();
    // The filter limits datagrams alone; the ring and the file take the level-6 entry as well.
    // Index 1 is the entry before the newest.
    EXPECT_STREQ(ring[1].text, "t: informational");
    EXPECT_NE(ReadAll(Log_CurrentFile()).find("t: informational"), std::string::npos);

    // A reload reads the rewritten address, so the port given once is gone (default 514).
    Log_LoadSyslogConfig();
    // Level 3 passes the filter of 4, so silence at the sink can come only from the changed port.
    Log_Printf(3, "t: after reload");
    EXPECT_EQ(sink.Next(300), "");
}

TEST_F(SyslogTest, SettingsAreClampedAndWrittenBack) {
    Start();
    struct Case {
        const char* ip;
        const char* filter;
        const char* ip_after;
        int filter_after;
    } cases[] = {
        {"10.1.2.3:1514", "12", "10.1.2.3", 7},
        {"10.1.2.3", "-3", "10.1.2.3", 0},
        {"10.1.2.3:99999", "5", "0.0.0.0", 5},
        {"0.0.0.0", "6", "0.0.0.0", 6},
    };
    for (const Case& c : cases) {
        Cfg_SetString("log.syslogIP", c.ip);
        Cfg_SetString("log.syslogFilter", c.filter);
        Log_LoadSyslogConfig();
        char text[64];
        EXPECT_STREQ(Cfg_GetString(text, "", "log.syslogIP", sizeof text), c.ip_after) << c.ip;
        EXPECT_EQ(Cfg_GetInt(-1, "log.syslogFilter"), c.filter_after) << c.filter;
    }
}

TEST_F(SyslogTest, HistoryListsReadsAndDeletesWithNameChecks) {
    {
        // The inner block closes the stream, so the text is on disk before the log lists or reads
        // it.
        std::ofstream old(Logs() / "2024_04_30-0000.log");
        // Of the five entry lines two can be read back. The others fail on an unknown letter, a
        // missing " - " and an overlong text, and each is skipped without ending the read.
        old << "# Quenda log file\n# created on x\n# part 1\n"
            << "[x] Tue, 30 Apr 2024 10:00:00 - comm: broken - retry\n"
            << "[q] Tue, 30 Apr 2024 10:00:01 - not a level letter\n"
            << "[d] no dash here\n"
            << "[!] Tue, 30 Apr 2024 10:00:02 - " << std::string(1100, 'w') << "\n"
            << "[n] Tue, 30 Apr 2024 10:00:03 - last\n";
    }
    WriteSized(Logs() / "notes.txt", 5);
    Start();

    const std::vector<LogFileInfo> files = Log_HistoryFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "2024_05_01-0000.log");
    EXPECT_TRUE(files[0].current);
    EXPECT_EQ(files[1].name, "2024_04_30-0000.log");
    EXPECT_FALSE(files[1].current);
    EXPECT_EQ(files[1].size, fs::file_size(Logs() / "2024_04_30-0000.log"));

    std::vector<LogFileLine> lines;
    ASSERT_TRUE(Log_ReadHistoryFile("2024_04_30-0000.log", &lines));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].time, "Tue, 30 Apr 2024 10:00:00");
    // The line is split at its first " - "; a later one belongs to the text.
    EXPECT_EQ(lines[0].text, "comm: broken - retry");
    EXPECT_EQ(lines[1].level, 5);
    EXPECT_EQ(lines[1].text, "last");

    for (const char* bad : {"../x.log", "a/b.log", "a\\b.log", "..", ""}) {
        std::vector<LogFileLine> none;
        EXPECT_FALSE(Log_ReadHistoryFile(bad, &none)) << bad;
        EXPECT_EQ(Log_OpenDownload(bad), -1) << bad;
    }
    // This file exists, so the refusal comes from its name. The suffix check is also
    // case-sensitive, as the .LOG case shows.
    EXPECT_EQ(Log_OpenDownload("notes.txt"), -1);
    EXPECT_EQ(Log_OpenDownload("2024_04_30-0000.LOG"), -1);
    EXPECT_EQ(Log_OpenDownload("missing.log"), -1);
    const int fd = Log_OpenDownload("2024_04_30-0000.log");
    ASSERT_GE(fd, 0);
    // Close-on-exec keeps the descriptor out of programs the host starts. The caller owns it and
    // must close it.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);

    // The file being written stays, whatever the form says; files not listed stay too.
    EXPECT_EQ(Log_DeleteFiles(
                  {"2024_04_30-0000.log", "2024_05_01-0000.log", "notes.txt", "../outside.log"}),
              1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"2024_05_01-0000.log", "notes.txt"}));
}

}  // namespace
