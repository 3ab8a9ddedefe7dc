// Requests of the console logic to the mixing engine, and its indications to the host.
//
// The console logic keeps the mixing engine in step by writing and reading engine objects
// (CH01, MET2, M007, ...) through the connector layer "rpl" (layer 3), and tells the host through
// the host link (layer 1). Each request and indication is handed those two peers by the console
// that issues it (`c_rpl_peers`, which the console is given when it is built). Every request runs
// on the calling transaction (txn_current()): it is stamped once as a request of that transaction,
// keeps that address on every try, and its answer is the reply the engine addresses to it. An
// attribute written to the engine takes the value the engine echoes back: the echo is the truth
// and is handed out even when it differs from what was asked.
//
// Request forms (the outer message is acknowledged by the reliable-UDP layer):
//   attribute write   NEST{object: WRIN{attribute = value}}
//   attribute read    NEST{object: READ{attribute = byte 0}}
//   data-block read   NEST{DATA: READ{block tag = byte 0}}
// The engine answers NEST{object: INDI{attribute = value in force}} (DATA in place of the object
// for a block), or STAT{CODE = n} when it refuses.
//
// Tries: a request is tried again only after a time-out (status -1: no answer within the try's
// time-out, or no ACK); any other outcome ends it. Each try that timed out on a write is logged
// to the operator as "acl timeout: ..."; a read logs once, after its last try. Every failed write
// or read prints "return false" on the engine's trace.
//
// Status codes left in the calling transaction besides those of txn.h: -9 the engine refused
// with a CODE other than 1, or a paired write came back with another value; -10 the engine
// refused with CODE 1, or a data block came back with another size.
//
// Changed flags: a write that reaches the engine sets *changed to 1 unless the request the
// transaction is serving came from the show profile service (layer 4); a show load is not a
// change of the show.
//
// Locking: the locked writes hold the given attribute lock exclusively for the whole exchange,
// all tries included, so that other transactions locking the same attribute wait for the engine's
// answer; the group is released with the modified flag when the engine answered. The others take
// no lock; the connector takes its own layer lock shared for each send. Indications to the host
// never wait.
//
// Ownership: messages passed in stay the caller's; a reply handed out belongs to the caller.
#pragma once

#include <cstdint>
#include <memory>

#include "common/cmsg/cmsg2.h"

class c_txn_dscr;
class c_attrb_lock;
class c_layer;
class c_uis;

// The peers of the console's requests: the mixing-engine connector and the host link. Either may
// be null: a request without its peer fails as a failed post, an indication is dropped.
struct c_rpl_peers {
    c_layer* connector = nullptr;
    c_uis* host = nullptr;
};

// Per-try time-out and the default number of tries of an engine request.
inline constexpr uint32_t kRplTryTimeoutMs = 2000;
inline constexpr int kRplTries = 3;

// Posts msg (stamped by the caller) to the engine through the connector and waits up to
// timeout_ms for the reply to it on txn, the calling transaction. Traces "acl->rpl: ..." and,
// when a reply came, "acl<-rpl: ...". Null when the post failed (status -1 no ACK, -5 closed or
// other failure), when nothing came in time (-1) or the wait was stopped (-2). Replies still
// queued for an earlier request of the same frame are dropped, never taken for this one's.
std::unique_ptr<CMsg2> rpl_transact(const c_rpl_peers& peers, c_txn_dscr* txn, CMsg2* msg,
                                    uint32_t timeout_ms);

// Attribute writes with echo. True when the engine answered with the attribute and its echo
// equals the value at the width of the write; the echo of a scalar write is the answer item's
// value when it is of type 1, 7 or 8, else 0. Echo pointers, locks and changed flags may be null.

// Byte (type 7), 3 tries, echo not handed out.
bool rpl_write_attrb(const c_rpl_peers& peers, uint32_t object, uint32_t attribute, uint8_t value);
// Byte, `tries` tries.
bool rpl_write_u8_n(const c_rpl_peers& peers, int tries, uint32_t object, uint32_t attribute,
                    uint8_t* echo, uint8_t value);
// Byte, `tries` tries of timeout_ms each (0: 2000 ms), holding `lock` across them; sets *changed.
bool rpl_write_u8_locked(const c_rpl_peers& peers, uint32_t object, uint32_t attribute,
                         uint8_t* echo, uint8_t value, c_attrb_lock* lock, uint8_t* changed,
                         int tries, uint32_t timeout_ms);
// Short (type 8), 3 tries, echo not handed out.
bool rpl_write_u16(const c_rpl_peers& peers, uint32_t object, uint32_t attribute, uint16_t value);
// Short, 3 tries.
bool rpl_write_u16_echo(const c_rpl_peers& peers, uint32_t object, uint32_t attribute,
                        uint16_t* echo, uint16_t value);
