// The system log: the sink behind Log_Printf for the whole of deckhost.
//
// One line goes, in this order, to the ring of the last 100 entries, to the current log file,
// to the syslog server (when one is set and the level is not above the filter) and, after the
// log lock is released, to the protocol log under its level's tag. The log lock serialises
// the first three so that the ring, the file and the datagrams keep the same order.
//
// Files: <data folder>/logs/YYYY_MM_DD-NNNN.log, named by the local date when opened and the next
// free part number of that date. A file is closed at 1 MiB (or on a failed write) and the next
// part is opened; opening one deletes every file older (by name) than the newest 64, or than
// those whose sizes reach 8 MiB together. A file that cannot be created ends file logging for
// the run; the ring, syslog and the protocol log go on.
//
// The lock is recursive because a settings call made under it may log. Nothing inside the lock
// logs by itself: failures found there are reported after it is released.
#include "host/runtime/syslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/platform/data_folder.h"
#include "common/platform/dir_list.h"
#include "common/platform/log.h"
#include "common/util/log_file.h"
#include "common/util/str.h"
#include "host/runtime/config.h"
#include "host/runtime/protolog.h"
#include "host/runtime/syslog_target.h"

namespace {

constexpr size_t kRingSize = 100;
constexpr size_t kTextMax = 254;
constexpr uint64_t kFileMax = 0x100000;
constexpr uint32_t kKeepFiles = 64;
constexpr uint64_t kKeepBytes = 0x800000;
constexpr size_t kFolderMax = 259;
constexpr size_t kPathMax = 255;
constexpr size_t kHostMax = 31;

const LogLevelInfo kLevels[quenda::kLogDebug + 1] = {
    {"Emergency", 'E', "LOG:EMR", "src='/img/t.gif' alt='E'"},
    {"Alert", 'A', "LOG:ALT", "src='/img/t.gif' alt='A'"},
    {"Critical", 'C', "LOG:CRI", "src='/img/t.gif' alt='C'"},
    {"Error", 'x', "LOG:ERR", "src='/img/ico_err.png' alt='x'"},
    {"Warning", '!', "LOG:WRN", "src='/img/ico_wrn.png' alt='!'"},
    {"Notice", 'n', "LOG:NTC", "src='/img/t.gif' alt='n'"},
    {"Informational", 'i', "LOG:INF", "src='/img/ico_inf.png' alt='i'"},
    {"Debug", 'd', "LOG:DBG", "src='/img/t.gif' alt='d'"},
};

int ClampLevel(int level) {
    return std::clamp<int>(level, quenda::kLogEmergency, quenda::kLogDebug);
}

int64_t SystemNow() {
    return int64_t(std::time(nullptr));
}

std::atomic<int64_t (*)()> g_now{&SystemNow};
// Whether standard error was a terminal when the log started: errors are then also shown there,
// where the person who started deckhost looks, and not only in the file and on the pages.
std::atomic<bool> g_errors_to_terminal{false};

struct LogState {
    std::recursive_mutex lock;
    bool started = false;
    LogEntry ring[kRingSize];
    size_t next = 0;
    std::string folder;
    FILE* file = nullptr;
    std::string path;
    uint64_t bytes = 0;
    int files_opened = 0;
    bool file_failed = false;  // creating a file failed: no file logging for the run
    SyslogTarget syslog{kHostMax};
};

LogState& State() {
    static LogState state;
    return state;
}

// Local time as the log shows it: "Wed, 01 May 2024 12:00:00".
void FormatTime(int64_t seconds, char out[64]) {
    Log_FormatStamp(seconds, -1, out, 64);
}

void CloseFile(LogState& s) {
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
}

// The part number after "<date>-" in name, or -1 when name is not of that date.
int PartOf(const char* name, const char* date) {
    const size_t n = std::strlen(date);
    if (std::strncmp(name, date, n) != 0 || name[n] != '-') return -1;
    return std::atoi(name + n + 1);
}

// Opens the next part (see the file comment). Holds the log lock. On failure returns false and
// leaves why in *why for the caller to log after the lock.
bool OpenFile(LogState& s, std::string* why) {
    CloseFile(s);
    if (s.file_failed) return false;
    const time_t now = time_t(g_now.load()());
    tm local{};
    char date[32] = {};
    if (!localtime_r(&now, &local) || std::strftime(date, sizeof date, "%Y_%m_%d", &local) == 0)
        std::strcpy(date, "0000_00_00");

    int part = 0;
    if (auto list = Sys_ListDir(s.folder.c_str(), kDirSortName, "*.log")) {
        uint32_t count = 0;
        uint64_t total = 0;
        for (size_t i = list->entries.size(); i-- > 0;) {
            const DirEntry& e = list->entries[i];
            const int p = PartOf(e.name, date);
            if (p >= 0 && p + 1 > part) part = p + 1;
            if (count >= kKeepFiles || total >= kKeepBytes) {
                unlink((s.folder + "/" + e.name).c_str());
            } else {
                ++count;
                total += e.size;
            }
        }
    }

    char path[kPathMax + 2];
    const int n = Str_Format(path, sizeof path, "%s/%s-%04d.log", s.folder.c_str(), date, part);
    int fd = -1;
    if (n > 0 && size_t(n) <= kPathMax)
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        const int err = errno;
        if (fd >= 0) close(fd);
        s.file_failed = true;
        *why = std::string("slog: cannot create log file ") + path + ": " + std::strerror(err) +
               "; file logging stops";
        return false;
    }
    s.file = f;
    s.path = path;
    ++s.files_opened;
    char created[64];
    FormatTime(int64_t(now), created);
    std::fprintf(f, "# Quenda log file\n# created on %s\n# part %d\n", created, s.files_opened);
    std::fflush(f);
    s.bytes = 0;
    return true;
}

