// The protocol log: a live trace for engineers, with no history.
//
// The thread "CAN log" accepts clients on TCP port 9995 into 16 slots; a 17th connection is
// closed at once. ProtoLog_Line stamps a line "TAG:dd.mm.yyyy hh:mm:ss.mmm:text\r\n" and gives
// it to every client with one non-blocking send: a client that cannot take the whole line at
// once (its window is full, or only part of the line went) is dropped, so a slow reader never
// slows the program down, and the other clients still get the line. A line whose protocol (the
// first three letters of its tag) is switched on also goes to the syslog server at debug
// priority, but only while the syslog filter is 7 (Debug); system-log lines (LOG) never do.
//
// The listener binds 127.0.0.1 unless the setting `log.protoLogAny` is 1: the trace carries the
// console's traffic and has no login. Password values (PASS and PSWD items, the third field of
// each phone entry of the engine's CONF PHON item) are replaced by *** in every line before it
// leaves, whatever path the line took (ProtoLog_Hex's dumps, or dump text inside a plain line).
//
// Locking: the protocol-log lock (recursive, since a settings call made under it may log, and
// logging comes back here) guards the slots, the protocol list and the syslog copy, and keeps
// the lines whole and in order on every client. The settings loader takes the configuration
// lock inside it, never the reverse. The accept thread owns the listening socket for reading;
// ProtoLog_Close wakes it through a pipe and joins it before closing anything.
#include "host/runtime/protolog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/cmsg/cmsg.h"
#include "common/net/net.h"
#include "common/platform/log.h"
#include "common/platform/thread.h"
#include "common/util/str.h"
#include "host/runtime/config.h"
#include "host/runtime/syslog.h"
#include "host/runtime/syslog_target.h"

namespace {

constexpr uint16_t kProtoLogPort = 9995;
constexpr int kMaxClients = 16;
constexpr size_t kDumpMax = 8192;
constexpr size_t kHostMax = 63;

struct ProtoTag {
    char tag[4];
    char description[32];
    int32_t enabled;
};

struct ProtoState {
    std::recursive_mutex lock;
    bool started = false;
    int listen = -1;
    uint16_t port = 0;
    // The last start's wish and outcome, for ProtoLog_ListenState.
    uint16_t wanted_port = 0;
    bool all_interfaces = false;
    int error = 0;
    int clients[kMaxClients];
    int wake[2] = {-1, -1};  // ProtoLog_Close -> accept thread
    std::unique_ptr<SysThread> thread;
    std::vector<ProtoTag> tags;  // the head first
    SyslogTarget syslog{kHostMax};

