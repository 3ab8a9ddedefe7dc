// The supervisor's slot table: building and taking down the transaction slots, the free list,
// the busy count, starting transactions, cancelling them by stored id, and the layer table
// (see svsr.h).
//
// The supervisor mutex is never held across anything that waits for a slot thread (a start
// handshake, a join, a layer's open or close): slot threads need it to give themselves back.
// Open and close mark the supervisor busy instead, so that a second open or close is refused
// while the first one runs without the mutex.
#include "mixlogic/runtime/svsr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "mixlogic/runtime/link_tags.h"
#include "common/net/net.h"
#include "common/platform/data_folder.h"
#include "common/platform/local_if.h"
#include "mixlogic/runtime/gpio_svc.h"
#include "mixlogic/runtime/rudp_connector.h"
#include "mixlogic/runtime/svsr_store.h"
#include "mixlogic/runtime/svsr_tasks.h"
#include "mixlogic/runtime/trace.h"
#include "mixlogic/runtime/uis.h"

c_svsr g_svsr;

namespace {

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

c_svsr::c_svsr() : c_layer(kLayerSvsr) {
    m_layers[kLayerSvsr] = this;
}

c_svsr::~c_svsr() {
    close();
}

bool c_svsr::set_layer(c_layer* layer) {
    if (!layer) return false;
    const uint16_t id = layer->m_layer_id;
    if (id == kLayerSvsr || id == kLayerRsc || id >= kLayerCount) return false;
    std::lock_guard lock(m_mutex);
    if (m_open || m_busy) return false;
    m_layers[id] = layer;
    return true;
}

bool c_svsr::clear_layer(uint16_t id) {
    if (id == kLayerSvsr || id >= kLayerCount) return false;
    std::lock_guard lock(m_mutex);
    if (m_open || m_busy) return false;
    m_layers[id] = nullptr;
    return true;
}

c_layer* c_svsr::get_layer(uint32_t id) {
    if (id >= kLayerCount) return nullptr;
    std::lock_guard lock(m_mutex);
    return m_layers[id];
}

uint32_t c_svsr::busy_count() {
    std::lock_guard lock(m_mutex);
    return m_busy_count;
}

c_txn_dscr* c_svsr::get_txn_dscr(uint32_t index) {
    std::lock_guard lock(m_mutex);
    if (!m_open || index >= kTxnSlots || !m_slots) return nullptr;
    return &m_slots[index];
}

bool c_svsr::open() {
    Sys_SetThreadPriority(SysThreadPriority::kAboveNormal);
    bool services = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_open || m_busy) return false;
        services = m_cfg.enabled;
    }
    if (services) load_engine_addr();
    {
        std::lock_guard lock(m_engine_lock);
        m_engine = c_svsr_engine{};
    }
    c_txn_dscr* slot0 = nullptr;
    c_layer* layers[kLayerCount];
    bool threads_ok = true;
    {
        std::lock_guard lock(m_mutex);
        if (m_open || m_busy) return false;
        auto slots = std::make_unique<c_txn_dscr[]>(kTxnSlots);
        for (unsigned n = 0; n < kTxnSlots; ++n) {
            slots[n].m_next_free = n + 1 < kTxnSlots ? &slots[n + 1] : nullptr;
            if (!slots[n].init(uint16_t(n))) {
                // No thread exists yet, so shutting down under the mutex cannot wait for one.
                for (unsigned k = n; k-- > 0;) slots[k].shutdown();
                return false;
            }
        }
        slots[0].m_next_free = nullptr;
        m_free = &slots[1];

        slot0 = &slots[0];
        {
            std::lock_guard slot_lock(slot0->m_mutex);
            slot0->m_task_type = kTaskTxn0;
            slot0->m_layer = nullptr;
            slot0->m_task.reset();
            // Slot 0 gets a base frame for the supervisor so that the main thread can send
            // requests and take their replies like any other transaction.
            slot0->m_base_frame.address = 0;
            slot0->m_base_frame.layer = this;
            slot0->m_base_frame.outer = nullptr;
            slot0->m_frame = &slot0->m_base_frame;
            slot0->m_stop = 0;
            slot0->m_stoppable = 0;
            slot0->m_waiting = 0;
            slot0->m_thread_id = long(gettid());
            slot0->m_busy = 1;
        }
        m_busy_count = 1;
        m_slots = std::move(slots);
        for (unsigned id = 0; id < kLayerCount; ++id) layers[id] = m_layers[id];

        m_local_addr = ntohl(get_local_if_addr(htonl(m_engine_addr)));

        m_open = 1;  // start_txn works from here on
        for (unsigned n = 1; n < kTxnSlots; ++n) {
            if (!m_slots[n].start_thread()) {
                m_open = 0;
                threads_ok = false;
                break;
            }
        }
        m_busy = 1;
    }
    txn_set_current(slot0);
    // The connector reads its target from its configuration when it opens; the record gets the
    // address now, while the connector is closed, so that it opens toward the engine.
    if (services && threads_ok) {
        if (auto* rpl = dynamic_cast<c_rudp_connector*>(layers[kLayerRpl]))
            rpl->set_engine_addr(m_engine_addr.load(), m_engine_port.load());
    }

    if (!threads_ok || (services && !open_net())) {
        stop_all_and_wait(true);
        teardown_slots();
        return false;
    }

    for (unsigned id = 1; id < kLayerCount; ++id) {
        if (!layers[id] || layers[id]->open()) continue;
        for (unsigned k = id; k-- > 1;)
            if (layers[k]) layers[k]->close();
        stop_all_and_wait(true);
        if (services) close_net();
        teardown_slots();
        return false;
    }

    // The logic-port devices report on their group; the service hears them only once joined.
    if (auto* gpio = dynamic_cast<c_gpio_svc*>(layers[kLayerGpioSvc]); gpio && gpio->cfg()) {
        const uint32_t group = gpio->cfg()->group_net;
        gpio->m_grp_net = gpio->join_grp(group) ? group : 0;
    }

    {
        std::lock_guard lock(m_mutex);
        m_busy = 0;
    }
    if (services) start_services();
    return true;
}

