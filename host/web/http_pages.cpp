// The page table, the navigation table, logins, the page frame and static files of deckhost's web
// server (see http_pages.h).
//
// State: g_pages and g_links, both guarded by g_tables_lock (a plain mutex: nothing under it calls
// out). The dispatcher copies what it needs of a page (handler, argument, flags) under the lock
// and calls the handler after releasing it; the frame copies the link table the same way. The web
// folder has its own lock for the same reason.
//
// Static files are opened one path segment at a time below a descriptor of the web folder, each
// segment with O_NOFOLLOW, so neither a symbolic link nor a ".." can lead out of the folder; only
// regular files are sent.
#include "host/web/http_pages.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/child_link.h"
#include "common/platform/log.h"
#include "common/util/str.h"
#include "host/web/http_auth.h"
#include "host/web/http_proxy.h"

using namespace quenda;

namespace {

struct HttpPage {
    char path[kHttpPagePathMax + 1];
    bool frame;
    bool auth;
    HttpPageFn handler;
    void* arg;
};

struct HttpLink {
    char group[32];
    char title[32];
    char href[64];  // empty: unused
    int32_t order;
};

using LinkTable = std::array<HttpLink, kHttpLinkCount>;

LinkTable InitialLinks() {
    LinkTable table{};
    const HttpLink first[] = {
        {"System", "Status", "/", 0},
        {"System", "Customize", "/customize", 0},
        {"System", "Log", "/log", 0},
        {"System", "Log History", "/log_history", 0},
        {"System", "Log Setup", "/syslog", 0},
        {"System", "Screenshot", "/screenshot", 0},
        {"Script Manager", "Script information", "/script", 0},
        // Markup on purpose: it puts a gap above the group; stored as written.
        {"<br />Sources &amp; Profiles", "Configuration", "/acl", 10000},
    };
    for (size_t i = 0; i < std::size(first); ++i) table[i] = first[i];
    return table;
}

std::mutex g_tables_lock;
std::vector<HttpPage> g_pages;       // guarded by g_tables_lock; newest last
LinkTable g_links = InitialLinks();  // guarded by g_tables_lock

std::mutex g_folder_lock;
std::string g_web_folder;  // guarded by g_folder_lock; empty: webfiles next to the program

constexpr size_t kFilePiece = 16384;

bool FindPage(const char* path, HttpPage* out) {
    std::lock_guard lock(g_tables_lock);
    for (const HttpPage& page : g_pages) {
        if (strcmp(page.path, path) == 0) {
            *out = page;
            return true;
        }
    }
    return false;
}

std::string PeerText(const HttpConn* conn) {
    const auto* b = reinterpret_cast<const uint8_t*>(&conn->peer.addr);
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], conn->peer.port);
    return text;
}

