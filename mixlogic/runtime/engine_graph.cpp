// The engine's object graph (see engine_graph.h).
#include "mixlogic/runtime/engine_graph.h"

// Wires the connector and GPIO service, registers them in that order until one is refused, and
// finally closes the pool.
c_engine_graph::c_engine_graph() {
    connector.set_cfg(&connector_cfg);
    gpio.set_cfg(&gpio_cfg);
    gpio.set_upper(&host);
}

c_engine_graph::~c_engine_graph() {
    pool.close();
}

bool c_engine_graph::register_interface_layers() {
    return pool.set_layer(&connector) && pool.set_layer(&gpio);
}
