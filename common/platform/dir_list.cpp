// Directory listing (see dir_list.h).
#include "common/platform/dir_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/util/str.h"

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Sorts in place, testing the flags in a fixed order, so name plus size sorts by name alone. The
// sort is stable: entries that compare equal, such as two files of the same size, keep the order
// readdir gave them.
void SortEntries(std::vector<DirEntry>& entries, uint32_t flags) {
    auto by = [&entries](auto less) { std::stable_sort(entries.begin(), entries.end(), less); };
    if (flags & kDirSortName) {
        by([](const DirEntry& a, const DirEntry& b) { return Str_ICmp(a.name, b.name) < 0; });
    } else if (flags & kDirSortNatural) {
        by([](const DirEntry& a, const DirEntry& b) { return Str_NatCmp(a.name, b.name) < 0; });
    } else if (flags & kDirSortSize) {
        by([](const DirEntry& a, const DirEntry& b) { return a.size < b.size; });
    } else if (flags & kDirSortTime) {
        by([](const DirEntry& a, const DirEntry& b) { return a.mtime < b.mtime; });
    }
}

}  // namespace

std::unique_ptr<DirList> Sys_ListDir(const char* folder, uint32_t sort_flags, const char* pattern) {
    if (!folder) return nullptr;
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // From here a successful fdopendir owns fd, and closedir closes it on every return below. Only
    // when it fails is the descriptor still ours to close by hand.
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return nullptr;
    }
    try {
        auto list = std::make_unique<DirList>();
        list->entries.reserve(32);
        for (;;) {
            // readdir returns null both at the end and on error, and only errno separates them. It
            // is cleared on each pass because a failed fstatat in the previous one may have left a
            // value behind.
            errno = 0;
            dirent* found = readdir(dir.get());
            if (!found) {
                if (errno != 0) return nullptr;  // a failed read, not the end of the folder
                break;
            }
            const char* name = found->d_name;
            if (pattern && !Str_WildcardMatch(name, pattern)) continue;
            // The lookup is relative to the open folder, so no path is built. Flag 0 follows
            // symbolic links, and the regular-file test also drops "." and "..".
            struct stat st {};
            // A name that vanished between readdir and stat is simply not there any more.
            if (fstatat(dirfd(dir.get()), name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            DirEntry entry{};
            Str_Copy(entry.name, sizeof entry.name, name);
            // A file of 4 GiB plus 10 bytes is recorded as 10, and size sorting uses that number.
            entry.size = static_cast<uint32_t>(st.st_size);  // low 32 bits, as the record holds
            entry.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
            list->entries.push_back(entry);
        }
        SortEntries(list->entries, sort_flags);
        return list;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
