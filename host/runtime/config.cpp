// deckhost's settings store: the sorted list of named text variables, their typed access, the
// file <data folder>/config/host_cfg.xml and the thread "Config saver" that writes it back.
//
// The list is a map ordered by Str_NatCmp (case-insensitive, digit runs by value), so a name
// that compares equal to a stored one IS that variable, whatever its spelling; the spelling of
// the first Set is kept. Names are cut to 31 bytes (never inside a UTF-8 sequence) both when
// stored and when looked up. Variables are never removed while the program runs.
//
// Only text that the file can carry back is stored: the file is XML, which has no form at all
// for most control bytes and reads everything as UTF-8. Tab, line feed and carriage return are
// written as character references (a literal one would be read back as a blank); a name or
// value holding any other control byte below 0x20, or bytes that are not UTF-8, is refused and
// logged rather than stored, because once written it would make the whole file unreadable.
//
// Saving: a change with no save pending sets the save time to now + 250 ms and wakes the saver,
// which sleeps until that time and then writes, so a burst of changes is written once; with no
// save pending the saver sleeps until a change or the stop wakes it. The
// text is taken under the configuration lock and written outside it (temporary file, fsync,
// rename, folder fsync), so a slow disk never holds up the window thread's getters and setters.
// Two counters tell whether the disk is behind the list: `changes` counts every change, `saved`
// the changes the last good write covered. A failed write is logged and leaves the two apart;
// the next change schedules a new try, and Cfg_Flush (shut-down) tries at once.
//
// Locks: `lock` (the configuration lock) guards the list, the save time and the counters; it is
// never held while logging, since the log locks may be held while it is taken. `save_lock` lets
// one writer at a time replace the file (saver and Cfg_Flush), and is taken before `lock`.
// `hook_lock` guards the reload hooks, which run with no lock held. `saver_lock` guards the
// saver's stop flag and its sleep: the saver holds it from its look at the save time until it
// sleeps, and a setter that schedules a save takes it (after letting go of `lock`) to wake it, so
// the wake-up cannot fall between the look and the sleep. `saver_lock` may be held while `lock`
// is taken, never the other way round.
#include "host/runtime/config.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/platform/clock.h"
#include "common/platform/data_folder.h"
#include "common/platform/log.h"
#include "common/platform/thread.h"
#include "common/util/file.h"
#include "common/util/str.h"

namespace {

constexpr size_t kNameMax = 31;
constexpr uint64_t kSaveDelayMs = 250;

struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return Str_NatCmp(a.c_str(), b.c_str()) < 0;
    }
};

struct CfgState {
    std::mutex lock;
    std::map<std::string, std::string, NameLess> vars;
    uint64_t save_time = 0;  // 0: no save pending
    uint64_t changes = 0;
    uint64_t saved = 0;

    std::mutex save_lock;

    std::mutex hook_lock;
    std::vector<void (*)()> hooks;  // oldest first; they run from the back

    std::mutex saver_lock;
    std::condition_variable saver_wake;
    bool saver_stop = false;
    std::unique_ptr<SysThread> saver;
};

// Never destroyed: the saver thread may still be waiting in it while the process ends.
CfgState& State() {
    static CfgState& state = *new CfgState;
    return state;
}

std::string ConfigFolder() {
    return std::string(Sys_DataFolder()) + "/config";
}

std::string ConfigPath() {
    return ConfigFolder() + "/host_cfg.xml";
}

std::string DeviceTmpFolder() {
    return std::string(Sys_DataFolder()) + "/device/tmp";
}

// Length of the well-formed UTF-8 sequence at the start of text that XML accepts as a character
// (no surrogates, nothing above U+10FFFF, not U+FFFE or U+FFFF, not over-long), or 0.
size_t Utf8CharLength(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    const uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    if (cp == 0xFFFE || cp == 0xFFFF) return 0;
    return n;
}

