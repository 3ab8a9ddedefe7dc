// The supervisor's service tasks: the two HTTP tasks, the link watch, the time-settings task,
// and the configuration save-and-load service that deckhost uses for backup and restore.
//
// Each task is a task descriptor started by the supervisor's open on a slot of its own, with the
// supervisor as its layer, and runs until close stops its transaction.
//
// The save-and-load service (`c_ctl_service`) listens on 127.0.0.1 only. A request is one
// 40-byte record {s32 command, u32 spare, 32-byte path}, native little-endian, answered with the
// same record whose first field holds 1 (done) or 0 (not done); one request per connection.
// Files are only ever read or written inside the service's private exchange folder, made with
// mkdtemp (mode 0700) when the service opens: the record's path must be a plain file name, or an
// absolute path whose folder is the exchange folder. Files are opened with O_NOFOLLOW and made
// with mode 0600. A load that cannot be read completely changes nothing and answers 0.
//
// The exchange folder is "ctl-<pid>-XXXXXX" below the parent (<data folder>/exchange); it and the
// files in it go when the service closes and when the engine ends normally. A folder of that
// pattern whose process is gone was left by a crashed engine and is removed at the next start
// (`ctl_remove_stale_exchange_dirs`); so is one of the older pattern "ctl-XXXXXX". Nothing else
// below the parent is ever touched, and a folder of an engine that still runs stays.
//
// Ownership and threads: a `c_ctl_service` belongs to the one task that runs it; nothing in it
// is shared, so it takes no lock. The store it saves and loads does its own locking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/platform/owned_fd.h"
#include "mixlogic/runtime/svsr_service.h"
#include "mixlogic/runtime/txn.h"

class c_svsr;

// The control record of the save-and-load service.
struct ctl_record {
    int32_t command;  // request: the command; reply: 1 done, 0 not done
    uint32_t spare;   // sent back unchanged
    char path[32];    // NUL-terminated; byte 31 is always 0
};
static_assert(sizeof(ctl_record) == 40, "the control record is 40 bytes on the wire");

enum : int32_t { kCtlPing = 1, kCtlSave = 2, kCtlLoad = 3 };

class c_ctl_service {
public:
    // The reload after a successful load (engine address, connector, start-up show).
    using reload_fn = std::function<void()>;

    c_ctl_service() = default;
    ~c_ctl_service();
    c_ctl_service(const c_ctl_service&) = delete;
    c_ctl_service& operator=(const c_ctl_service&) = delete;

    // Makes the exchange folder below parent_dir (created 0700 when missing) and listens on
    // 127.0.0.1:port (0: the system picks). False when either fails; nothing is left open then.
    bool open(const std::string& parent_dir, uint16_t port);
    // Waits up to timeout_ms for one connection and serves it; false when none came.
    bool serve_one(int timeout_ms);
    // Closes the listener and removes the exchange folder with the files in it.
    void close();

    // Acts on one record: the reply's result goes into its first field.
    void execute(ctl_record& rec);

    uint16_t port() const { return m_port; }
    const std::string& exchange_dir() const { return m_exchange_dir; }
    reload_fn m_after_load;

private:
    // The full path of the record's file inside the exchange folder; false when outside it.
    bool resolve(const char* path, std::string* out) const;
    bool save(const char* path);
    bool load(const char* path);

    OwnedFd m_listener;
    uint16_t m_port = 0;
    std::string m_exchange_dir;
};

// Removes the exchange folders below parent_dir that no running engine owns (see above); returns
// how many went. Called by the engine at start, before the service makes its own.
int ctl_remove_stale_exchange_dirs(const std::string& parent_dir);
// Removes one exchange folder (by its full path) with the plain files in it; true when it went.
bool ctl_remove_exchange_dir(const std::string& dir);

// Task descriptors of the supervisor's services.
class c_http_svc_task_dscr final : public c_txn_dscr::c_task_dscr {
public:
    explicit c_http_svc_task_dscr(c_svsr_service* svc) : m_svc(svc) {}
    void run() override;

private:
    c_svsr_service* m_svc;
};

class c_net_if_link_watch_task_dscr final : public c_txn_dscr::c_task_dscr {
public:
    void run() override;
};

class c_task_describer final : public c_txn_dscr::c_task_dscr {
public:
    c_task_describer(std::string parent_dir, uint16_t port, c_svsr* svsr)
        : m_parent_dir(std::move(parent_dir)), m_port(port), m_svsr(svsr) {}
    void run() override;

private:
    std::string m_parent_dir;
    uint16_t m_port;
    c_svsr* m_svsr;
};

class c_ntp_client_task_dscr final : public c_txn_dscr::c_task_dscr {
public:
    explicit c_ntp_client_task_dscr(c_svsr* svsr) : m_svsr(svsr) {}
    void run() override;

private:
    c_svsr* m_svsr;
};

// The time-settings task re-reads its settings this often.
inline constexpr uint32_t kNtpRereadSeconds = 1800;
