// Scaffolding for the channel switching, preview and fader tests: the raw peers of rpl_support.h
// made to behave like a mixing engine, a logic-port device and a host that keep answering on
// their own, each keeping a time-stamped log of what it got, and a reset of the console state the
// tests touch (every case runs on the one global console object, so each starts from the same
// state and leaves nothing behind).
//
// The engine answers every attribute write with an echo (NEST{obj: INDI{attr = value}}, a fader
// WRIN with INDI{FAnn = value}), every attribute read with a byte (0 unless told otherwise) and
// the data blocks the monitor and channel displays read with zeroed blocks of their size. A test
// can make it leave a write unanswered or echo another value. WRNI is never answered. The device
// acknowledges and records every pin write; the host side records every frame as text.
//
// Threads: each peer runs one reader thread between Start and Stop; the logs are guarded by one
// mutex and handed out as copies.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_util.h"
#include "mixlogic/runtime/gpio_svc.h"
#include "mixlogic/runtime/svsr.h"
#include "mixlogic/runtime/txn.h"
#include "tests/engine/txn_support.h"
#include "tests/logic/rpl_support.h"
#include "tools/fake_host/host_link.h"
#include "tools/fake_host/host_msg.h"

namespace chan_b_test {

using Clock = std::chrono::steady_clock;
using txn_test::WaitFor;

inline std::string TagText(uint32_t tag) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[i] = char(tag >> (24 - 8 * i));
    return s;
}

// One attribute the engine was asked about.
struct EngineSeen {
    std::string verb;  // WRIN, WRNI, READ
    std::string key;   // "CH01.ONSW", "CRMO.MUTE", "FA01", "DATA.CRSR"
    uint64_t value = 0;
    Clock::time_point at;
};

// One pin write a logic-port device got (each write arrives at least twice).
struct PinSeen {
    uint64_t address = 0;  // the stamp both copies of one write carry
    uint32_t lpid = 0;
    uint8_t pin = 0;
    uint8_t value = 0;
};

class EchoEngine {
public:
    explicit EchoEngine(rpl_test::Peer* peer) : peer_(peer) {
        blocks_["DATA.CHST"] = 324;
        blocks_["DATA.CRSR"] = 156;
        blocks_["DATA.STSR"] = 72;
    }
    ~EchoEngine() { Stop(); }

    void Start() {
        run_ = true;
        thread_ = std::thread([this] { Loop(); });
    }
    void Stop() {
        run_ = false;
        if (thread_.joinable()) thread_.join();
    }

    // Writes of `key` (with `value` only, when given) get no answer.
    void Silence(const std::string& key, std::optional<uint64_t> value = std::nullopt) {
        std::lock_guard lock(mutex_);
        silent_[key] = value;
    }
    void Unsilence(const std::string& key) {
        std::lock_guard lock(mutex_);
        silent_.erase(key);
    }
    // Writes of `key` are echoed with `value` instead of the written one.
    void EchoOther(const std::string& key, uint64_t value) {
        std::lock_guard lock(mutex_);
        other_[key] = value;
    }

    std::vector<EngineSeen> Log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    void ClearLog() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }
    // The requests of one verb and key, in arrival order.
    std::vector<EngineSeen> Of(const std::string& verb, const std::string& key) {
        std::vector<EngineSeen> out;
        for (const EngineSeen& s : Log()) {
            if (s.verb == verb && s.key == key) out.push_back(s);
        }
        return out;
    }
    // Index in the log of the first write of key = value, or -1.
    int IndexOf(const std::string& verb, const std::string& key, uint64_t value) {
        const std::vector<EngineSeen> log = Log();
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].verb == verb && log[i].key == key && log[i].value == value) return int(i);
        }
        return -1;
    }