void c_svsr::close() {
    c_layer* layers[kLayerCount];
    {
        std::lock_guard lock(m_mutex);
        if (!m_open || m_busy) return;
        m_busy = 1;
        for (unsigned id = 0; id < kLayerCount; ++id) layers[id] = m_layers[id];
    }
    // The host link goes first: its reader may be blocked on the link, where no stop reaches
    // it; closing the link ends that read.
    if (layers[kLayerUil]) layers[kLayerUil]->close();
    stop_all_and_wait(true);
    close_net();
    if (auto* gpio = dynamic_cast<c_gpio_svc*>(layers[kLayerGpioSvc]); gpio && gpio->m_grp_net) {
        gpio->leave_grp(gpio->m_grp_net);
        gpio->m_grp_net = 0;
    }
    for (unsigned id = kLayerUil + 1; id < kLayerCount; ++id)
        if (layers[id]) layers[id]->close();
    teardown_slots();
}

void c_svsr::stop_all_and_wait(bool empty_free_list) {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_busy_count <= 1) {
                if (empty_free_list) m_free = nullptr;
                return;
            }
            for (unsigned n = 1; n < kTxnSlots; ++n) m_slots[n].stop(true);
        }
        pause_ms(10);
    }
}

void c_svsr::teardown_slots() {
    {
        std::lock_guard lock(m_mutex);
        m_open = 0;
        m_free = nullptr;
    }
    c_txn_dscr* slot0 = &m_slots[0];
    if (txn_current() == slot0) txn_set_current(nullptr);
    std::deque<std::unique_ptr<CMsg2>> left;
    {
        std::lock_guard slot_lock(slot0->m_mutex);
        left.swap(slot0->m_base_frame.replies);
        slot0->m_frame = nullptr;
        slot0->m_busy = 0;
        slot0->m_task_type = 0;
        slot0->m_thread_id = 0;
    }
    left.clear();
    for (unsigned n = 0; n < kTxnSlots; ++n) m_slots[n].shutdown();

    std::unique_ptr<c_txn_dscr[]> slots;
    {
        std::lock_guard lock(m_mutex);
        slots = std::move(m_slots);
        m_busy_count = 0;
        m_busy = 0;
    }
}

