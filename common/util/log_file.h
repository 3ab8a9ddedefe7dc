// What the log files of both programs share: the local time stamp their lines start with, and
// moving a full log file into numbered generations.
//
// The stamp reads "Wed, 01 May 2024 12:00:00" (deckhost's system log) or, with milliseconds,
// "Wed, 01 May 2024 12:00:00.123" (the engine's log, whose lines come in bursts). Generations:
// a full "<name>" becomes "<name>.1", the older ones move up by one, and the oldest is deleted,
// so a log takes at most (generations + 1) times its cap on disk.
//
// Both routines keep no state and are callable from any thread; rotation assumes that the caller
// is the file's one writer and that nobody else renames its generations meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

// Formats the local time of seconds (since the epoch) into out; with millis in 0..999 they follow
// the seconds after a dot. An empty text when the time cannot be converted or out is too small
// (32 bytes always do).
void Log_FormatStamp(int64_t seconds, int millis, char* out, size_t size);

// Deletes "<path>.<generations>", renames every "<path>.<n>" below it to "<path>.<n+1>" and path
// to "<path>.1"; missing ones are skipped. Afterwards path is free for a new file. True unless an
// unlink or a rename failed (errno set; the generations already moved stay moved).
bool File_RotateGenerations(const char* path, int generations);
