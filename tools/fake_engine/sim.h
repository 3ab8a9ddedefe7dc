// The mixing engine as the console's engine runtime meets it, played over reliable UDP on
// loopback or inside a private network namespace, for tests and for poking mixlogic by hand.
//
// Two sockets face the console:
//   - the supervisor socket (default port 4002): polls NEST{SUPV=READ{QIDE,STAT}} and the
//     initialisation write NEST{SUPV=WRIN{CMND=04,SSIP,...}} arrive here; the engine's state goes
//     back as NEST{SUPV=INDI{STAT,ENIP[,SSIP]}} to the sender's address on the console's
//     supervisor port (default 4002). The state starts at 6 (asks to be initialised) and becomes
//     9 (ready, serving the console named by SSIP) after the initialisation write.
//   - the connector socket (default port 5003): requests from the console's transactions.
//     Writes (WRIN, and WRNI when it carries a return address) are echoed as INDI, reads answer
//     the stored value, DATA reads answer a block of the engine's size for that tag. Every answer
//     is stamped as a reply (item -3 = 2, item -4 = the request's address) and sent,
//     acknowledged, to the sender's address on the connector's port (default 6003) from a third,
//     unbound socket that also receives the acknowledgements.
//
// The object model: every attribute written (or put in by a control line) is kept per (object,
// attribute) with its item type, and an echo or a read gives the value now in force. A fader
// level has one home: the top-level item FAnn (the console's unanswered WRNI) and the attribute
// FAGN of object CHnn are the same value. The monitor display records CRSR and STSR and the
// channel-state block CHST are computed from the model at each read, unless a block was stored
// for that tag (by a DATA write or the "block" control line), which then wins.
//
// Faults come in two kinds: global switches (silence, delay, ...) and per-attribute counters
// (silence-next, wrong-echo-next), each used up by the requests that name its attribute.
//
// Every line about a received packet ends with " t=SECONDS.MICROSECONDS" of CLOCK_MONOTONIC,
// taken when the datagram was read, so tests can measure the time between two requests.
// Every data packet asking for one is acknowledged; repeats (same sender, same TID) are
// acknowledged again but served once. Fault switches bend this behaviour on request.
//
// The packet framing here is written from the wire layout alone and the message codec is the
// test peers' own (tools/peer_common/host_msg.h), so nothing of the product's codec or reliable
// UDP is used and a bug there cannot hide itself.
//
// Single-threaded: Run() polls the three sockets and the control descriptor; timed sends
// (delayed answers, retries of unacknowledged sends) are kept in a queue ordered by due time.
// Every line of output (received and sent packets, state changes, command results) goes through
// one sink callback, so the caller decides where it goes.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/peer_common/host_msg.h"

namespace fakeengine {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

struct Options {
    uint32_t bind_addr = INADDR_ANY;    // network order
    uint16_t svsr_port = 4002;          // our supervisor socket
    uint16_t console_svsr_port = 4002;  // where state indications go on the console
    uint16_t conn_port = 5003;          // our connector-facing socket
    uint16_t reply_port = 6003;         // where answers go on the console
    uint32_t enip = 0;                  // network order; 0: the bind address, else the poll's QIDE
    uint8_t initial_state = 6;
};

// One packet waiting to go out: when, where, and how many tries are left for an acknowledged one.
struct Outgoing {
    Clock::time_point due;
    sockaddr_in to{};
    Bytes packet;  // header and payload
    int sock = -1;
    bool acked = false;
    int try_index = 0;
    std::string what;  // for the output line
};

class FakeEngine {
public:
    using Sink = std::function<void(const std::string& line)>;

    FakeEngine(const Options& options, Sink sink);
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    // Opens the sockets; false (with a line on the sink) when one cannot be bound.
    bool Open();
    // Serves packets and control lines read from control_fd until "quit", or until control_fd
    // ends when stay is false. Returns the exit status for the program.
    int Run(int control_fd, bool stay);

    // One control line (see kControlHelp); false when the program should end.
    bool Command(const std::string& line);

    static const char* const kControlHelp;

private:
    struct Faults {
        bool silence = false;
        int delay_ms = 0;
        bool wrong_echo = false;
        int stat_code = -1;  // -1: off
        bool nak = false;
        bool dup = false;
        int drop_acks = 0;
        bool wrni_echo = true;
    };