bool c_svsr::start_txn(c_layer* layer, std::unique_ptr<c_txn_dscr::c_task_dscr> task,
                       uint32_t* out_id) {
    c_txn_dscr* slot = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_open && m_free) {
            slot = m_free;
            m_free = slot->m_next_free;
            slot->m_next_free = nullptr;
            ++m_busy_count;
        }
    }
    if (!slot) {
        if (c_txn_dscr* self = txn_current()) {
            std::lock_guard lock(self->m_mutex);
            self->m_status = kTxnNoSlot;
        }
        pause_ms(5);
        engine_trace("!\n");
        return false;
    }
    if (!slot->start(layer, std::move(task), out_id)) {
        engine_trace("c_svsr::start_txn : txn_dscr->start failed\n");
        std::lock_guard lock(m_mutex);
        slot->m_next_free = m_free;
        m_free = slot;
        --m_busy_count;
        return false;
    }
    return true;
}

void c_svsr::slot_done(c_txn_dscr* slot, bool give_back) {
    std::lock_guard lock(m_mutex);
    if (!m_open) return;
    if (give_back) {
        slot->m_next_free = m_free;
        m_free = slot;
    }
    --m_busy_count;
}

bool c_svsr::cancel_txn(uint32_t* stored_id) {
    if (!stored_id) return false;
    c_txn_dscr* self = txn_current();
    std::lock_guard lock(m_mutex);
    const uint32_t id = *stored_id;
    const uint32_t index = id & kTxnSlotMask;
    if (self && index == self->m_slot) return false;
    if (!m_open || index >= kTxnSlots || !m_slots) return false;
    c_txn_dscr& slot = m_slots[index];
    std::lock_guard slot_lock(slot.m_mutex);
    // Slot 0 has no slot thread and is never cancelled: an empty stored id (0) names it.
    if (!slot.m_initialised || !slot.m_busy || !slot.m_thread || slot.m_id != id) return false;
    slot.m_stop = 1;
    if (slot.m_waiting && slot.m_stoppable) {
        slot.m_waiting = 0;
        slot.m_event.Set();
    }
    *stored_id = 0;
    return true;
}

void c_svsr::clear_own_txn_id(uint32_t* stored_id) {
    c_txn_dscr* self = txn_current();
    if (!self || !stored_id) return;
    self->m_task_type = 0;
    self->m_task_arg = 0;
    std::lock_guard lock(m_mutex);
    if (*stored_id == self->m_id) {
        *stored_id = 0;
        return;
    }
    std::lock_guard slot_lock(self->m_mutex);
    self->m_status = kTxnStopped;
}

// ---------------------------------------------------------------------------------------------
// The network side: engine state, console configuration, the supervisor loop and its services.

namespace {


constexpr uint32_t kSvsrGroup = 0xEFC0FF03u;  // 239.192.255.3, host order
constexpr uint16_t kEnginePortDefault = 5003;
constexpr uint16_t kNtpPortDefault = 123;
constexpr uint32_t kLoopWaitCapMs = 250;  // the loop sees a stop within this

const char* const kNodeGeneral = "general";
const char* const kNodeNtp = "general/NTP";

// CONF and SUPV carry an address as a 32-bit value whose low byte is the first octet.
uint32_t wire_addr_from_host(uint32_t h) {
    return ((h >> 24) & 0xFF) | ((h >> 8) & 0xFF00) | ((h << 8) & 0xFF0000) | (h << 24);
}
uint32_t host_addr_from_wire(uint32_t w) {
    return wire_addr_from_host(w);  // the swap is its own inverse
}
std::string dotted_from_wire(uint32_t w) {
    char text[32];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", (unsigned long)(w & 0xFF),
                  (unsigned long)((w >> 8) & 0xFF), (unsigned long)((w >> 16) & 0xFF),
                  (unsigned long)(w >> 24));
    return text;
}

// The address part of a stored address setting as a CONF value; 0 when none parses.
uint32_t stored_addr_as_wire(const char* node, const char* name, uint16_t def_port) {
    std::string text;
    if (!svsr_store().get_str(node, name, &text) || text.size() > 255) return 0;
    NetAddr addr{};
    if (!Net_ParseAddr(text.c_str(), &addr, def_port)) return 0;
    return wire_addr_from_host(ntohl(addr.addr));
}

