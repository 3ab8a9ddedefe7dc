// mixlogic.log: the engine's standard output and error as a person reads them.
//
// deckhost gives the engine a pipe for both (not the file itself) and copies what comes out of it
// here, so that every byte the engine writes, from its first line to a report its runtime prints
// while it dies, lands in the file behind a stamp: each line starts with the local date and time
// with milliseconds ("Wed, 01 May 2024 12:00:00.123 - "), taken when the line's first bytes
// arrive. Each start of the engine writes one separator line before any output of that run.
//
// The file is capped: once it holds `cap` bytes, the next line starts a new file and the full one
// moves into its generations (mixlogic.log.1 ... .<generations>, the oldest deleted). A line is
// never split across two files. Only this object writes the file, so rotating under a running
// engine loses nothing; the engine keeps writing into its pipe meanwhile.
//
// Threads: one EngineLog serves every start of the engine in deckhost's run; the engine link
// starts each run's separator and the output thread of that run appends (a run whose output
// thread is late can overlap the next). Its mutex serialises them and is a leaf. Write failures
// are kept quiet here (the caller may be the only reader of the reason) and counted.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/platform/owned_fd.h"

class EngineLog {
public:
    static constexpr uint64_t kDefaultCap = 0x100000;  // 1 MiB
    static constexpr int kDefaultGenerations = 3;

    EngineLog() = default;
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    // Opens path for appending (O_NOFOLLOW, created 0644), rotating it first when it is full
    // already. 0, or the errno of the open.
    int Open(const std::string& path, uint64_t cap = kDefaultCap,
             int generations = kDefaultGenerations);
    bool is_open() const;
    const std::string& path() const { return path_; }

    // "==== text ====" as a line of its own (a pending partial line of output is ended first).
    void Separator(std::string_view text);
    // Output as the engine wrote it: any number of bytes, whole lines or pieces of them.
    void Append(std::string_view bytes);
    // Ends a partial line with a newline (the output ended without one).
    void EndLine();

    // Writes that failed (diagnostics, tests).
    uint64_t failed_writes() const;

private:
    // Under mutex_: the stamp that starts a line, rotating first when the file is full.
    void StartLineLocked(std::string* out);
    // Under mutex_: writes out and accounts for it.
    void WriteLocked(const std::string& out);
    void RotateLocked();

    mutable std::mutex mutex_;  // guards every field below but path_ (set once, by Open)
    std::string path_;
    OwnedFd fd_;
    uint64_t cap_ = kDefaultCap;
    int generations_ = kDefaultGenerations;
    uint64_t size_ = 0;      // bytes in the current file
    bool mid_line_ = false;  // the last byte written was not a newline
    uint64_t failed_writes_ = 0;
};
