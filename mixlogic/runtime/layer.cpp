// Layer defaults and the request/answer operations that layers call (see layer.h).
//
// Everything here works on the calling thread's transaction and its frame stack (txn.h): a
// request is stamped with the calling frame's address and served or sent by the target layer;
// an answer is stamped with the address of the request being served and posted back through the
// layer of the frame that received that request.
#include "mixlogic/runtime/layer.h"

#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/txn_pool.h"

namespace {


constexpr const char* kLayerNames[kLayerCount] = {"svsr", "uil", "acl", "rpl",     "shc",
                                                  "ssc",  "psc", "rsc", "gpio_svc"};

}  // namespace

const char* layer_name(uint32_t layer_id) {
    return layer_id < kLayerCount ? kLayerNames[layer_id] : "unknown";
}

c_layer::~c_layer() {
    if (m_pool) m_pool->forget_layer(this);
}

bool c_layer::handle_msg(c_txn_dscr* /*txn*/, CMsg2* /*msg*/) {
    return true;
}

bool c_layer::post_msg(CMsg2* msg) {
    if (!msg) return false;
    if (txn_msg_is_reply(msg)) {
        std::unique_ptr<CMsg2> reply(msg);
        const CMsg2Item* addr = reply->Find(kTagStampAddr);
        if (!addr || addr->type != kMsgQuad) return false;
        // Refused: the unique_ptr still holds the reply and deletes it here.
        return txn_post_reply(reply, txn_current(), this);
    }
    return txn_serve_request(txn_current(), msg, this);
}

void c_layer::run(c_txn_dscr* txn) {
    if (txn && txn->m_task) txn->m_task->run();
}

std::unique_ptr<CMsg2> txn_request(CMsg2* msg, c_layer* layer) {
    c_txn_dscr* txn = txn_current();
    if (!txn || !msg || !layer) return nullptr;
    txn_stamp_request(txn, msg);
    if (!layer->post_msg(msg)) return nullptr;
    return txn_pop_reply(txn);
}

std::unique_ptr<CMsg2> txn_request_nested(c_layer* layer, uint32_t tag, const CMsg2* msg) {
    if (!msg) return nullptr;
    CMsg2 nest;
    nest.SetTag(kTagNest);
    if (!nest.SetMsg(tag, msg)) return nullptr;
    std::unique_ptr<CMsg2> reply = txn_request(&nest, layer);
    if (!reply) return nullptr;
    const CMsg2Item* item = reply->Find(tag);
    if (!item || item->type != kMsgNested || !item->value.msg) return nullptr;
    return std::make_unique<CMsg2>(*item->value.msg);
}

bool txn_reply(std::unique_ptr<CMsg2> msg) {
    c_txn_dscr* txn = txn_current();
    if (!txn || !msg) return false;
    c_layer* requester = nullptr;
    {
        std::lock_guard lock(txn->m_mutex);
        if (txn->m_frame && txn->m_frame->outer) requester = txn->m_frame->outer->layer;
    }
    if (!requester) return false;
    txn_stamp_reply(txn, msg.get());
    return requester->post_msg(msg.release());
}

bool txn_reply_nested(uint32_t tag, const CMsg2* msg) {
    if (!msg) return false;
    auto nest = std::make_unique<CMsg2>();
    nest->SetTag(kTagNest);
    if (!nest->SetMsg(tag, msg)) return false;
    return txn_reply(std::move(nest));
}

bool txn_reply_stat(const c_layer* layer) {
    if (!layer) return false;
    auto stat = std::make_unique<CMsg2>();
    stat->SetTag(kTagStat);
    stat->SetLong(kTagCode, (uint32_t(layer->m_layer_id) << 16) + 2);
    return txn_reply(std::move(stat));
}