const CMsg2Item* typed_item(CMsg2* msg, uint32_t tag, uint8_t type) {
    const CMsg2Item* item = msg ? msg->Find(tag) : nullptr;
    return item && item->type == type ? item : nullptr;
}

}  // namespace

bool svsr_parse_supv(CMsg2* msg, svsr_supv_indi* out) {
    if (!msg || !out || msg->Tag() != kTagNest) return false;
    const CMsg2Item* supv = typed_item(msg, kTagSupv, kMsgNested);
    CMsg2* indi = supv ? supv->value.msg : nullptr;
    if (!indi || indi->Tag() != kTagIndi) return false;
    const CMsg2Item* stat = indi->Find(kTagStat);
    const CMsg2Item* enip = typed_item(indi, kTagEnip, kMsgLong);
    if (!stat || !enip) return false;
    svsr_supv_indi r;
    if (stat->type == kMsgByte) {
        r.has_state = true;
        r.state = uint8_t(stat->value.num);
    } else if (stat->type == kMsgBytes && stat->length >= 2 && stat->value.bytes) {
        r.has_state = true;
        r.state = stat->value.bytes[0];
        r.has_sub_state = true;
        r.sub_state = stat->value.bytes[1];
    }
    r.enip = host_addr_from_wire(enip->value.num);
    if (const CMsg2Item* ssip = typed_item(indi, kTagSsip, kMsgLong)) {
        r.has_ssip = true;
        r.ssip = host_addr_from_wire(ssip->value.num);
    }
    *out = r;
    return true;
}

svsr_engine_step c_svsr_engine::on_indi(const svsr_supv_indi& indi, uint32_t local_addr,
                                        bool silent) {
    svsr_engine_step step;
    const uint8_t prev = state;
    uint8_t next = indi.has_state ? indi.state : state;
    if (indi.has_sub_state) sub_state = indi.sub_state;
    if (next == 6) step.send_init = true;
    if (next == 9) {
        const bool names_us = indi.has_ssip && indi.ssip == local_addr;
        if (prev != 0 && indi.has_ssip) ours = names_us;
        if (names_us) {
            if (registered && prev != 9) step.restore = true;
            if (!registered) {
                registered = true;
                step.first_registration = true;
            }
        }
        if (prev == 0 || !ours) {
            next = 6;  // claim the engine for this console first
            step.send_init = true;
        }
    }
    if ((next != prev || silent) && (ours || next != 9)) {
        step.send_host_state = true;
        step.host_state = next;
    }
    state = next;
    return step;
}

uint32_t c_svsr_timers::wait_ms() const {
    const uint64_t now = m_clock.NowMs();
    uint64_t wait = m_next_poll > now ? m_next_poll - now : 0;
    if (m_silence_deadline > now && m_silence_deadline - now < wait)
        wait = m_silence_deadline - now;
    return uint32_t(wait);
}

void c_svsr::set_service_cfg(const svsr_service_cfg& cfg) {
    std::lock_guard lock(m_mutex);
    if (m_open || m_busy) return;
    m_cfg = cfg;
}

void c_svsr::set_http_services(c_svsr_service* first, c_svsr_service* second) {
    std::lock_guard lock(m_mutex);
    if (m_open || m_busy) return;
    m_http[0] = first;
    m_http[1] = second;
}

void c_svsr::set_host_sink(std::function<void(CMsg2*)> sink) {
    m_host_sink = std::move(sink);
}

void c_svsr::send_to_host(CMsg2* msg) {
    if (m_host_sink) {
        m_host_sink(msg);
        return;
    }
    c_layer* uis = get_layer(kLayerUil);
    // The host link serves a message on the calling transaction; without one nobody can.
    if (uis && uis->m_open.load() && txn_current()) uis->post_msg(msg);
}

void c_svsr::send_host_state(uint8_t state) {
    CMsg2 indi;
    indi.SetTag(kTagIndi);
    indi.SetByte(kTagStat, state);
    CMsg2 nest;
    nest.SetTag(kTagNest);
    nest.SetMsg(kTagSupv, &indi);
    send_to_host(&nest);
}