    using Key = std::pair<uint32_t, uint32_t>;  // (object, attribute); object 0: not nested

    void Emit(const std::string& line);
    // A line about the datagram being handled: the receive time goes at its end.
    void EmitRx(const std::string& line);
    // The model's home of an attribute: top-level FAnn is CHnn.FAGN.
    static Key Canonical(uint32_t object, uint32_t attribute);
    void Store(uint32_t object, const fakehost::Item& item);
    const fakehost::Item* Lookup(uint32_t object, uint32_t attribute) const;
    // A stored attribute as one byte (numbers cut to their low byte); fallback when not stored
    // or not a number.
    uint8_t ByteOf(uint32_t object, uint32_t attribute, uint8_t fallback) const;
    // The DATA block for a read of tag: the stored one, else one built from the model, else
    // zeros of the engine's size; false for a tag the engine does not know.
    bool BlockFor(uint32_t tag, Bytes* out) const;
    uint8_t ChannelTalks(int index) const;
    // Uses up the per-attribute silence counters named by msg; true when it must go unanswered.
    bool TakeSilence(const fakehost::Msg& msg);
    void OnReadable(int sock, const char* name);
    void OnDatagram(int sock, const char* name, const sockaddr_in& from, const uint8_t* data,
                    size_t len);
    void OnAnswer(const sockaddr_in& from, const uint8_t* data, size_t len);
    void ServeSupervisor(const sockaddr_in& from, const fakehost::Msg& msg);
    void ServeConnector(const sockaddr_in& from, const fakehost::Msg& msg);
    // Serves one verb on object (0: not nested) into answer; answered says whether the answer
    // will be sent. False for a verb that is neither a write nor a read.
    bool AnswerVerb(const fakehost::Msg& request, uint32_t object, bool answered,
                    fakehost::Msg* answer);
    void SendState(uint32_t console_addr);
    // Queues a message (delay applied) to addr:port from sock.
    void Queue(int sock, uint32_t addr, uint16_t port, const fakehost::Msg& msg, bool acked,
               const std::string& what, bool apply_delay = true);
    void SendAnswerPacket(int sock, const sockaddr_in& to, const uint8_t* header, bool ok);
    void FlushDue();
    int MillisToNextDue() const;
    bool IsRepeat(const sockaddr_in& from, uint32_t tid);

    Options opt_;
    Sink sink_;
    int svsr_sock_ = -1;
    int conn_sock_ = -1;
    int client_sock_ = -1;
    uint32_t tid_ = 0;
    Faults faults_;
    uint8_t state_ = 6;
    uint8_t sub_state_ = 0;
    bool has_sub_state_ = false;
    uint32_t ssip_ = 0;  // item form (first octet in the low byte); 0: none
    bool has_ssip_ = false;
    uint32_t console_ = 0;  // network order; the last console heard on the supervisor socket
    std::vector<Outgoing> queue_;
    // (addr, port) -> the sender's last TID and when it came
    std::map<std::pair<uint32_t, uint16_t>, std::pair<uint32_t, Clock::time_point>> last_tid_;
    Bytes rx_buf_;
    std::map<Key, fakehost::Item> attrs_;  // canonical (object, attribute) -> value in force
    std::map<uint32_t, Bytes> blocks_;     // DATA tag -> block stored explicitly
    uint8_t chst_[5][64] = {};             // CHST arrays A to E by channel index
    std::map<Key, int> silence_next_;      // requests naming the attribute left to ignore
    std::map<Key, int> wrong_echo_next_;   // echoes of the attribute left to spoil (value+1)
    std::string rx_time_;                  // "t=..." of the datagram being handled
    // While a datagram is handled its lines wait here, and go out after its answers were sent.
    bool holding_ = false;
    std::vector<std::string> held_;
};

// Item value of an IPv4 address in the supervisor's form: the first octet in the least
// significant byte. addr is in network order.
uint32_t AddrToItem(uint32_t addr);
uint32_t ItemToAddr(uint32_t value);
std::string AddrText(uint32_t addr);

}  // namespace fakeengine
