// The host link (see uis.h): frames to and from deckhost, the reader transaction, the routing of
// host messages to their layers, and the engine's log lines as SLOG messages.
#include "mixlogic/runtime/uis.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/platform/child_link.h"
#include "common/platform/clock.h"
#include "common/platform/deadline.h"
#include "common/platform/log.h"
#include "common/platform/pipe_frame.h"
#include "mixlogic/runtime/gpio_svc.h"
#include "mixlogic/runtime/link_tags.h"
#include "mixlogic/runtime/trace.h"
#include "mixlogic/runtime/txn.h"
#include "mixlogic/runtime/txn_pool.h"

namespace {


// Show ids that stand for "no configured show": the fallbacks of the start-up show.
constexpr int32_t kShowFallback = -3;
constexpr int32_t kShowLast = -2;
// What the configuration store gives for an absent startup_show.
constexpr int32_t kShowNotSet = -4;

void ExitProcess(int status) {
    _exit(status);
}

std::atomic<uis_exit_fn> g_exit_hook{&ExitProcess};

constexpr unsigned kVmixCount = 8;
// Ramp switch inputs of a virtual mixer: pin 14 - f is the switch of fader f.
constexpr uint8_t kRampPinFirst = 9;
constexpr uint8_t kRampPinLast = 13;

// Marks txn as serving the host frame of that arrival (0: none).
void set_arrival(c_txn_dscr* txn, uint64_t seq, const time_rec& at) {
    std::lock_guard slot(txn->m_mutex);
    txn->m_arrival_seq = seq;
    txn->m_arrival_time = at;
}

uint32_t NoVmixPort(unsigned) {
    return 0;
}

std::atomic<uis_vmix_lpid_fn> g_vmix_lpid{&NoVmixPort};

// The host link the engine's log goes to (host_log_attach), as process-wide as the log sink.
std::atomic<c_uis*> s_log_link{nullptr};

// A tag made of two letters and a two-digit number: VM03, IN05.
uint32_t NumberedTag(char a, char b, unsigned n) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
           (uint32_t('0' + n / 10 % 10) << 8) | uint32_t('0' + n % 10);
}

}  // namespace

uis_exit_fn uis_set_exit_hook(uis_exit_fn hook) {
    return g_exit_hook.exchange(hook ? hook : &ExitProcess);
}

uis_vmix_lpid_fn uis_set_vmix_lpid_fn(uis_vmix_lpid_fn fn) {
    return g_vmix_lpid.exchange(fn ? fn : &NoVmixPort);
}

c_uis::c_uis(c_txn_pool& pool) : c_layer(kLayerUil, &pool) {}

c_uis::~c_uis() {
    c_uis* self = this;
    s_log_link.compare_exchange_strong(self, nullptr);
    c_uis::close();
}

c_layer* c_uis::table_layer(uint16_t id) const {
    return pool() ? pool()->get_layer(id) : nullptr;
}

bool c_uis::start_reader() {
    return pool() && pool()->start_txn(this, nullptr, nullptr);
}

bool c_uis::open() {
    if (m_open.load()) return false;
    if (!attach_link(pipe_fd_from_env())) return false;
    m_open.store(1);
    if (!start_reader()) {
        close();
        return false;
    }
    return true;
}

bool c_uis::attach_link(int fd) {
    if (fd < 0) return false;
    std::lock_guard handle(m_handle_lock);
    if (m_fd.load() >= 0) return false;
    m_failed.store(false);
    m_fd.store(fd);
    return true;
}

void c_uis::close() {
    m_open.store(0);
    std::lock_guard handle(m_handle_lock);
    const int fd = m_fd.load();
    if (fd < 0) return;
    // Reads and writes that fail from here on fail because of this close, not because the host
    // went away: they must not end the process.
    m_closing.store(true);
    shutdown(fd, SHUT_RDWR);  // a reader blocked on the link returns now
    {
        std::scoped_lock io(m_read_lock, m_write_lock);
        m_fd.store(-1);
        ::close(fd);
    }
    m_closing.store(false);
}