void c_svsr::send_to_engine(CMsg2* msg) {
    const uint32_t addr = m_engine_addr.load();
    if (!addr || !msg) return;
    CMessage out;
    out.Assign(*msg);
    out.m_ack = 0;
    std::lock_guard lock(m_net_lock);
    if (!m_rudp.IsOpen()) return;
    m_rudp.SendMsg(&out, RUdpDest{addr, m_cfg.engine_svsr_port});
}

void c_svsr::send_init() {
    const uint8_t mode = m_console.surround_enabled() ? 1 : 2;
    CMsg2 wrin;
    wrin.SetTag(kTagWrin);
    wrin.SetByte(kTagCmnd, 4);
    wrin.SetLong(kTagSsip, wire_addr_from_host(local_addr()));
    wrin.SetLong(kTagQide, wire_addr_from_host(m_engine_addr.load()));
    wrin.SetShort(kTagAppt, 2);
    wrin.SetShort(kTagAmxm, mode);
    wrin.SetShort(kTagAmtm, mode);
    CMsg2 nest;
    nest.SetTag(kTagNest);
    nest.SetMsg(kTagSupv, &wrin);
    send_to_engine(&nest);
}

void c_svsr::request_startup_show() {
    m_startup_requests.fetch_add(1);
    c_layer* uis = get_layer(kLayerUil);
    if (uis == &g_uis && g_uis.m_open.load() && txn_current()) g_uis.send_startup_show();
}

bool c_svsr::handle_supv(CMsg2* msg) {
    svsr_supv_indi indi;
    if (!svsr_parse_supv(msg, &indi)) return false;
    if (!m_console.configured() || indi.enip != m_engine_addr.load()) return false;
    const uint32_t local = ntohl(get_local_if_addr(htonl(m_engine_addr.load())));
    if (local) m_local_addr = local;
    svsr_engine_step step;
    {
        // Held exclusively while the state changes and released as modified, which wakes every
        // wait_engine_ready. Without a transaction on this thread no lock can be taken (nobody
        // could wait for this change either way but through a later one); the state still
        // changes under the engine mutex.
        c_attrb_lock_grp status_grp(&m_engine_status_lock);
        const bool held = txn_current() && status_grp.lock_excl();
        {
            std::lock_guard lock(m_engine_lock);
            // The loop rearms the silence deadline after this; a message that ends a silence is
            // reported even when the state is unchanged.
            step = m_engine.on_indi(indi, local_addr(), m_silent.load());
        }
        if (held) status_grp.unlock(true);
    }
    if (step.send_init) send_init();
    if (step.send_host_state) send_host_state(step.host_state);
    const svsr_console_hooks hooks = console_hooks();
    if (step.first_registration) {
        request_startup_show();
        if (hooks.restore_maps) hooks.restore_maps();
    }
    if (step.restore) {
        m_restore_requests.fetch_add(1);
        if (hooks.restore) hooks.restore();
    }
    return true;
}

bool c_svsr::engine_ready() {
    std::lock_guard lock(m_engine_lock);
    return m_engine.state == 9 && m_engine.ours;
}

bool c_svsr::wait_engine_ready() {
    c_txn_dscr* txn = txn_current();
    if (!txn) return engine_ready();
    // Stoppable for the wait only: the caller may sit in a section that must not be cut short.
    struct stoppable_scope {
        c_txn_dscr* txn;
        uint8_t saved;
        ~stoppable_scope() { txn->m_stoppable.store(saved); }
    } scope{txn, txn->m_stoppable.exchange(1)};

    c_attrb_lock_grp grp(&m_engine_status_lock);
    // The first look is taken holding the lock shared, so that the group's grant records the
    // change count the look saw: any change after it ends the next wait_modified at once.
    if (!grp.lock_shared_timed(nullptr)) return false;
    for (;;) {
        const bool ready = engine_ready();
        grp.unlock(false);
        if (ready) return true;
        // A stop that came before the wait would find nobody waiting to wake.
        if (txn_is_stopping(txn)) {
            std::lock_guard slot(txn->m_mutex);
            txn->m_status = kTxnStopped;
            return false;
        }
        if (!grp.wait_modified()) return false;
    }
}

namespace {

std::atomic<void (*)()> g_hook_restore{nullptr};
std::atomic<void (*)()> g_hook_restore_maps{nullptr};

}  // namespace

