// Host messages: how every thread of deckhost hands work to the window thread.
//
// A host message is six words: an id (1 to 62, each naming a script event), four 32-bit
// arguments whose meaning depends on the id, and an optional payload that travels with it (an
// engine message, a text block, a VDCP message, ...). Any thread may post; only the window thread
// takes and dispatches. The poster owns the payload until the put succeeds; from then on the
// window thread does, and frees it after the dispatch. A put into a full queue fails at once:
// the payload then stays with the poster.
//
// Fader levels travel on a queue of their own to the thread "Host fader process".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Base of every payload a host message can carry; the window thread deletes it after dispatch.
struct HostPayload {
    virtual ~HostPayload() = default;
};

// Payload of the ids that carry one text (23 to 25, 39 to 42, 44, 49): the script receives it as
// its `s` argument.
struct HostText : HostPayload {
    std::string text;
};

// Payload of ids 22 and 28: two texts in one block. Those calls are made only when it is present.
struct HostTextPair : HostPayload {
    std::string first;
    std::string second;
};

// Payload of id 54: a copied VDCP message for the function bound to a script's VDCP object. The
// binding is read at dispatch time, not when the message is posted, because the script may
// rebind or unbind the object while the message waits in the queue. The VDCP objects provide the
// implementation; the dispatch only asks.
struct HostVdcpObjectCall : HostPayload {
    // The bound function's name; null or empty when the object has no binding (no call).
    virtual const char* BoundFunction() const = 0;
    // The binding's script object (the `O` argument).
    virtual void* BoundObject() const = 0;
    // The copied message (the `M` argument).
    virtual const HostPayload* Message() const = 0;
};

// Id 52 carries the VDCP message itself as its payload (a HostPayload of the VDCP parser), handed
// to the script as the `W` argument. Id 53 carries a CommMsg (comm.h). Id 57 carries a script page
// request that its HTTP thread still owns and waits on: the dispatch hands it on and never frees
// it.

// One record of the host queue. The payload pointer is owned by the queue while the record sits
// in it.
struct HostMsg {
    uint32_t id = 0;
    uint32_t a1 = 0, a2 = 0, a3 = 0, a4 = 0;
    HostPayload* payload = nullptr;
};

// One record of the fader queue.
struct FaderEvent {
    uint16_t kind = 0;   // 0 module level, 1 pass on, 2 pass off, 3 script level
    uint16_t fader = 0;  // 1..64
    double level = 0;    // dB, kinds 0 and 3
};
enum : uint16_t {
    kFaderModuleLevel = 0,
    kFaderPassOn = 1,
    kFaderPassOff = 2,
    kFaderScriptLevel = 3
};

// Host message ids with a fixed meaning outside the script events.
enum : uint32_t {
    kHostMsgFader = 3,
    kHostMsgEngine = 53,
    kHostMsgCfgChange = 60,
    kHostMsgQuit = 62
};

// Puts a message into the host queue. True: the payload (when given) now belongs to the queue
// and `payload` is empty. False (queue full or missing): nothing changed, the payload is still
// the caller's. Callable from any thread.
bool Host_PostMsg(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                  std::unique_ptr<HostPayload>& payload);
// The same without a payload.
bool Host_PostMsg(uint32_t id, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint32_t a4 = 0);
// Puts one fader event into the fader queue; false when it is full or missing.
bool Host_PostFaderEvent(const FaderEvent& event);
