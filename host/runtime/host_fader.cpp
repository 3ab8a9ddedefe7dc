// The thread "Host fader process": turns fader levels (dB) from the modules and the scripts into
// level codes (signed tenths of a dB, 0x8000 for no level) and sends them to the engine as short
// WRNI messages, so fader movement never waits behind the window thread.
//
// Per fader it keeps the last code, whether the fader has a level, the pass flag (scripts may
// hold back module levels) and an armed repeat. A fader that drops to no level sends the no-level
// code again 100 ms later unless a real level came in between, and the scripts hear of the
// change through kHostMsgFader (up once on the first level, down once on the drop).
//
// The state is private to the fader thread; nothing else reads it, so it takes no lock. Sends
// hold Comm_Lock so a fader message never interleaves with another message on the link. The
// thread ends when Host_Main shuts down (HostFader_Stop), before the queues are freed.
#include "host/runtime/host_fader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "common/cmsg/cmsg2.h"
#include "common/cmsg/msg_tags.h"
#include "common/cmsg/wire.h"
#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "common/platform/thread.h"
#include "host/runtime/comm.h"
#include "host/runtime/host_main.h"
#include "host/runtime/host_queue.h"
#include "host/runtime/protolog.h"

namespace {

constexpr int16_t kNoLevel = INT16_MIN;  // 0x8000
constexpr uint16_t kFaderCount = 64;
constexpr uint64_t kRepeatMs = 100;
constexpr size_t kFaderMsgSize = 13;
// Never a real kind: only wakes the thread so that it sees the stop flag.
constexpr uint16_t kWakeKind = 0xFFFF;

std::atomic<HostFaderSink> g_sink{nullptr};
std::atomic<bool> g_stop{false};
std::unique_ptr<SysThread> g_thread;  // window thread only

// dB to a level code: tenths, clamped, fraction dropped towards zero. A level that is not a
// number has no meaning as a position, so it counts as no level rather than an undefined cast.
int16_t LevelCode(double db) {
    if (std::isnan(db)) return kNoLevel;
    const double tenths = std::clamp(db * 10.0, double(INT16_MIN), double(INT16_MAX));
    return static_cast<int16_t>(std::trunc(tenths));
}

class FaderProcess {
public:
    // Sends the due repeats; the wait until the next one, 0 (no limit) when none is armed.
    uint32_t SendRepeats() {
        if (armed_ == 0) return 0;
        const uint64_t now = Sys_GetMs();
        uint64_t wait = 0;
        for (uint16_t f = 1; f <= kFaderCount; ++f) {
            State& s = state_[f];
            if (s.repeat_at == 0) continue;
            if (s.repeat_at <= now) {
                Host_SendFaderLevel(f, kNoLevel);
                Disarm(s);
            } else if (wait == 0 || s.repeat_at - now < wait) {
                wait = s.repeat_at - now;
            }
        }
        return static_cast<uint32_t>(wait);
    }

    void Handle(const FaderEvent& event) {
        if (event.fader < 1 || event.fader > kFaderCount || event.kind > kFaderScriptLevel) return;
        State& s = state_[event.fader];
        switch (event.kind) {
            case kFaderModuleLevel:
                s.level = LevelCode(event.level);
                if (s.pass) Send(event.fader, s);
                break;
            case kFaderPassOn:
                if (s.pass) break;
                s.pass = true;
                Send(event.fader, s);
                break;
            case kFaderPassOff:
                s.pass = false;
                break;
            case kFaderScriptLevel:
                s.level = LevelCode(event.level);
                Send(event.fader, s);
                break;
        }
    }

private:
    struct State {
        int16_t level = kNoLevel;
        bool has_level = false;
        bool pass = true;
        uint64_t repeat_at = 0;  // host clock ms; 0: no repeat armed
    };

    void Send(uint16_t fader, State& s) {
        Host_SendFaderLevel(fader, s.level);
        if (s.level == kNoLevel) {
            if (!s.has_level) return;
            s.has_level = false;
            Host_PostMsg(kHostMsgFader, fader, 0, 0, 0);
            if (s.repeat_at == 0) ++armed_;
            s.repeat_at = Sys_GetMs() + kRepeatMs;
        } else {
            if (!s.has_level) {
                s.has_level = true;
                Host_PostMsg(kHostMsgFader, fader, 0, 1, 0);
            }
            if (s.repeat_at != 0) Disarm(s);
        }
    }

    void Disarm(State& s) {
        s.repeat_at = 0;
        --armed_;
    }

    State state_[kFaderCount + 1];  // index 0 unused: faders count from 1
    uint32_t armed_ = 0;
};

}  // namespace

void Host_SetFaderSink(HostFaderSink sink) {
    g_sink.store(sink);
}

void Host_SendFaderLevel(uint16_t fader, int16_t code) {
    uint8_t msg[kFaderMsgSize];
    Cmsg_PutBe32(msg, kTagWrni);
    Cmsg_PutBe16(msg + 4, 1);
    const uint8_t tag[4] = {'F', 'A', uint8_t('0' + fader / 10 % 10), uint8_t('0' + fader % 10)};
    Cmsg_PutBe32(msg + 6, Cmsg_GetBe32(tag));
    msg[10] = kMsgShort;
    Cmsg_PutBe16(msg + 11, static_cast<uint16_t>(code));
    ProtoLog_Hex(kFaderMsgSize, "COM:SNF", msg);
    std::lock_guard lock(Comm_Lock());
    if (const HostFaderSink sink = g_sink.load())
        sink(msg, kFaderMsgSize);
    else
        Comm_SendUnlocked(msg, kFaderMsgSize);  // with no open link it goes nowhere
}

void Host_FaderThread(void*) {
    RingQueue* const queue = HostQueue_Fader();
    FaderProcess process;
    while (!g_stop.load()) {
        const uint32_t wait = process.SendRepeats();
        FaderEvent event;
        if (!Queue_Get(wait, queue, &event)) continue;
        if (g_stop.load()) break;
        process.Handle(event);
    }
}

bool HostFader_Start() {
    g_stop.store(false);
    g_thread = Sys_StartThread("Host fader process", Host_FaderThread, nullptr);
    if (!g_thread) Log_Printf(quenda::kLogError, "host: cannot start the fader thread");
    return g_thread != nullptr;
}

void HostFader_Stop() {
    if (!g_thread) return;
    g_stop.store(true);
    // A full queue needs no wake-up: the thread finds a record at once and sees the flag.
    FaderEvent wake;
    wake.kind = kWakeKind;
    Host_PostFaderEvent(wake);
    g_thread->Join();
    g_thread.reset();
}