bool c_uis::link_valid() const {
    return m_fd.load() >= 0 && !m_failed.load();
}

void c_uis::link_failed(bool holding_write_lock) {
    // The process may end right here: the buffered traces go out first (bounded wait).
    engine_trace_flush();
    std::fflush(stdout);
    // A writer between the two sends of a frame finishes it first. A writer blocked on a full
    // link may never finish: then the link ends under it after the wait.
    // (Polled rather than a timed lock: the sanitizers do not follow the clock-based lock call.)
    std::unique_lock<std::mutex> write(m_write_lock, std::defer_lock);
    if (!holding_write_lock) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!write.try_lock() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_failed.store(true);
    const int fd = m_fd.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    g_exit_hook.load()(0);
}

bool c_uis::pipe_write_or_exit(int fd, const uint8_t* body, size_t len) {
    engine_trace_debug("%lu sending %lu bytes\n", static_cast<unsigned long>(Sys_GetMs()),
                       static_cast<unsigned long>(len));
    if (pipe_write_frame(fd, body, len, kUisMaxBody) == PipeStatus::kOk) {
        engine_trace_debug("OK!\n");
        return true;
    }
    if (!m_closing.load()) link_failed(true);
    return false;
}

bool c_uis::send_msg(CMsg2* msg) {
    if (!msg) return false;
    const size_t size = msg->GetSize();
    if (size == 0 || size > kUisMaxBody) return false;
    // Serialised outside the write lock, so writers only queue for the two sends.
    uint8_t body[kUisMaxBody];
    if (msg->Serialize(body) != size) return false;
    std::lock_guard write(m_write_lock);
    if (!link_valid()) return false;
    return pipe_write_or_exit(m_fd.load(), body, size);
}

bool c_uis::recv_msg(CMsg2* msg) {
    if (!msg) return false;
    std::lock_guard read(m_read_lock);
    if (!link_valid()) return false;
    if (pipe_read_frame(m_fd.load(), &m_read_buf) != PipeStatus::kOk) {
        if (!m_closing.load()) link_failed(false);
        return false;
    }
    if (m_read_buf.empty()) return false;
    return msg->Parse(m_read_buf.data(), m_read_buf.size()) == m_read_buf.size();
}

void c_uis::run(c_txn_dscr* txn) {
    if (!txn) return;
    txn->m_task_type = kTaskUis;
    c_attrb_lock_grp layer_grp(&m_attrb_lock);
    c_attrb_lock_grp receiver_grp(&m_receiver_lock);
    if (!layer_grp.lock_shared_timed(nullptr)) return;
    // Leaving the loop, the groups' destructors give back whatever is still held.
    for (;;) {
        if (!m_open.load() || txn_is_stopping(txn) || !link_valid()) break;
        // Taken by another reader: that one reads from now on, this one is done.
        if (!receiver_grp.try_lock_excl()) break;
        c_held_frame frame;
        const bool got = next_frame(txn, &frame);
        // Serving holds neither lock, so the layer can close and the next reader can read.
        receiver_grp.unlock(false);
        layer_grp.unlock(false);
        if (got && !txn_is_stopping(txn)) {
            // The slot next_frame saw free may have gone to another starter meanwhile: then the
            // frame goes back to the head of the queue and waits again. If another reader has
            // taken the receiver lock in the meantime, the link is read without a replacement,
            // and the frame is served here.
            bool serve = pool() && pool()->try_start_txn(this, nullptr, nullptr);
            if (!serve) {
                if (receiver_grp.try_lock_excl()) {
                    m_held.push_front(std::move(frame));
                    receiver_grp.unlock(false);
                } else {
                    serve = true;
                }
            }
            if (serve) {
                set_arrival(txn, frame.arrival_seq, frame.arrival_time);
                serve_host_msg(frame.msg.get(), txn);
                set_arrival(txn, 0, time_rec{});
            }
        }
        if (!layer_grp.lock_shared_timed(nullptr)) break;
    }
}

