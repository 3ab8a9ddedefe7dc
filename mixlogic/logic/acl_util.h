// Small helpers every part of the console logic shares: who asked (a write made by the show
// profile service is applied without marking the console as changed), the transaction waits in
// the units the console logic uses, the transaction's status, and the value of a message item
// (only long, byte and short items carry a number). Which channels exist and the surround setting
// are the console's to answer (c_acl::channel_configured, c_acl::surround).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/cmsg/cmsg2.h"

class c_layer;
class c_txn_dscr;

// The layer whose request the transaction is serving (the layer id in the served request's
// address), or null when it serves none.
c_layer* txn_requesting_layer(c_txn_dscr* txn);
// The request being served came from the show profile service (layer 4).
bool from_shc(c_txn_dscr* txn);
// Sets *flag to 1 unless the request being served came from the show profile service.
void mark_unless_from_shc(c_txn_dscr* txn, uint8_t* flag);

// Source types 2 (CR guest), 3 (studio guest) and 9 (external microphone).
bool is_guest_mic_type(uint8_t source_type);
// The time record of four 32-bit words: seconds, microseconds, 0, 0.
void ms_to_timeval(uint32_t ms, uint32_t (&out)[4]);
// The next reply of the transaction within ms milliseconds (0: only one already queued).
std::unique_ptr<CMsg2> txn_wait_msg(uint32_t ms, c_txn_dscr* txn);

// The transaction's status (kTxnFailed for none), read under its mutex.
int32_t txn_status(c_txn_dscr* txn);

// Holds off stop requests of the given transaction while it lives and restores the flag
// afterwards, so that a wait or lock inside the scope cannot be cut short by a stop.
class c_no_stop_scope {
public:
    explicit c_no_stop_scope(c_txn_dscr* txn);
    ~c_no_stop_scope();
    c_no_stop_scope(const c_no_stop_scope&) = delete;
    c_no_stop_scope& operator=(const c_no_stop_scope&) = delete;

private:
    c_txn_dscr* m_txn;
    uint8_t m_saved = 0;
};

// Only items of types 1 (long), 7 (byte) and 8 (short) carry a number.
inline bool is_numeric_item(uint8_t type) {
    return type == kMsgLong || type == kMsgByte || type == kMsgShort;
}
// The number a numeric item carries, unsigned as stored; 0 for an item of any other type.
inline uint32_t numeric_value(const CMsg2Item& item) {
    return is_numeric_item(item.type) ? item.value.num : 0;
}

// Logs at level 6 (info) "acl: <what> not handled": an operation that later code serves.
void log_not_handled(const char* what);