void Sink(int level, const char* text) {
    Log_Write(text, level);
    if (level <= quenda::kLogError && g_errors_to_terminal.load(std::memory_order_relaxed))
        std::fprintf(stderr, "deckhost: [%c] %s\n", kLevels[ClampLevel(level)].letter, text);
}

}  // namespace

const LogLevelInfo& Log_Level(int level) {
    return kLevels[ClampLevel(level)];
}

void Log_SetTimeSource(int64_t (*now)()) {
    g_now.store(now ? now : &SystemNow);
}

bool Log_Init() {
    LogState& s = State();
    std::string why;
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        if (s.started) return true;
        s.folder = std::string(Sys_DataFolder()) + "/logs";
        s.file_failed = false;
        s.files_opened = 0;
        s.next = 0;
        for (LogEntry& e : s.ring) e = LogEntry{};
        if (s.folder.size() > kFolderMax) {
            s.file_failed = true;
            why = "slog: logs folder path too long; file logging stops";
        } else if (mkdir(s.folder.c_str(), 0755) != 0 && errno != EEXIST) {
            s.file_failed = true;
            why = "slog: cannot create " + s.folder + ": " + std::strerror(errno) +
                  "; file logging stops";
        } else {
            OpenFile(s, &why);
        }
        s.syslog.Reset();
        s.started = true;
    }
    g_errors_to_terminal.store(isatty(STDERR_FILENO) == 1);
    Log_SetSink(&Sink);
    if (!why.empty()) Log_Printf(quenda::kLogError, "%s", why.c_str());
    Log_LoadSyslogConfig();
    static std::once_flag hook_once;
    std::call_once(hook_once, [] { Cfg_AddReloadHook(&Log_LoadSyslogConfig); });
    Log_Printf(quenda::kLogInfo, "slog: logging started, log buffer size: %lu entries",
               static_cast<unsigned long>(kRingSize));
    return true;
}

void Log_Close() {
    LogState& s = State();
    // Only our own sink is taken away: another one installed since stays.
    const LogSink previous = Log_SetSink(nullptr);
    if (previous != &Sink) Log_SetSink(previous);
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.started = false;
    CloseFile(s);
    s.path.clear();
    s.syslog.Close();
}

bool Log_Write(const char* text, int level) {
    if (!text || !*text) return false;
    LogState& s = State();
    level = ClampLevel(level);
    char cut[kTextMax + 1];
    Str_Copy(cut, sizeof cut, text);
    std::string why;
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        if (!s.started) return false;
        const int64_t now = g_now.load()();
        LogEntry& e = s.ring[s.next];
        s.next = (s.next + 1) % kRingSize;
        e.level = uint8_t(level);
        e.time = now;
        std::memcpy(e.text, cut, sizeof cut);

        if (s.file) {
            char stamp[64];
            FormatTime(now, stamp);
            const int n = std::fprintf(s.file, "[%c] %s - %s\n", kLevels[level].letter, stamp, cut);
            if (n > 0) s.bytes += uint64_t(n);
            if (n > 0 && s.bytes < kFileMax && std::fflush(s.file) == 0) {
                // written
            } else {
                OpenFile(s, &why);
            }
        }

        if (s.syslog.open() && level <= s.syslog.filter()) s.syslog.Send(8 + level, nullptr, cut);
    }
    if (!why.empty()) Log_Printf(quenda::kLogError, "%s", why.c_str());
    ProtoLog_Line(kLevels[level].tag, cut);
    return true;
}

