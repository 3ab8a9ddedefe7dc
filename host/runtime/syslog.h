// The system log: every module reports through Log_Printf (common/platform/log.h), whose sink
// here is Log_Write. A line goes to a ring of the last 100 entries (the /log page), the current
// log file below <data folder>/logs (daily names, parts of up to 1 MiB, at most 64 files and
// 8 MiB kept), a syslog server over UDP when configured and the level passes the filter, and
// the protocol log under the level's tag. While standard error is a terminal (as it was when
// Log_Init ran), lines at level 3 (Error) or worse are also written there.
//
// Everything here is guarded by the log lock (recursive). The protocol-log step of a line runs
// after that lock is released; the settings loader takes the configuration lock inside the log
// lock, never the reverse. The log-page data functions at the end serve the HTTP pages, which
// own the markup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

bool Log_Init();
bool Log_Write(const char* text, int level);
void Log_LoadSyslogConfig();

// What the log pages show.
struct LogEntry {
    uint8_t level = 0;
    char text[255] = {};
    int64_t time = 0;  // seconds since 1970 UTC
};
// The used ring entries, newest first.
std::vector<LogEntry> Log_RingEntries();
void Log_ClearRing();
// The logs folder and the file being written.
std::string Log_Folder();
std::string Log_CurrentFile();

// Ends the system log (shut-down, tests): the stderr sink is back, the file and the syslog
// socket are closed, and Log_Write refuses lines until the next Log_Init. The ring is kept.
void Log_Close();
// The log's clock, seconds since 1970 UTC; nullptr restores the system clock. The ring's times,
// the file lines and the names of new files (by the local date) all follow it.
void Log_SetTimeSource(int64_t (*now)());

// The fixed facts of one level (0..7; others are clamped): its name, letter, protocol-log tag
// and the attributes of its icon on the pages.
struct LogLevelInfo {
    const char* name;
    char letter;
    const char* tag;
    const char* icon;
};
const LogLevelInfo& Log_Level(int level);

// One *.log file of the logs folder for /log_history.
struct LogFileInfo {
    std::string name;
    uint64_t size = 0;
    bool current = false;  // the file being written (its check box is disabled)
};
// From the last name to the first.
std::vector<LogFileInfo> Log_HistoryFiles();

// One entry line of a log file, as /log_history?file=NAME shows it.
struct LogFileLine {
    uint8_t level = 0;
    std::string time;
    std::string text;
};
// A name the log pages may open: not empty, no "..", "/" or "\".
[[nodiscard]] bool Log_IsSafeName(const char* name);
// The entry lines of <logs folder>/NAME (header and other lines skipped); false when the name
// is refused or the file cannot be opened.
[[nodiscard]] bool Log_ReadHistoryFile(const char* name, std::vector<LogFileLine>* out);
// /log_savefile: a read-only descriptor (close-on-exec) of <logs folder>/NAME, which the caller
// closes; -1 (answer 404) unless the name is safe, ends in exactly ".log" and the file opens.
int Log_OpenDownload(const char* name);
// /log_del: deletes every *.log file of the logs folder whose name is in names, except the file
// being written. Returns how many were deleted.
int Log_DeleteFiles(const std::vector<std::string>& names);