bool c_uis::read_frame(c_held_frame* out) {
    auto msg = std::make_unique<CMessage>(16);
    if (!recv_msg(msg.get())) return false;
    // Numbered while this reader holds the receiver lock, so the numbers follow the order in
    // which frames were read, whichever transaction serves them.
    out->arrival_seq = txn_next_arrival_seq();
    time_now(&out->arrival_time);
    if (txn_msg_is_reply(msg.get())) return false;
    out->msg = std::move(msg);
    return true;
}

void c_uis::read_waiting_frames() {
    while (m_held.size() < kUisHeldMax && link_valid()) {
        pollfd p{m_fd.load(), POLLIN, 0};
        if (p.fd < 0 || ::poll(&p, 1, 0) <= 0) return;
        // The length is there; its body follows it at once.
        c_held_frame frame;
        if (read_frame(&frame)) hold_back(std::move(frame));
    }
}

int c_uis::fader_level_channel(CMsg2* msg) {
    if (!msg || msg->Tag() != kTagWrni) return -1;
    int channel = -1;
    for (uint16_t i = 0; i < msg->Count(); ++i) {
        const CMsg2Item* item = msg->ItemAt(i);
        if (item->tag >= kTagStampAddr) continue;  // -4..-1: the stamps
        const uint32_t t = item->tag;
        const int d1 = int((t >> 8) & 0xFF) - '0';
        const int d2 = int(t & 0xFF) - '0';
        const int n = d1 * 10 + d2;
        if (channel >= 0 || (t >> 16) != ((uint32_t('F') << 8) | 'A') || d1 < 0 || d1 > 9 ||
            d2 < 0 || d2 > 9 || n < 1 || n > 64 || item->type != kMsgShort)
            return -1;
        channel = n - 1;
    }
    return channel;
}