private:
    void Loop() {
        while (run_) {
            std::optional<rpl_test::PeerRequest> r = peer_->Next(20);
            if (r) Handle(*r);
        }
    }

    bool Silenced(const std::string& key, uint64_t value) {
        auto it = silent_.find(key);
        return it != silent_.end() && (!it->second || *it->second == value);
    }

    // The answer item to one item of a request, or nullopt for none.
    std::optional<fakehost::Item> Answer(const std::string& verb, const std::string& key,
                                         const fakehost::Item& item) {
        fakehost::Item out = item;
        if (verb == "WRIN") {
            if (Silenced(key, item.number)) return std::nullopt;
            if (auto it = other_.find(key); it != other_.end()) out.number = it->second;
            return out;
        }
        if (verb == "READ") {
            if (auto it = blocks_.find(key); it != blocks_.end()) {
                out.type = 3;
                out.number = 0;
                out.entries.assign(it->second, 0);
                return out;
            }
            out.type = 7;
            out.number = 0;
            return out;
        }
        return std::nullopt;
    }

    void Handle(const rpl_test::PeerRequest& r) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        fakehost::Msg reply;
        const std::string outer = TagText(r.msg.tag);
        if (outer == "NEST") {
            reply.tag = r.msg.tag;
            for (const fakehost::Item& obj : r.msg.items) {
                if (obj.type != 6 || obj.nested.empty()) continue;
                const fakehost::Msg& inner = obj.nested[0];
                const std::string verb = TagText(inner.tag);
                fakehost::Msg indi;
                indi.tag = fakehost::Tag("INDI");
                for (const fakehost::Item& item : inner.items) {
                    const std::string key = TagText(obj.tag) + "." + TagText(item.tag);
                    log_.push_back({verb, key, item.number, now});
                    if (auto a = Answer(verb, key, item)) indi.items.push_back(*a);
                }
                if (indi.items.empty()) continue;
                fakehost::Item nested;
                nested.tag = obj.tag;
                nested.type = 6;
                nested.nested.push_back(indi);
                reply.items.push_back(nested);
            }
        } else if (outer == "WRIN" || outer == "WRNI") {
            reply.tag = fakehost::Tag("INDI");
            for (const fakehost::Item& item : r.msg.items) {
                if (item.tag >= 0xFFFFFFF0u) continue;  // stamp items
                const std::string key = TagText(item.tag);
                log_.push_back({outer, key, item.number, now});
                if (outer == "WRIN") {
                    if (auto a = Answer(outer, key, item)) reply.items.push_back(*a);
                }
            }
        } else {
            log_.push_back({outer, "", 0, now});
        }
        if (!reply.items.empty()) peer_->Reply(r, fakehost::MsgToText(reply));
    }

    rpl_test::Peer* peer_;
    std::atomic<bool> run_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<EngineSeen> log_;
    std::map<std::string, std::optional<uint64_t>> silent_;
    std::map<std::string, uint64_t> other_;
    std::map<std::string, size_t> blocks_;
};

