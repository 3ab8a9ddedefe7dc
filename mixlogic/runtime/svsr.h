// The engine supervisor: layer 0, the engine's own state and its network services.
//
// The supervisor watches the mixing engine (its own reliable-UDP port, 4002, polled by the
// supervisor loop, a transaction of its own; the engine state machine `c_svsr_engine`, a pure step
// function), applies the console configuration CONF from the host to its `c_console_conf`
// (console_conf.h), which it owns and hands to readers as a const reference, and runs the service
// tasks (svsr_tasks.h). The two web services are installed from outside (`set_http_services`,
// svsr_service.h), so that this library does not depend on what they serve. The network side is
// enabled with `set_service_cfg`, as the engine's entry does; test builds leave it off.
//
// Ownership: the supervisor is built by the program's composition on a slot pool (txn_pool.h),
// which it joins as layer 0 when it is made; the pool opens it first and closes it after the host
// link and every transaction have stopped. It finds the host link, the connector and the GPIO
// service through that pool's table.
//
// Threads: open and close run on slot 0 (the pool's); the loop on its own transaction; CONF on
// the transaction that serves the host's message; the rest from any transaction.
//
// Locking: the engine fields change under `m_engine_lock`; the console configuration under its
// own leaf lock, read by other layers only as copies. Lock order: pool mutex, then engine lock,
// then the console configuration's lock; none of them is held across a send to the host or the
// engine. Besides the engine lock, which guards the copy, every change of the engine state is
// made holding the engine status attribute lock exclusively and released with the modified flag:
// that is what `wait_engine_ready` waits on (the status lock is taken before the engine lock).
//
// The console logic is a library above this one: it installs its restore routines as hooks
// (`set_console_hooks`), which the supervisor calls on the loop's transaction when the engine
// registers this console for the first time (restore_maps, after the start-up show) and when a
// registered engine becomes ready again (restore).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/platform/clock.h"
#include "mixlogic/runtime/console_conf.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/rudp.h"
#include "mixlogic/runtime/svsr_service.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/txn_pool.h"

// What an engine state indication carried (NEST{SUPV: INDI{STAT, ENIP, SSIP}}).
struct svsr_supv_indi {
    bool has_state = false;
    uint8_t state = 0;
    bool has_sub_state = false;
    uint8_t sub_state = 0;
    uint32_t enip = 0;  // host order
    bool has_ssip = false;
    uint32_t ssip = 0;  // host order
};
// Reads an engine state indication; false unless it is a NEST with SUPV holding an INDI with a
// STAT item and an ENIP item.
bool svsr_parse_supv(CMsg2* msg, svsr_supv_indi* out);

// The console logic's part of the engine's start-up: restore_maps writes the logic's stored
// maps to the engine after its first registration, restore pushes the whole console state to an
// engine that became ready again. Empty members do nothing.
struct svsr_console_hooks {
    std::function<void()> restore;
    std::function<void()> restore_maps;
};

// What the supervisor does after one engine state indication.
struct svsr_engine_step {
    bool send_init = false;        // send the initialisation request to the engine
    bool send_host_state = false;  // tell the host the engine state (host_state)
    uint8_t host_state = 0;
    bool first_registration = false;  // start-up show and the engine maps
    bool restore = false;             // push the console state to the engine again
};

// The engine as the supervisor sees it: state 0 unknown, 6 asks for initialisation, 9 ready;
// `ours` when the engine's last SSIP named this console, `registered` once it reached 9 for us.
// A plain value: the caller holds the engine lock around every call.
class c_svsr_engine {
public:
    // One accepted indication; silent: more than 10 s passed since the last accepted message.
    svsr_engine_step on_indi(const svsr_supv_indi& indi, uint32_t local_addr, bool silent);

    uint8_t state = 0;
    uint8_t sub_state = 0;
    bool registered = false;
    bool ours = false;
};

// The supervisor loop's two timers on an injectable clock: the poll (every 4 s, due at once)
// and the silence deadline (10 s after the last accepted message; due from the start).
class c_svsr_timers {
public:
    static constexpr uint64_t kPollMs = 4000;
    static constexpr uint64_t kSilenceMs = 10000;

