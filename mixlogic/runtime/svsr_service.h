// A network service that the supervisor runs on a transaction of its own while it is open: the
// engine's configuration web pages. The supervisor only starts and stops them; what they serve
// is another library's (mixlogic/web), which the program's entry builds and installs
// (engine_main.h), so that the runtime neither links nor includes it.
//
// Threads: `set_port` is called by the supervisor's open before the task starts; `run` is the
// task's body on its slot thread until the transaction is stopped; `bound_port` may be read by
// any thread.
#pragma once

#include <cstdint>

class c_txn_dscr;

class c_svsr_service {
public:
    virtual ~c_svsr_service() = default;

    // The port to listen on (0: one the system picks, for tests).
    virtual void set_port(uint16_t port) = 0;
    // The whole life of the service on txn: it says it started, serves until stopped, closes.
    virtual void run(c_txn_dscr* txn) = 0;
    // The port actually bound, 0 while not listening.
    virtual uint16_t bound_port() const = 0;
};
