// The host link: layer 1 ("uil"), the engine's end of its link to deckhost.
//
// deckhost starts the engine with one end of a local seqpacket pair (QUENDA_PIPE_FD). Every
// message from the host is read here and served on a transaction by the layer that owns it,
// chosen by the first item of the message whose tag names one (CONF the supervisor, GPIO this
// layer, show tables the show profiles, source tables the source profiles, anything else the
// console logic); the replies the serve queues are written back to the host in their order. Every
// message another layer posts here (indications, answers, show data) and every log line of the
// engine (an SLOG message, one item tag per level) goes to the host.
//
// The link is the engine's lifeline: the first read or write on it that fails flushes stdout
// and ends the process with exit code 0 (through an exit hook that in-process tests replace).
// That is how the engine follows deckhost when deckhost closes the link or ends.
//
// Frames (pipe_frame.h): a u32 little-endian length, then the body, as two messages. The engine
// writes bodies of 1 to 0xFFF8 bytes and never an empty one; it reads bodies of up to 0xFFFF
// bytes, ignores empty frames, and takes a longer announced length as a broken link (nothing
// that long is ever allocated). Once attached, the link descriptor belongs to the layer, which
// closes it in close().
//
// The GPIO service hands its network traffic up to this layer. That peer may only report its
// inputs: an indication from it goes to the GPIO handling, anything else it sends is dropped,
// and nothing it sends is passed on to the host. The GPIO handling remembers the last state
// reported per pin key and acts only on changes: a ramp switch input (pins 9 to 13, state 0 or 1)
// becomes a RAMP indication for the matching fader of every virtual mixer wired to that logic
// port, posted to the console logic. A host's GPIO write (WRNI with LPID, PINN, VALL) becomes one
// logic-port write per pin. The GPIO mutex guards the last-state map and is held while an input
// change is posted.
//
// Arrival order: the reader numbers every frame it reads (txn_next_arrival_seq, taken while it
// holds the receiver lock, so the numbers follow the read order) and the transaction serving the
// frame carries that number in m_arrival_seq for the duration of the serve. Each frame written
// leaves two trace lines on stdout through engine_trace_debug (trace.h), which never blocks, when
// the engine logs at Debug level (off by default).
//
// One reader at a time: the reader is a transaction started for this layer without a task. It
// holds the layer's attribute lock shared and the receiver lock exclusively only while it waits
// for and reads a frame; before it serves what it read it starts a replacement reader, so the
// link is read again while the message is being served, and after serving it finds the receiver
// lock taken and ends. A message stamped as a reply is read and dropped: the host answers
// nothing the engine asks.
//
// Frames held back: besides the frame it waits for, the reader takes every frame already waiting
// on the link (up to kUisHeldMax) into the held-back queue, oldest first, and serves the queue's
// head; the next reader starts with what is left. A fader level (WRNI holding exactly one FAnn
// short besides its stamps: a fader move of the host) that joins the queue takes out the level
// of the same channel still queued, so only the newest level of a channel waits to be served;
// every other frame keeps its place, and levels of different channels never merge. (The console
// logic still orders the levels it is served by their arrival.)
//
// Back-pressure: a frame is served only on a free transaction slot (its replacement reader's).
// When none is free the reader waits for one on the pool's condition, taking frames off the link
// meanwhile so that the host's writes do not stall, and logs once per episode: "uis: no free
// slot, waiting" when a reader first has to wait, and how long the episode lasted once a frame
// with none queued behind it got its slot (successive readers share one episode). A frame whose
// wait reaches kUisSlotWaitMs is dropped with a log line that names it; the next one waits
// afresh.
//
// Locking: the handle lock covers opening and closing the link; the write lock makes one whole
// frame go out at a time (frames of different transactions never interleave); the read lock
// does the same for reads. No log line is written while the write lock is held (the log sink
// writes through it).
//
// Ownership: the program's composition builds the one host link and registers it with the slot
// pool (txn_pool.h), which is how the link starts its readers and finds the layer that owns a
// message. The engine's log lines go to the host link attached as the log's destination
// (`host_log_attach`), which is process-wide as the log sink itself is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "common/platform/deadline.h"
#include "mixlogic/runtime/layer.h"

class c_txn_dscr;