void svsr_set_console_hooks(const svsr_console_hooks& hooks) {
    g_hook_restore.store(hooks.restore);
    g_hook_restore_maps.store(hooks.restore_maps);
}

svsr_console_hooks c_svsr::console_hooks() {
    return svsr_console_hooks{g_hook_restore.load(), g_hook_restore_maps.load()};
}

c_svsr_engine c_svsr::engine() {
    std::lock_guard lock(m_engine_lock);
    return m_engine;
}

void c_svsr::load_engine_addr() {
    std::string text;
    NetAddr addr{};
    if (!svsr_store().get_str(kNodeGeneral, "engine_addr", &text) || text.size() > 255 ||
        !Net_ParseAddr(text.c_str(), &addr, kEnginePortDefault)) {
        m_engine_addr = 0;
        m_engine_port = kEnginePortDefault;
        return;
    }
    m_engine_addr = ntohl(addr.addr);
    m_engine_port = addr.port;
}

bool c_svsr::load_ntp_cfg() {
    uint8_t status = 0, server = 0;
    if (svsr_store().get_int(kNodeNtp, "active", 0) != 0) {
        if (stored_addr_as_wire(kNodeNtp, "address", kNtpPortDefault)) {
            server = 1;
        } else if (stored_addr_as_wire(kNodeNtp, "backup", kNtpPortDefault)) {
            server = 2;
        }
        status = server ? 1 : 0;
    }
    m_ntp_status = status;
    m_ntp_server = server;
    CMsg2 indi;
    indi.SetTag(kTagIndi);
    indi.SetByte(kTagNtps, status);
    CMsg2 nest;
    nest.SetTag(kTagNest);
    nest.SetMsg(kTagConf, &indi);
    send_to_host(&nest);
    return status != 0;
}

bool c_svsr::update_if_cfg(c_layer* layer) {
    engine_trace("c_svsr::update_if_cfg: updating if %s\n", layer_name(kLayerRpl));
    c_layer* rpl = get_layer(kLayerRpl);
    if (layer && layer == rpl) return false;
    engine_trace("c_svsr::update_if_cfg: restarting if %s\n", layer_name(kLayerRpl));
    if (c_txn_dscr* self = txn_current()) txn_notify_started(self);
    engine_trace("c_svsr::update_if_cfg: updating if %s\n", layer_name(kLayerRpl));
    // The connector takes the address from its configuration record, which load_engine_addr
    // has only noted here: hand it over, restarting the connector toward it.
    if (auto* conn = dynamic_cast<c_rudp_connector*>(rpl))
        return conn->set_engine_addr(m_engine_addr.load(), m_engine_port.load()) &&
               conn->m_open.load() != 0;
    return rpl ? rpl->restart() : false;
}

void c_svsr::reload_after_load() {
    load_engine_addr();
    update_if_cfg(this);
    if (engine().ours) request_startup_show();
}

void c_svsr::note_ctl_service(uint16_t port, const std::string& exchange_dir) {
    std::lock_guard lock(m_ctl_lock);
    m_ctl_dir = exchange_dir;
    m_ctl_port = port;
}

std::string c_svsr::ctl_exchange_dir() {
    std::lock_guard lock(m_ctl_lock);
    return m_ctl_dir;
}

uint16_t c_svsr::http_port(int which) const {
    return which >= 0 && which < 2 && m_http[which] ? m_http[which]->bound_port() : 0;
}

uint16_t c_svsr::svsr_port() {
    return m_bound_svsr_port.load();
}