// Acknowledges and records the pin writes of the logic-port devices.
class PinRecorder {
public:
    explicit PinRecorder(rpl_test::Peer* peer) : peer_(peer) {}
    ~PinRecorder() { Stop(); }
    void Start() {
        run_ = true;
        thread_ = std::thread([this] {
            while (run_) {
                std::optional<rpl_test::PeerRequest> r = peer_->Next(20);
                if (!r) continue;
                std::lock_guard lock(mutex_);
                for (const fakehost::Item& item : r->msg.items) {
                    if (item.tag >= 0xFFFFFFF0u || item.type != 7) continue;
                    pins_.push_back({r->address, item.tag >> 8, uint8_t(item.tag & 0xFF),
                                     uint8_t(item.number)});
                }
            }
        });
    }
    void Stop() {
        run_ = false;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<PinSeen> Pins() {
        std::lock_guard lock(mutex_);
        return pins_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        pins_.clear();
    }
    // The values written to one pin, one per write: the copies of a write (the doubled send,
    // and any resend of the reliable-UDP layer) carry the same stamp and are folded.
    std::vector<uint8_t> Values(uint32_t lpid, uint8_t pin) {
        std::vector<uint8_t> out;
        std::set<uint64_t> seen;
        for (const PinSeen& p : Pins()) {
            if (p.lpid != lpid || p.pin != pin) continue;
            if (!seen.insert(p.address).second) continue;
            out.push_back(p.value);
        }
        return out;
    }

private:
    rpl_test::Peer* peer_;
    std::atomic<bool> run_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<PinSeen> pins_;
};

// Records every frame the engine writes to the host, as text.
class HostRecorder {
public:
    ~HostRecorder() { Stop(); }
    void Start(int fd) {
        run_ = true;
        thread_ = std::thread([this, fd] {
            while (run_) {
                std::vector<uint8_t> body;
                const fakehost::ReadResult rr = fakehost::ReadFrame(fd, &body, 20);
                if (rr == fakehost::ReadResult::kTimeout) continue;
                if (rr != fakehost::ReadResult::kFrame) break;
                fakehost::Msg msg;
                std::lock_guard lock(mutex_);
                frames_.push_back(fakehost::DecodeMsg(body.data(), body.size(), &msg)
                                      ? fakehost::MsgToText(msg)
                                      : std::string("?"));
            }
        });
    }
    void Stop() {
        run_ = false;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> Frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        frames_.clear();
    }
    // Frames containing every one of the parts.
    int Count(std::initializer_list<std::string> parts) {
        int n = 0;
        for (const std::string& f : Frames()) {
            bool all = true;
            for (const std::string& p : parts) all = all && f.find(p) != std::string::npos;
            n += all ? 1 : 0;
        }
        return n;
    }
    bool WaitFrame(std::initializer_list<std::string> parts, int ms = 3000) {
        return WaitFor([&] { return Count(parts) > 0; }, std::chrono::milliseconds(ms));
    }

private:
    std::atomic<bool> run_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> frames_;
};

// The console state the switching, preview and fader tests touch, back to a known start: the
// first eight channels configured (no surround: meter object MET4), every channel OFF with no
// source, the monitors audible, undimmed, lights off, nothing previewed, timer mode 1.
inline void ResetConsole() {
    std::array<uint8_t, 64> table{};
    for (unsigned k = 0; k < 8; ++k) table[k] = 1;
    acl_set_channel_table_for_test(&table, false);
    for (unsigned k = 0; k < 64; ++k) {
        acl::c_channel& c = g_acl.m_channels[k];
        c.index = k;
        c.obj_tag = acl_channel_tag(k);
        c.changed.fill(0);
        c.srct = 0;
        c.onsw = 0;
        c.prev = 0;
        c.lpid = 0;
        c.atmr = 0;
        c.hymo = 1;
        for (uint8_t& p : c.pgm) p = 0;
        c.rec1 = 0;
        c.pho1 = 0;
        c.mute = 1;
        c.ttcr = c.ttst = c.ttpv = c.ttox = 0;
        c.rdcm = 0;
        c.rden = 0;
        c.fsmo = 4;
        c.fader_seq = 0;
        c.fader_txn = 0;
        c.fagn = -32768;
    }
    g_acl.m_cr_mon.mute = 1;
    g_acl.m_cr_mon.mucm = 0;
    g_acl.m_cr_mon.wlgt = 0;
    g_acl.m_cr_mon.dimd = 1;
    g_acl.m_cr_mon.dimc = 0;
    g_acl.m_cr_mon.lpid = 0;
    g_acl.m_cr_mon.ssel = 0;
    g_acl.m_preview.mute = 1;
    g_acl.m_preview.preview_kind = 0;
    g_acl.m_preview.sron = 0;
    g_acl.m_preview.exon = 0;
    g_acl.m_studio.mute = 1;
    g_acl.m_studio.mucm = 0;
    g_acl.m_studio.wlgt = 0;
    g_acl.m_studio.dimd = 1;
    g_acl.m_studio.dimc = 0;
    g_acl.m_studio.lpid = 0;
    g_acl.m_cr_hp.pvmo = 2;
    g_acl.m_cr_hp.pvsw = 1;
    g_acl.m_rcmo_stat = 0;
    g_acl.m_tmrm = 1;
    g_acl.m_timer_count = 0;
    g_acl.m_timer_channel = 0;
}

// The engine counts as ready for this console (what the fader confirmation waits for after a
// time-out). The engine address must be set before the supervisor opens.
inline constexpr uint32_t kEngineAddr = 0x7F000001;

inline bool Supv(uint8_t state, bool with_ssip, uint32_t ssip) {
    CMsg2 indi;
    indi.SetTag(FCC("INDI"));
    indi.SetByte(FCC("STAT"), state);
    indi.SetLong(FCC("ENIP"), __builtin_bswap32(kEngineAddr));
    if (with_ssip) indi.SetLong(FCC("SSIP"), __builtin_bswap32(ssip));
    CMsg2 nest;
    nest.SetTag(FCC("NEST"));
    nest.SetMsg(FCC("SUPV"), &indi);
    return g_svsr.handle_supv(&nest);
}

class ChanBTest : public rpl_test::RplTest {
protected:
    // With engine_ready, the supervisor sees the engine ready for this console.
    explicit ChanBTest(bool engine_ready = false) : engine_ready_(engine_ready) {}

