// Host messages: how every thread of deckhost hands work to the window thread.
//
// A host message is six words: an id (HostMsgId below, each naming a script event), four 32-bit
// arguments whose meaning depends on the id, and an optional payload that travels with it (an
// engine message, a text block, a VDCP message, ...). Any thread may post; only the window thread
// takes and dispatches. The poster owns the payload until the put succeeds; from then on the
// window thread does, and frees it after the dispatch. A put into a full queue fails at once:
// the payload then stays with the poster.
//
// Fader levels travel on a queue of their own to the thread "Host fader process".
//
// Threads: posting is any thread's (it takes the queue lock of host_queue.cpp in shared mode and
// nothing else, so a poster may hold any lock of its own); taking and dispatching is the window
// thread's. No lock is held while a message is dispatched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Base of every payload a host message can carry; the window thread deletes it after dispatch.
struct HostPayload {
    virtual ~HostPayload() = default;
};

// Payload of the ids that carry one text (kHostMsgPhShowsForHost to kHostMsgPhDirectors,
// kHostMsgPhRingLine to kHostMsgPhSelectLine, kHostMsgPhText, kHostMsgPh2RingLine): the script
// receives it as its `s` argument.
struct HostText : HostPayload {
    std::string text;
};

// Payload of kHostMsgPhShows and kHostMsgPhShowChange: two texts in one block. Those calls are made
// only when it is present.
struct HostTextPair : HostPayload {
    std::string first;
    std::string second;
};

// Payload of kHostMsgVdcpObject: a copied VDCP message for the function bound to a script's VDCP
// object. The binding is read at dispatch time, not when the message is posted, because the script
// may rebind or unbind the object while the message waits in the queue. The VDCP objects provide
// the implementation; the dispatch only asks.
struct HostVdcpObjectCall : HostPayload {
    // The bound function's name; null or empty when the object has no binding (no call).
    virtual const char* BoundFunction() const = 0;
    // The binding's script object (the `O` argument).
    virtual void* BoundObject() const = 0;
    // The copied message (the `M` argument).
    virtual const HostPayload* Message() const = 0;
};

// kHostMsgZqMessage carries the VDCP message itself as its payload (a HostPayload of the VDCP
// parser), handed to the script as the `W` argument. kHostMsgEngine carries a CommMsg (comm.h).
// kHostMsgScriptPage carries a script page request that its HTTP thread still owns and waits on:
// the dispatch hands it on and never frees it.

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

