// Requests to the mixing engine and indications to the host (see rpl_req.h).
//
// Every write and read is one loop over tries around rpl_transact; the request forms differ only
// in the item they carry and in how the answer's item is judged, so the loops take the judging
// step as a function. The locked writes keep their lock group on this frame for the whole loop:
// the group's destructor gives the lock back on any way out that did not release it already.
#include "mixlogic/logic/rpl_req.h"

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "common/platform/log.h"
#include "common/util/str.h"
#include "mixlogic/logic/acl_tags.h"
#include "mixlogic/logic/acl_util.h"
#include "mixlogic/runtime/attrb_lock.h"
#include "mixlogic/runtime/layer.h"
#include "mixlogic/runtime/rudp_connector.h"
#include "mixlogic/runtime/trace.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/txn_pool.h"
#include "mixlogic/runtime/uis.h"

namespace {

// A null transaction is ignored, so callers hand on whatever txn_current gave them without testing
// it first. The status is written under the transaction's own mutex, independent of the attribute
// locks.
void set_txn_status(c_txn_dscr* txn, int32_t status) {
    if (!txn) return;
    std::lock_guard lock(txn->m_mutex);
    txn->m_status = status;
}

// On false, *out keeps its old value, so test the result before using it. The high half is widened
// to 64 bits before the shift because shifting a 32-bit value by 32 is undefined. With hi 1 and lo
// 2 the result is 0x100000002.
bool quad_item(CMsg2* msg, uint32_t tag, uint64_t* out) {
    const CMsg2Item* item = msg->Find(tag);
    if (!item || item->type != kMsgQuad) return false;
    *out = (uint64_t(item->value.quad.hi) << 32) | item->value.quad.lo;
    return true;
}

// NEST{object: verb{...}} with the acknowledge flag, stamped once for all its tries. `put` adds
// the one item; false when it could not.
std::optional<CMessage> make_request(uint32_t verb, uint32_t object,
                                     const std::function<bool(CMsg2&)>& put) {
    // The item goes in before anything else is built: if put or the nesting fails, the caller gets
    // nullopt and returns false with nothing sent.
    CMsg2 inner(2);
    inner.SetTag(verb);
    if (!put(inner)) return std::nullopt;
    std::optional<CMessage> outer(std::in_place, 4);
    outer->SetTag(kTagNest);
    outer->m_ack = 1;
    if (!outer->SetMsg(object, &inner)) return std::nullopt;
    // The stamp goes on the outer message because rpl_transact looks for kTagStampAddr there. The
    // retry loops post this same message again, so an answer to the first try that arrives during
    // the second still matches.
    txn_stamp_request(txn_current(), &*outer);
    return outer;
}

// The item `attribute` of the INDI the engine nested under `object`, or null.
CMsg2Item* answer_item(CMsg2* reply, uint32_t object, uint32_t attribute) {
    // The result points into the reply, so it is usable only while the caller keeps the reply
    // alive. A null reply, a STAT refusal, or an answer nested under another object gives null.
    if (!reply || reply->Tag() != kTagNest) return nullptr;
    CMsg2* nested = reply->GetMsg(object);
    if (!nested || nested->Tag() != kTagIndi) return nullptr;
    return nested->Find(attribute);
}

// A refusal: STAT{CODE = n} with a numeric CODE.
bool refusal_code(CMsg2* reply, uint32_t* code) {
    // *code is written only when the result is true. A STAT whose CODE is absent or not numeric
    // does not count as a refusal here, and callers treat it like any reply that lacks the item.
    if (!reply || reply->Tag() != kTagStat) return false;
    const CMsg2Item* item = reply->Find(kTagCode);
    if (!item || !is_numeric_item(item->type)) return false;
    *code = item->value.num;
    return true;
}

// What a write makes of the answer item it found.
enum class e_verdict : uint8_t {
    equal,    // the echo is the value
    differs,  // the engine holds another value
    corrupt,  // a checked write came back of another kind, size or content (already logged)
};

// The callers fill this by position, and several neighbouring fields share a type, so reordering
// them would swap meanings without a compile error. A null lock makes the write run unlocked.
struct write_args {
    uint32_t object;
    uint32_t attribute;
    int tries;
    uint32_t timeout_ms;
    c_attrb_lock* lock;
    uint8_t* changed;
    bool stat_ends;          // a refusal ends the write at once (the paired write)
    int32_t differs_status;  // left in the transaction when the echo differs; 0: untouched
};

void trace_return_false() {
    engine_trace("return false\n");
}

// The write loop of every attribute write (see rpl_req.h).
bool run_write(const c_rpl_peers& peers, const write_args& w, CMsg2* request,
               const std::function<e_verdict(const CMsg2Item&)>& judge) {
    c_txn_dscr* txn = txn_current();
    std::optional<c_attrb_lock_grp> grp;
    // The lock is taken before the first send and kept over all tries, so other users of the
    // attribute can wait for about tries times timeout_ms. Three tries of 2000 ms hold it for some
    // 6 seconds. If the lock is not granted, nothing is sent.
    if (w.lock) {
        grp.emplace(w.lock);
        if (!grp->lock_excl()) {
            trace_return_false();
            return false;
        }
    }
    for (int attempt = 0; attempt < w.tries; ++attempt) {
        std::unique_ptr<CMsg2> reply = rpl_transact(peers, txn, request, w.timeout_ms);
        if (reply) {
            uint32_t code = 0;
            // Only a write with stat_ends looks at a refusal. For the others a STAT simply has no
            // answer item, and the status test at the end of the loop decides whether to go on.
            if (w.stat_ends && refusal_code(reply.get(), &code)) {
                if (grp) grp->unlock(true);
                set_txn_status(txn, kTxnRefused);
                trace_return_false();
                return false;
            }
            if (const CMsg2Item* item = answer_item(reply.get(), w.object, w.attribute)) {
                // The judging step also stores the echo through the caller's pointer, which is why
                // it has to run while the group still holds the lock.
                const e_verdict verdict = judge(*item);
                if (verdict == e_verdict::corrupt) {
                    trace_return_false();
                    return false;
                }
                // The change is marked for a differing echo as well as an equal one, since in both
                // cases the caller's copy now holds what the engine reported. Marking before the
                // unlock lets the next lock holder see value and flag together.
                mark_unless_from_shc(txn, w.changed);
                if (grp) grp->unlock(true);
                if (verdict == e_verdict::equal) return true;
                if (w.differs_status != 0) set_txn_status(txn, w.differs_status);
                trace_return_false();
                return false;
            }
        }
        // A null reply can also mean that the message could not be posted, so the transaction's
        // status decides: a timeout earns another try and anything else ends the loop. Each
        // timed-out try logs its own line, while run_read logs one for the whole read.
        if (txn_status(txn) != kTxnTimeout) break;
        rpl_log_timeout(kTagWrin, w.object, w.attribute);
    }
    // Reached after the last timed-out try or the break above. No echo was judged on this way out,
    // so neither the caller's value nor its change flag has been touched.
    if (grp) grp->unlock(false);
    trace_return_false();
    return false;
}

// A write of one scalar item, of type 7, 8 or 1 after the width of T; the echo goes to *echo
// whenever the engine gave one.
template <class T>
bool write_scalar(const c_rpl_peers& peers, uint32_t object, uint32_t attribute, T value, T* echo,
                  int tries, uint32_t timeout_ms, c_attrb_lock* lock, uint8_t* changed) {
    // The item type follows from the width of T alone: one byte gives kMsgByte, two give
    // kMsgShort, and any other width gives kMsgLong. Instantiate it only with types of 1, 2 or 4
    // bytes.
    constexpr uint8_t type = sizeof(T) == 1 ? kMsgByte : sizeof(T) == 2 ? kMsgShort : kMsgLong;
    std::optional<CMessage> request = make_request(
        kTagWrin, object, [&](CMsg2& m) { return msg_put_item(type, &m, value, attribute); });
    if (!request) {
        trace_return_false();
        return false;
    }
    const write_args w{object, attribute, tries, timeout_ms, lock, changed, false, 0};
    return run_write(peers, w, &*request, [&](const CMsg2Item& item) {
        // The answer is narrowed to T before the comparison and its item type is not compared, so
        // an engine that echoes a byte value as a long still counts as equal. The echo is stored
        // before judging, which gives the caller the engine's value on a mismatch too.
        const T got = static_cast<T>(numeric_value(item));
        if (echo) *echo = got;
        return got == value ? e_verdict::equal : e_verdict::differs;
    });
}

// The byte size of an answer item's value and a pointer to it as it lies in memory (scalars are
// copied to scratch first), for the mismatch log of the checked writes.
uint32_t item_bytes(const CMsg2Item& item, uint8_t (&scratch)[8], const void** data) {
    *data = scratch;
    // For scalars *data points into the caller's scratch, for strings and arrays into the item
    // itself, so both must outlive the use of the pointer. Array lengths count elements, not
    // bytes: a long array of length 2 yields 8.
    switch (item.type) {
        case kMsgLong: {
            const uint32_t v = item.value.num;
            std::memcpy(scratch, &v, 4);
            return 4;
        }
        case kMsgByte:
            scratch[0] = uint8_t(item.value.num);
            return 1;
        case kMsgShort: {
            const uint16_t v = uint16_t(item.value.num);
            std::memcpy(scratch, &v, 2);
            return 2;
        }
        case kMsgQuad: {
            const uint64_t v = (uint64_t(item.value.quad.hi) << 32) | item.value.quad.lo;
            std::memcpy(scratch, &v, 8);
            return 8;
        }
        case kMsgString:
        case kMsgBytes:
            *data = item.value.bytes;
            return item.length;
        case kMsgShortArray:
            *data = item.value.shorts;
            return uint32_t(item.length) * 2;
        case kMsgLongArray:
            *data = item.value.longs;
            return uint32_t(item.length) * 4;
        case kMsgQuadArray:
            *data = item.value.quads;
            return uint32_t(item.length) * 8;
        // An unknown type yields a null pointer with size 0, so the size has to be looked at
        // before the pointer is read.
        default:
            *data = nullptr;
            return 0;
    }
}

// The checked writes' test: same type and size, same bytes; otherwise the three log lines.
e_verdict judge_checked(const CMsg2Item& item, uint8_t type, const void* sent, uint32_t size,
                        uint32_t object, uint32_t attribute) {
    uint8_t scratch[8] = {};
    const void* received = nullptr;
    const uint32_t received_size = item_bytes(item, scratch, &received);
    // The order of the tests matters: memcmp runs only once both sizes are known to be equal, and
    // not at all for an empty block, whose pointers may be null.
    if (item.type == type && received_size == size &&
        (size == 0 || std::memcmp(received, sent, size) == 0))
        return e_verdict::equal;
    char object_text[11];
    char attribute_text[11];
    host_log(quenda::kLogWarning, "rx INDI with corrupt data, (size %d/%d): %s.%s", int(size),
             int(received_size), fourcc_to_text(object, object_text),
             fourcc_to_text(attribute, attribute_text));
    char dump[kHexDumpSize];
    host_log(quenda::kLogWarning, "sent: %s", hex_dump(sent, size, dump));
    host_log(quenda::kLogWarning, "received: %s", hex_dump(received, received_size, dump));
    return e_verdict::corrupt;
}

// The read loop of every read: object `key` (DATA for a block), item `attribute` (the block's
// tag). `take` makes the value out of the answer item; false fails the read.
bool run_read(const c_rpl_peers& peers, uint32_t key, uint32_t attribute,
              const std::function<bool(const CMsg2Item&)>& take) {
    c_txn_dscr* txn = txn_current();
    std::optional<CMessage> request =
        make_request(kTagRead, key, [&](CMsg2& m) { return m.SetByte(attribute, 0); });
    if (!request) {
        trace_return_false();
        return false;
    }
    // Unlike a write, a read ends on the first reply of any kind, and only a timeout leads to
    // another try. No lock is taken here, so a caller that stores into shared members has to hold
    // their lock itself.
    for (int attempt = 0; attempt < kRplTries; ++attempt) {
        std::unique_ptr<CMsg2> reply = rpl_transact(peers, txn, &*request, kRplTryTimeoutMs);
        if (reply) {
            if (const CMsg2Item* item = answer_item(reply.get(), key, attribute)) {
                // When take turns the item down, the read fails with whatever status take left in
                // the transaction; rpl_read_data uses this to report a wrong block size.
                if (take(*item)) return true;
            } else if (uint32_t code = 0; refusal_code(reply.get(), &code)) {
                // Refusal code 1 gets a status of its own, so a caller can tell it from the other
                // refusals after the read has returned false.
                set_txn_status(txn, code == 1 ? kTxnRefusedCode1 : kTxnRefused);
            }
            trace_return_false();
            return false;
        }
        if (txn_status(txn) != kTxnTimeout) {
            trace_return_false();
            return false;
        }
    }
    rpl_log_timeout(kTagRead, key, attribute);
    trace_return_false();
    return false;
}

// Indications are posted without waiting and without a result: with no message or no host peer
// they are silently dropped.
void post_to_host(const c_rpl_peers& peers, CMsg2* msg) {
    if (msg && peers.host) peers.host->post_msg(msg);
}

// NEST{object: INDI{...}} with one item put by `put`.
void send_nested_indi(const c_rpl_peers& peers, uint32_t object,
                      const std::function<bool(CMsg2&)>& put) {
    // If the item cannot be added or nested, nothing is posted, so the host does not receive an
    // empty INDI.
    CMsg2 indi(2);
    indi.SetTag(kTagIndi);
    if (!put(indi)) return;
    CMsg2 nest(1);
    nest.SetTag(kTagNest);
    if (!nest.SetMsg(object, &indi)) return;
    post_to_host(peers, &nest);
}

}  // namespace

