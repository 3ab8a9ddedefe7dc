// The log pages and the syslog settings pages (see log_pages.h).
//
// Each handler first takes a copy of what it shows (ring entries, file list, file lines,
// settings) through functions that lock and unlock on their own, then writes the page with no
// lock held. A handler runs on the HTTP server thread only, one request at a time.
#include "host/web/log_pages.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/platform/log.h"
#include "common/platform/owned_fd.h"
#include "common/util/str.h"
#include "host/runtime/config.h"
#include "host/runtime/protolog.h"
#include "host/runtime/syslog.h"
#include "host/web/http.h"
#include "host/web/http_pages.h"

namespace {

// Only the heading of LogPage uses this number. The rows come from whatever Log_RingEntries
// returns, so changing it changes the text but not how many entries are shown.
constexpr unsigned long kRingEntries = 100;

// Indexed by the severity level itself, so the order must follow the levels from kLogEmergency to
// kLogDebug. A missing label would leave a null pointer at the end, which SyslogPage would hand to
// "%s".
const char* const kFilterLabels[quenda::kLogDebug + 1] = {
    "Emergency: system is unusable",         "Alert: action must be taken immediately",
    "Critical: critical condition",          "Error: error conditions",
    "Warning: warning conditions",           "Notice: normal but significant condition",
    "Informational: informational messages", "Debug: debug-level messages",
};

// A file name as a query value inside an HTML attribute: URL-encoded, so that '&', '#', '+' or a
// blank in a name cannot change the query, and then safe in quotes as it is.
std::string QueryValue(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned because a negative char would give a negative index into
    // kHex below.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            // High half first, then low half. A blank (0x20) becomes "%20" and '&' (0x26) becomes
            // "%26", so "a b&1.log" turns into "a%20b%261.log". A single quote becomes "%27" and
            // cannot end the attribute.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string LocalTimeText(int64_t seconds) {
    const time_t t = time_t(seconds);
    tm local{};
    char text[64] = "";
    // If the time cannot be converted, text keeps its empty start value and the cell stays blank.
    // localtime_r fills the caller's own struct, so no static buffer is shared with other threads.
    if (localtime_r(&t, &local)) strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S", &local);
    return text;
}

void PutIcon(HttpConn* conn, int level) {
    // The icon goes into the tag unescaped as its attributes, so it has to be ready-made attribute
    // text from the level table, never text from a log entry.
    Http_Printf(conn, "<td><img %s /></td>", Log_Level(level).icon);
}

const char* RowClass(size_t row) {
    // Rows count from 0, so the first row gets "lodd" and the second "leven".
    return row % 2 ? "leven" : "lodd";
}

void LogPage(void*, HttpConn* conn) {
    const std::vector<LogEntry> entries = Log_RingEntries();
    Http_Puts(conn, "<h2>System log:</h2>\n<table class='log'>\n");
    Http_Printf(conn, "<tr class='lhead'><td colspan='3'>Last %lu system log entries</td></tr>\n",
                kRingEntries);
    size_t row = 0;
    for (const LogEntry& e : entries) {
        Http_Printf(conn, "<tr class='%s'>", RowClass(row++));
        PutIcon(conn, e.level);
        Http_Printf(conn, "<td nowrap='nowrap'>%s</td><td>", LocalTimeText(e.time).c_str());
        // The log text is written through the escaping call instead of "%s", so markup inside an
        // entry shows up as plain characters.
        Http_PutEscaped(conn, e.text);
        Http_Puts(conn, "</td></tr>\n");
    }
    Http_Puts(conn,
              "</table>\n<form method='post' action='/log_clear'>"
              "<input type='submit' name='clear' value='Clear log' /></form>\n");
}

void LogClearPage(void*, HttpConn* conn) {
    // Only a posted form field counts, so merely opening /log_clear changes nothing and just leads
    // back to /log. The name matches the submit button written by LogPage.
    if (Http_GetVar("clear", conn, kHttpForm)) Log_ClearRing();
    Http_Redirect("/log", conn);
}

void LogHistoryList(HttpConn* conn) {
    const std::vector<LogFileInfo> files = Log_HistoryFiles();
    // The script leaves disabled boxes alone, so "check all" does not tick the file being written.
    // The form name and 'check_all' are used by both the script and the markup and must stay the
    // same in both.
    Http_Puts(conn,
              "<h2>System log history:</h2>\n"
              "<script type='text/javascript'>\n"
              "function mark_all() {\n"
              "  var f = document.forms['logfiles'];\n"
              "  var on = f.elements['check_all'].checked;\n"
              "  for (var i = 0; i < f.elements.length; i++) {\n"
              "    var e = f.elements[i];\n"
              "    if (e.type == 'checkbox' && !e.disabled && e.name != 'check_all')"
              " e.checked = on;\n"
              "  }\n"
              "}\n"
              "</script>\n"
              "<form name='logfiles' method='post' action='/log_del'>\n<table class='log'>\n"
              "<tr class='lhead'><td colspan='4'>log history:</td></tr>\n");
    uint64_t total = 0;
    size_t row = 0;
    // One buffer is enough for the rows and the total because each print call formats only one
    // size and is finished with it before the next call.
    char size_text[128];
    for (const LogFileInfo& f : files) {
        total += f.size;
        // The name is needed in two forms: URL-encoded for the two links, HTML-escaped for the
        // visible text and the checkbox name. The browser undoes the HTML escaping before it
        // posts, so LogDelPage gets the real file name back.
        const std::string query = QueryValue(f.name);
        const std::string name = Http_EscapeHtmlString(f.name);
        Http_Printf(conn,
                    "<tr class='%s'><td><a href='log_savefile?file=%s'>"
                    "<img src='/img/ico_save.png' alt='save' /></a></td>"
                    "<td nowrap='nowrap'>%s</td>"
                    "<td><input type='checkbox' name='%s' value='on'%s /></td>"
                    "<td><a href='/log_history?file=%s'>%s</a></td></tr>\n",
                    RowClass(row++), query.c_str(), Str_FormatSize(f.size, size_text), name.c_str(),
                    f.current ? " disabled='disabled'" : "", query.c_str(), name.c_str());
    }
    Http_Printf(conn,
                "<tr class='lhead'><td></td><td nowrap='nowrap'>%s</td>"
                "<td><input type='checkbox' name='check_all' onclick='mark_all()' /></td>"
                "<td>Total in %lu file(s).</td></tr>\n</table>\n"
                "<input type='submit' name='del_files' value='Delete Selected Files' />\n"
                "</form>\n",
                Str_FormatSize(total, size_text), static_cast<unsigned long>(files.size()));
}

void LogHistoryFile(HttpConn* conn, const char* name) {
    std::vector<LogFileLine> lines;
    // The file is read before any markup is written, so a refused or failed read does not leave a
    // half-built table.
    if (!Log_ReadHistoryFile(name, &lines)) return;
    Http_Puts(conn, "<h2>System log history:</h2>\n<table class='log'>\n");
    Http_Printf(conn, "<tr class='lhead'><td colspan='3'>log file [%s] entries:</td></tr>\n",
                Http_EscapeHtmlString(name).c_str());
    size_t row = 0;
    for (const LogFileLine& l : lines) {
        Http_Printf(conn, "<tr class='%s'>", RowClass(row++));
        PutIcon(conn, l.level);
        Http_Puts(conn, "<td nowrap='nowrap'>");
        // Here the time is already text, taken from the log file, so it is escaped like the
        // message; ring entries carry seconds and go through LocalTimeText.
        Http_PutEscaped(conn, l.time.c_str());
        Http_Puts(conn, "</td><td>");
        Http_PutEscaped(conn, l.text.c_str());
        Http_Puts(conn, "</td></tr>\n");
    }
    Http_Puts(conn, "</table>\n");
}

void LogHistoryPage(void*, HttpConn* conn) {
    if (const char* name = Http_GetVar("file", conn, kHttpQuery))
        LogHistoryFile(conn, name);
    else
        LogHistoryList(conn);
}

void LogSaveFilePage(void*, HttpConn* conn) {
    const char* name = Http_GetVar("file", conn, kHttpQuery);
    // A missing name and a refused one both give -1 and share the 404 answer below. The OwnedFd
    // closes the file on every way out.
    const OwnedFd fd(name ? Log_OpenDownload(name) : -1);
    if (fd.get() < 0) {
        Http_SetStatus(conn, "404 Not Found");
        Http_SetContentType(conn, "");
        Http_SendHeader(conn);
        return;
    }
    // A quote or backslash in the name would end the quoted file name early.
    std::string quoted;
    // The name cannot be null here, since a null name gave -1 and returned above. As an example,
    // a"b.log becomes a\"b.log.
    for (const char* p = name; *p; ++p) {
        if (*p == '"' || *p == '\\') quoted += '\\';
        quoted += *p;
    }
    const std::string line = "Content-Disposition: attachment; filename=\"" + quoted + "\"";
    // Type and extra header must be set before Http_SendHeader; after that only the file's bytes
    // may follow.
    Http_SetContentType(conn, "text/plain");
    Http_AddHeader(line.c_str(), conn);
    Http_SendHeader(conn);
    char buffer[1024];
    for (;;) {
        // End of file (0) and a read error (-1) both end the loop, as the header is already out
        // and the status can no longer change. A 2500-byte file typically goes out as 1024, 1024
        // and 452 bytes. A failed send is noticed after the next read, so a vanished client does
        // not cost a pass through the whole file.
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n <= 0 || conn->send_failed) break;
        Http_Write(conn, buffer, size_t(n));
    }
}

