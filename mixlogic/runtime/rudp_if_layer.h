// Interface layers: a layer of the engine whose peer is on the network, reached over reliable
// UDP (rudp.h). The mixing-engine connector, the GPIO service and the supervisor are built on
// this template.
//
// An interface layer owns one server socket on its configured local port and keeps exactly one
// receiver transaction waiting on it while open. What the receiver reads is either a reply
// (stamp -3 == 2), which is routed by its address (-4) to the slot and layer that wait for it,
// or a request, which is served on the receiver's own transaction by the layer above (the upper
// layer) after a replacement receiver has been started; with no free slot the request is
// dropped and the receiver reads on. Sending never uses the server socket: every transaction
// sends through its own reliable-UDP client and waits for the ACK there, so senders never wait
// for the receiver or for each other.
//
// Configuration: each layer points at one configuration record (time-out, local port, remote
// part), given by the composition that builds the layer, before the layer opens. The record is read
// only by open and restart, under the layer's lock group taken exclusively.
//
// Locking: two attribute locks. The layer lock (`m_attrb_lock`) is held shared by every sender
// and by the receiver while it waits for a packet; the receiver lock admits one receiver. The
// `c_if_lock_grp` over both, taken exclusively, is what open, close and restart hold, so they wait
// at most one receive time-out for the receiver to let go. Serving a message holds neither lock.
// Every lock operation works for the calling transaction, so these calls need one (slot 0
// included).
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/cmsg/cmsg2.h"
#include "mixlogic/runtime/attrb_lock.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/rudp.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/txn_pool.h"

// Configuration records. Addresses marked _net are in network order, as the socket layer takes
// them.
struct c_rudp_connector_cfg {
    uint32_t timeout_ms = 1000;
    uint16_t local_port = 6003;
    uint32_t engine_addr_net = 0;  // from the setting general/engine_addr
    uint16_t engine_port = 5003;
};

struct c_gpio_svc_cfg {
    uint32_t timeout_ms = 1000;
    uint16_t local_port = 2055;
    uint32_t group_net = htonl(0xEFC0FF04u);  // 239.192.255.4: joined, and where writes go
    uint16_t group_port = 2060;
};

struct c_svsr_cfg {
    uint32_t timeout_ms = 1000;
    uint16_t local_port = 4002;
    uint32_t group_net = htonl(0xEFC0FF03u);  // 239.192.255.3
};

// Sends msg from the calling transaction's client to dest, holding layer's lock shared. The
// request's address is recorded in the caller's frame first, so the reply is accepted there.
// A send to a multicast address never asks for an ACK (a group cannot give one). On failure
// the transaction's status is -1 (no ACK in time) or -5 (anything else). msg stays the caller's.
bool layer_send(c_layer* layer, RUdpDest dest, CMsg2* msg);

namespace rudp_if_detail {
// layer_send with the open check of the connector: a closed layer fails with -5.
bool send_locked_shared(c_layer* layer, RUdpDest dest, CMsg2* msg, bool require_open);
void set_status(c_txn_dscr* txn, int32_t status);
}  // namespace rudp_if_detail

template <class cfg_t>
class c_rudp_if_layer : public c_layer {
public:
    // The layer lock and the receiver lock as one group; held exclusively it keeps out the
    // receiver and every sender of the layer.
    class c_if_lock_grp : public c_attrb_lock_grp {
    public:
        explicit c_if_lock_grp(c_rudp_if_layer& layer) : m_layer(layer) {
            attach(nullptr, nullptr);
        }
        ~c_if_lock_grp() override = default;

    protected:
        bool build_members() override {
            if (!m_layer_grp.attach(&m_layer.m_attrb_lock, this)) return false;
            if (!m_rx_grp.attach(&m_layer.m_receiver_lock, this)) return false;
            set_members(m_ptrs);
            return true;
        }

    private:
        c_rudp_if_layer& m_layer;
        // Declared before the members it points at (see attrb_lock.h).
        std::array<c_attrb_lock_grp*, 2> m_ptrs{&m_layer_grp, &m_rx_grp};
        c_attrb_lock_grp m_layer_grp;
        c_attrb_lock_grp m_rx_grp;
    };

    explicit c_rudp_if_layer(uint16_t layer_id) : c_layer(layer_id) {}
    ~c_rudp_if_layer() override { m_server.Close(); }

    // Given by the composition while the layer is closed; the record outlives the layer.
    void set_cfg(cfg_t* cfg) { m_cfg = cfg; }
    cfg_t* cfg() const { return m_cfg; }
    void set_upper(c_layer* upper) { m_upper = upper; }
    c_layer* upper() const { return m_upper; }

    bool open() override {
        {
            c_if_lock_grp grp(*this);
            if (!grp.lock_excl()) return false;
            if (!m_cfg || m_open.load()) return false;  // the group's destructor releases it
            if (!open_socket_locked()) return false;
            m_open.store(1);
        }
        if (!start_receiver()) {
            close();
            return false;
        }
        return true;
    }

    void close() override {
        c_if_lock_grp grp(*this);
        if (!grp.lock_excl()) return;
        if (!m_open.load()) return;
        m_server.Close();
        m_open.store(0);
    }