// The largest body the engine writes.
inline constexpr size_t kUisMaxBody = 0xFFF8;
// Frames the reader holds back at most (see the top of this file).
inline constexpr size_t kUisHeldMax = 256;
// How long a frame may wait for a free transaction slot before it is dropped.
inline constexpr int64_t kUisSlotWaitMs = 1000;

// What the host link calls when the link fails; the real one is _exit.
using uis_exit_fn = void (*)(int status);
// Replaces the exit hook (null restores _exit); returns the previous one.
uis_exit_fn uis_set_exit_hook(uis_exit_fn hook);

// The logic-port id configured for virtual mixer 1..8 (0: none), read by the GPIO handling. The
// console logic installs the reader of its virtual mixers; until one is installed no mixer has a
// logic port. Null restores that default; returns the previous reader.
using uis_vmix_lpid_fn = uint32_t (*)(unsigned mixer);
uis_vmix_lpid_fn uis_set_vmix_lpid_fn(uis_vmix_lpid_fn fn);

class c_uis : public c_layer {
public:
    // Indications from the GPIO service handled completely so far (diagnostics, tests).
    uint32_t gpio_indications() const { return m_gpio_indications.load(std::memory_order_acquire); }
    // The link starts its readers on pool and finds the layers that own host messages there.
    explicit c_uis(c_txn_pool& pool);
    ~c_uis() override;

    // Takes the link named by QUENDA_PIPE_FD and starts the reader. False when already open,
    // when there is no link, or when no transaction is free for the reader (the layer is closed
    // again then).
    bool open() override;
    // Ends the link (a reader blocked on it returns) and closes it. A read that fails because of
    // this close is no link failure.
    void close() override;
    // GPIO traffic goes to the GPIO seams; every other message is written to the host.
    bool handle_msg(c_txn_dscr* txn, CMsg2* msg) override;
    // The reader (see the top of this file).
    void run(c_txn_dscr* txn) override;

    // Uses fd as the link without starting a reader (open's first half; tests hand in one end
    // of their own pair). False when a link is already attached or fd is negative.
    bool attach_link(int fd);
    // True while a link is attached and has not failed.
    bool link_valid() const;
    // Set when the layer is made and never cleared; the engine's entry idles while it is set.
    bool keep_running() const { return m_keep_running.load(std::memory_order_relaxed) != 0; }

    // Writes msg to the host as one frame. False, with the link untouched, when its serialised
    // size is 0 or above kUisMaxBody or no link is attached; a failed write ends the process.
    bool send_msg(CMsg2* msg);
    // Reads one frame into msg. False for an empty frame or a body that is not exactly one
    // message; a failed read ends the process.
    bool recv_msg(CMsg2* msg);
    // Serves one host message on txn through its target layer and writes every reply the serve
    // queued, in order. False when the target is not there or did not take the message.
    bool serve_host_msg(CMsg2* msg, c_txn_dscr* txn);
    // The id of the layer that owns a host message (see the top of this file).
    static uint16_t target_layer_id(CMsg2* msg);
    // The channel index (0..63) of a host fader level: a WRNI whose only item apart from the
    // stamps is FA01..FA64 holding a short. -1 for any other message.
    static int fader_level_channel(CMsg2* msg);
    // Frames taken out of the held-back queue by a newer level of their channel, and frames
    // dropped because no slot came free in time, since the layer was made (diagnostics, tests).
    uint64_t frames_superseded() const { return m_superseded.load(std::memory_order_relaxed); }
    uint64_t frames_dropped() const { return m_dropped.load(std::memory_order_relaxed); }
    // That layer's object in the supervisor's table, or null while it has none.
    c_layer* find_target_layer(CMsg2* msg);

    // Asks the show profiles for the start-up show and hands it to the host: the configured
    // show first, then the show -3, then -2. False when none was answered.
    bool send_startup_show();
    // The same sequence from a given first show: -3 goes on to -2, -2 gives up at once.
    bool request_startup_show(int32_t first_show);
    // Asks the show profiles for one show (WRIN{SHWI} nested under SHOW); when they answer,
    // writes NEST{SHOW: answer} to the host. False when nothing came back.
    bool request_show(int32_t show_id);

private:
    // A frame read from the link and not served yet.
    struct c_held_frame {
        std::unique_ptr<CMsg2> msg;
        uint64_t arrival_seq = 0;
        time_rec arrival_time{};
    };

