// The plumbing every peer simulator shares around its own protocol: the command line (--help,
// --stay and the per-peer options), the control lines read from a descriptor (normally stdin)
// inside the peer's own poll loop, and one flushed output line per event on stdout.
//
// Control lines end with '\n'; a last line without one is still acted on when the descriptor
// ends. The peer's command handler returns false to end the program ("quit"); the end of the
// control input ends it too unless --stay was given, in which case the descriptor is simply no
// longer polled. Everything here runs on the peer's one thread; nothing is shared.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace peerargs {

// Walks argv. --help (or -h) prints usage and control_help and gives 0; --stay sets *stay. For
// any other argument flag(arg) is asked first (true: a known option without a value); failing
// that the argument takes the next one as its value, and value(arg, text) tells whether both
// were good. Gives -1 when every option was taken, 2 after "bad option" on stderr.
template <class Flag, class Value>
int ParseOptions(int argc, char** argv, const char* program, const char* usage,
                 const char* control_help, bool* stay, Flag&& flag, Value&& value) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* text = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::puts(control_help);
            return 0;
        } else if (arg == "--stay") {
            *stay = true;
            continue;
        } else if (flag(arg)) {
            continue;
        } else if (!text) {
            ok = false;
        } else {
            ok = value(arg, text);
        }
        if (!ok) {
            std::fprintf(stderr, "%s: bad option %s (see --help)\n", program, arg.c_str());
            return 2;
        }
        ++i;
    }
    return -1;
}

// The same for a peer whose options all take a value.
template <class Value>
int ParseOptions(int argc, char** argv, const char* program, const char* usage,
                 const char* control_help, bool* stay, Value&& value) {
    return ParseOptions(
        argc, argv, program, usage, control_help, stay, [](const std::string&) { return false; },
        value);
}

// One output line on stdout, flushed at once so a test waiting for it sees it.
inline void PrintLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The control descriptor as one entry of the peer's poll set. The descriptor is not owned.
class ControlLines {
public:
    ControlLines(int fd, bool stay) : fd_(fd), stay_(stay), open_(fd >= 0) {}

    // The descriptor to poll, -1 (ignored by poll) once the input has ended.
    int PollFd() const { return open_ ? fd_ : -1; }

    // Reads what the poll reported and hands each complete line to command. False when the
    // program should end: command said so, or the input ended without --stay.
    template <class Command>
    bool OnReady(short revents, Command&& command) {
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
        char buf[4096];
        const ssize_t got = read(fd_, buf, sizeof buf);
        if (got > 0) {
            pending_.append(buf, size_t(got));
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (!command(line)) return false;
            }
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            if (!pending_.empty() && !command(pending_)) return false;
            pending_.clear();
            if (!stay_) return false;
            open_ = false;
        }
        return true;
    }

private:
    int fd_;
    bool stay_;
    bool open_;
    std::string pending_;
};

}  // namespace peerargs