    explicit c_svsr_timers(const SysClock& clock) : m_clock(clock), m_next_poll(clock.NowMs()) {}
    bool poll_due() const { return m_clock.NowMs() >= m_next_poll; }
    void rearm_poll() { m_next_poll = m_clock.NowMs() + kPollMs; }
    bool silent() const { return m_clock.NowMs() >= m_silence_deadline; }
    void rearm_silence() { m_silence_deadline = m_clock.NowMs() + kSilenceMs; }
    // How long the loop may wait for a message before it has something to do.
    uint32_t wait_ms() const;

private:
    const SysClock& m_clock;
    uint64_t m_next_poll;
    uint64_t m_silence_deadline = 0;
};

// Which network services open brings up, and on which ports (0 for the TCP services: the system
// picks one, for tests). Off by default: the slot table alone needs none of them.
struct svsr_service_cfg {
    bool enabled = false;
    uint16_t svsr_port = 4002;         // the supervisor's own UDP port
    uint16_t engine_svsr_port = 4002;  // where the engine's supervisor listens
    uint16_t http_ports[2] = {8080, 8081};
    uint16_t ctl_port = 9998;
    std::string ctl_parent_dir;  // where the save-and-load exchange folder is made
};

class c_svsr : public c_layer {
public:
    // Joins pool as its layer 0; the pool must be closed and outlive the supervisor.
    explicit c_svsr(c_txn_pool& pool);
    ~c_svsr() override;

    // Layer 0's part of the pool's open, on slot 0 before any other layer opens: the engine as
    // unknown, the engine address and the local address toward it, and with the network services
    // the connector's target and the supervisor's own port. False when the port cannot open.
    bool open() override;
    // Closes the supervisor's port and takes the GPIO service out of its group (the pool calls it
    // once every transaction has stopped).
    void close() override;
    // With the network services: the GPIO service joins its group and the service tasks start.
    void on_pool_opened() override;
    // Replies queued for the supervisor's frames survive the requests it serves.
    bool discards_pending_replies() override { return false; }
    // Reopens the supervisor's own UDP port (with the group); false when it did not reopen.
    bool restart() override;
    // With a task: the task; without: the supervisor loop.
    void run(c_txn_dscr* txn) override;
    // CONF from the host (answered on txn), and SUPV; true when either was handled.
    bool handle_msg(c_txn_dscr* txn, CMsg2* msg) override;

    // The console logic's restore routines (empty members remove them); may be set at any time.
    void set_console_hooks(svsr_console_hooks hooks);

    // Before open: which network services open starts.
    void set_service_cfg(const svsr_service_cfg& cfg);
    // Before open: the two web services (ports http_ports[0] and [1]) that open starts with the
    // network services; null entries start nothing. They stay the caller's and must outlive close.
    void set_http_services(c_svsr_service* first, c_svsr_service* second);

    // The engine state part: an accepted indication rearms nothing here (the loop does); true
    // when handled. Sends what the step asks for.
    bool handle_supv(CMsg2* msg);
    // The CONF part: conf is the verb (READ, WRIN, WRNI) with its items. Returns the answer's
    // INDI for READ and WRIN when it holds anything, else null.
    std::unique_ptr<CMsg2> handle_conf(CMsg2* conf);

    // general/engine_addr into the connector's address and port (default 5003).
    void load_engine_addr();
    // The time-setting status from general/NTP, reported to the host as NTPS.
    bool load_ntp_cfg();
    // Restarts the mixing-engine connector after its address changed (not for the connector).
    bool update_if_cfg(c_layer* layer);
    // After the save-and-load service loaded a store: engine address, connector, start-up show.
    void reload_after_load();
    // The save-and-load task says where it listens (port 0: it stopped).
    void note_ctl_service(uint16_t port, const std::string& exchange_dir);
    uint16_t ctl_port() const { return m_ctl_port.load(); }
    std::string ctl_exchange_dir();
    uint16_t http_port(int which) const;
    // The supervisor's own UDP port while open, else 0.
    uint16_t svsr_port();

    // The console configuration this supervisor applies CONF to; other layers read copies.
    const c_console_conf& console_conf() const { return m_console; }

