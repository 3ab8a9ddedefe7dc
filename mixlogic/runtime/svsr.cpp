// The engine supervisor: engine state, console configuration, the supervisor loop and its
// services (see svsr.h).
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

c_svsr::c_svsr(c_txn_pool& pool) : c_layer(kLayerSvsr), m_txn_pool(pool) {
    // A fresh pool is closed, so the entry is free to take.
    (void)pool.set_layer(this);
}

c_svsr::~c_svsr() = default;

// Slot 0, inside the pool's open.
bool c_svsr::open() {
    const bool services = m_cfg.enabled;
    if (services) load_engine_addr();
    {
        std::lock_guard lock(m_engine_lock);
        m_engine = c_svsr_engine{};
    }
    m_txn_pool.set_local_addr(ntohl(get_local_if_addr(htonl(m_engine_addr))));
    if (services) {
        // The connector reads its target from its configuration when it opens; the record gets
        // the address now, while the connector is closed, so that it opens toward the engine.
        if (auto* rpl = peer<c_rudp_connector>(kLayerRpl))
            rpl->set_engine_addr(m_engine_addr.load(), m_engine_port.load());
        if (!open_net()) return false;
    }
    m_open = 1;
    return true;
}

// Slot 0, inside the pool's close, once every other transaction has stopped.
void c_svsr::close() {
    close_net();
    if (auto* gpio = peer<c_gpio_svc>(kLayerGpioSvc); gpio && gpio->m_grp_net) {
        gpio->leave_grp(gpio->m_grp_net);
        gpio->m_grp_net = 0;
    }
    m_open = 0;
}

// Slot 0, at the end of the pool's open.
void c_svsr::on_pool_opened() {
    // The logic-port devices report on their group; the service hears them only once joined.
    if (auto* gpio = peer<c_gpio_svc>(kLayerGpioSvc); gpio && gpio->cfg()) {
        const uint32_t group = gpio->cfg()->group_net;
        gpio->m_grp_net = gpio->join_grp(group) ? group : 0;
    }
    if (m_cfg.enabled) start_services();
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
    if (m_txn_pool.is_open()) return;
    m_cfg = cfg;
}

void c_svsr::set_http_services(c_svsr_service* first, c_svsr_service* second) {
    if (m_txn_pool.is_open()) return;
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
    c_layer* uis = m_txn_pool.get_layer(kLayerUil);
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
    c_uis* uis = peer<c_uis>(kLayerUil);
    if (uis && uis->m_open.load() && txn_current()) uis->send_startup_show();
}

bool c_svsr::handle_supv(CMsg2* msg) {
    svsr_supv_indi indi;
    if (!svsr_parse_supv(msg, &indi)) return false;
    if (!m_console.configured() || indi.enip != m_engine_addr.load()) return false;
    const uint32_t local = ntohl(get_local_if_addr(htonl(m_engine_addr.load())));
    if (local) m_txn_pool.set_local_addr(local);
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

void c_svsr::set_console_hooks(svsr_console_hooks hooks) {
    std::lock_guard lock(m_hooks_lock);
    m_hooks = std::move(hooks);
}

svsr_console_hooks c_svsr::console_hooks() {
    std::lock_guard lock(m_hooks_lock);
    return m_hooks;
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
    c_layer* rpl = m_txn_pool.get_layer(kLayerRpl);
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
    if (!m_txn_pool.is_open() || !m_open.load()) return false;
    // The loop is the socket's only user: end it before the socket changes under it.
    m_txn_pool.cancel_txn(&m_loop_id);
    bool ok = false;
    {
        std::lock_guard receiver(m_receiver);
        close_net();
        ok = open_net();
    }
    m_txn_pool.start_txn(this, nullptr, &m_loop_id);
    return ok;
}

bool c_svsr::start_services() {
    for (int i = 0; i < 2; ++i) {
        if (!m_http[i]) continue;
        m_http[i]->set_port(m_cfg.http_ports[i]);
        m_txn_pool.start_txn(this, std::make_unique<c_http_svc_task_dscr>(m_http[i]),
                             &m_task_ids[i]);
    }
    m_txn_pool.start_txn(this, std::make_unique<c_net_if_link_watch_task_dscr>(), &m_task_ids[2]);
    std::string parent = m_cfg.ctl_parent_dir;
    if (parent.empty()) parent = std::string(Sys_DataFolder()) + "/exchange";
    m_txn_pool.start_txn(this, std::make_unique<c_task_describer>(parent, m_cfg.ctl_port, this),
                         &m_task_ids[3]);
    m_txn_pool.start_txn(this, std::make_unique<c_ntp_client_task_dscr>(this), &m_ntp_task_id);
    return m_txn_pool.start_txn(this, nullptr, &m_loop_id);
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
