#include "mixlogic/logic/acl_util.h"

#include <mutex>

#include "common/platform/deadline.h"
#include "common/platform/log.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/txn_pool.h"
#include "mixlogic/runtime/uis.h"

void log_not_handled(const char* what) {
    host_log(quenda::kLogInfo, "acl: %s not handled", what);
}

c_layer* txn_requesting_layer(c_txn_dscr* txn) {
    if (!txn) return nullptr;
    uint64_t address = 0;
    {
        std::lock_guard lock(txn->m_mutex);
        // Serving a request pushed a frame; the request's address (whose layer field names the
        // requester) is kept on the frame below it, where the reply will be routed. The base frame
        // has nothing below it and serves nobody.
        const c_txn_frame* frame = txn->m_frame;
        if (!frame || !frame->outer) return nullptr;
        address = frame->outer->address;
    }
    c_txn_pool* pool = txn->m_pool;
    return pool ? pool->get_layer(txn_address_layer(address)) : nullptr;
}

bool from_shc(c_txn_dscr* txn) {
    const c_layer* layer = txn_requesting_layer(txn);
    return layer && layer->m_layer_id == kLayerShc;
}

void mark_unless_from_shc(c_txn_dscr* txn, uint8_t* flag) {
    if (flag && !from_shc(txn)) *flag = 1;
}

int32_t txn_status(c_txn_dscr* txn) {
    if (!txn) return kTxnFailed;
    std::lock_guard lock(txn->m_mutex);
    return txn->m_status;
}

c_no_stop_scope::c_no_stop_scope(c_txn_dscr* txn) : m_txn(txn) {
    if (m_txn) m_saved = m_txn->m_stoppable.exchange(0);
}

c_no_stop_scope::~c_no_stop_scope() {
    if (m_txn) m_txn->m_stoppable.store(m_saved);
}

bool is_guest_mic_type(uint8_t source_type) {
    return source_type == 2 || source_type == 3 || source_type == 9;
}

void ms_to_timeval(uint32_t ms, uint32_t (&out)[4]) {
    out[0] = ms / 1000;
    out[1] = (ms % 1000) * 1000;
    out[2] = 0;
    out[3] = 0;
}

std::unique_ptr<CMsg2> txn_wait_msg(uint32_t ms, c_txn_dscr* txn) {
    // With 0 ms the deadline is the zero time: a queued reply is returned, nothing is awaited.
    deadline_rec deadline{};
    if (ms > 0) {
        deadline.interval = {ms / 1000, (ms % 1000) * 1000};
        set_deadline(&deadline);
    }
    return txn_wait_reply(txn, &deadline);
}