void LogDelPage(void*, HttpConn* conn) {
    if (Http_GetVar("del_files", conn, kHttpForm)) {
        std::vector<std::string> names;
        // Each ticked box arrives as a variable with the file name as its name and "on" as its
        // value. The submit button has its caption as value and is skipped. The list stays owned
        // by the connection; the names are copied.
        for (const HttpVar* v = conn->form.get(); v; v = v->next.get())
            if (v->value == "on") names.emplace_back(v->name);
        Log_DeleteFiles(names);
    }
    Http_Redirect("/log_history", conn);
}

// What /syslog_save refused, by the key of its redirect (/syslog?<key>): the notice says what
// and why; a refused form changes nothing.
constexpr struct {
    const char* key;
    const char* text;
} kSyslogRefusals[] = {
    {"bad_ip",
     "Not saved: the syslog server is not an IP address (such as 192.168.1.10; empty or 0.0.0.0 "
     "for none). Nothing was changed."},
    {"bad_filter", "Not saved: the severity level filter is not one of the levels. Nothing was changed."},
};

// A syslog server as the form may give it: empty (none) or a dotted IPv4 address. Names are not
// taken (the log must not wait for a name lookup), nor a port: the server is kept as a bare
// address and always gets port 514.
bool SyslogAddressOk(const char* text) {
    in_addr parsed{};
    return !text[0] || inet_pton(AF_INET, text, &parsed) == 1;
}