// Posts one message and waits for its answer, which the caller then owns. Null stands both for a
// message that could not be posted and for a wait that ended without a reply; the retry loops tell
// these apart by the transaction's status.
std::unique_ptr<CMsg2> rpl_transact(const c_rpl_peers& peers, c_txn_dscr* txn, CMsg2* msg,
                                    uint32_t timeout_ms) {
    if (!msg) return nullptr;
    // The level is tested first so that the message text is built only when debug logging is on.
    if (engine_log_enabled(quenda::kLogDebug))
        engine_trace_debug("acl->rpl: %s\n", msg_to_text(msg).c_str());
    if (!peers.connector || !peers.connector->post_msg(msg)) return nullptr;
    uint64_t address = 0;
    const bool addressed = quad_item(msg, kTagStampAddr, &address);
    // One deadline for the whole wait, however many stale replies are dropped on the way.
    deadline_rec deadline{};
    // The interval is split into seconds and microseconds: 2500 ms becomes 2 and 500000. It starts
    // after the post, so time spent posting is not taken from the wait. With a timeout of 0 the
    // deadline stays all zero.
    if (timeout_ms > 0) {
        deadline.interval = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        set_deadline(&deadline);
    }
    for (;;) {
        std::unique_ptr<CMsg2> reply = txn_wait_reply(txn, &deadline);
        if (!reply) return nullptr;
        uint64_t answered = 0;
        // A late answer to an earlier request of this frame (an engine that answered both tries
        // of a write) is not this request's answer.
        if (addressed && quad_item(reply.get(), kTagStampAddr, &answered) && answered != address)
            continue;
        if (engine_log_enabled(quenda::kLogDebug))
            engine_trace_debug("acl<-rpl: %s\n", msg_to_text(reply.get()).c_str());
        return reply;
    }
}