    ProtoState() {
        for (int& c : clients) c = -1;
    }
};

ProtoState& State() {
    static ProtoState state;
    return state;
}

std::atomic<void (*)(LocalTime*)> g_now{&Sys_GetLocalTime};

void CloseFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Whether the stop pipe became readable within timeout_ms (-1: waits for it).
bool StopRequested(int wake, int timeout_ms) {
    pollfd p{wake, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

void AcceptThread(void*) {
    ProtoState& s = State();
    for (;;) {
        pollfd fds[2] = {{s.listen, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
        const int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (fds[1].revents) return;
        const int client = r > 0 ? accept4(s.listen, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (client < 0) {
            if (StopRequested(s.wake[0], 100)) return;
            continue;
        }
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        int* free_slot = nullptr;
        for (int& c : s.clients)
            if (c < 0 && !free_slot) free_slot = &c;
        if (free_slot)
            *free_slot = client;
        else
            Net_Close(client);
    }
}

// ---- password masking over dump text ----

bool EndsWithTag(std::string_view token, std::string_view tag) {
    if (token.size() < tag.size() || token.substr(token.size() - tag.size()) != tag) return false;
    if (token.size() == tag.size()) return true;
    const unsigned char before = uint8_t(token[token.size() - tag.size() - 1]);
    return !std::isalnum(before) && before != '_';
}

bool IsPhoneEntryTag(std::string_view token) {
    if (token.size() < 4) return false;
    const std::string_view t = token.substr(token.size() - 4);
    if (t[0] != 'C' || t[1] != 'H' || !std::isdigit(uint8_t(t[2])) || !std::isdigit(uint8_t(t[3])))
        return false;
    return token.size() == 4 || !std::isalnum(uint8_t(token[token.size() - 5]));
}

enum class Mask { kNone, kWhole, kThirdField };

Mask Classify(std::string_view item, std::string_view parent) {
    if (EndsWithTag(item, "PASS") || EndsWithTag(item, "PSWD")) return Mask::kWhole;
    // The engine's phone entries: "address,user,password".
    if (IsPhoneEntryTag(item) && EndsWithTag(parent, "PHON")) return Mask::kThirdField;
    return Mask::kNone;
}

// The text with every password value of the dump form TAG{ITEM=value,...} replaced by ***.
// Strings are skipped whole (escapes included), so nothing inside a value can open or close a
// level. A cut dump masks up to its end.
std::string MaskPasswords(std::string_view in) {
    if (in.find("PASS") == std::string_view::npos && in.find("PSWD") == std::string_view::npos &&
        in.find("PHON") == std::string_view::npos)
        return std::string(in);
    std::string out;
    out.reserve(in.size());
    std::vector<std::string_view> parents;  // the item that opened each level
    size_t token_start = 0;
    std::string_view item;
    bool in_value = false;  // after "ITEM=" and before the next separator
    size_t i = 0;
    while (i < in.size()) {
        const char c = in[i];
        const Mask mask =
            in_value ? Classify(item, parents.empty() ? "" : parents.back()) : Mask::kNone;
        if (c == '"') {
            size_t j = i + 1;
            while (j < in.size() && in[j] != '"') j += (in[j] == '\\' && j + 1 < in.size()) ? 2 : 1;
            const std::string_view body = in.substr(i + 1, j - i - 1);
            out += '"';
            if (mask == Mask::kWhole) {
                out += "***";
            } else if (mask == Mask::kThirdField) {
                const size_t first = body.find(',');
                const size_t second =
                    first == std::string_view::npos ? first : body.find(',', first + 1);
                if (second == std::string_view::npos) {
                    out += body;
                } else {
                    out += body.substr(0, second + 1);
                    out += "***";
                }
            } else {
                out += body;
            }
            if (j < in.size()) out += '"';
            i = j + 1;
            in_value = false;
            continue;
        }
        if (c == '[' && mask == Mask::kWhole) {
            const size_t j = in.find(']', i);
            out += "\"***\"";
            i = j == std::string_view::npos ? in.size() : j + 1;
            in_value = false;
            continue;
        }
        switch (c) {
            case '=':
                item = in.substr(token_start, i - token_start);
                in_value = true;
                break;
            case '{':
                parents.push_back(in_value ? item : std::string_view());
                token_start = i + 1;
                in_value = false;
                break;
            case '}':
                if (!parents.empty()) parents.pop_back();
                token_start = i + 1;
                in_value = false;
                break;
            case ',':
                token_start = i + 1;
                in_value = false;
                break;
            default:
                break;
        }
        out += c;
        ++i;
    }
    return out;
}

// ---- sending ----

bool AnyClient(const ProtoState& s) {
    for (int c : s.clients)
        if (c >= 0) return true;
    return false;
}

bool SyslogWants(const ProtoState& s, const char* tag) {
    if (!s.syslog.open() || s.syslog.filter() != quenda::kLogDebug || std::strlen(tag) < 3)
        return false;
    for (const ProtoTag& p : s.tags)
        if (p.enabled != 0 && std::strncmp(p.tag, tag, 3) == 0) return true;
    return false;
}

// All of bytes at once or the client goes.
void SendOrDrop(int* client, const std::string& bytes) {
    ssize_t n;
    do {
        n = send(*client, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != ssize_t(bytes.size())) {
        Net_Close(*client);
        *client = -1;
    }
}

// Anyone to receive a line of this tag now (a cheap test before dumping a message).
bool Wanted(const char* tag) {
    ProtoState& s = State();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    return s.started && (AnyClient(s) || SyslogWants(s, tag));
}

void SettingName(const char* tag, char out[64]) {
    Str_Format(out, 64, "log.syslog.proto.%s", tag);
}

}  // namespace

void ProtoLog_SetTimeSource(void (*now)(LocalTime*)) {
    g_now.store(now ? now : &Sys_GetLocalTime);
}

bool ProtoLog_Init() {
    return ProtoLog_InitOn(kProtoLogPort);
}

bool ProtoLog_InitOn(uint16_t port) {
    ProtoState& s = State();
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        if (s.started) return true;
    }
    const bool any = Cfg_GetInt(0, "log.protoLogAny") != 0;
    Cfg_SetInt("log.protoLogAny", any ? 1 : 0);
    uint16_t bound = 0;
    const int listener = Net_ListenTcpAt(any ? INADDR_ANY : INADDR_LOOPBACK, port, &bound);
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        s.wanted_port = port;
        s.all_interfaces = any;
        s.error = listener < 0 ? errno : 0;
    }
    if (listener < 0) {
        Log_Printf(quenda::kLogError, "plog: cannot listen on port %u: %s", unsigned(port),
                   std::strerror(errno));
        return false;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) {
        close(listener);
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        s.listen = listener;
        s.port = bound;
        s.wake[0] = wake[0];
        s.wake[1] = wake[1];
        for (int& c : s.clients) c = -1;
        s.started = true;
    }
    auto thread = Sys_StartThread("CAN log", &AcceptThread, nullptr);
    if (!thread) {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        s.started = false;
        s.port = 0;
        CloseFd(&s.listen);
        CloseFd(&s.wake[0]);
        CloseFd(&s.wake[1]);
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        s.thread = std::move(thread);
    }
    ProtoLog_AddProto("PUS", "US Phone server communication");
    ProtoLog_AddProto("PEU", "EU Phone server communication");
    ProtoLog_AddProto("COM", "ACL communication messages");
    ProtoLog_AddProto("CAN", "Module messages");
    ProtoLog_LoadConfig();
    static std::once_flag hook_once;
    std::call_once(hook_once, [] { Cfg_AddReloadHook(&ProtoLog_LoadConfig); });
    return true;
}

void ProtoLog_Close() {
    ProtoState& s = State();
    std::unique_ptr<SysThread> thread;
    int wake = -1;
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        if (!s.started) return;
        s.started = false;
        thread = std::move(s.thread);
        wake = s.wake[1];
    }
    const char stop = 1;
    while (write(wake, &stop, 1) < 0 && errno == EINTR) {
    }
    if (thread) thread->Join();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    CloseFd(&s.listen);
    CloseFd(&s.wake[0]);
    CloseFd(&s.wake[1]);
    for (int& c : s.clients) {
        Net_Close(c);
        c = -1;
    }
    s.syslog.Close();
    s.tags.clear();
    s.port = 0;
}

ProtoLogListen ProtoLog_ListenState() {
    ProtoState& s = State();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    ProtoLogListen state;
    state.listening = s.started;
    state.port = s.started ? s.port : s.wanted_port;
    state.all_interfaces = s.all_interfaces;
    state.error = s.started ? 0 : s.error;
    return state;
}

uint16_t ProtoLog_Port() {
    ProtoState& s = State();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    return s.started ? s.port : 0;
}

void ProtoLog_Line(const char* tag, const char* text) {
    if (!tag) tag = "";
    if (!text) text = "";
    LocalTime t{};
    g_now.load()(&t);
    char prefix[512];
    Str_Format(prefix, sizeof prefix, "%s:%02d.%02d.%04d %02d:%02d:%02d.%03d:", tag, t.day, t.month,
               t.year, t.hour, t.minute, t.second, t.millisecond);

    ProtoState& s = State();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (!s.started) return;
    const bool clients = AnyClient(s);
    const bool syslog = SyslogWants(s, tag);
    if (!clients && !syslog) return;
    const std::string masked = MaskPasswords(text);
    if (clients) {
        std::string line;
        line.reserve(std::strlen(prefix) + masked.size() + 2);
        line.append(prefix).append(masked).append("\r\n");
        for (int& c : s.clients)
            if (c >= 0) SendOrDrop(&c, line);
    }
    if (syslog) s.syslog.Send(15, tag, masked.c_str());
}

void ProtoLog_Hex(uint32_t length, const char* tag, const uint8_t* bytes) {
    if (!Wanted(tag ? tag : "")) return;
    char text[kDumpMax];
    bool cut = false;
    // A dump that ran out of room is sent as far as it got; a refused message as an empty text.
    if (Cmsg_Dump(text, sizeof text, bytes, length, &cut) < 0 && !cut) text[0] = '\0';
    ProtoLog_Line(tag, text);
}

void ProtoLog_AddProto(const char* tag, const char* description) {
    if (!tag || !*tag) return;
    ProtoTag p{};
    Str_Copy(p.tag, sizeof p.tag, tag);
    Str_Copy(p.description, sizeof p.description, description ? description : "");
    char name[64];
    SettingName(p.tag, name);
    ProtoState& s = State();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    p.enabled = Cfg_GetInt(0, name);
    Cfg_SetInt(name, p.enabled != 0 ? 1 : 0);
    s.tags.insert(s.tags.begin(), p);
}

void ProtoLog_LoadConfig() {
    ProtoState& s = State();
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        if (!s.started) return;
    }
    const SyslogSettings settings = SyslogTarget_Read();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.syslog.Apply(settings);
    for (ProtoTag& p : s.tags) {
        char name[64];
        SettingName(p.tag, name);
        p.enabled = Cfg_GetInt(0, name);
        Cfg_SetInt(name, p.enabled != 0 ? 1 : 0);
    }
}

std::vector<ProtoTagInfo> ProtoLog_Protocols() {
    ProtoState& s = State();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    std::vector<ProtoTagInfo> out;
    for (const ProtoTag& p : s.tags) out.push_back({p.tag, p.description, p.enabled});
    return out;
}

void ProtoLog_SaveSyslogForm(const char* syslog_ip, const char* syslog_filter,
                             const std::function<bool(const char* field)>& has_field) {
    if (syslog_ip) Cfg_SetString("log.syslogIP", syslog_ip);
    if (syslog_filter) Cfg_SetString("log.syslogFilter", syslog_filter);
    ProtoState& s = State();
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        for (ProtoTag& p : s.tags) {
            char field[64];
            Str_Format(field, sizeof field, "syslog_proto_%s", p.tag);
            p.enabled = has_field && has_field(field) ? 1 : 0;
            char name[64];
            SettingName(p.tag, name);
            Cfg_SetInt(name, p.enabled);
        }
    }
    Log_LoadSyslogConfig();
    ProtoLog_LoadConfig();
}