bool SyslogFilterOk(const char* text) {
    char* end = nullptr;
    const long level = std::strtol(text, &end, 10);
    // strtol stops at the first character it cannot use, so "6x" fails the end test and "" fails
    // the first one. A number too large for long comes back as LONG_MAX and fails the range test.
    return text[0] && *end == '\0' && level >= quenda::kLogEmergency && level <= quenda::kLogDebug;
}

void SyslogPage(void*, HttpConn* conn) {
    for (const auto& refusal : kSyslogRefusals) {
        // The query only selects a fixed text from the table; nothing the client sent is printed.
        if (Http_GetVar(refusal.key, conn, kHttpQuery)) {
            Http_Printf(conn, "<p class='notice'>%s</p>\n", refusal.text);
            break;
        }
    }
    char address[256];
    Cfg_GetString(address, "0.0.0.0", "log.syslogIP", sizeof address);
    // The default 6 selects the "Informational" entry of kFilterLabels.
    const int32_t filter = Cfg_GetInt(6, "log.syslogFilter");
    const std::vector<ProtoTagInfo> protocols = ProtoLog_Protocols();

    Http_Printf(conn,
                "<h2>Logging:</h2>\n<form method='post' action='/syslog_save'>\n<table>\n"
                "<tr><td>Syslog server (IP address):</td>"
                "<td><input type='text' name='syslog_ip' value='%s' /></td></tr>\n"
                "<tr><td>Syslog severity level filter:</td><td><select name='syslog_filter'>\n",
                Http_EscapeHtmlString(address).c_str());
    for (int i = quenda::kLogEmergency; i <= quenda::kLogDebug; ++i)
        Http_Printf(conn, "<option value='%d'%s>%s</option>\n", i,
                    i == filter ? " selected='selected'" : "", kFilterLabels[i]);
    Http_Puts(conn,
              "</select></td></tr>\n"
              "<tr><td>Debug level logging filters:</td><td>\n");
    // Browsers do not post an unticked box, so a missing syslog_proto_ field means off. That is
    // why SyslogSavePage tests only whether a field is present.
    for (const ProtoTagInfo& p : protocols)
        Http_Printf(conn,
                    "<input type='checkbox' name='syslog_proto_%s' value='on'%s /> %s<br />\n",
                    Http_EscapeHtmlString(p.tag).c_str(), p.enabled ? " checked='checked'" : "",
                    Http_EscapeHtmlString(p.description).c_str());
    Http_Puts(conn,
              "</td></tr>\n</table>\n"
              "<input type='submit' name='syslog_save' value='Save settings' />\n</form>\n");
}