// With no echo pointer the caller learns only whether the engine now holds the value, not what it
// holds instead.
bool rpl_write_attrb(const c_rpl_peers& peers, uint32_t object, uint32_t attribute, uint8_t value) {
    return write_scalar<uint8_t>(peers, object, attribute, value, nullptr, kRplTries,
                                 kRplTryTimeoutMs, nullptr, nullptr);
}

bool rpl_write_u8_n(const c_rpl_peers& peers, int tries, uint32_t object, uint32_t attribute,
                    uint8_t* echo, uint8_t value) {
    return write_scalar<uint8_t>(peers, object, attribute, value, echo, tries, kRplTryTimeoutMs,
                                 nullptr, nullptr);
}

bool rpl_write_u8_locked(const c_rpl_peers& peers, uint32_t object, uint32_t attribute,
                         uint8_t* echo, uint8_t value, c_attrb_lock* lock, uint8_t* changed,
                         int tries, uint32_t timeout_ms) {
    // A timeout of 0 selects the default time per try, so it cannot be used to ask for a write
    // without waiting.
    return write_scalar<uint8_t>(peers, object, attribute, value, echo, tries,
                                 timeout_ms ? timeout_ms : kRplTryTimeoutMs, lock, changed);
}

bool rpl_write_u16(const c_rpl_peers& peers, uint32_t object, uint32_t attribute, uint16_t value) {
    return write_scalar<uint16_t>(peers, object, attribute, value, nullptr, kRplTries,
                                  kRplTryTimeoutMs, nullptr, nullptr);
}