// The core keeps the decoded name and password; the access check takes the header's form.
void EncodeBasic(const char* user, const char* password, std::string* out) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string plain = std::string(user) + ":" + password;
    out->assign("Basic ");
    size_t i = 0;
    for (; i + 3 <= plain.size(); i += 3) {
        const uint32_t v = (uint32_t(uint8_t(plain[i])) << 16) |
                           (uint32_t(uint8_t(plain[i + 1])) << 8) | uint8_t(plain[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out->push_back(kAlphabet[(v >> shift) & 63]);
    }
    if (const size_t rest = plain.size() - i) {
        uint32_t v = uint32_t(uint8_t(plain[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(plain[i + 1])) << 8;
        out->push_back(kAlphabet[(v >> 18) & 63]);
        out->push_back(kAlphabet[(v >> 12) & 63]);
        out->push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out->push_back('=');
    }
    explicit_bzero(plain.data(), plain.size());
}

// The role the request logged in as; kNone after the 401 answer was sent.
HttpRole LoginRole(HttpConn* conn) {
    if (!Http_RequireCredentials(conn)) return HttpRole::kNone;
    std::string authorization;
    EncodeBasic(conn->user, conn->password, &authorization);
    const HttpRole role = Http_CheckCredentials(authorization.c_str(), PeerText(conn).c_str());
    explicit_bzero(authorization.data(), authorization.size());
    if (role == HttpRole::kNone) Http_Send401(conn);
    return role;
}

void AnswerEmpty(HttpConn* conn, const char* status) {
    Http_SetStatus(conn, status);
    Http_SetContentType(conn, "");
    Http_SendHeader(conn);
}

std::string WebFolder() {
    std::lock_guard lock(g_folder_lock);
    if (g_web_folder.empty()) g_web_folder = Sys_FindSiblingProgram("webfiles", nullptr);
    return g_web_folder;
}

// The type a browser needs to use a file of the web folder; empty (no header) for the rest.
const char* ContentTypeOf(const char* path) {
    static const struct {
        const char* extension;
        const char* type;
    } kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},  {".css", "text/css"},
        {".js", "text/javascript"},    {".png", "image/png"},  {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},  {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"},     {".txt", "text/plain"}, {".xml", "text/xml"},
        {".json", "application/json"},
    };
    const char* slash = strrchr(path, '/');
    const char* dot = strrchr(slash ? slash : path, '.');
    if (!dot) return "";
    for (const auto& entry : kTypes)
        if (Str_ICmp(dot, entry.extension) == 0) return entry.type;
    return "";
}

// Opens path (relative, segments separated by single slashes) below the folder descriptor
// without following any symbolic link; the file descriptor, or -1.
int OpenBeneath(int folder, const char* path) {
    int dir = dup(folder);
    if (dir < 0) return -1;
    std::string rest(path);
    size_t pos = 0;
    for (;;) {
        const size_t slash = rest.find('/', pos);
        const std::string segment =
            rest.substr(pos, slash == std::string::npos ? slash : slash - pos);
        if (segment.empty() || segment == "." || segment == "..") {
            close(dir);
            return -1;
        }
        const bool last = slash == std::string::npos;
        // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below anyway).
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        const int next = openat(dir, segment.c_str(), flags);
        close(dir);
        if (next < 0) return -1;
        if (last) return next;
        dir = next;
        pos = slash + 1;
    }
}

void SendStaticFile(HttpConn* conn) {
    const char* path = conn->path;
    const size_t length = strlen(path);
    if (length == 0 || path[0] != '/' || path[length - 1] == '/' || strstr(path, "..") != nullptr ||
        strlen("webfiles") + length > 1023) {
        AnswerEmpty(conn, "400 Bad Request");
        return;
    }
    const std::string folder_path = WebFolder();
    const int folder =
        folder_path.empty() ? -1 : open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = folder < 0 ? -1 : OpenBeneath(folder, path + 1);
    if (folder >= 0) close(folder);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        AnswerEmpty(conn, "404 Not Found");
        return;
    }
    // A regular file never blocks; reads go on in blocking mode as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    Http_SetContentType(conn, ContentTypeOf(path));
    Http_SendHeader(conn);
    std::vector<char> buffer(kFilePiece);
    ssize_t n;
    while (!conn->send_failed && (n = read(fd, buffer.data(), buffer.size())) > 0)
        Http_Write(conn, buffer.data(), static_cast<size_t>(n));
    close(fd);
}

}  // namespace

