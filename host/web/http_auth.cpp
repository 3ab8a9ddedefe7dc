// Web logins: the access file and the credentials check (see http_auth.h).
//
// State: the two digests, guarded by g_lock. Nothing slow runs under the lock except the write
// of the access file, which must not interleave with another write; crypt_r runs with a copy of
// the digest taken under it.
#include "host/web/http_auth.h"

#include <crypt.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/platform/data_folder.h"
#include "common/platform/log.h"
#include "common/util/file.h"
#include "common/util/str.h"

namespace {

constexpr const char* kFileName = "htaccess.cfg";
constexpr const char* kUserKey = "htUserPass";
constexpr const char* kAdminKey = "htAdminPass";
// A yescrypt string is about 73 characters, more than the 63 that MD5 digests needed; these
// bounds leave room for a higher cost setting while still limiting what a line can carry.
constexpr size_t kLineSize = 256;
constexpr size_t kValueSize = 192;
constexpr size_t kMd5HexLength = 32;

std::mutex g_lock;
std::string g_user_digest;   // guarded by g_lock
std::string g_admin_digest;  // guarded by g_lock
// Set when the file exists but could not be read: rewriting it then would wipe the digests that
// could not be seen, so it is left alone until a load succeeds. Guarded by g_lock.
bool g_unread = false;

std::string& DigestOf(HttpRole role) {
    return role == HttpRole::kAdmin ? g_admin_digest : g_user_digest;
}

std::string ConfigFolder() {
    return std::string(Sys_DataFolder()) + "/config";
}

std::string FilePath() {
    return ConfigFolder() + "/" + kFileName;
}

// Equal length and bytes; the time taken does not depend on where the texts differ.
bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool IsMd5Hex(std::string_view digest) {
    if (digest.size() != kMd5HexLength) return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// crypt_data is some 32 KiB: too large for a server thread's stack. Zeroed before use, as
// libxcrypt asks, and on release, since it held the password.
struct CryptArea {
    CryptArea() : data(std::make_unique<crypt_data>()) { memset(data.get(), 0, sizeof *data); }
    ~CryptArea() { explicit_bzero(data.get(), sizeof *data); }
    std::unique_ptr<crypt_data> data;
};

bool Verify(const std::string& digest, const char* password) {
    if (digest.empty()) return false;
    if (IsMd5Hex(digest)) {
        char computed[33];
        Str_Md5Hex(password, computed);
        char stored[33];
        for (size_t i = 0; i < kMd5HexLength; ++i) {
            const char c = digest[i];
            stored[i] = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        stored[kMd5HexLength] = '\0';
        const bool same = SameText(computed, stored);
        explicit_bzero(computed, sizeof computed);
        return same;
    }
    if (digest[0] != '$') return false;
    CryptArea area;
    const char* result = crypt_r(password, digest.c_str(), area.data.get());
    // Failures come back as a short token starting with '*' (or null), never equal to a digest.
    return result != nullptr && result[0] == '$' && SameText(result, digest);
}

// A new salted yescrypt digest of password, or "" when none can be made.
std::string MakeDigest(const char* password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libxcrypt takes them from the operating system itself.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) return {};
    CryptArea area;
    const char* result = crypt_r(password, salt, area.data.get());
    if (result == nullptr || strncmp(result, "$y$", 3) != 0) return {};
    return result;
}

// Writes both lines; g_lock held by the caller.
bool SaveLocked() {
    if (g_unread) {
        Log_Printf(quenda::kLogError, "http: %s could not be read, so it is not rewritten",
                   FilePath().c_str());
        return false;
    }
    const std::string folder = ConfigFolder();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        Log_Printf(quenda::kLogError, "http: cannot create %s: %s", folder.c_str(),
                   strerror(errno));
        return false;
    }
    const std::string path = FilePath();
    DurableFile out;
    if (!out.Open(path.c_str(), 0600)) {
        Log_Printf(quenda::kLogError, "http: cannot write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    fprintf(out.file(), "# HTTP access configuration file\n\n%s='%s'\n%s='%s'\n", kUserKey,
            g_user_digest.c_str(), kAdminKey, g_admin_digest.c_str());
    if (const int err = out.Commit(); err != 0) {
        Log_Printf(quenda::kLogError, "http: cannot write %s: %s", path.c_str(), strerror(err));
        return false;
    }
    return true;
}

// The login name as it may appear in a log line: bounded, control bytes and quotes shown as '?',
// so that a crafted name cannot forge or split log lines.
std::string Printable(std::string_view name) {
    std::string out(name.substr(0, 32));
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '\'') c = '?';
    }
    if (name.size() > 32) out += "...";
    return out;
}

}  // namespace

