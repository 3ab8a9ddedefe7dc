// Data folder resolution (see data_folder.h).
#include "common/platform/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/platform/log.h"
#include "common/util/str.h"

namespace {

char g_data_folder[kSysDataFolderMax] = ".";

// "Can be opened for reading" as a file: a folder of that name does not count.
bool ConfigIniPresent() {
    int fd = open("config.ini", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool is_file = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    close(fd);
    return is_file;
}

// mkdir -p; true when the folder exists afterwards.
bool MakeFolders(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The user's data folder by the XDG rules (a relative XDG_DATA_HOME is ignored), created when
// missing; empty when there is none.
std::string UserDataFolder() {
    std::string base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return {};
        base = std::string(home) + "/.local/share";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (!MakeFolders(base)) return {};
    return base;
}

void Store(const char* path) {
    Str_Copy(g_data_folder, sizeof g_data_folder, path);
}

}  // namespace

void Sys_InitDataFolder() {
    Store(".");
    if (!ConfigIniPresent()) return;
    std::string base = UserDataFolder();
    if (base.empty()) return;
    std::string folder = base + "/Ossin/Halvane";
    // A cut path would name some other folder; the working folder is the safe choice.
    if (folder.size() >= kSysDataFolderMax) {
        Log_Printf(quenda::kLogWarning, "sys: data folder path too long, using \".\": %s",
                   folder.c_str());
        return;
    }
    // Failures to create are ignored here: they show up as failed writes below the folder.
    mkdir((base + "/Ossin").c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    Store(folder.c_str());
}

const char* Sys_DataFolder() {
    return g_data_folder;
}
