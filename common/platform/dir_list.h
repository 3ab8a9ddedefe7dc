// Listing the files of one folder, filtered by a wildcard pattern and sorted on request (log
// files, font and image folders, script and firmware uploads).
//
// Only regular files are listed (symbolic links count as what they point to); folders and
// anything else are skipped. A listing is all or nothing: any failure gives null, never part of a
// folder. The list belongs to the caller; it is a plain value read by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct DirEntry {
    char name[256];  // at most 255 characters
    uint32_t size;   // bytes; the low 32 bits for files of 4 GiB and more
    int64_t mtime;   // seconds since 1970-01-01 UTC
};

struct DirList {
    std::vector<DirEntry> entries;
    uint32_t count() const { return static_cast<uint32_t>(entries.size()); }
};

// Sort flags; the first one set in this order decides. Without any, the order is the file
// system's.
enum : uint32_t {
    kDirSortName = 1,     // Str_ICmp
    kDirSortNatural = 8,  // Str_NatCmp
    kDirSortSize = 16,    // ascending, unsigned
    kDirSortTime = 32,    // ascending, signed
};

// The files of `folder` whose names match `pattern` (Str_WildcardMatch; null: all), or null when
// the folder is null or cannot be read.
std::unique_ptr<DirList> Sys_ListDir(const char* folder, uint32_t sort_flags, const char* pattern);