    bool restart() override {
        c_if_lock_grp grp(*this);
        if (!grp.lock_excl()) return false;
        return restart_locked(grp);
    }

    // Replies a network layer receives belong to other layers' frames.
    bool discards_pending_replies() override { return false; }

    // Counters for tests and the debug view.
    uint32_t dropped_replies() const { return m_dropped_replies.load(); }
    uint32_t dropped_requests() const { return m_dropped_requests.load(); }
    // The port the server socket is bound to (0 while closed).
    uint16_t bound_port() {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (!m_server.Socket().IsValid() ||
            getsockname(m_server.Socket().Handle(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 0;
        return ntohs(a.sin_port);
    }

protected:
    // The template restart with the caller's group held exclusively; releases it (marking the
    // locks modified) before the new receiver starts.
    bool restart_locked(c_if_lock_grp& grp) {
        if (!m_open.load() || !m_cfg) return false;
        m_server.Close();
        if (!open_socket_locked()) return false;
        grp.unlock(true);
        if (start_receiver()) return true;
        if (grp.lock_excl()) m_server.Close();
        return false;
    }

    // Opens the server on the configured port and copies the time-out.
    bool open_socket_locked() {
        if (!m_server.Open(true, m_cfg->local_port)) return false;
        m_server.Socket().SetMulticastLoop(true);
        m_timeout_ms = m_cfg->timeout_ms;
        return true;
    }

    // The receiver runs on the layer's pool (set when the layer was registered).
    bool start_receiver() {
        return this->pool() && this->pool()->start_txn(this, nullptr, nullptr);
    }

    // The layer that serves the requests this one receives.
    virtual c_layer* serving_layer() { return m_upper; }

    // Waits up to the time-out for the next message; the receiver holds both locks meanwhile.
    virtual bool receive(CMessage* msg) {
        return m_server.ReceiveMsg(static_cast<int32_t>(m_timeout_ms), msg);
    }

    // The receiver task (see the top of this file).
    void run_receiver(c_txn_dscr* txn) {
        if (!txn) return;
        {
            std::lock_guard slot(txn->m_mutex);
            txn->m_task_type = kTaskRudp;
        }
        c_attrb_lock_grp layer_grp(&m_attrb_lock);
        c_attrb_lock_grp receiver_grp(&m_receiver_lock);
        if (!layer_grp.lock_shared_timed(nullptr)) return;
        std::unique_ptr<CMessage> msg;
        for (;;) {
            if (!m_open.load() || txn_is_stopping(txn)) break;
            // Another receiver holds it: that one reads from now on.
            if (!receiver_grp.try_lock_excl()) break;
            if (!msg) msg = std::make_unique<CMessage>(16);
            const bool got = receive(msg.get());
            receiver_grp.unlock(false);
            layer_grp.unlock(false);
            if (got && !txn_is_stopping(txn)) {
                if (txn_msg_is_reply(msg.get())) {
                    std::unique_ptr<CMsg2> reply(msg.release());
                    if (!this->pool()->route_reply(reply)) {
                        ++m_dropped_replies;
                        msg.reset(static_cast<CMessage*>(reply.release()));
                    }
                } else if (c_layer* upper = serving_layer(); upper && start_receiver()) {
                    txn_serve_request(txn, msg.get(), upper);
                } else {
                    ++m_dropped_requests;
                }
            }
            if (!layer_grp.lock_shared_timed(nullptr)) break;
        }
    }

    cfg_t* m_cfg = nullptr;
    uint32_t m_timeout_ms = 1000;
    c_rudp_if_ex<CRUdpLayer3Server> m_server;
    c_attrb_lock m_receiver_lock;
    c_layer* m_upper = nullptr;
    std::atomic<uint32_t> m_dropped_replies{0};
    std::atomic<uint32_t> m_dropped_requests{0};
};

// An interface layer that also belongs to a multicast group.
template <class cfg_t>
class c_rudp_mcast_if_layer : public c_rudp_if_layer<cfg_t> {
public:
    using c_rudp_if_layer<cfg_t>::c_rudp_if_layer;

    // Adds the socket to the group (network order) on any interface; false when closed or the
    // system refuses (reported on stdout).
    bool join_grp(uint32_t group_net) {
        c_attrb_lock_grp grp(&this->m_attrb_lock);
        if (!grp.lock()) return false;
        if (!this->m_open.load()) return false;
        if (this->m_server.Socket().JoinMcastGroup(group_net)) return true;
        const int error = errno;
        std::printf(
            "c_rudp_mcast_if_layer<p_t_cfg> ::join_grp: rudp_rx.JoinMcastGroup failure: error = "
            "%i\n",
            error);
        std::printf("c_rudp_mcast_if_layer<p_t_cfg> ::join_grp ::failure :: error = %i\n", error);
        return false;
    }
    bool leave_grp(uint32_t group_net) {
        c_attrb_lock_grp grp(&this->m_attrb_lock);
        if (!grp.lock()) return false;
        if (!this->m_open.load()) return false;
        return this->m_server.Socket().LeaveMcastGroup(group_net);
    }

    // The group joined, network order; 0 when none.
    uint32_t m_grp_net = 0;
};

// The thin class between the template and a concrete service.
template <class base_t>
class c_rudp_svc : public base_t {
public:
    using base_t::base_t;
};