const char* Http_RoleName(HttpRole role) {
    switch (role) {
        case HttpRole::kUser:
            return "user";
        case HttpRole::kAdmin:
            return "admin";
        case HttpRole::kNone:
            break;
    }
    return "";
}

bool Http_LoadHtaccess() {
    const std::string path = FilePath();
    std::string user;
    std::string admin;
    FILE* in = fopen(path.c_str(), "re");
    if (in == nullptr && errno != ENOENT) {
        Log_Printf(quenda::kLogError, "http: cannot read %s: %s", path.c_str(), strerror(errno));
        std::lock_guard lock(g_lock);
        g_user_digest.clear();
        g_admin_digest.clear();
        g_unread = true;
        return false;
    }
    if (in != nullptr) {
        char line[kLineSize];
        char key[32];
        char value[kValueSize];
        while (Str_ReadConfigLine(sizeof line, in, line) != nullptr) {
            if (!Str_ParseKeyValue(line, sizeof key, key, value, sizeof value)) continue;
            std::string digest(value);
            // Old digests are MD5 hex, cut to their 32 digits as before; crypt strings are kept
            // whole.
            if (!digest.empty() && digest[0] != '$' && digest.size() > kMd5HexLength)
                digest.resize(kMd5HexLength);
            if (strcmp(key, kUserKey) == 0)
                user = std::move(digest);
            else if (strcmp(key, kAdminKey) == 0)
                admin = std::move(digest);
        }
        fclose(in);
    }
    std::lock_guard lock(g_lock);
    g_user_digest = std::move(user);
    g_admin_digest = std::move(admin);
    g_unread = false;
    SaveLocked();
    return true;
}

bool Http_SaveHtaccess() {
    std::lock_guard lock(g_lock);
    return SaveLocked();
}

HttpRole Http_CheckCredentials(const char* authorization, const char* peer) {
    if (authorization == nullptr) return HttpRole::kNone;
    const char* p = authorization;
    while (*p == ' ' || *p == '\t') ++p;
    if (compare_nocase_n(p, "Basic", 5) != 0 || (p[5] != ' ' && p[5] != '\t'))
        return HttpRole::kNone;
    p += 5;
    if (peer == nullptr) peer = "?";

    char decoded[511];
    const int length = Str_Base64Decode(p, decoded);
    std::string_view name;
    const char* password = nullptr;
    if (length > 0) {
        if (auto colon = static_cast<char*>(memchr(decoded, ':', static_cast<size_t>(length)))) {
            name = std::string_view(decoded, static_cast<size_t>(colon - decoded));
            password = colon + 1;
            // A NUL inside the password would let crypt see only its first part.
            if (strlen(password) != static_cast<size_t>(decoded + length - password))
                password = nullptr;
        }
    }
    HttpRole role = HttpRole::kNone;
    if (name == "user")
        role = HttpRole::kUser;
    else if (name == "admin")
        role = HttpRole::kAdmin;

    bool ok = false;
    if (role != HttpRole::kNone && password != nullptr) {
        std::string digest;
        {
            std::lock_guard lock(g_lock);
            digest = DigestOf(role);
        }
        ok = Verify(digest, password);
    }
    const std::string shown = Printable(name);
    explicit_bzero(decoded, sizeof decoded);
    if (!ok) {
        Log_Printf(quenda::kLogWarning, "http: login failed for '%s' from %s", shown.c_str(), peer);
        return HttpRole::kNone;
    }
    return role;
}

bool Http_SetPassword(HttpRole role, const char* password) {
    if (role == HttpRole::kNone || password == nullptr) return false;
    const std::string digest = MakeDigest(password);
    if (digest.empty()) {
        Log_Printf(quenda::kLogError, "http: cannot make a password digest for %s",
                   Http_RoleName(role));
        return false;
    }
    std::lock_guard lock(g_lock);
    std::string& stored = DigestOf(role);
    std::string old = std::move(stored);
    stored = digest;
    if (SaveLocked()) return true;
    // The change is reported as failed, so it must not take effect now and vanish at restart.
    stored = std::move(old);
    Log_Printf(quenda::kLogError, "http: the %s password was not changed", Http_RoleName(role));
    return false;
}