bool rpl_write_u16_echo(const c_rpl_peers& peers, uint32_t object, uint32_t attribute,
                        uint16_t* echo, uint16_t value) {
    return write_scalar<uint16_t>(peers, object, attribute, value, echo, kRplTries,
                                  kRplTryTimeoutMs, nullptr, nullptr);
}

bool rpl_write_u16_locked(const c_rpl_peers& peers, uint32_t object, uint32_t attribute,
                          uint16_t* echo, uint16_t value, c_attrb_lock* lock, uint8_t* changed) {
    return write_scalar<uint16_t>(peers, object, attribute, value, echo, kRplTries,
                                  kRplTryTimeoutMs, lock, changed);
}

bool rpl_write_u32(const c_rpl_peers& peers, uint32_t object, uint32_t attribute, uint32_t* echo,
                   uint32_t value) {
    // One try only, unlike rpl_write_u32_locked: a single timeout already fails the write.
    return write_scalar<uint32_t>(peers, object, attribute, value, echo, 1, kRplTryTimeoutMs,
                                  nullptr, nullptr);
}

bool rpl_write_u32_locked(const c_rpl_peers& peers, uint32_t object, uint32_t attribute,
                          uint32_t* echo, uint32_t value, c_attrb_lock* lock, uint8_t* changed) {
    return write_scalar<uint32_t>(peers, object, attribute, value, echo, kRplTries,
                                  kRplTryTimeoutMs, lock, changed);
}