    // A copy of the engine as last seen.
    c_svsr_engine engine();
    // Waits until the engine is in state 9 and ours. The calling transaction is stoppable for
    // the wait (its flag is restored after); true when ready, false when the wait failed, with
    // the transaction's status saying why (-2 stopped, -3 the caller holds the status lock).
    // Without a transaction on the thread it only looks.
    bool wait_engine_ready();
    uint16_t engine_port() const { return m_engine_port.load(); }
    // Time-setting status (NTPS) and server in use (NTPN).
    uint8_t ntp_status() const { return m_ntp_status.load(); }
    uint8_t ntp_server() const { return m_ntp_server.load(); }

    // How often the start-up show and the console restore were asked for since the start.
    uint32_t startup_show_requests() const { return m_startup_requests.load(); }
    uint32_t restore_requests() const { return m_restore_requests.load(); }

    // Test seams: where messages for the host go (default: the host link), and the loop's clock.
    void set_host_sink(std::function<void(CMsg2*)> sink);
    void set_clock(const SysClock* clock) { m_clock = clock ? clock : &Sys_MonotonicClock(); }

    // The local IPv4 address toward the mixing engine, host order (0 when none was found); the
    // pool keeps it, as its node id is part of every address.
    uint32_t local_addr() const { return m_txn_pool.local_addr(); }
    // The pool this supervisor is layer 0 of.
    c_txn_pool& txn_pool() { return m_txn_pool; }

    // The mixing engine's IPv4 address, host order; 0 until the configuration names one (the
    // node id then comes from the first suitable interface).
    std::atomic<uint32_t> m_engine_addr{0};

private:
    void supervisor_loop(c_txn_dscr* txn);
    // State 9 and ours, now.
    bool engine_ready();
    svsr_console_hooks console_hooks();
    void send_to_host(CMsg2* msg);
    void send_host_state(uint8_t state);
    // Sends msg to the engine's supervisor, unacknowledged, from the supervisor's port.
    void send_to_engine(CMsg2* msg);
    void send_init();
    // Opens the supervisor's UDP port (and the group); closes it.
    bool open_net();
    void close_net();
    bool start_services();
    // CONF items that change the channel table or the phones: masks, start-up show.
    void after_console_config();
    void request_startup_show();
    // The pool's layer entry of id, as the layer class the supervisor drives (null otherwise).
    template <class layer_t>
    layer_t* peer(uint16_t id) {
        return dynamic_cast<layer_t*>(m_txn_pool.get_layer(id));
    }

    c_txn_pool& m_txn_pool;
    svsr_service_cfg m_cfg;  // written before open only
    const SysClock* m_clock = &Sys_MonotonicClock();
    std::function<void(CMsg2*)> m_host_sink;  // set before open only

    // The supervisor's own port: the loop is its one receiver (m_receiver); sends from other
    // transactions (state replies) take m_send_lock.
    std::mutex m_net_lock;  // open/close of the socket, and every send through it
    std::mutex m_receiver;  // held by the one loop that receives
    c_rudp_if_ex<CRUdpLayer3Server> m_rudp;
    uint32_t m_joined_group = 0;
    std::atomic<uint16_t> m_bound_svsr_port{0};
    uint32_t m_loop_id = 0;            // the supervisor loop's transaction
    std::atomic<bool> m_silent{true};  // the engine has been silent for 10 s

    c_svsr_service* m_http[2] = {};  // set before open only
    uint32_t m_task_ids[4] = {};  // HTTP 8080, HTTP 8081, link watch, describer
    uint32_t m_ntp_task_id = 0;
    std::atomic<uint16_t> m_ctl_port{0};
    std::mutex m_ctl_lock;  // guards m_ctl_dir
    std::string m_ctl_dir;

    std::mutex m_engine_lock;  // guards m_engine
    // Held exclusively while m_engine changes, released modified; waited on (see the top).
    c_attrb_lock m_engine_status_lock;
    c_svsr_engine m_engine;
    std::atomic<uint16_t> m_engine_port{5003};
    std::atomic<uint8_t> m_ntp_status{0};
    std::atomic<uint8_t> m_ntp_server{0};

    c_console_conf m_console;
    std::atomic<uint32_t> m_startup_requests{0};
    std::atomic<uint32_t> m_restore_requests{0};

    std::mutex m_hooks_lock;  // guards m_hooks; a leaf, never held while a hook runs
    svsr_console_hooks m_hooks;
};