// Whether the file can carry text and give it back unchanged.
bool Storable(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        const size_t n = Utf8CharLength(text.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The name as stored and looked up: its first 31 bytes, less a UTF-8 sequence the cut split.
std::string CutName(const char* name) {
    size_t length = strnlen(name, kNameMax + 1);
    if (length <= kNameMax) return std::string(name, length);
    length = kNameMax;
    // The byte after the cut continues a sequence: drop the sequence's bytes before the cut too.
    if ((static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    }
    return std::string(name, length);
}

void AppendVariableLine(std::string& out, const std::string& name, const std::string& value) {
    out += "\t<variable name=\"";
    Cfg_AppendEscaped(out, name);
    out += "\" value=\"";
    Cfg_AppendEscaped(out, value);
    out += "\" />\n";
}

// The lookup of Cfg_Get*: a copy of the value, or false when there is no such variable.
bool Lookup(const char* name, std::string* value) {
    if (name == nullptr) return false;
    const std::string key = CutName(name);
    CfgState& s = State();
    std::lock_guard guard(s.lock);
    const auto it = s.vars.find(key);
    if (it == s.vars.end()) return false;
    *value = it->second;
    return true;
}

// The whole host_cfg.xml text; the caller holds the lock.
std::string RenderFileLocked() {
    std::string text = "<?xml version=\"1.0\"?>\n<config version=\"1\">\n";
    for (const auto& [name, value] : State().vars) AppendVariableLine(text, name, value);
    text += "</config>\n";
    return text;
}

bool MakeFolder(const std::string& path) {
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// Writes the list when a save is due (when_due) or whenever the disk is behind it. True when the
// disk holds every change made before the call.
bool Save(bool when_due) {
    CfgState& s = State();
    std::lock_guard writer(s.save_lock);
    std::string text;
    uint64_t covers;
    {
        std::lock_guard guard(s.lock);
        if (when_due) {
            if (s.save_time == 0 || Sys_GetMs() < s.save_time) return true;
        } else if (s.changes == s.saved) {
            s.save_time = 0;
            return true;
        }
        s.save_time = 0;
        text = RenderFileLocked();
        covers = s.changes;
    }
    const std::string path = ConfigPath();
    const int err = Cfg_ReplaceFile(path, text);
    if (err != 0) {
        Log_Printf(quenda::kLogError, "cfg: unable to save %s: %s", path.c_str(),
                   std::strerror(err));
        return false;
    }
    std::lock_guard guard(s.lock);
    s.saved = std::max(s.saved, covers);
    return s.saved == s.changes;
}

// The save time (0: none pending).
uint64_t SaveTime() {
    CfgState& s = State();
    std::lock_guard guard(s.lock);
    return s.save_time;
}

void SaverMain(void*) {
    CfgState& s = State();
    std::unique_lock wait(s.saver_lock);
    for (;;) {
        if (s.saver_stop) return;
        const uint64_t due = SaveTime();
        const uint64_t now = Sys_GetMs();
        if (due == 0) {
            s.saver_wake.wait(wait);
        } else if (due > now) {
            s.saver_wake.wait_for(wait, std::chrono::milliseconds(due - now));
        } else {
            wait.unlock();
            Save(true);
            wait.lock();
        }
    }
}

struct ParserFree {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserFree>;

void XMLCALL LoadStart(void*, const XML_Char* tag, const XML_Char** attrs) {
    if (std::strcmp(tag, "variable") != 0) return;
    const char* name = nullptr;
    const char* value = nullptr;
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
        if (std::strcmp(attrs[i], "name") == 0) name = attrs[i + 1];
        if (std::strcmp(attrs[i], "value") == 0) value = attrs[i + 1];
    }
    if (name != nullptr && value != nullptr) Cfg_SetString(name, value);
}

// Cfg_LoadXml: sets every variable tag of the text; false after a parse error (the variables
// read before it stay set).
bool LoadXml(const char* bytes, int length) {
    Parser parser(XML_ParserCreate(nullptr));
    if (!parser) {
        Log_Printf(quenda::kLogError, "cfg: unable to create XML parser");
        return false;
    }
    XML_SetStartElementHandler(parser.get(), LoadStart);
    if (XML_Parse(parser.get(), bytes, length, XML_TRUE) == XML_STATUS_ERROR) {
        Log_Printf(quenda::kLogError, "cfg: error at line %d: %s",
                   static_cast<int>(XML_GetCurrentLineNumber(parser.get())),
                   XML_ErrorString(XML_GetErrorCode(parser.get())));
        return false;
    }
    return true;
}

// A rename is only durable once its folder is synced.
void SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Moves an unreadable host_cfg.xml aside before the first save can replace it, so that what the
// parser could not read is still there for a person to repair.
void KeepBadFile(const std::string& path) {
    const std::string bad = path + ".bad";
    if (rename(path.c_str(), bad.c_str()) != 0) {
        Log_Printf(quenda::kLogError, "cfg: unable to keep %s as %s: %s", path.c_str(), bad.c_str(),
                   std::strerror(errno));
        return;
    }
    SyncFolder(ConfigFolder());
    Log_Printf(quenda::kLogWarning, "cfg: kept the unreadable %s as %s", path.c_str(), bad.c_str());
}

}  // namespace

int Cfg_ReplaceFile(const std::string& path, const std::string& text) {
    DurableFile file;
    if (!file.Open(path.c_str(), 0600)) return errno;
    int err = 0;
    if (fwrite(text.data(), 1, text.size(), file.file()) != text.size()) err = errno ? errno : EIO;
    const int commit = file.Commit();
    return err != 0 ? err : commit;
}

void Cfg_AppendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
                break;
        }
    }
}

bool Cfg_Init() {
    CfgState& s = State();
    {
        std::lock_guard guard(s.saver_lock);
        if (s.saver) return true;
    }
    const std::string folder = ConfigFolder();
    if (!MakeFolder(folder)) {
        Log_Printf(quenda::kLogError, "cfg: unable to create %s: %s", folder.c_str(),
                   std::strerror(errno));
    }
    const std::string path = ConfigPath();
    std::unique_ptr<char[]> bytes;
    const int length = Str_ReadFile(path.c_str(), &bytes, false);
    if (length > 0 && !LoadXml(bytes.get(), length)) KeepBadFile(path);

    std::lock_guard guard(s.saver_lock);
    s.saver_stop = false;
    s.saver = Sys_StartThread("Config saver", SaverMain, nullptr);
    if (!s.saver) {
        Log_Printf(quenda::kLogError, "cfg: unable to start the thread \"Config saver\"");
        return false;
    }
    return true;
}