bool rpl_write_nsel(const c_rpl_peers& peers, uint32_t object, uint16_t* echo, uint16_t value) {
    return write_scalar<uint16_t>(peers, object, kTagNsel, value, echo, 1, kRplTryTimeoutMs,
                                  nullptr, nullptr);
}

bool rpl_write_u16_pair_locked(const c_rpl_peers& peers, uint32_t object, uint32_t attribute,
                               uint16_t (*pair_echo)[2], const uint16_t (&pair)[2],
                               c_attrb_lock* lock, uint8_t* changed) {
    std::optional<CMessage> request = make_request(
        kTagWrin, object, [&](CMsg2& m) { return m.SetShortArray(attribute, 2, pair); });
    if (!request) {
        trace_return_false();
        return false;
    }
    // This write differs from the others in two ways: a STAT ends it at once, and a differing echo
    // also leaves kTxnRefused in the transaction. The caller therefore sees the same status for a
    // refusal and for a pair the engine changed.
    const write_args w{object, attribute, kRplTries, kRplTryTimeoutMs,
                       lock,   changed,   true,      kTxnRefused};
    return run_write(peers, w, &*request, [&](const CMsg2Item& item) {
        uint16_t got[2] = {0, 0};
        if (item.type == kMsgShortArray && item.value.shorts) {
            // Elements the answer does not carry stay 0. For a sent pair of 5 and 6, an answer
            // holding just 5 is read as 5 and 0 and judged as differing.
            for (uint16_t i = 0; i < 2 && i < item.length; ++i) got[i] = item.value.shorts[i];
        }
        if (pair_echo) {
            (*pair_echo)[0] = got[0];
            (*pair_echo)[1] = got[1];
        }
        return got[0] == pair[0] && got[1] == pair[1] ? e_verdict::equal : e_verdict::differs;
    });
}

