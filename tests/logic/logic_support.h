// One harness for every console-logic test that runs a console object: the raw peers of
// rpl_support.h made to behave like a mixing engine, a logic-port device and a host that keep
// answering on their own, each keeping a log of what it got, and a console built afresh for every
// case on the harness's pool, connector and host link (so each case starts from the state a new
// console has and leaves nothing behind).
//
// EchoEngine answers every attribute write with an echo (NEST{obj=WRIN{...}} -> NEST{obj=
// INDI{...}}, a flat WRIN -> INDI{...}), the data-block reads (NEST{DATA=READ{CHST/CRSR/STSR}})
// with the block set for that tag (an empty block is refused with STAT{CODE=00000002}), and, when
// told so, every other attribute read with a byte 0. A test can leave a write unanswered
// (Silence), echo another value (EchoOther), or take over single requests with a hook that
// returns the answer text, "" for no answer, or nullopt for the usual one. WRNI is never answered.
// PinRecorder acknowledges and records the logic-port writes (each write comes at least twice: the
// copies carry one stamp and are folded). HostRecorder records every host frame as text; it reads
// the host end that NextHost/NextIndication read too, so a fixture uses one or the other.
//
// Threads: each peer runs one reader thread between Start and Stop; the logs are guarded by the
// peer's mutex and handed out as copies. A hook runs on the engine thread, outside that mutex.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/cmsg/cmsg2.h"
#include "mixlogic/logic/acl.h"
#include "mixlogic/logic/acl_util.h"
#include "mixlogic/runtime/txn.h"
#include "tests/engine/txn_support.h"
#include "tests/logic/console_conf_support.h"
#include "tests/logic/rpl_support.h"
#include "tools/fake_host/host_link.h"
#include "tools/peer_common/host_msg.h"

namespace logic_test {

using namespace rpl_test;
using Clock = std::chrono::steady_clock;

// Bytes in the test codec's text form: [01,00,FF].
inline std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string text = "[";
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        if (i) text += ",";
        text += two;
    }
    return text + "]";
}

// A message from the test codec's text form, as the engine's CMsg2.
inline std::unique_ptr<CMsg2> MsgFromText(const std::string& text) {
    fakehost::Msg msg;
    std::string error;
    EXPECT_TRUE(fakehost::ParseMsgText(text, &msg, &error)) << text << ": " << error;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(fakehost::EncodeMsg(msg, &bytes, &error)) << error;
    return std::make_unique<CMsg2>(bytes.data(), bytes.size());
}

// The engine's message as the test codec's text, without stamp items ("" for none).
inline std::string TextOfMsg(CMsg2* msg) {
    if (!msg) return "";
    std::vector<uint8_t> bytes(msg->GetSize());
    if (bytes.empty() || msg->Serialize(bytes.data()) != bytes.size()) return "?";
    fakehost::Msg decoded;
    if (!fakehost::DecodeMsg(bytes.data(), bytes.size(), &decoded)) return "?";
    return BodyText(decoded);
}

// The first reply as text, "" when there was none.
inline std::string FirstReplyText(const Replies& replies) {
    return replies.empty() ? "" : TextOfMsg(replies.front().get());
}

inline bool IsStamp(const fakehost::Item& item) {
    return item.tag == fakehost::kTagKind || item.tag == fakehost::kTagReply ||
           item.tag == fakehost::kTagFrom;
}

// One attribute the engine was asked about.
struct EngineSeen {
    std::string verb;  // WRIN, WRNI, READ
    std::string key;   // "CH01.ONSW", "CRMO.MUTE", "FA01", "DATA.CRSR"
    uint64_t value = 0;
    Clock::time_point at;
};

using EngineHook = std::function<std::optional<std::string>(const PeerRequest&)>;

class EchoEngine {
public:
    explicit EchoEngine(Peer* peer) : peer_(peer) { Reset(); }
    ~EchoEngine() { Stop(); }

    void Start() {
        run_ = true;
        thread_ = std::thread([this] { Loop(); });
    }
    void Stop() {
        run_ = false;
        if (thread_.joinable()) thread_.join();
    }

