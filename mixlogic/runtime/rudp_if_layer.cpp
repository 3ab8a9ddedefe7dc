// Sending through an interface layer (see rudp_if_layer.h): every send leaves through the calling
// transaction's own client, under the layer's lock held shared, so it never waits for the
// receiver and the layer cannot close halfway through it.
#include "mixlogic/runtime/rudp_if_layer.h"

namespace rudp_if_detail {

void set_status(c_txn_dscr* txn, int32_t status) {
    std::lock_guard slot(txn->m_mutex);
    txn->m_status = status;
}

bool send_locked_shared(c_layer* layer, RUdpDest dest, CMsg2* msg, bool require_open) {
    c_txn_dscr* txn = txn_current();
    if (!layer || !msg || !txn) return false;
    c_attrb_lock_grp grp(&layer->m_attrb_lock);
    if (!grp.lock_shared_timed(nullptr)) return false;
    txn_record_request_addr(txn, msg);
    if (require_open && !layer->m_open.load()) {
        set_status(txn, kTxnFailed);
        return false;
    }
    CMessage packet;
    packet.Assign(*msg);
    // A group cannot acknowledge: asking would only make the send fail.
    packet.m_ack = dest.addr < kRUdpMulticastBase ? 1 : 0;
    if (txn->m_rudp.SendMsg(&packet, dest)) return true;
    set_status(txn, txn->m_rudp.LastError() == kRUdpErrTimeout ? kTxnTimeout : kTxnFailed);
    return false;
}

}  // namespace rudp_if_detail

bool layer_send(c_layer* layer, RUdpDest dest, CMsg2* msg) {
    return rudp_if_detail::send_locked_shared(layer, dest, msg, false);
}
