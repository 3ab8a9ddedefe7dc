// Whole-file helpers and DurableFile (see file.h for the replace's guarantees).
//
// Descriptors are opened close-on-exec so that a child started by either program never inherits
// a half-written file. Every descriptor and stream opened here is closed before the call returns,
// except the stream a DurableFile hands out, which that object owns.
#include "common/util/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/util/str.h"

namespace {

// Paths built from a folder and a name stay within 259 characters.
constexpr size_t kPathSize = 260;

bool JoinPath(const char* folder, const char* name, char (&out)[kPathSize]) {
    if (folder == nullptr) return Str_Copy(out, sizeof out, name) < static_cast<int>(sizeof out);
    return Str_Format(out, sizeof out, "%s/%s", folder, name) >= 0;
}

// Makes a finished rename durable: the folder's entry is what a crash would otherwise lose.
int SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string folder;
    if (slash == std::string::npos) {
        folder = ".";
    } else if (slash == 0) {
        folder = "/";
    } else {
        folder = path.substr(0, slash);
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    // Some file systems cannot sync a folder at all (EINVAL); there is nothing more to do there.
    if (fsync(fd) != 0 && errno != EINVAL) err = errno;
    close(fd);
    return err;
}

// Creates "<target>.XXXXXX", the six characters new for every call, as mkstemp does: O_EXCL makes
// a name another writer holds (or anything else already there, a symbolic link included) a clash
// that draws a new name, so two writers of one target never share a temporary file. mkstemp
// itself is not used because it fixes the mode at 0600, and the files keep the mode their callers
// ask for (less the umask).
int CreateUniqueTemp(const char* target, mode_t mode, std::string* temp) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint8_t random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            if (errno == EINTR) continue;
            return -1;
        }
        *temp = target;
        *temp += '.';
        for (const uint8_t byte : random) *temp += kLetters[byte % (sizeof kLetters - 1)];
        const int fd =
            open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

bool DurableFile::Open(const char* target, mode_t mode) {
    Abandon();
    const int fd = CreateUniqueTemp(target, mode, &temp_);
    if (fd < 0) {
        const int err = errno;
        temp_.clear();
        errno = err;
        return false;
    }
    target_ = target;
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
        const int err = errno;
        close(fd);
        unlink(temp_.c_str());
        target_.clear();
        temp_.clear();
        errno = err;
        return false;
    }
    return true;
}

int DurableFile::Commit() {
    if (file_ == nullptr) return EBADF;
    int err = 0;
    // A write that failed earlier leaves only the stream's error flag behind; its errno is long
    // gone, so it is reported as a plain I/O error.
    if (fflush(file_) != 0) {
        err = errno;
    } else if (ferror(file_)) {
        err = EIO;
    } else if (fsync(fileno(file_)) != 0) {
        err = errno;
    }
    if (fclose(file_) != 0 && err == 0) err = errno;
    file_ = nullptr;
    if (err == 0 && rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(temp_.c_str());
        return err;
    }
    return SyncFolderOf(target_);
}

void DurableFile::Abandon() {
    if (file_ == nullptr) return;
    fclose(file_);
    file_ = nullptr;
    unlink(temp_.c_str());
}

bool safe_file_open(const char* path, safe_file_record* record) {
    if (path == nullptr || strlen(path) > 255) {
        errno = ENAMETOOLONG;
        return false;
    }
    return record->Open(path);
}

int safe_file_close(safe_file_record* record) {
    return record->Commit();
}

int Str_ReadFile(const char* path, std::unique_ptr<char[]>* out, bool terminate) {
    if (out) out->reset();
    if (path == nullptr) return -1;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size > INT_MAX - 1) {
        close(fd);
        return -1;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    if (out == nullptr) {
        close(fd);
        return static_cast<int>(length);
    }
    std::unique_ptr<char[]> buffer;
    try {
        buffer = std::make_unique_for_overwrite<char[]>(length + (terminate ? 1 : 0));
    } catch (const std::bad_alloc&) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    while (got < length) {
        const ssize_t n = read(fd, buffer.get() + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // A file that shrank while it was read is not returned as if whole.
    if (got != length) return -1;
    if (terminate) buffer[length] = '\0';
    *out = std::move(buffer);
    return static_cast<int>(length);
}

bool Str_WriteFile(const char* folder, const void* bytes, const char* name, size_t length) {
    if (name == nullptr || bytes == nullptr || length == 0) return false;
    char path[kPathSize];
    if (!JoinPath(folder, name, path)) return false;
    DurableFile out;
    if (!out.Open(path)) return false;
    if (fwrite(bytes, 1, length, out.file()) != length) {
        out.Abandon();
        return false;
    }
    return out.Commit() == 0;
}

bool Str_DeleteFile(const char* folder, const char* name) {
    if (name == nullptr) return false;
    char path[kPathSize];
    if (!JoinPath(folder, name, path)) return false;
    return unlink(path) == 0;
}

bool Str_UserFileExists(const char* name) {
    if (name == nullptr) return false;
    char path[kPathSize];
    if (!JoinPath("user", name, path)) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool Str_CopyToFile(const char* path, FILE* in) {
    if (in == nullptr) return false;
    bool ok = false;
    DurableFile out;
    if (path != nullptr && out.Open(path)) {
        char block[1024];
        for (;;) {
            const size_t n = fread(block, 1, sizeof block, in);
            if (n > 0 && fwrite(block, 1, n, out.file()) != n) {
                ok = false;
                break;
            }
            if (n < sizeof block) {
                // A short block is either the end or a read error; a failed read must not pass
                // for a complete copy.
                ok = !ferror(in);
                break;
            }
        }
        if (ok) {
            ok = out.Commit() == 0;
        } else {
            out.Abandon();
        }
    }
    fclose(in);
    return ok;
}
