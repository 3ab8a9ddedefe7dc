// The engine's stamped, capped log file (see engine_log.h).
#include "host/runtime/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/util/log_file.h"

namespace {

// "Wed, 01 May 2024 12:00:00.123 - ", the local time of now.
void AppendStamp(std::string* out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char stamp[48];
    Log_FormatStamp(int64_t(now.tv_sec), int(now.tv_nsec / 1000000), stamp, sizeof stamp);
    out->append(stamp);
    out->append(" - ");
}

// The size comes from the file itself, so bytes left by an earlier run count towards the cap; a
// failed open or fstat gives 0.
int OpenAppend(const std::string& path, uint64_t* size) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    struct stat st {};
    *size = fd >= 0 && ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    return fd;
}

}  // namespace

int EngineLog::Open(const std::string& path, uint64_t cap, int generations) {
    std::lock_guard lock(mutex_);
    path_ = path;
    cap_ = cap > 0 ? cap : kDefaultCap;
    generations_ = generations > 0 ? generations : kDefaultGenerations;
    mid_line_ = false;
    fd_.reset(OpenAppend(path_, &size_));
    if (!fd_.valid()) return errno;
    if (size_ >= cap_) RotateLocked();
    return fd_.valid() ? 0 : errno;
}

bool EngineLog::is_open() const {
    std::lock_guard lock(mutex_);
    return fd_.valid();
}

uint64_t EngineLog::failed_writes() const {
    std::lock_guard lock(mutex_);
    return failed_writes_;
}

void EngineLog::RotateLocked() {
    // Closed before the files move, because an open descriptor would follow the full file to its
    // new name. Reopening by path also sets size_ afresh: if the full file is still there, size_
    // stays at or above the cap and the next line tries to rotate again.
    fd_.reset();
    // A failed rotation keeps appending to the same (full) file rather than losing lines.
    File_RotateGenerations(path_.c_str(), generations_);
    fd_.reset(OpenAppend(path_, &size_));
}

void EngineLog::StartLineLocked(std::string* out) {
    if (!fd_.valid()) {
        // The file went (its open or a rotation's failed): each new line tries again.
        if (!path_.empty()) fd_.reset(OpenAppend(path_, &size_));
    } else if (size_ + out->size() >= cap_) {
        // What is gathered so far belongs to the full file.
        WriteLocked(*out);
        out->clear();
        RotateLocked();
    }
    AppendStamp(out);
}

void EngineLog::WriteLocked(const std::string& out) {
    const char* data = out.data();
    size_t left = out.size();
    while (left > 0) {
        const ssize_t n = fd_.valid() ? ::write(fd_.get(), data, left) : -1;
        if (n < 0 && errno == EINTR) continue;
        // The rest of the text is dropped and counted as one failure; size_ keeps what earlier
        // passes wrote.
        if (n <= 0) {
            ++failed_writes_;
            return;
        }
        data += n;
        left -= size_t(n);
        size_ += uint64_t(n);
    }
}

void EngineLog::Append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    std::string out;
    out.reserve(bytes.size() + 64);
    while (!bytes.empty()) {
        // A piece that continues a line gets no stamp: "ab" and then "c\nd" gives one stamped line
        // "abc" and a second stamp before "d".
        if (!mid_line_) StartLineLocked(&out);
        const size_t newline = bytes.find('\n');
        const size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
        out.append(bytes.substr(0, take));
        mid_line_ = newline == std::string_view::npos;
        bytes.remove_prefix(take);
    }
    WriteLocked(out);
}

void EngineLog::EndLine() {
    std::lock_guard lock(mutex_);
    if (!mid_line_) return;
    WriteLocked("\n");
    mid_line_ = false;
}

void EngineLog::Separator(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::string out;
    // Gathered ahead of StartLineLocked, so that on a rotation this newline still ends the partial
    // line in the old file.
    if (mid_line_) out.push_back('\n');
    mid_line_ = false;
    StartLineLocked(&out);
    out.append("==== ");
    out.append(text);
    out.append(" ====\n");
    WriteLocked(out);
}