void Log_LoadSyslogConfig() {
    LogState& s = State();
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        if (!s.started) return;
    }
    const SyslogSettings settings = SyslogTarget_Read();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.syslog.Apply(settings);
}

std::vector<LogEntry> Log_RingEntries() {
    LogState& s = State();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    std::vector<LogEntry> out;
    for (size_t k = 1; k <= kRingSize; ++k) {
        const LogEntry& e = s.ring[(s.next + kRingSize - k) % kRingSize];
        if (e.text[0]) out.push_back(e);
    }
    return out;
}

void Log_ClearRing() {
    LogState& s = State();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    for (LogEntry& e : s.ring) e = LogEntry{};
    s.next = 0;
}

std::string Log_Folder() {
    LogState& s = State();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    return s.folder;
}

std::string Log_CurrentFile() {
    LogState& s = State();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    return s.file ? s.path : std::string();
}

std::vector<LogFileInfo> Log_HistoryFiles() {
    const std::string folder = Log_Folder();
    const std::string current = Log_CurrentFile();
    const char* current_name = current.empty() ? "" : Str_BaseName(current.c_str());
    std::vector<LogFileInfo> out;
    auto list = Sys_ListDir(folder.c_str(), kDirSortName, "*.log");
    if (!list) return out;
    for (size_t i = list->entries.size(); i-- > 0;) {
        const DirEntry& e = list->entries[i];
        out.push_back({e.name, e.size, std::strcmp(e.name, current_name) == 0});
    }
    return out;
}

bool Log_IsSafeName(const char* name) {
    return name && *name && !std::strstr(name, "..") && !std::strchr(name, '/') &&
           !std::strchr(name, '\\');
}

namespace {

// Opens <logs folder>/name for reading without following a link in the name's place.
int OpenInFolder(const char* name) {
    const std::string path = Log_Folder() + "/" + name;
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

// "[L] time - text": L one of the eight letters, the first dash with a blank either side.
bool ParseEntry(const char* line, LogFileLine* out) {
    if (line[0] != '[' || !line[1] || line[2] != ']' || line[3] != ' ') return false;
    int level = -1;
    for (int i = quenda::kLogEmergency; i <= quenda::kLogDebug; ++i)
        if (kLevels[i].letter == line[1]) level = i;
    if (level < 0) return false;
    const char* rest = line + 4;
    const char* dash = std::strchr(rest, '-');
    if (!dash || dash == rest || dash[-1] != ' ' || dash[1] != ' ') return false;
    out->level = uint8_t(level);
    out->time.assign(rest, size_t(dash - 1 - rest));
    out->text.assign(dash + 2);
    return true;
}

}  // namespace

bool Log_ReadHistoryFile(const char* name, std::vector<LogFileLine>* out) {
    if (!out || !Log_IsSafeName(name)) return false;
    const int fd = OpenInFolder(name);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return false;
    }
    char line[1025];
    bool overlong = false;  // inside a line past 1023 characters: skipped to its end
    while (std::fgets(line, sizeof line, f)) {
        size_t n = std::strlen(line);
        const bool ended = n > 0 && line[n - 1] == '\n';
        const bool skip = overlong || (!ended && n >= sizeof line - 1);
        overlong = !ended && n >= sizeof line - 1;
        if (skip) continue;
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        LogFileLine entry;
        if (ParseEntry(line, &entry)) out->push_back(std::move(entry));
    }
    std::fclose(f);
    return true;
}

int Log_OpenDownload(const char* name) {
    if (!Log_IsSafeName(name)) return -1;
    const char* dot = std::strrchr(name, '.');
    if (!dot || std::strcmp(dot, ".log") != 0) return -1;
    return OpenInFolder(name);
}

int Log_DeleteFiles(const std::vector<std::string>& names) {
    const std::string folder = Log_Folder();
    const std::string current = Log_CurrentFile();
    const char* current_name = current.empty() ? "" : Str_BaseName(current.c_str());
    auto list = Sys_ListDir(folder.c_str(), kDirSortName, "*.log");
    if (!list) return 0;
    int deleted = 0;
    for (const DirEntry& e : list->entries) {
        if (std::strcmp(e.name, current_name) == 0) continue;
        bool chosen = false;
        for (const std::string& n : names) chosen = chosen || n == e.name;
        if (chosen && unlink((folder + "/" + e.name).c_str()) == 0) ++deleted;
    }
    return deleted;
}
