// The engine's object graph: the runtime's layers, built and wired in one place.
//
// One value owns the slot pool (txn_pool.h), the supervisor (layer 0, svsr.h), the host link
// (layer 1, uis.h), the mixing-engine connector (layer 3) and the GPIO service (layer 8) with
// their configuration records, and wires them: the supervisor joins the pool when it is built,
// the GPIO service hands its requests up to the host link, the connector's requests go to
// whatever console logic the pool's table holds when they arrive. The program's main builds one
// (as do the tests that run a whole engine), adds the layers above the runtime (the console
// logic) and registers them all before the pool opens.
//
// Ownership: members are built in declaration order, pool first, and destroyed in reverse; the
// destructor closes the pool first, so no layer ends while a transaction could still reach it.
// Layers registered from outside must outlive the graph's pool being open: the owner closes the
// pool (`pool.close()`) before they go.
//
// Threads: built, registered and destroyed on the program's main thread, which becomes slot 0
// when the pool opens.
#pragma once

#include "mixlogic/runtime/gpio_svc.h"
#include "mixlogic/runtime/rudp_connector.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn_pool.h"
#include "mixlogic/runtime/uis.h"

class c_engine_graph {
public:
    c_engine_graph();
    ~c_engine_graph();
    c_engine_graph(const c_engine_graph&) = delete;
    c_engine_graph& operator=(const c_engine_graph&) = delete;

    // Gives the pool's table the interface layers with their configuration and upper layers:
    // the connector and the GPIO service. False when the table refuses one.
    [[nodiscard]] bool register_interface_layers();

    c_txn_pool pool;
    c_svsr svsr{pool};
    c_uis host{pool};
    c_rudp_connector_cfg connector_cfg;
    c_rudp_connector connector;
    c_gpio_svc_cfg gpio_cfg;
    c_gpio_svc gpio;
};