void c_uis::hold_back(c_held_frame frame) {
    const int channel = fader_level_channel(frame.msg.get());
    if (channel >= 0) {
        for (auto it = m_held.begin(); it != m_held.end(); ++it) {
            if (fader_level_channel(it->msg.get()) != channel) continue;
            // Only one level of a channel is ever queued: the newer one goes to the back.
            m_held.erase(it);
            m_superseded.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    m_held.push_back(std::move(frame));
}

bool c_uis::next_frame(c_txn_dscr* txn, c_held_frame* out) {
    if (m_held.empty()) {
        c_held_frame frame;
        if (!read_frame(&frame)) return false;
        m_held.push_back(std::move(frame));
    }
    read_waiting_frames();
    c_txn_pool* txns = pool();
    if (!txns) return false;
    // Back-pressure: the head waits for a free slot (see the top of uis.h).
    bool waited = false;
    int64_t head_since = 0;
    while (!txns->wait_free_slot(0)) {
        if (!m_open.load() || txn_is_stopping(txn) || !link_valid() || !txns->is_open())
            return false;
        const int64_t now = int64_t(Sys_GetMs());
        if (!waited) {
            waited = true;
            head_since = now;
        }
        if (!m_slot_wait) {
            m_slot_wait = true;
            m_slot_wait_start = now;
            Log_Printf(quenda::kLogWarning, "uis: no free slot, waiting");
        }
        if (now - head_since >= kUisSlotWaitMs) {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            CMsg2* head = m_held.front().msg.get();
            const CMsg2Item* first = head->Count() > 0 ? head->ItemAt(0) : nullptr;
            char tag[16], item[16];
            Log_Printf(quenda::kLogWarning,
                       "uis: no free slot for %lld ms, dropped the host's %s{%s%s} (arrival %llu)",
                       static_cast<long long>(now - head_since),
                       fourcc_to_dump_text(head->Tag(), tag),
                       first ? fourcc_to_dump_text(first->tag, item) : "",
                       head->Count() > 1 ? ",..." : "",
                       static_cast<unsigned long long>(m_held.front().arrival_seq));
            m_held.pop_front();
            head_since = now;
            if (m_held.empty()) return false;
            continue;
        }
        // In short slices, so that frames keep coming off the link while the slots are busy.
        txns->wait_free_slot(std::min<int64_t>(kUisSlotWaitMs - (now - head_since), 20));
        read_waiting_frames();
    }
    // The episode ends once a frame with none behind it gets its slot.
    if (m_slot_wait && m_held.size() == 1) {
        m_slot_wait = false;
        Log_Printf(quenda::kLogNotice, "uis: slots free again after %lld ms",
                   static_cast<long long>(int64_t(Sys_GetMs()) - m_slot_wait_start));
    }
    *out = std::move(m_held.front());
    m_held.pop_front();
    return true;
}

uint16_t c_uis::target_layer_id(CMsg2* msg) {
    if (!msg) return kLayerAcl;
    for (uint16_t i = 0; i < msg->Count(); ++i) {
        switch (msg->ItemAt(i)->tag) {
            case kTagConf:
                return kLayerSvsr;
            case kTagGpio:
                return kLayerUil;
            case kTagShle:
            case kTagShow:
            case kTagShtb:
                return kLayerShc;
            case kTagSrle:
            case kTagSrlv:
            case kTagSrtb:
                return kLayerSsc;
            default:
                break;
        }
    }
    return kLayerAcl;
}

c_layer* c_uis::find_target_layer(CMsg2* msg) {
    return table_layer(target_layer_id(msg));
}

bool c_uis::serve_host_msg(CMsg2* msg, c_txn_dscr* txn) {
    if (!msg || !txn) return false;
    const uint16_t id = target_layer_id(msg);
    c_layer* target = table_layer(id);
    {
        std::lock_guard slot(txn->m_mutex);
        time_now(&txn->m_activity);
    }
    if (!target) {
        char tag[16];
        Log_Printf(quenda::kLogNotice, "uis: no layer %s for message %s", layer_name(id),
                   fourcc_to_dump_text(msg->Tag(), tag));
        return false;
    }
    if (!txn_serve_request(txn, msg, target)) return false;
    while (std::unique_ptr<CMsg2> reply = txn_pop_reply(txn)) send_msg(reply.get());
    return true;
}

bool c_uis::handle_msg(c_txn_dscr* txn, CMsg2* msg) {
    if (!msg) return true;
    c_layer* requester = nullptr;
    if (txn) {
        std::lock_guard slot(txn->m_mutex);
        if (txn->m_frame && txn->m_frame->outer) requester = txn->m_frame->outer->layer;
    }
    if (requester && requester->m_layer_id == kLayerGpioSvc) {
        // The GPIO side is a network peer: it may report its inputs, and nothing it sends is
        // passed on to the host.
        if (msg->Tag() == kTagIndi) on_gpio_indi(msg);
        return true;
    }
    if (msg->Find(kTagGpio)) {
        handle_gpio_write(msg);
        return true;
    }
    send_msg(msg);
    return true;
}

void c_uis::on_gpio_indi(CMsg2* msg) {
    if (!msg) return;
    for (uint16_t i = 0; i < msg->Count(); ++i) {
        const CMsg2Item* item = msg->ItemAt(i);
        if (item->type != kMsgByte) continue;
        const uint32_t key = item->tag;
        const uint8_t state = uint8_t(item->value.num);
        std::lock_guard gpio(m_gpio_mutex);
        auto [it, inserted] = m_gpio_last.try_emplace(key, state);
        if (!inserted) {
            if (it->second == state) continue;
            it->second = state;
        }
        on_gpio_input_change(key >> 8, uint8_t(key & 0xFF), state);
    }
    m_gpio_indications.fetch_add(1, std::memory_order_release);
}

void c_uis::on_gpio_input_change(uint32_t lpid, uint8_t pin, uint8_t state) {
    if (state > 1 || pin < kRampPinFirst || pin > kRampPinLast) return;
    c_layer* acl = table_layer(kLayerAcl);
    if (!acl) return;
    const uis_vmix_lpid_fn port_of = g_vmix_lpid.load();
    for (unsigned n = 1; n <= kVmixCount; ++n) {
        if (port_of(n) != lpid) continue;
        CMsg2 indi;
        indi.SetTag(kTagIndi);
        indi.SetByte(kTagRamp, state);
        CMsg2 input;
        input.SetTag(kTagNest);
        input.SetMsg(NumberedTag('I', 'N', 14u - pin), &indi);
        CMsg2 mixer;
        mixer.SetTag(kTagNest);
        mixer.SetMsg(NumberedTag('V', 'M', n), &input);
        CMsg2 request;
        request.SetTag(kTagNest);
        request.SetMsg(kTagVmix, &mixer);
        acl->post_msg(&request);
    }
}

void c_uis::handle_gpio_write(CMsg2* msg) {
    CMsg2* write = msg ? msg->GetMsg(kTagGpio) : nullptr;
    if (!write || write->Tag() != kTagWrni) return;
    const CMsg2Item* lpid_item = write->Find(kTagLpid);
    const CMsg2Item* pins = write->Find(kTagPinn);
    const CMsg2Item* values = write->Find(kTagVall);
    if (!lpid_item || !pins || !values) return;
    if (pins->type != kMsgBytes || values->type != kMsgBytes) return;
    if (pins->length != values->length || !pins->value.bytes || !values->value.bytes) return;
    const uint32_t lpid = lpid_item->type == kMsgLong ? lpid_item->value.num : 0;
    for (uint16_t i = 0; i < pins->length; ++i)
        gpio_write_attrb(lpid, pins->value.bytes[i], values->value.bytes[i]);
}

int32_t c_uis::startup_show_setting() const {
    return kShowNotSet;
}

bool c_uis::send_startup_show() {
    return request_startup_show(startup_show_setting());
}

bool c_uis::request_startup_show(int32_t first_show) {
    if (request_show(first_show)) return true;
    if (first_show == kShowLast) return false;
    if (first_show != kShowFallback && request_show(kShowFallback)) return true;
    return request_show(kShowLast);
}

bool c_uis::request_show(int32_t show_id) {
    c_layer* shc = table_layer(kLayerShc);
    if (!shc) return false;
    CMsg2 wrin;
    wrin.SetTag(kTagWrin);
    wrin.SetLong(kTagShwi, static_cast<uint32_t>(show_id));
    std::unique_ptr<CMsg2> answer = txn_request_nested(shc, kTagShow, &wrin);
    if (!answer) return false;
    CMsg2 nest;
    nest.SetTag(kTagNest);
    if (!nest.SetMsg(kTagShow, answer.get())) return false;
    post_msg(&nest);
    return true;
}

void host_log(int level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    host_log_msg(level, text);
}

void host_log_msg(int level, const char* text) {
    if (level < 0 || level > 7 || !text) return;
    CMsg2 slog(1);
    slog.SetTag(kTagSlog);
    if (!slog.SetString(kTagSlogLevel[level], text)) return;
    if (c_uis* link = s_log_link.load()) link->send_msg(&slog);
}

c_uis* host_log_attach(c_uis* link) {
    return s_log_link.exchange(link);
}

void host_log_sink(int level, const char* text) {
    if (!engine_log_enabled(level)) return;
    const c_uis* link = s_log_link.load();
    if (link && link->link_valid()) {
        host_log_msg(level, text);
        return;
    }
    std::fprintf(stderr, "<%d> %s\n", level, text ? text : "");
}

char* hex_dump(const void* data, size_t count, char (&out)[kHexDumpSize]) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t len = 0;
    for (size_t i = 0; bytes && i < count && len + 3 < kHexDumpSize; ++i) {
        out[len++] = ' ';
        out[len++] = kDigits[bytes[i] >> 4];
        out[len++] = kDigits[bytes[i] & 15];
    }
    out[len] = '\0';
    return out;
}