bool Http_Register(const char* path, bool frame, bool auth, HttpPageFn handler, void* arg) {
    if (!path || !handler) return false;
    HttpPage page{};
    Str_Copy(page.path, sizeof page.path, path);
    page.frame = frame;
    page.auth = auth;
    page.handler = handler;
    page.arg = arg;
    std::lock_guard lock(g_tables_lock);
    for (HttpPage& existing : g_pages) {
        if (strcmp(existing.path, page.path) == 0) {
            existing = page;
            return true;
        }
    }
    try {
        g_pages.push_back(page);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void Http_AddLink(const char* href, const char* group, const char* title, int32_t order) {
    if (!href || !group || !title || !*href) return;
    HttpLink link{};
    Str_Copy(link.href, sizeof link.href, href);
    Http_EscapeHtml(sizeof link.group, link.group, group);
    Http_EscapeHtml(sizeof link.title, link.title, title);
    link.order = order;
    std::unique_lock lock(g_tables_lock);
    if (g_links.back().href[0] != '\0') {
        lock.unlock();
        Log_Printf(kLogWarning, "http: unable to add link %s->%s table full", link.group,
                   link.title);
        return;
    }
    size_t at = 0;
    while (g_links[at].href[0] != '\0' && g_links[at].order <= order) ++at;
    for (size_t i = g_links.size() - 1; i > at; --i) g_links[i] = g_links[i - 1];
    g_links[at] = link;
}

void Http_Send401(HttpConn* conn) {
    Http_SetStatus(conn, "401 Unauthorized");
    Http_AddHeader("WWW-Authenticate: Basic realm=\"quenda\"", conn);
    Http_SendHeader(conn);
}

bool Http_RequireCredentials(HttpConn* conn) {
    if (conn->credentials) return true;
    Http_Send401(conn);
    return false;
}

bool Http_CheckAuth(HttpConn* conn) {
    return LoginRole(conn) != HttpRole::kNone;
}

void Http_PageBegin(HttpConn* conn) {
    Http_AddHeader("Pragma: no-cache", conn);
    Http_Puts(conn,
              "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
              "<html>\n<head>\n"
              "<meta http-equiv='Content-Type' content='text/html; charset=UTF-8'>\n"
              "<meta http-equiv='Cache-Control' content='no-cache'>\n"
              "<link href='/css/style.css' rel='stylesheet' type='text/css'>\n"
              "<link rel='shortcut icon' href='/favicon.ico'>\n"
              "<script language='javascript' type='text/javascript' src='/script/fn.js'>"
              "</script>\n"
              "<title>Quenda Control Center</title>\n");
    // Read by the maker's device-management tool; the five pieces must stay as they are.
    Http_Puts(conn, "<!--QRM><ossinDeviceManagementPattern id='Halvane'>");
    Http_Puts(conn, "<systemPageURL>/qrm/system</systemPageURL><icon>img/qrm_icon.png</icon>");
    Http_Puts(conn, "<qrmFirmwareManager>QRM1.0:default?/qrm/system</qrmFirmwareManager>");
    Http_Puts(conn,
              "<qrmConfigurationManager>QRM1.0:default?/qrm/config</qrmConfigurationManager>");
    Http_Puts(conn, "</ossinDeviceManagementPattern><!QRM-->\n");
    Http_Puts(conn,
              "</head>\n"
              "<body bgcolor='white' text='black' link='#0000CC' vlink='#0000CC' "
              "alink='#0000CC' style='margin: 0px'>\n"
              "<table align='center' width=760 height='100%' cellspacing=0 cellpadding=0 "
              "border=0>\n"
              "<tr><td class='topbar' width=150 height=61><a href='/'><img src='/img/quenda.png' "
              "width=150 height=61 border=0 alt='Quenda'></a></td>"
              "<td class='topbar'>Quenda Control Center</td></tr>\n"
              "<tr><td class='leftbar' width=150 valign='top'>\n<ul id='navlist'>\n");

    LinkTable links;
    {
        std::lock_guard lock(g_tables_lock);
        links = g_links;
    }
    const char* previous = nullptr;
    for (const HttpLink& link : links) {
        if (link.href[0] == '\0') break;
        if (!previous || strcmp(previous, link.group) != 0)
            Http_Printf(conn, "<li class='h'>%s</li>\n", link.group);
        previous = link.group;
        Http_Printf(conn, "<li><a %s href='%s'>%s</a></li>\n",
                    strcmp(link.href, conn->path) == 0 ? "class='active'" : "", link.href,
                    link.title);
    }
    Http_Puts(conn,
              "</ul>\n</td>\n"
              "<td width=600 valign='top'><table width='100%' cellpadding=10 cellspacing=0 "
              "border=0><tr><td align='left' valign='top'>\n"
              "<!-- user part -->\n");
}

void Http_PageEnd(HttpConn* conn) {
    Http_Puts(conn,
              "<!-- end of user part -->\n"
              "</td></tr></table></td></tr>\n"
              "<tr class='bottombar'><td class='cpline' colspan=2 height=20>"
              "Ossin Quenda &middot; Control Center</td></tr>\n"
              "</table>\n</body>\n</html>\n");
}

// HTTP server thread.
void Http_Dispatch(HttpConn* conn) {
    assert(Http_OnServerThread());
    HttpPage page{};
    if (FindPage(conn->path, &page)) {
        if (page.auth && !Http_CheckAuth(conn)) return;
        if (page.frame) Http_PageBegin(conn);
        page.handler(page.arg, conn);
        if (page.frame) Http_PageEnd(conn);
        return;
    }
    if (strncmp(conn->path, "/acl", 4) == 0) {
        const HttpRole role = LoginRole(conn);
        if (role == HttpRole::kNone) return;
        if (!Http_ProxyForRole(conn, role)) AnswerEmpty(conn, "400 Bad Request");
        return;
    }
    SendStaticFile(conn);
}

void Http_SetWebFolder(const char* folder) {
    std::lock_guard lock(g_folder_lock);
    g_web_folder = folder ? folder : "";
}