    // Back to the usual answers: zeroed CHST, CRSR and STSR blocks of their sizes, no byte reads
    // answered, nothing silenced or changed, no hook, empty logs.
    void Reset() {
        std::lock_guard lock(mutex_);
        blocks_.clear();
        blocks_["CHST"].assign(324, 0);
        blocks_["CRSR"].assign(156, 0);
        blocks_["STSR"].assign(72, 0);
        answer_reads_ = false;
        silent_.clear();
        other_.clear();
        hook_ = nullptr;
        log_.clear();
        bodies_.clear();
    }

    // Every attribute read that is not a data block gets a byte 0.
    void AnswerReads(bool on) {
        std::lock_guard lock(mutex_);
        answer_reads_ = on;
    }
    // The data block read as tag ("CHST", "CRSR", "STSR"); empty: the read is refused.
    void SetBlock(const std::string& tag, std::vector<uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        blocks_[tag] = std::move(bytes);
    }
    void SetBlockByte(const std::string& tag, size_t at, uint8_t value) {
        std::lock_guard lock(mutex_);
        blocks_[tag].at(at) = value;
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
    // Takes over the answers (see the top of the file); null gives them back.
    void SetHook(EngineHook hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    // Every attribute asked about so far.
    std::vector<EngineSeen> Log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Every request body so far, in order; TakeRequests forgets them too.
    std::vector<std::string> Requests() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    std::vector<std::string> TakeRequests() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        out.swap(bodies_);
        return out;
    }
    // Forgets both logs.
    void Clear() {
        std::lock_guard lock(mutex_);
        log_.clear();
        bodies_.clear();
    }
    // The requests of one verb and key, in arrival order.
    std::vector<EngineSeen> Of(const std::string& verb, const std::string& key) {
        std::vector<EngineSeen> out;
        for (const EngineSeen& s : Log()) {
            if (s.verb == verb && s.key == key) out.push_back(s);
        }
        return out;
    }
    // Index in the log of the first request of key = value, or -1.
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
            std::optional<PeerRequest> r = peer_->Next(20);
            if (r) Handle(*r);
        }
    }

    bool Silenced(const std::string& key, uint64_t value) {
        auto it = silent_.find(key);
        return it != silent_.end() && (!it->second || *it->second == value);
    }

    // The answer item to one item of a request, or nullopt for none. Called under mutex_.
    std::optional<fakehost::Item> Answer(const std::string& verb, const std::string& key,
                                         const fakehost::Item& item) {
        fakehost::Item out = item;
        if (verb == "WRIN") {
            if (Silenced(key, item.number)) return std::nullopt;
            if (auto it = other_.find(key); it != other_.end()) out.number = it->second;
            return out;
        }
        if (verb == "READ" && answer_reads_) {
            out.type = 7;
            out.number = 0;
            return out;
        }
        return std::nullopt;
    }

    // A data-block read (NEST{DATA=READ{tag=...}}): the block's answer, or nullopt when the
    // request is something else. Called under mutex_.
    std::optional<std::string> BlockAnswer(const fakehost::Msg& m) {
        if (fakehost::TagToText(m.tag) != "NEST") return std::nullopt;
        const fakehost::Item* obj = nullptr;
        for (const fakehost::Item& item : m.items) {
            if (IsStamp(item)) continue;
            if (obj) return std::nullopt;  // more than the one object
            obj = &item;
        }
        if (!obj || obj->type != 6 || obj->nested.empty() ||
            fakehost::TagToText(obj->tag) != "DATA")
            return std::nullopt;
        const fakehost::Msg& inner = obj->nested[0];
        if (fakehost::TagToText(inner.tag) != "READ" || inner.items.empty()) return std::nullopt;
        const std::string tag = fakehost::TagToText(inner.items[0].tag);
        auto it = blocks_.find(tag);
        if (it == blocks_.end()) return std::nullopt;
        if (it->second.empty()) return "STAT{CODE=00000002}";
        return "NEST{DATA=INDI{" + tag + "=" + HexBytes(it->second) + "}}";
    }

    // Logs the request and builds the usual answer ("" for none). Called under mutex_.
    std::string Usual(const PeerRequest& r, Clock::time_point now) {
        fakehost::Msg reply;
        const std::string outer = fakehost::TagToText(r.msg.tag);
        std::optional<std::string> block = BlockAnswer(r.msg);
        if (outer == "NEST") {
            reply.tag = r.msg.tag;
            for (const fakehost::Item& obj : r.msg.items) {
                if (obj.type != 6 || obj.nested.empty()) continue;
                const fakehost::Msg& inner = obj.nested[0];
                const std::string verb = fakehost::TagToText(inner.tag);
                fakehost::Msg indi;
                indi.tag = fakehost::Tag("INDI");
                for (const fakehost::Item& item : inner.items) {
                    const std::string key =
                        fakehost::TagToText(obj.tag) + "." + fakehost::TagToText(item.tag);
                    log_.push_back({verb, key, item.number, now});
                    if (block) continue;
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
                if (IsStamp(item)) continue;
                const std::string key = fakehost::TagToText(item.tag);
                log_.push_back({outer, key, item.number, now});
                if (outer == "WRIN") {
                    if (auto a = Answer(outer, key, item)) reply.items.push_back(*a);
                }
            }
        } else {
            log_.push_back({outer, "", 0, now});
        }
        if (block) return *block;
        return reply.items.empty() ? "" : fakehost::MsgToText(reply);
    }

    void Handle(const PeerRequest& r) {
        const auto now = Clock::now();
        EngineHook hook;
        std::string usual;
        {
            std::lock_guard lock(mutex_);
            bodies_.push_back(r.body);
            usual = Usual(r, now);
            hook = hook_;
        }
        std::optional<std::string> answer;
        if (hook) answer = hook(r);
        if (!answer) answer = usual;
        if (!answer->empty()) peer_->Reply(r, *answer);
    }

    Peer* peer_;
    std::atomic<bool> run_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<EngineSeen> log_;
    std::vector<std::string> bodies_;
    std::map<std::string, std::optional<uint64_t>> silent_;
    std::map<std::string, uint64_t> other_;
    std::map<std::string, std::vector<uint8_t>> blocks_;
    bool answer_reads_ = false;
    EngineHook hook_;
};