std::unique_ptr<CMsg2> c_svsr::handle_conf(CMsg2* conf) {
    if (!conf) return nullptr;
    auto answer = std::make_unique<CMsg2>();
    answer->SetTag(kTagIndi);
    c_cfg_store& store = svsr_store();

    if (conf->Tag() == kTagRead) {
        for (uint16_t i = 0; i < conf->Count(); ++i) {
            const uint32_t tag = conf->ItemAt(i)->tag;
            switch (tag) {
                case kTagEnga:
                    answer->SetLong(
                        tag, stored_addr_as_wire(kNodeGeneral, "engine_addr", kEnginePortDefault));
                    break;
                case kTagNtpa:
                    answer->SetLong(tag, stored_addr_as_wire(kNodeNtp, "address", kNtpPortDefault));
                    break;
                case kTagNtpb:
                    answer->SetLong(tag, stored_addr_as_wire(kNodeNtp, "backup", kNtpPortDefault));
                    break;
                case kTagNtpn:
                    answer->SetByte(tag, ntp_server());
                    break;
                case kTagNtpo:
                    answer->SetByte(tag, store.get_int(kNodeNtp, "active", 0) != 0);
                    break;
                case kTagNtps:
                    answer->SetByte(tag, ntp_status());
                    break;
                case kTagNtpt:
                    answer->SetShort(tag, uint16_t(store.get_int(kNodeNtp, "tz_shift", 0)));
                    break;
                case kTagSurr:
                    answer->SetByte(tag, m_console.surround_enabled() ? 1 : 0);
                    break;
                default:
                    break;
            }
        }
        if (!answer->Count()) return nullptr;
        return answer;
    }
    if (conf->Tag() != kTagWrin && conf->Tag() != kTagWrni) return nullptr;

    bool ntp_changed = false;
    bool console_changed = false;
    if (const CMsg2Item* it = typed_item(conf, kTagNtpa, kMsgLong)) {
        store.set_str(kNodeNtp, "address", dotted_from_wire(it->value.num));
        answer->SetLong(kTagNtpa, it->value.num);
        ntp_changed = true;
    }
    if (const CMsg2Item* it = typed_item(conf, kTagNtpb, kMsgLong)) {
        store.set_str(kNodeNtp, "backup", dotted_from_wire(it->value.num));
        answer->SetLong(kTagNtpb, it->value.num);
        ntp_changed = true;
    }
    if (const CMsg2Item* it = typed_item(conf, kTagNtpo, kMsgByte)) {
        store.set_int(kNodeNtp, "active", it->value.num != 0);
        answer->SetByte(kTagNtpo, store.get_int(kNodeNtp, "active", 0) != 0);
        ntp_changed = true;
    }
    if (const CMsg2Item* it = typed_item(conf, kTagNtpt, kMsgShort)) {
        store.set_int(kNodeNtp, "tz_shift", int16_t(it->value.num));
        answer->SetShort(kTagNtpt, uint16_t(store.get_int(kNodeNtp, "tz_shift", 0)));
        ntp_changed = true;
    }
    if (typed_item(conf, kTagCmsk, kMsgString)) {
        if (const char* text = conf->GetString(kTagCmsk)) {
            m_console.set_channels(text);
            answer->SetString(kTagCmsk, text);
            console_changed = true;
        }
    }
    if (const CMsg2Item* it = typed_item(conf, kTagPhon, kMsgNested)) {
        m_console.set_phones(it->value.msg);
        console_changed = true;
    }
    if (const CMsg2Item* it = typed_item(conf, kTagSurr, kMsgByte)) {
        m_console.set_surround(it->value.num != 0);
        answer->SetByte(kTagSurr, m_console.surround_enabled() ? 1 : 0);
    }
    if (const CMsg2Item* it = typed_item(conf, kTagEnga, kMsgLong)) {
        store.set_str(kNodeGeneral, "engine_addr", dotted_from_wire(it->value.num));
        answer->SetLong(kTagEnga, it->value.num);
        load_engine_addr();
        update_if_cfg(this);
    }
    if (ntp_changed) load_ntp_cfg();
    if (console_changed) after_console_config();
    if (conf->Tag() == kTagWrni || !answer->Count()) return nullptr;
    return answer;
}

void c_svsr::after_console_config() {
    m_console.commit();
    if (engine().registered) request_startup_show();
}

bool c_svsr::handle_msg(c_txn_dscr* txn, CMsg2* msg) {
    (void)txn;
    if (!msg) return false;
    // Engine state is taken only from the supervisor's own port (the loop), which is also the
    // only sender on that port; the host's requests carry the configuration.
    bool handled = false;
    if (msg->Tag() == kTagNest) {
        if (const CMsg2Item* it = typed_item(msg, kTagConf, kMsgNested)) {
            std::unique_ptr<CMsg2> answer = handle_conf(it->value.msg);
            if (answer) txn_reply_nested(kTagConf, answer.get());
            handled = true;
        }
    }
    return handled;
}