bool rpl_write_u32_checked(const c_rpl_peers& peers, const uint32_t (&pair)[2], uint32_t object,
                           uint32_t attribute) {
    std::optional<CMessage> request = make_request(
        kTagWrin, object, [&](CMsg2& m) { return m.SetLongArray(attribute, 2, pair); });
    if (!request) {
        trace_return_false();
        return false;
    }
    const write_args w{object, attribute, kRplTries, kRplTryTimeoutMs, nullptr, nullptr, false, 0};
    return run_write(peers, w, &*request, [&](const CMsg2Item& item) {
        // pair is a reference to an array, so sizeof gives the full 8 bytes, matching the two
        // longs of 4 bytes that item_bytes counts. Were the parameter a plain pointer, sizeof
        // would measure the pointer instead.
        return judge_checked(item, kMsgLongArray, pair, sizeof pair, object, attribute);
    });
}

bool rpl_write_data_checked(const c_rpl_peers& peers, const uint8_t* bytes, uint32_t object,
                            uint32_t attribute, uint32_t size) {
    // A block the message cannot carry is refused here rather than sent cut short.
    std::optional<CMessage> request;
    // The message takes a 16-bit length, so 0xFFFF bytes is the largest block; 0x10004 would be
    // narrowed to 4. A null pointer is accepted only together with size 0.
    if ((bytes || size == 0) && size <= 0xFFFFu) {
        request = make_request(kTagWrin, object, [&](CMsg2& m) {
            return m.SetBytes(attribute, uint16_t(size), bytes);
        });
    }
    if (!request) {
        trace_return_false();
        return false;
    }
    const write_args w{object, attribute, kRplTries, kRplTryTimeoutMs, nullptr, nullptr, false, 0};
    return run_write(peers, w, &*request, [&](const CMsg2Item& item) {
        return judge_checked(item, kMsgBytes, bytes, size, object, attribute);
    });
}

bool rpl_read_u8(const c_rpl_peers& peers, uint32_t object, uint32_t attribute, uint8_t* value) {
    return run_read(peers, object, attribute, [&](const CMsg2Item& item) {
        // Bytes and shorts are taken and cut to their low 8 bits, so a short of 300 is stored as
        // 44. An item of another type is stored as 0, and the read still returns true.
        const uint32_t v = item.type == kMsgByte || item.type == kMsgShort ? item.value.num : 0;
        if (value) *value = uint8_t(v);
        return true;
    });
}

bool rpl_read_u16(const c_rpl_peers& peers, uint32_t object, uint32_t attribute, uint16_t* value) {
    return run_read(peers, object, attribute, [&](const CMsg2Item& item) {
        if (value) *value = uint16_t(numeric_value(item));
        return true;
    });
}

bool rpl_read_data(const c_rpl_peers& peers, uint32_t tag, uint8_t* buffer, uint32_t size) {
    return run_read(peers, kTagData, tag, [&](const CMsg2Item& item) {
        if (item.type != kMsgBytes) return false;
        // The block must have exactly the expected size, and nothing is copied otherwise. The
        // status set here is the one the engine's refusal code 1 gives, while an item of the wrong
        // type fails without touching the status.
        if (item.length != size) {
            set_txn_status(txn_current(), kTxnRefusedCode1);
            return false;
        }
        if (size > 0 && buffer) std::memcpy(buffer, item.value.bytes, size);
        return true;
    });
}

// Stamps and posts without waiting, so true means that the connector took the message, not that
// the engine acted on it. The caller has already set the tag and the contents.
bool rpl_post_wrni(const c_rpl_peers& peers, CMsg2* msg) {
    if (!msg) return false;
    txn_stamp_request(txn_current(), msg);
    return peers.connector && peers.connector->post_msg(msg);
}

// The caller's own message is retagged as INDI before it is nested, so it no longer carries its
// former tag afterwards, even when the nesting fails.
void send_indi_up(const c_rpl_peers& peers, CMsg2* msg, uint32_t object) {
    if (!msg) return;
    msg->SetTag(kTagIndi);
    CMsg2 nest(1);
    nest.SetTag(kTagNest);
    if (!nest.SetMsg(object, msg)) return;
    post_to_host(peers, &nest);
}