// One logic-port output write.
struct PinWrite {
    uint32_t lpid;
    uint8_t pin;
    uint8_t value;
    bool operator==(const PinWrite&) const = default;
};

inline void PrintTo(const PinWrite& w, std::ostream* os) {
    *os << "{lpid " << w.lpid << " pin " << int(w.pin) << " = " << std::hex << int(w.value)
        << std::dec << "}";
}

// Acknowledges and records the pin writes of the logic-port devices.
class PinRecorder {
public:
    explicit PinRecorder(Peer* peer) : peer_(peer) {}
    ~PinRecorder() { Stop(); }
    void Start() {
        run_ = true;
        thread_ = std::thread([this] {
            while (run_) {
                std::optional<PeerRequest> r = peer_->Next(20);
                if (!r) continue;
                std::lock_guard lock(mutex_);
                // The copies of a write (the doubled send, and any resend of the reliable-UDP
                // layer) carry the stamp of the first.
                const bool copy = r->address != 0 && !stamps_.insert(r->address).second;
                if (copy) continue;
                for (const fakehost::Item& item : r->msg.items) {
                    if (IsStamp(item) || item.type != 7) continue;
                    writes_.push_back(
                        {item.tag >> 8, uint8_t(item.tag & 0xFF), uint8_t(item.number)});
                }
            }
        });
    }
    void Stop() {
        run_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Every write so far, one entry a pin written.
    std::vector<PinWrite> Writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    // The writes once at least `expected` came (or after 2 s), after `settle_ms` more for
    // writes that should not come.
    std::vector<PinWrite> Writes(size_t expected, int settle_ms = 100) {
        WaitFor([&] { return Writes().size() >= expected; }, std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
        return Writes();
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        writes_.clear();
    }
    // The values written to one pin, one per write.
    std::vector<uint8_t> Values(uint32_t lpid, uint8_t pin) {
        std::vector<uint8_t> out;
        for (const PinWrite& w : Writes()) {
            if (w.lpid == lpid && w.pin == pin) out.push_back(w.value);
        }
        return out;
    }

private:
    Peer* peer_;
    std::atomic<bool> run_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::set<uint64_t> stamps_;
    std::vector<PinWrite> writes_;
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

// The wire name of channel k (0..63): CH01..CH64.
inline std::string ChannelName(unsigned k) {
    char name[8];
    std::snprintf(name, sizeof name, "CH%02u", k + 1);
    return name;
}

inline std::vector<unsigned> ChannelsUpTo(unsigned last) {
    std::vector<unsigned> out;
    for (unsigned n = 1; n <= last; ++n) out.push_back(n);
    return out;
}

// The fixture of the logic tests: the rpl_support.h harness with a console of its own (`console_`,
// built with the fixture, so fresh for every case, and not registered: the test layer 2 of the
// harness stands in its table entry), the configured channels set (all 64 unless a fixture says
// otherwise), and the peers a fixture asks for started: the echoing engine and the pin recorder (on
// by default), and the host recorder (off: the host end is then read with NextHost and the Drain
// calls).
class LogicTest : public RplTest {
protected:
    struct Options {
        std::vector<unsigned> channels = ChannelsUpTo(64);
        bool echo_engine = true;
        bool pin_recorder = true;
        bool host_recorder = false;
    };
    LogicTest() = default;
    explicit LogicTest(Options options) : options_(std::move(options)) {}

    void SetUp() override {
        RplTest::SetUp();
        if (HasFatalFailure()) return;
        ConfigureChannels(options_.channels);
        if (options_.echo_engine) echo_.Start();
        if (options_.pin_recorder) pins_.Start();
        if (options_.host_recorder) host_.Start(host_fds_[1]);
    }
    void TearDown() override {
        if (console_.m_open.load()) RunOn([this](c_txn_dscr*) { console_.close(); });
        // The peers' threads end before the supervisor closes the sockets they read.
        echo_.Stop();
        pins_.Stop();
        host_.Stop();
        SetConsoleConf(svsr_, {}, false);
        RplTest::TearDown();
    }

    // Channel k's record.
    acl::c_channel& Ch(unsigned k) { return console_.m_channels[k]; }

    // The configured-channel table with channels n (1..64) configured, and the surround setting.
    void ConfigureChannels(const std::vector<unsigned>& numbers, bool surround = false) {
        std::array<uint8_t, 64> table{};
        for (unsigned n : numbers) table[n - 1] = 1;
        SetConsoleConf(svsr_, table, surround);
    }

    // Runs fn (taking the transaction or nothing) on a new transaction of the test console logic
    // that serves no request, and waits until it returned.
    template <class F>
    void RunOn(F fn) {
        if constexpr (std::is_invocable_v<F, c_txn_dscr*>)
            Run(std::function<void(c_txn_dscr*)>(std::move(fn))).get();
        else
            Run([&fn](c_txn_dscr*) { fn(); }).get();
    }

    // Serves `text` (a message in the test codec's text form) as a request of layer `from`:
    // `handle` gets it on the serving transaction. The first answer as text, "" when none.
    std::string ServeText(uint16_t from, const std::string& text,
                          std::function<void(c_txn_dscr*, CMsg2*)> handle) {
        std::shared_ptr<CMsg2> msg = MsgFromText(text);
        Replies replies;
        ServeOn(
            from, &acl_, nullptr, [&](c_txn_dscr* txn) { handle(txn, msg.get()); }, &replies)
            .get();
        return FirstReplyText(replies);
    }

    // Host frames of one kind (not log lines, or log lines) until none comes for `quiet_ms`.
    std::vector<std::string> DrainIndications(int quiet_ms = 300) { return Drain(false, quiet_ms); }
    std::vector<std::string> DrainLogs(int quiet_ms = 300) { return Drain(true, quiet_ms); }

    c_acl console_{pool_, conn_, uis_};
    EchoEngine echo_{&engine_};
    PinRecorder pins_{&device_};
    HostRecorder host_;

private:
    std::vector<std::string> Drain(bool logs, int quiet_ms) {
        std::vector<std::string> out;
        for (;;) {
            std::string text = logs ? NextLog(quiet_ms) : NextIndication(quiet_ms);
            if (text.empty()) return out;
            out.push_back(text);
        }
    }

    Options options_;
};

}  // namespace logic_test