// Short, 3 tries, holding `lock`; sets *changed.
bool rpl_write_u16_locked(const c_rpl_peers& peers, uint32_t object, uint32_t attribute,
                          uint16_t* echo, uint16_t value, c_attrb_lock* lock, uint8_t* changed);
// Long (type 1), one try.
bool rpl_write_u32(const c_rpl_peers& peers, uint32_t object, uint32_t attribute, uint32_t* echo,
                   uint32_t value);
// Long, 3 tries, holding `lock`; sets *changed.
bool rpl_write_u32_locked(const c_rpl_peers& peers, uint32_t object, uint32_t attribute,
                          uint32_t* echo, uint32_t value, c_attrb_lock* lock, uint8_t* changed);
// The selector NSEL (short) of an engine object, one try.
bool rpl_write_nsel(const c_rpl_peers& peers, uint32_t object, uint16_t* echo, uint16_t value);
// A pair of shorts (type 4, two entries), 3 tries, holding `lock`; sets *changed. The echo is
// the answer's first two entries (0 for those it lacks). A refusal (STAT with CODE) ends it at
// once with status -9 and the lock released as modified; a differing echo sets -9 too.
bool rpl_write_u16_pair_locked(const c_rpl_peers& peers, uint32_t object, uint32_t attribute,
                               uint16_t (*pair_echo)[2], const uint16_t (&pair)[2],
                               c_attrb_lock* lock, uint8_t* changed);
// Checked writes: the answer item must be of the written kind and size and equal byte for byte.
// Otherwise the mismatch is logged (three lines at level 4: sizes and names, what was sent, what
// came back) and the write fails at once, without another try. 3 tries on time-outs.
// A pair of longs (type 5, two entries).
bool rpl_write_u32_checked(const c_rpl_peers& peers, const uint32_t (&pair)[2], uint32_t object,
                           uint32_t attribute);
// size bytes (type 3); size above 65535 cannot be sent and fails.
bool rpl_write_data_checked(const c_rpl_peers& peers, const uint8_t* bytes, uint32_t object,
                            uint32_t attribute, uint32_t size);

// Reads, 3 tries on time-outs. The byte read takes items of type 7 and 8 (cut to 8 bits), the
// short read 1, 7 and 8 (cut to 16 bits); an answer item of another type reads 0 and succeeds.
// A refusal leaves -10 (CODE 1) or -9 (other code).
bool rpl_read_u8(const c_rpl_peers& peers, uint32_t object, uint32_t attribute, uint8_t* value);
bool rpl_read_u16(const c_rpl_peers& peers, uint32_t object, uint32_t attribute, uint16_t* value);
// The data block `tag`: the answer must hold it as bytes (type 3) of exactly `size`, which are
// copied to buffer; another size leaves -10. The buffer is untouched on failure.
bool rpl_read_data(const c_rpl_peers& peers, uint32_t tag, uint8_t* buffer, uint32_t size);

// Stamps msg as a request of the calling transaction and posts it to the engine without waiting
// for an answer (fader gains written with WRNI, which the engine never answers). The result of
// the post: false when it was not delivered (status -1 or -5).
bool rpl_post_wrni(const c_rpl_peers& peers, CMsg2* msg);

// Host indications: each builds its message and posts it to the host link on the calling
// transaction. None waits.

// Posts NEST{object: msg}, msg's tag set to INDI first; msg stays the caller's.
void send_indi_up(const c_rpl_peers& peers, CMsg2* msg, uint32_t object);
// NEST{object: INDI{attribute = value}} as byte, short, long, bytes; the label as LABL text.
void send_indi_byte(const c_rpl_peers& peers, uint32_t attribute, uint32_t object, uint8_t value);
void send_indi_u16(const c_rpl_peers& peers, uint32_t attribute, uint32_t object, uint16_t value);
void send_indi_u32(const c_rpl_peers& peers, uint32_t attribute, uint32_t object, uint32_t value);
void send_indi_bytes(const c_rpl_peers& peers, uint32_t size, uint32_t attribute, uint32_t object,
                     const void* bytes);
void send_indi_label(const c_rpl_peers& peers, const char* text, uint32_t object);
// INDI{attribute = value}, not nested.
void send_top_indi_byte(const c_rpl_peers& peers, uint32_t attribute, uint8_t value);
void send_top_indi_u16(const c_rpl_peers& peers, uint32_t attribute, uint16_t value);
// Posts msg as it is to the host link; msg stays the caller's.
void send_host(const c_rpl_peers& peers, CMsg2* msg);

// Sets (or adds) item `tag` of msg as type 1, 7 or 8, the value cut to that width. Any other
// type, or no message: false.
bool msg_put_item(uint8_t type, CMsg2* msg, uint32_t value, uint32_t tag);

// Logs at level 4 "acl timeout: CCCC(OOOO.AAAA)", or "acl timeout: CCCC(OOOO)" when attribute
// is 0, each tag as its four characters, the most significant byte first.
void rpl_log_timeout(uint32_t command, uint32_t object, uint32_t attribute);
