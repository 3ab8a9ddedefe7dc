// The mixing-engine connector (see rudp_connector.h).
#include "mixlogic/runtime/rudp_connector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

c_rudp_connector::c_rudp_connector() : c_rudp_svc(kLayerRpl) {}

c_rudp_connector::~c_rudp_connector() = default;

void c_rudp_connector::set_target_from_cfg() {
    m_target_addr.store(ntohl(m_cfg->engine_addr_net));
    m_target_port.store(m_cfg->engine_port);
}

bool c_rudp_connector::open() {
    {
        c_attrb_lock_grp grp(&m_attrb_lock);
        if (!grp.lock_excl()) return false;
        if (!m_cfg || m_open.load()) return false;
        set_target_from_cfg();
    }
    return c_rudp_if_layer::open();
}

bool c_rudp_connector::restart() {
    c_if_lock_grp grp(*this);
    if (!grp.lock_excl()) return false;
    if (!m_cfg || !m_open.load()) return false;
    set_target_from_cfg();
    return restart_locked(grp);
}

bool c_rudp_connector::set_engine_addr(uint32_t addr_host, uint16_t port) {
    bool open_now = false;
    {
        c_if_lock_grp grp(*this);
        if (!grp.lock_excl()) return false;
        if (!m_cfg) return false;
        m_cfg->engine_addr_net = htonl(addr_host);
        m_cfg->engine_port = port;
        open_now = m_open.load() != 0;
    }
    return open_now ? restart() : true;
}

bool c_rudp_connector::post_msg(CMsg2* msg) {
    if (!msg) return false;
    // A reply posted here is ours from now on, sent or not.
    std::unique_ptr<CMsg2> owned_reply(txn_msg_is_reply(msg) ? msg : nullptr);
    return rudp_if_detail::send_locked_shared(this, target(), msg, true);
}

bool c_rudp_connector::receive(CMessage* msg) {
    CInetSocket& socket = m_server.Socket();
    if (socket.WaitForRead(static_cast<int>(m_timeout_ms)) <= 0) return false;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    uint8_t first = 0;
    const ssize_t n = recvfrom(socket.Handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return false;
    // The engine answers from whichever of its sockets it likes, so only its address counts.
    if (ntohl(from.sin_addr.s_addr) != m_target_addr.load()) {
        // Consumed before the reliable-UDP layer sees it: a stranger gets no ACK either.
        (void)recv(socket.Handle(), &first, 1, MSG_DONTWAIT);
        ++m_foreign_dropped;
        return false;
    }
    // The datagram at the head of the queue is the engine's: read exactly that one.
    return m_server.ReceiveMsg(0, msg);
}

c_layer* c_rudp_connector::serving_layer() {
    if (m_upper) return m_upper;
    return pool() ? pool()->get_layer(kLayerAcl) : nullptr;
}
