// One deckhost per data folder: the instance lock.
//
// Two deckhosts on one data folder would share its files (settings, access file, logs, the
// engine's stores) and each start a mixlogic, half alive and overwriting each other. So the
// program's entry takes an exclusive flock on <data folder>/deckhost.lock before anything else
// touches the folder, writes its own pid into it, and keeps it until the process ends; a second
// deckhost (or `deckhost --set-password`, whose change a running deckhost would not see) finds
// it held, reads the holder's pid from it and refuses to start.
//
// The lock is the kernel's and goes with the process however it ends, so a stale file after a
// crash is no obstacle; the file itself is never removed (removing a locked file would let a
// third process lock a new file of the same name while the second still holds the old one). The
// descriptor is close-on-exec: mixlogic, started later, does not hold the lock.
//
// Owner: the program's entry (main), on its main thread, for the life of the process; no lock
// of its own.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/platform/owned_fd.h"

class InstanceLock {
public:
    enum class Result {
        kTaken,   // this process holds it now
        kHeld,    // another process holds it: holder() names it
        kFailed,  // the file cannot be opened or locked: errno says why
    };

    // Takes the lock of folder without waiting.
    Result Take(const std::string& folder);

    // The file's path (after Take).
    const std::string& path() const { return path_; }
    // After kHeld: the pid the holder wrote into the file, 0 when it has not (yet).
    pid_t holder() const { return holder_; }

private:
    OwnedFd fd_;
    std::string path_;
    pid_t holder_ = 0;
};