    void SetUp() override {
        if (engine_ready_) g_svsr.m_engine_addr = kEngineAddr;
        RplTest::SetUp();
        if (HasFatalFailure()) return;
        ResetConsole();
        acl::set_receive_talkback_probe_for_test(&ChanBTest::Probe);
        g_probe_hits = 0;
        echo_.Start();
        pins_.Start();
        host_.Start(host_fds_[1]);
        if (engine_ready_) {
            CMsg2 conf;
            conf.SetTag(FCC("WRNI"));
            conf.SetString(FCC("CMSK"), "1");
            g_svsr.handle_conf(&conf);
            ASSERT_TRUE(Supv(6, false, 0));
            ASSERT_TRUE(Supv(9, true, g_svsr.local_addr()));
            ASSERT_TRUE(g_svsr.engine().ours);
        }
    }
    void TearDown() override {
        // The peers' threads end before the supervisor closes the sockets they read.
        echo_.Stop();
        pins_.Stop();
        host_.Stop();
        RplTest::TearDown();
        acl::set_receive_talkback_probe_for_test(nullptr);
        acl_set_channel_table_for_test(nullptr, false);
        if (engine_ready_) g_svsr.m_engine_addr = 0;
        ResetConsole();
        acl_set_channel_table_for_test(nullptr, false);
    }

    // Runs fn on a transaction serving a request of the console logic (or the show profile
    // service), waits for it and hands back its result.
    template <class F>
    auto On(F fn, uint16_t from = kLayerAcl) {
        using R = decltype(fn());
        R result{};
        auto done = Serve(from, [&](c_txn_dscr*) { result = fn(); });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        done.wait();
        return result;
    }

    // Starts fn on a new transaction of the test console logic; its id goes to *id.
    std::future<bool> Start(std::function<bool(c_txn_dscr*)> fn, uint32_t* id = nullptr) {
        auto promise = std::make_shared<std::promise<bool>>();
        auto fut = promise->get_future();
        EXPECT_TRUE(g_svsr.start_txn(&acl_, txn_test::Task([fn, promise](c_txn_dscr* txn) {
            txn_notify_started(txn);
            promise->set_value(fn(txn));
        }),
                                     id));
        return fut;
    }

    static void Probe(uint32_t index) {
        g_probe_index = index;
        g_probe_hits.fetch_add(1);
    }

    // How often, and for which channel last, the receive-talkback seam was reached.
    static inline std::atomic<int> g_probe_hits{0};
    static inline std::atomic<uint32_t> g_probe_index{0};
    bool engine_ready_;
    EchoEngine echo_{&engine_};
    PinRecorder pins_{&device_};
    HostRecorder host_;
};

}  // namespace chan_b_test