    // The reader's part under the receiver lock: the next frame to serve, once a slot is free for
    // its replacement reader (see the top of this file). False when there is nothing to serve
    // now (a frame skipped, the link gone, the reader stopped).
    bool next_frame(c_txn_dscr* txn, c_held_frame* out);
    // Reads one frame and numbers it; false for a frame that is not one message, or a reply.
    bool read_frame(c_held_frame* out);
    // Takes the frames already waiting on the link into the queue, without blocking.
    void read_waiting_frames();
    // Queues a frame behind the others; a fader level takes out the queued one of its channel.
    void hold_back(c_held_frame frame);
    // The layer of an id in the pool's table (null before registration).
    c_layer* table_layer(uint16_t id) const;
    // Starts a reader transaction on the pool; false without a pool or a free slot.
    bool start_reader();
    // Writes one frame (with its two trace lines while those are on); on failure the link fails
    // (below).
    bool pipe_write_or_exit(int fd, const uint8_t* body, size_t len);
    // Flushes stdout, marks the link failed, ends both directions and calls the exit hook.
    // A reader's failure first waits (briefly) for a frame being written to be whole, so the
    // host never sees a frame cut in two; a writer calls it holding the write lock.
    void link_failed(bool holding_write_lock);
    // The setting general/startup_show. It lives in the configuration store, which the engine
    // does not have yet; until it does, the value is what the store gives for an absent
    // setting, -4.
    int32_t startup_show_setting() const;
    // An input indication from the GPIO service: every byte item is a pin key and its state.
    void on_gpio_indi(CMsg2* msg);
    // One input that changed (called with the GPIO mutex held).
    void on_gpio_input_change(uint32_t lpid, uint8_t pin, uint8_t state);
    // A host's logic-port write: the item GPIO holds WRNI{LPID, PINN, VALL}.
    void handle_gpio_write(CMsg2* msg);

    std::mutex m_handle_lock;            // opening and closing the link
    std::mutex m_write_lock;             // one frame written at a time
    std::mutex m_read_lock;              // one frame read at a time; guards m_read_buf
    std::atomic<int> m_fd{-1};           // the link; -1 while none is attached
    std::atomic<bool> m_failed{false};   // a read or write on the link failed
    std::atomic<bool> m_closing{false};  // close() is ending the link: failures are expected
    c_attrb_lock m_receiver_lock;        // held by the one transaction that reads the link
    std::atomic<uint8_t> m_keep_running{1};
    std::vector<uint8_t> m_read_buf;
    // Frames read and not served yet, oldest first. Only the reader that holds the receiver lock
    // touches it.
    std::deque<c_held_frame> m_held;
    // A wait for a free slot is going on (readers waited and the queue has not run empty since),
    // and when it began; guarded as m_held.
    bool m_slot_wait = false;
    int64_t m_slot_wait_start = 0;
    std::atomic<uint64_t> m_superseded{0};
    std::atomic<uint64_t> m_dropped{0};
    // Indications from the GPIO service handled so far. Indications are served on transactions
    // of their own and may overlap; the count tells when one has been taken in completely
    // (diagnostics, tests).
    std::atomic<uint32_t> m_gpio_indications{0};
    std::mutex m_gpio_mutex;                  // guards m_gpio_last
    std::map<uint32_t, uint8_t> m_gpio_last;  // pin key -> last state reported
};

// Formats a log line (at most 1023 characters; longer text is cut) and sends it to the host.
void host_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sends SLOG{LOGX..LOGD = text} for levels 0..7 to the attached host link while its link is up;
// other levels are dropped.
void host_log_msg(int level, const char* text);
// Makes link the destination of host_log, host_log_msg and host_log_sink (null: none); returns
// the previous one. A host link detaches itself when it ends.
c_uis* host_log_attach(c_uis* link);
// The engine's log sink (Log_SetSink): lines go to the host while the link is up, else to
// stderr, so nothing is lost before the link opens or after it failed. Lines above the engine's
// log level (trace.h) go nowhere.
void host_log_sink(int level, const char* text);

inline constexpr size_t kHexDumpSize = 256;
// " %02x" for each byte, as many as fit in kHexDumpSize with the terminator; returns out.
char* hex_dump(const void* data, size_t count, char (&out)[kHexDumpSize]);