// The host message ids: one name per id, each naming the script event it raises (the functions
// are the dispatch table's, host_main.cpp). Where an event has two functions, a3 != 0 picks the
// first and a3 == 0 the second. The record keeps the id as a plain word, so a poster may also hand
// in an id outside this list; the dispatch logs such an id as unknown and drops it.
enum HostMsgId : uint32_t {
    kHostMsgConfigChange = 1,      // onConfigChange: module or phone-server settings saved
    kHostMsgChnKey = 2,            // onChnKeyDown / onChnKeyUp
    kHostMsgFader = 3,             // onChnFaderUp / onChnFaderDown (the fader thread)
    kHostMsgChnRotary = 4,         // onChnRotaryEvent
    kHostMsgPhoneKey = 5,          // onPhoneKeyDown / onPhoneKeyUp
    kHostMsgMasterKey = 6,         // onMasterKeyDown / onMasterKeyUp
    kHostMsgMasterRotary = 7,      // onMasterRotaryEvent
    kHostMsgProdKey = 8,           // onProdKeyDown / onProdKeyUp
    kHostMsgProdRotary = 9,        // onProdRotaryEvent
    kHostMsgIcomEvent = 10,        // onIcomEvent
    kHostMsgIcomKey = 11,          // onIcomKeyDown / onIcomKeyUp
    kHostMsgIcomBtn = 12,          // onIcomBtnDown / onIcomBtnUp
    kHostMsgIcomRotary = 13,       // onIcomRotaryEvent
    kHostMsgGpioKey = 14,          // onGpioKeyDown / onGpioKeyUp
    kHostMsgTestActivate = 15,     // testOnActivate
    kHostMsgTestDeactivate = 16,   // testOnDeactivate
    kHostMsgTestKey = 17,          // testOnKeyDown / testOnKeyUp
    kHostMsgTestFader = 18,        // testOnFaderMove
    kHostMsgTestKnob = 19,         // testOnKnobRotate
    kHostMsgPhConnected = 20,      // phConnected
    kHostMsgPhDisconnected = 21,   // phDisconnected
    kHostMsgPhShows = 22,          // phEnumerateShowsCallback (text pair)
    kHostMsgPhShowsForHost = 23,   // phEnumerateShowsForHostCallback (text)
    kHostMsgPhHosts = 24,          // phEnumerateHostsCallback (text)
    kHostMsgPhDirectors = 25,      // phEnumerateDirectorsCallback (text)
    kHostMsgPhShowInfo = 26,       // phSendShowInfo
    kHostMsgPhMode = 27,           // phSendMode
    kHostMsgPhShowChange = 28,     // phSendShowChange (text pair)
    kHostMsgPhRecord = 29,         // phSendRecord
    kHostMsgPhBusyAll = 30,        // phSendBusyAll
    kHostMsgPhTransfer = 31,       // phSendTransfer
    kHostMsgPhMute = 32,           // phSendMute
    kHostMsgPhRingMute = 33,       // phSendRingMute
    kHostMsgPhDelayDump = 34,      // phSendDelayDump
    kHostMsgPhHandset = 35,        // phSendHandset
    kHostMsgPhSpeaker = 36,        // phSendSpeaker
    kHostMsgPhLineState = 37,      // phSendLineState
    kHostMsgPhSeizeLine = 38,      // phSendSeizeLine
    kHostMsgPhRingLine = 39,       // phSendRingLine (text)
    kHostMsgPhDropLine = 40,       // phSendDropLine (text)
    kHostMsgPhDropLineAt = 41,     // phSendDropLine (text, line split in a2)
    kHostMsgPhSelectLine = 42,     // phSendSelectLine (text)
    kHostMsgPhDialKey = 43,        // phSendDialKey
    kHostMsgPhText = 44,           // phSendText (text)
    kHostMsgPhError = 45,          // phSendError
    kHostMsgPh2Connected = 46,     // ph2Connected
    kHostMsgPh2Disconnected = 47,  // ph2Disconnected
    kHostMsgPh2LineState = 48,     // ph2SendLineState
    kHostMsgPh2RingLine = 49,      // ph2SendRingLine (text)
    kHostMsgZqConnected = 50,      // zqConnected
    kHostMsgZqDisconnected = 51,   // zqDisconnected
    kHostMsgZqMessage = 52,        // zqMessage (VDCP message)
    kHostMsgEngine = 53,           // an engine message: a waiting request, else onRecvMsg
    kHostMsgVdcpObject = 54,       // the function bound to a script's VDCP object
    kHostMsgVdcpClosed = 55,       // onVDconnClosed
    kHostMsgGpioEvent = 56,        // onGPIOevent
    kHostMsgScriptPage = 57,       // a script page request (no script function of its own)
    kHostMsgGainChange = 58,       // onVDgainChange
    kHostMsgMeterHook = 59,        // onMeterHook
    kHostMsgCfgChange = 60,        // onHostCfgChange: the settings were reloaded
    kHostMsgNetChange = 61,        // onHostNetChange
    kHostMsgQuit = 62,             // ends the main loop; never dispatched
};
// The ids the dispatch knows, first to last; kHostMsgQuit lies above them.
inline constexpr uint32_t kHostMsgFirst = kHostMsgConfigChange;
inline constexpr uint32_t kHostMsgLast = kHostMsgNetChange;

// Puts a message into the host queue. True: the payload (when given) now belongs to the queue
// and `payload` is empty. False (queue full or missing): nothing changed, the payload is still
// the caller's. Callable from any thread.
bool Host_PostMsg(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                  std::unique_ptr<HostPayload>& payload);
// The same without a payload.
bool Host_PostMsg(uint32_t id, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint32_t a4 = 0);
// Puts one fader event into the fader queue; false when it is full or missing.
bool Host_PostFaderEvent(const FaderEvent& event);
