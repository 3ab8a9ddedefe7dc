// The mixing-engine connector: layer 3 ("rpl"), the console logic's way to the mixing engine.
//
// Requests of the console logic are posted here and sent to the engine from the posting
// transaction's own client; the engine's replies come back on the connector's server socket and
// are routed to the frames waiting for them, and the engine's own requests and indications are
// served by the upper layer (the console logic). The engine is one peer at one address and port
// (the target), taken from the configuration at open and at restart. Only that peer is listened
// to: a datagram from any other address is consumed unread, unanswered, and counted (the engine
// may answer from another of its ports, so the port is not checked).
//
// Locking: as every interface layer (rudp_if_layer.h); the target is written only with the
// layer's lock group held exclusively and read with the layer lock held (shared).
#pragma once

#include <atomic>
#include <cstdint>

#include "mixlogic/runtime/rudp_if_layer.h"

class c_rudp_connector : public c_rudp_svc<c_rudp_if_layer<c_rudp_connector_cfg>> {
public:
    c_rudp_connector();
    ~c_rudp_connector() override;

    bool open() override;
    bool restart() override;
    // Sends msg to the engine (a reply posted here is sent and then deleted). False with the
    // transaction's status -1 (no ACK in time) or -5 (closed, or any other failure).
    bool post_msg(CMsg2* msg) override;
    void run(c_txn_dscr* txn) override { run_receiver(txn); }

    // Writes the engine's address (host order) and port into the configuration and, when the
    // connector is open, restarts it toward the new target. False when there is no configuration
    // or the restart failed.
    bool set_engine_addr(uint32_t addr_host, uint16_t port);

    // The engine as the connector now sees it: address in host order and port.
    RUdpDest target() const { return {m_target_addr.load(), m_target_port.load()}; }
    // Datagrams dropped because they came from another address than the engine's.
    uint32_t foreign_dropped() const { return m_foreign_dropped.load(); }

protected:
    bool receive(CMessage* msg) override;
    // The upper layer when one was set, else the console logic's entry in the pool's table.
    c_layer* serving_layer() override;

private:
    void set_target_from_cfg();

    std::atomic<uint32_t> m_target_addr{0};
    std::atomic<uint16_t> m_target_port{0};
    std::atomic<uint32_t> m_foreign_dropped{0};
};
