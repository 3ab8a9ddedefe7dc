// The GPIO service: layer 8 ("gpio_svc"), the engine's side of the logic-port (GPIO) devices.
//
// The devices share one multicast group. The service's socket is a member of it and receives the
// devices' input reports, which the host link (c_uis, its upper layer) turns into console-logic
// requests; output writes go to the group from the writing transaction's own client, never
// acknowledged (a group cannot answer). A pin is named by one item tag, the key
// ((logic-port id & 0x7FFFFF) << 8) | pin, and its value is one byte.
//
// Locking: as every interface layer (rudp_if_layer.h); the joined group is changed only with the
// layer's lock group held exclusively, or by the supervisor while nothing else runs on it.
#pragma once

#include <cstdint>

#include "mixlogic/runtime/rudp_if_layer.h"

class c_gpio_svc : public c_rudp_svc<c_rudp_mcast_if_layer<c_gpio_svc_cfg>> {
public:
    c_gpio_svc();
    ~c_gpio_svc() override;

    // Leaves the group, reopens the socket and joins the configured group again.
    bool restart() override;
    void run(c_txn_dscr* txn) override { run_receiver(txn); }

    // Where logic-port requests go: the configured group and group port (host order); a test
    // configuration may name a unicast address instead.
    RUdpDest write_dest() const;
};

// The key of a logic-port pin.
constexpr uint32_t gpio_pin_key(uint32_t lpid, uint8_t pin) {
    return ((lpid & 0x7FFFFFu) << 8) | pin;
}

// The GPIO service in the table of the pool txn runs on; null without one.
c_gpio_svc* gpio_svc_of(const c_txn_dscr* txn);

// Writes one output pin: WRNI{key: value} stamped as a request of the calling transaction and
// sent twice to the write destination of the GPIO service of that transaction's pool, no answer
// awaited. LPID 0, or no GPIO service, sends nothing. Always true.
bool gpio_write_attrb(uint32_t lpid, uint8_t pin, uint8_t value);