void SyslogSavePage(void*, HttpConn* conn) {
    if (Http_GetVar("syslog_save", conn, kHttpForm)) {
        const char* ip = Http_GetVar("syslog_ip", conn, kHttpForm);
        const char* filter = Http_GetVar("syslog_filter", conn, kHttpForm);
        // Both checks come before the save, so one bad field keeps the whole form from being
        // stored. A field that was not posted skips its check and is passed on as null.
        if (ip && !SyslogAddressOk(ip)) {
            Log_Printf(quenda::kLogWarning, "http: syslog settings not saved: \"%s\" is not an "
                       "IP address", ip);
            Http_Redirect("/syslog?bad_ip", conn);
            return;
        }
        if (filter && !SyslogFilterOk(filter)) {
            Http_Redirect("/syslog?bad_filter", conn);
            return;
        }
        ProtoLog_SaveSyslogForm(
            ip && !ip[0] ? "0.0.0.0" : ip, filter,
            [conn](const char* field) { return Http_GetVar(field, conn, kHttpForm) != nullptr; });
    }
    Http_Redirect("/syslog", conn);
}

}  // namespace

// The two flags say whether the page is framed and whether it needs a login. Handlers that answer
// with a redirect or a download are unframed because they send their own header. ProtoLog_Port is
// asked only here, so the protocol log must have been started before this call.
void LogPages_Register() {
    Http_Register("/log", true, true, &LogPage, nullptr);
    Http_Register("/log_clear", false, true, &LogClearPage, nullptr);
    Http_Register("/log_savefile", false, true, &LogSaveFilePage, nullptr);
    Http_Register("/log_history", true, true, &LogHistoryPage, nullptr);
    Http_Register("/log_del", false, true, &LogDelPage, nullptr);
    // Without its listener the protocol log is off for the run, and so are its pages.
    if (ProtoLog_Port() != 0) {
        Http_Register("/syslog", true, true, &SyslogPage, nullptr);
        Http_Register("/syslog_save", false, true, &SyslogSavePage, nullptr);
    }
}