bool c_svsr::open_net() {
    std::lock_guard lock(m_net_lock);
    if (!m_rudp.Open(true, m_cfg.svsr_port)) return false;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(m_rudp.Socket().Handle(), reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        m_bound_svsr_port = ntohs(sa.sin_port);
    m_joined_group = m_rudp.Socket().JoinMcastGroup(htonl(kSvsrGroup)) ? kSvsrGroup : 0;
    m_rudp.Socket().SetMulticastLoop(true);
    return true;
}

void c_svsr::close_net() {
    std::lock_guard lock(m_net_lock);
    if (m_joined_group) m_rudp.Socket().LeaveMcastGroup(htonl(m_joined_group));
    m_joined_group = 0;
    m_rudp.Close();
    m_bound_svsr_port = 0;
}

bool c_svsr::restart() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_open || m_busy) return false;
    }
    // The loop is the socket's only user: end it before the socket changes under it.
    cancel_txn(&m_loop_id);
    bool ok = false;
    {
        std::lock_guard receiver(m_receiver);
        close_net();
        ok = open_net();
    }
    start_txn(this, nullptr, &m_loop_id);
    return ok;
}

bool c_svsr::start_services() {
    for (int i = 0; i < 2; ++i) {
        if (!m_http[i]) continue;
        m_http[i]->set_port(m_cfg.http_ports[i]);
        start_txn(this, std::make_unique<c_http_svc_task_dscr>(m_http[i]), &m_task_ids[i]);
    }
    start_txn(this, std::make_unique<c_net_if_link_watch_task_dscr>(), &m_task_ids[2]);
    std::string parent = m_cfg.ctl_parent_dir;
    if (parent.empty()) parent = std::string(Sys_DataFolder()) + "/exchange";
    start_txn(this, std::make_unique<c_task_describer>(parent, m_cfg.ctl_port, this),
              &m_task_ids[3]);
    start_txn(this, std::make_unique<c_ntp_client_task_dscr>(this), &m_ntp_task_id);
    return start_txn(this, nullptr, &m_loop_id);
}

void c_svsr::run(c_txn_dscr* txn) {
    if (!txn) return;
    if (txn->m_task) {
        txn->m_task->run();
        return;
    }
    supervisor_loop(txn);
}

void c_svsr::supervisor_loop(c_txn_dscr* txn) {
    txn->m_task_type = kTaskSvsr;
    txn_notify_started(txn);
    std::unique_lock receiver(m_receiver, std::try_to_lock);
    if (!receiver.owns_lock()) return;  // another loop is the receiver
    c_svsr_timers timers(*m_clock);
    CMsg2 poll_read;
    poll_read.SetTag(kTagRead);
    poll_read.SetByte(kTagStat, 1);
    while (!txn_is_stopping(txn) && !txn->m_stop.load()) {
        if (timers.poll_due()) {
            poll_read.SetLong(kTagQide, wire_addr_from_host(m_engine_addr.load()));
            CMsg2 nest;
            nest.SetTag(kTagNest);
            nest.SetMsg(kTagSupv, &poll_read);
            send_to_engine(&nest);
            timers.rearm_poll();
        }
        const bool silent = timers.silent();
        m_silent = silent;
        if (silent) send_host_state(0);
        {
            std::lock_guard lock(m_net_lock);
            if (!m_rudp.IsOpen()) break;
        }
        // The wait runs in short steps so that a stop is seen promptly. Receiving does not take
        // m_net_lock: the socket changes only while no loop runs (restart and close end it
        // first), and every send on it is made by this loop.
        const uint64_t until = m_clock->NowMs() + timers.wait_ms();
        for (;;) {
            const uint64_t now = m_clock->NowMs();
            const uint32_t step =
                uint32_t(std::min<uint64_t>(until > now ? until - now : 0, kLoopWaitCapMs));
            CMessage msg;
            // Only engine state is taken from the network: CONF comes from the host alone.
            if (m_rudp.ReceiveMsg(int32_t(step), &msg) && handle_supv(&msg)) {
                timers.rearm_silence();
                break;
            }
            if (m_clock->NowMs() >= until || txn->m_stop.load()) break;
        }
    }
}
