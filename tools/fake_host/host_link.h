// The test host's end of the engine link: the seqpacket pair, the engine process on it, and
// frames in both directions, all written from the link's format with no product code.
//
// A frame is two seqpacket messages: the body's length as a u32 little-endian, then the body.
// An empty body has no second message. The reader takes one 4-byte message, then one message of
// exactly the announced length; anything else is a broken link. The writer can also send a
// length and a body separately, so tests can send frames the engine must reject.
//
// EngineProcess owns the link descriptor and the child: the child is started with posix_spawn
// from an explicit path (no shell, no PATH search), in a given working folder, with its end of
// the pair as descriptor 3 and QUENDA_PIPE_FD=3, its stdout and stderr sent where the caller
// says. The destructor closes the link and makes sure the child is gone (bounded waits, then
// SIGKILL) and reaped. One thread uses an EngineProcess at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fakehost {

inline constexpr int kEngineLinkFd = 3;

enum class ReadResult { kFrame, kTimeout, kClosed, kBroken };

// One whole frame; false when the link refused it (closed, or a message of another size).
bool SendFrame(int fd, const uint8_t* body, size_t len);
// Only the 4-byte length message.
bool SendLength(int fd, uint32_t announced);
// Only a body message, with no length before it (len 0 is not sendable and gives false).
bool SendBody(int fd, const uint8_t* body, size_t len);
// Waits up to timeout_ms (negative: no limit) for a frame to start, then for its body.
ReadResult ReadFrame(int fd, std::vector<uint8_t>* body, int timeout_ms);

class EngineProcess {
public:
    EngineProcess() = default;
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // Starts the program; output_fd receives its stdout and stderr (-1: /dev/null). False with
    // *error when the pair or the process cannot be made.
    bool Start(const std::string& path, const std::string& workdir, int output_fd,
               const std::vector<std::string>& extra_env, std::string* error);
    int fd() const { return fd_; }
    pid_t pid() const { return pid_; }

    // Shuts both directions of the link down and closes our end.
    void CloseLink();
    // Waits up to ms for the child to end; true with its wait status once it has been reaped.
    bool WaitExit(int ms, int* status);
    // CloseLink, then up to wait_ms for the child, then SIGKILL and reap.
    void Stop(int wait_ms);

private:
    int fd_ = -1;
    pid_t pid_ = -1;
};

// A private folder under /tmp, removed with its contents unless kept.
class TempDir {
public:
    TempDir() = default;
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool Make(const char* prefix);
    void Keep() { keep_ = true; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool keep_ = false;
};

}  // namespace fakehost