void Cfg_Shutdown() {
    CfgState& s = State();
    std::unique_ptr<SysThread> saver;
    {
        std::lock_guard guard(s.saver_lock);
        s.saver_stop = true;
        saver = std::move(s.saver);
    }
    s.saver_wake.notify_all();
    if (saver) saver->Join();
    Cfg_Flush();
    {
        std::lock_guard guard(s.lock);
        s.vars.clear();
        s.save_time = 0;
        s.changes = 0;
        s.saved = 0;
    }
    std::lock_guard guard(s.hook_lock);
    s.hooks.clear();
}

bool Cfg_Flush() {
    return Save(false);
}

void Cfg_SetString(const char* name, const char* value) {
    if (name == nullptr) return;
    if (value == nullptr) value = "";
    const std::string key = CutName(name);
    if (!Storable(key)) {
        Log_Printf(quenda::kLogWarning,
                   "cfg: variable name refused: it holds a control character or is not UTF-8");
        return;
    }
    if (!Storable(value)) {
        Log_Printf(quenda::kLogWarning,
                   "cfg: value of %s refused: it holds a control character or is not UTF-8",
                   key.c_str());
        return;
    }
    CfgState& s = State();
    {
        std::lock_guard guard(s.lock);
        const auto it = s.vars.lower_bound(key);
        if (it != s.vars.end() && !s.vars.key_comp()(key, it->first)) {
            if (it->second == value) return;
            it->second = value;
        } else {
            try {
                s.vars.emplace_hint(it, key, value);
            } catch (const std::bad_alloc&) {
                return;
            }
        }
        ++s.changes;
        if (s.save_time != 0) return;  // the saver already sleeps until then
        s.save_time = Sys_GetMs() + kSaveDelayMs;
    }
    std::lock_guard wake(s.saver_lock);
    s.saver_wake.notify_all();
}

void Cfg_SetInt(const char* name, int32_t value) {
    char text[16];
    Str_Format(text, sizeof text, "%d", value);
    Cfg_SetString(name, text);
}

void Cfg_SetNumber(double number, const char* name) {
    // The range test comes first: converting a double outside int32 is undefined behaviour.
    if (number >= static_cast<double>(INT32_MIN) && number <= static_cast<double>(INT32_MAX) &&
        static_cast<double>(static_cast<int32_t>(number)) == number) {
        Cfg_SetInt(name, static_cast<int32_t>(number));
        return;
    }
    // The longest "%f" of a double: 309 integer digits, sign, point, six decimals.
    char text[330];
    std::snprintf(text, sizeof text, "%f", number);
    Cfg_SetString(name, text);
}

char* Cfg_GetString(char* buffer, const char* def, const char* name, size_t size) {
    std::string value;
    if (!Lookup(name, &value)) value = def ? def : "";
    Str_Copy(buffer, size, value.c_str());
    return buffer;
}

int32_t Cfg_GetInt(int32_t def, const char* name) {
    std::string value;
    if (!Lookup(name, &value)) return def;
    const long long v = std::strtoll(value.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

double Cfg_GetNumber(double def, const char* name) {
    std::string value;
    if (!Lookup(name, &value)) return def;
    return std::strtod(value.c_str(), nullptr);
}

void Cfg_WriteVariables(const CfgSink& sink) {
    std::string line;
    for (const auto& [name, value] : State().vars) {
        line.clear();
        AppendVariableLine(line, name, value);
        sink.write(sink.context, line.data(), static_cast<int32_t>(line.size()));
    }
}

void Cfg_Locked(void (*fn)(void* context), void* context) {
    std::lock_guard guard(State().lock);
    fn(context);
}

std::string Cfg_ConfigurationXml() {
    std::string text = "<?xml version=\"1.0\"?>\n<config version=\"1.0\">\n";
    std::lock_guard guard(State().lock);
    for (const auto& [name, value] : State().vars) AppendVariableLine(text, name, value);
    text += "</config>\n";
    return text;
}

void Cfg_AddReloadHook(void (*hook)()) {
    if (hook == nullptr) return;
    CfgState& s = State();
    std::lock_guard guard(s.hook_lock);
    s.hooks.push_back(hook);
}

void Cfg_RunReloadHooks() {
    std::vector<void (*)()> hooks;
    {
        CfgState& s = State();
        std::lock_guard guard(s.hook_lock);
        hooks = s.hooks;
    }
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

std::string Cfg_BackupPath() {
    return DeviceTmpFolder() + "/backup-ful.xml";
}

std::string Cfg_EngineBackupPath() {
    return DeviceTmpFolder() + "/backup-acl.xml";
}