void send_indi_byte(const c_rpl_peers& peers, uint32_t attribute, uint32_t object, uint8_t value) {
    send_nested_indi(peers, object, [&](CMsg2& m) { return m.SetByte(attribute, value); });
}

void send_indi_u16(const c_rpl_peers& peers, uint32_t attribute, uint32_t object, uint16_t value) {
    send_nested_indi(peers, object, [&](CMsg2& m) { return m.SetShort(attribute, value); });
}

void send_indi_u32(const c_rpl_peers& peers, uint32_t attribute, uint32_t object, uint32_t value) {
    send_nested_indi(peers, object, [&](CMsg2& m) { return m.SetLong(attribute, value); });
}

void send_indi_bytes(const c_rpl_peers& peers, uint32_t size, uint32_t attribute, uint32_t object,
                     const void* bytes) {
    // The size is checked before the cast to 16 bits, which would otherwise cut a large block
    // short. A block that does not fit is dropped without a log line.
    if (size > 0xFFFFu || (!bytes && size > 0)) return;
    send_nested_indi(peers, object,
                     [&](CMsg2& m) { return m.SetBytes(attribute, uint16_t(size), bytes); });
}

void send_indi_label(const c_rpl_peers& peers, const char* text, uint32_t object) {
    // A null text is sent as an empty label, so the host still gets the indication.
    send_nested_indi(peers, object,
                     [&](CMsg2& m) { return m.SetString(kTagLabl, text ? text : ""); });
}

// Unlike send_indi_byte, this puts the item straight into the INDI with no NEST around it, for
// attributes that belong to no object.
void send_top_indi_byte(const c_rpl_peers& peers, uint32_t attribute, uint8_t value) {
    CMsg2 indi(1);
    indi.SetTag(kTagIndi);
    indi.SetByte(attribute, value);
    post_to_host(peers, &indi);
}

void send_top_indi_u16(const c_rpl_peers& peers, uint32_t attribute, uint16_t value) {
    CMsg2 indi(1);
    indi.SetTag(kTagIndi);
    indi.SetShort(attribute, value);
    post_to_host(peers, &indi);
}

void send_host(const c_rpl_peers& peers, CMsg2* msg) {
    post_to_host(peers, msg);
}

// The value is narrowed to the width of the type, so 0x1234 put as a byte becomes 0x34. Types
// other than these three are refused, which write_scalar turns into a failed write before anything
// is sent.
bool msg_put_item(uint8_t type, CMsg2* msg, uint32_t value, uint32_t tag) {
    if (!msg) return false;
    switch (type) {
        case kMsgLong:
            return msg->SetLong(tag, value);
        case kMsgByte:
            return msg->SetByte(tag, uint8_t(value));
        case kMsgShort:
            return msg->SetShort(tag, uint16_t(value));
        default:
            return false;
    }
}

void rpl_log_timeout(uint32_t command, uint32_t object, uint32_t attribute) {
    // Takes one character out of a tag, the most significant byte first: shift 24 on 0x53544147
    // gives 0x53, the S of STAG. Going through uint8_t keeps the value in 0 to 255 before it is
    // passed as the int that %c expects.
    auto c = [](uint32_t tag, int shift) { return int(uint8_t(tag >> shift)); };
    // An attribute of 0 means the command addressed a whole object, so the line names the object
    // alone, without the dot and the second tag.
    if (attribute == 0) {
        host_log(quenda::kLogWarning, "acl timeout: %c%c%c%c(%c%c%c%c)", c(command, 24),
                 c(command, 16), c(command, 8), c(command, 0), c(object, 24), c(object, 16),
                 c(object, 8), c(object, 0));
        return;
    }
    host_log(quenda::kLogWarning, "acl timeout: %c%c%c%c(%c%c%c%c.%c%c%c%c)", c(command, 24),
             c(command, 16), c(command, 8), c(command, 0), c(object, 24), c(object, 16),
             c(object, 8), c(object, 0), c(attribute, 24), c(attribute, 16), c(attribute, 8),
             c(attribute, 0));
}
