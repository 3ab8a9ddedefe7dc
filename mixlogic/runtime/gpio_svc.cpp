// The GPIO service and the logic-port write (see gpio_svc.h), and the registration of the
// interface layers with the supervisor.
#include "mixlogic/runtime/gpio_svc.h"

#include <arpa/inet.h>

#include "mixlogic/runtime/rudp_connector.h"
#include "mixlogic/runtime/uis.h"

c_gpio_svc_cfg g_gpio_svc_cfg;
c_gpio_svc g_gpio_svc;

namespace {
}  // namespace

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
    txn_stamp_request(txn_current(), &msg);
    // The GPIO service in the supervisor's table (the global one in the engine).
    auto* svc = dynamic_cast<c_gpio_svc*>(g_svsr.get_layer(kLayerGpioSvc));
    if (!svc) return true;
    // Not confirmed by the devices: sent twice instead.
    const RUdpDest dest = svc->write_dest();
    layer_send(svc, dest, &msg);
    layer_send(svc, dest, &msg);
    return true;
}

bool register_interface_layers() {
    if (!g_rudp_connector.cfg()) g_rudp_connector.set_cfg(&g_rudp_connector_cfg);
    if (!g_gpio_svc.cfg()) g_gpio_svc.set_cfg(&g_gpio_svc_cfg);
    g_gpio_svc.set_upper(&g_uis);
    return g_svsr.set_layer(&g_rudp_connector) && g_svsr.set_layer(&g_gpio_svc);
}
