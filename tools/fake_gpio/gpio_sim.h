// A set of logic-port (GPIO) devices on the GPIO multicast group, as the console's GPIO service
// meets them, for tests and for poking mixlogic by hand.
//
// A logic port is named by its LPID (23 bits); a pin of it by one item tag, the key
// ((LPID & 0x7FFFFF) << 8) | pin, and a pin's value is one byte. The console writes output pins
// with WRNI{key: byte} (each write sent twice, never acknowledged: a group cannot answer), reads
// input pins with READ{key: byte 1, ...}, and listens for input changes, which the devices
// report as INDI{key: byte state} on the group at the console's port.
//
// One socket does everything: it is bound to the devices' port on every address (a socket bound
// to a unicast address would not get the group's datagrams), is a member of the group on the
// interface of --bind, and sends the devices' answers (unicast, to the requester's address and
// port) and input reports (to the group) from that interface. Sends to the group loop back to
// this host, so a console in the same network namespace hears them.
//
// The packet framing is written here from the wire layout alone and the message codec is the
// test peers' own (tools/peer_common/host_msg.h): nothing of the product's codec or reliable UDP.
//
// Single-threaded: Run() polls the socket and the control descriptor. Every output line goes
// through one sink callback.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/peer_common/host_msg.h"

namespace fakegpio {

using Bytes = std::vector<uint8_t>;

struct Options {
    uint32_t bind_addr = INADDR_ANY;      // network order: membership and send interface
    uint32_t group = htonl(0xEFC0FF04u);  // 239.192.255.4, network order
    uint16_t port = 2060;                 // where the console's requests arrive
    uint16_t console_port = 2055;         // where input reports go on the group
};

class FakeGpio {
public:
    using Sink = std::function<void(const std::string& line)>;

    FakeGpio(const Options& options, Sink sink);
    ~FakeGpio();
    FakeGpio(const FakeGpio&) = delete;
    FakeGpio& operator=(const FakeGpio&) = delete;

    // Opens the socket and joins the group; false (with a line on the sink) on failure.
    bool Open();
    // Serves packets and control lines from control_fd until "quit", or until control_fd ends
    // when stay is false. Returns the exit status for the program.
    int Run(int control_fd, bool stay);
    // One control line (see kControlHelp); false when the program should end.
    bool Command(const std::string& line);

    static const char* const kControlHelp;

private:
    void Emit(const std::string& line);
    void OnReadable();
    void OnDatagram(const sockaddr_in& from, const uint8_t* data, size_t len);
    void ServeRead(const sockaddr_in& from, const fakehost::Msg& request);
    // Sends msg unacknowledged to addr:port (network order address, host order port).
    void Send(uint32_t addr, uint16_t port, const fakehost::Msg& msg, const std::string& what);

    Options opt_;
    Sink sink_;
    int sock_ = -1;
    uint32_t tid_ = 0;
    bool silent_ = false;
    std::map<uint32_t, uint8_t> inputs_;  // pin key -> input state; absent pins read 0
    std::string rx_time_;                 // "t=..." of the datagram being handled
    Bytes rx_buf_;
};

std::string AddrText(uint32_t addr);

}  // namespace fakegpio
