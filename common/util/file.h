// Whole-file helpers and the durable replace that every rewritten file goes through.
//
// DurableFile replaces one file so that, after a crash or a failed write at any point, the target
// holds either its complete old content or the complete new one, never a mix or nothing. The new
// content goes to a temporary file of a name no other writer has, "<target>.XXXXXX" in the same
// folder (so the rename cannot cross file systems);
// Commit flushes it, fsyncs it, renames it over the target and fsyncs the folder so the rename
// itself survives a power cut. Any failure before the rename removes the temporary file and leaves
// the target untouched; no path leaves a temporary file behind.
//
// A DurableFile owns its stream from Open until Commit or Abandon (the destructor abandons). It
// has no lock and needs none: two writers of one target (two threads, or two programs on one
// data folder) each write their own temporary file, and the target ends up holding the whole
// content of whichever committed last.
//
// safe_file_open / safe_file_close are the engine's names for the same replace; the Str_* file
// calls are deckhost's. None of them log: callers report failures in their own words and keep
// their in-memory state dirty when a write fails.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

class DurableFile {
public:
    DurableFile() = default;
    ~DurableFile() { Abandon(); }
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    // Creates a new temporary file "<target>.XXXXXX" for writing; mode is the creation mode
    // before the umask. Nothing already there (a symbolic link included) is ever opened or
    // followed. An open replace of this object is abandoned first. False with errno set on
    // failure.
    bool Open(const char* target, mode_t mode = 0666);

    // The stream to write the new content to; nullptr when not open.
    FILE* file() const { return file_; }
    bool is_open() const { return file_ != nullptr; }
    const std::string& target() const { return target_; }
    const std::string& temp() const { return temp_; }

    // Makes the new content the target's: 0, or the errno-like code of the step that failed. The
    // stream is closed afterwards in every case. A failure before the rename (a write error left
    // on the stream, flush, fsync, close, or the rename itself) keeps the old target and removes
    // the temporary file. A failure to sync the folder after the rename is reported too, though
    // the new content is then already in place.
    int Commit();

    // Drops the new content: closes the stream and removes the temporary file.
    void Abandon();

private:
    FILE* file_ = nullptr;
    std::string target_;
    std::string temp_;
};

// The engine's safe-file record: the open file, the target path and the temporary path.
using safe_file_record = DurableFile;

// Starts replacing path (at most 255 characters; longer fails with nothing created).
bool safe_file_open(const char* path, safe_file_record* record);
// Finishes the replace started by safe_file_open: 0 or an errno-like error (see Commit).
int safe_file_close(safe_file_record* record);

// Reads the whole file at path. With out, the content goes into a new buffer of its length (one
// byte more holding a NUL when terminate is set). Returns the length, or -1 on any failure (out
// then empty). Without out, only the length is taken.
int Str_ReadFile(const char* path, std::unique_ptr<char[]>* out, bool terminate);

// Replaces folder/name (or name when folder is null) with length bytes through DurableFile. A null
// name or bytes, a length of 0, or a path over 259 characters fails; a failed write keeps the old
// file.
bool Str_WriteFile(const char* folder, const void* bytes, const char* name, size_t length);

// Removes folder/name (or name); true when a file was removed.
bool Str_DeleteFile(const char* folder, const char* name);

// Whether "user/<name>", relative to the working folder, can be opened for reading.
bool Str_UserFileExists(const char* name);

// Copies the rest of in to path in blocks of 1024 bytes, replacing any file there through
// DurableFile. A read or write error fails and keeps the old file. in is closed in every case.
bool Str_CopyToFile(const char* path, FILE* in);
