// The GPIO service and the logic-port write (see gpio_svc.h).
#include "mixlogic/runtime/gpio_svc.h"

#include <arpa/inet.h>

#include "mixlogic/runtime/txn_pool.h"

c_gpio_svc::c_gpio_svc() : c_rudp_svc(kLayerGpioSvc) {}

c_gpio_svc::~c_gpio_svc() = default;

bool c_gpio_svc::restart() {
    c_if_lock_grp grp(*this);
    if (!grp.lock_excl()) return false;
    if (!m_cfg || !m_open.load()) return false;
    if (m_grp_net != 0) {
        m_server.Socket().LeaveMcastGroup(m_grp_net);
        m_grp_net = 0;
    }
    if (!restart_locked(grp)) return false;
    const uint32_t group = m_cfg->group_net;
    if (!join_grp(group)) return false;
    m_grp_net = group;
    return true;
}

RUdpDest c_gpio_svc::write_dest() const {
    if (!m_cfg) return {0, 0};
    return {ntohl(m_cfg->group_net), m_cfg->group_port};
}

bool gpio_write_attrb(uint32_t lpid, uint8_t pin, uint8_t value) {
    if (lpid == 0) return true;
    CMsg2 msg;
    msg.SetTag(kTagWrni);
    msg.SetByte(gpio_pin_key(lpid, pin), value);
    c_txn_dscr* txn = txn_current();
    txn_stamp_request(txn, &msg);
    // The GPIO service of the pool the calling transaction runs on.
    auto* svc = gpio_svc_of(txn);
    if (!svc) return true;
    // Not confirmed by the devices: sent twice instead.
    const RUdpDest dest = svc->write_dest();
    layer_send(svc, dest, &msg);
    layer_send(svc, dest, &msg);
    return true;
}

c_gpio_svc* gpio_svc_of(const c_txn_dscr* txn) {
    c_txn_pool* pool = txn ? txn->m_pool : nullptr;
    return pool ? dynamic_cast<c_gpio_svc*>(pool->get_layer(kLayerGpioSvc)) : nullptr;
}
