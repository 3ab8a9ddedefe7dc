// The simulated logic-port devices: packet framing, the write and read conversations, input
// reports and the control lines. See gpio_sim.h for the picture; everything here runs on the one
// thread that calls Run().
#include "tools/fake_gpio/gpio_sim.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>

#include "tools/peer_common/peer_args.h"
#include "tools/peer_common/peer_control.h"

namespace fakegpio {

using fakehost::Item;
using fakehost::Msg;
using fakehost::Tag;

namespace {

// Plays the pin devices' side of a UDP conversation. Open must succeed before Run, whose poll loop
// hands control lines to Command and datagrams to OnReadable, which passes complete ones to
// OnDatagram. There a pin write is only printed, while a read goes on to ServeRead. Command stores
// input states in inputs_ and ServeRead answers later reads from that map; both transmit through
// Send, which numbers and frames the packet. Results and errors leave as text lines through Emit.
constexpr uint8_t kPacketType = 3;
constexpr uint8_t kKindMsg = 2;
constexpr uint8_t kVersion = 7;
constexpr uint8_t kModeReply = 'T';
// Bytes 0 to 3 hold type, mode, kind and version, and bytes 4 to 7 the transaction id, high byte
// first. Bytes 8 to 15 are sent as zero and not looked at on receipt.
constexpr size_t kHeaderBytes = 16;
constexpr size_t kMaxDatagram = 65535;

// The caller must guarantee four readable bytes. Each one is widened before its shift, so a first
// byte of 0x80 or more does not reach the sign bit of an int. Bytes 00 00 01 02 give 258.
uint32_t GetBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

std::string HexBytes(const uint8_t* data, size_t len) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        out += buf;
    }
    return out;
}

std::string PeerText(const sockaddr_in& a) {
    return AddrText(a.sin_addr.s_addr) + ":" + std::to_string(ntohs(a.sin_port));
}

// Items with these tags describe the message itself and are not pins. The write and read loops
// skip them, or a stamp would be printed or answered as if it were a pin key.
bool IsStampTag(uint32_t tag) {
    return tag == fakehost::kTagKind || tag == fakehost::kTagReply || tag == fakehost::kTagFrom;
}

// Nanoseconds are cut to microseconds and padded to six digits: 5 s and 1234567 ns give
// t=5.001234.
std::string MonotonicText() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char buf[40];
    std::snprintf(buf, sizeof buf, "t=%lld.%06ld", static_cast<long long>(ts.tv_sec),
                  ts.tv_nsec / 1000);
    return buf;
}

// LPID 5 with pin 3 gives 0x503. The mask keeps the key within 31 bits, so it cannot equal a
// negative tag such as the -4 and -1 used for reply addresses.
uint32_t PinKey(uint32_t lpid, uint8_t pin) {
    return ((lpid & 0x7FFFFFu) << 8) | pin;
}

}  // namespace

// Takes the address in network order, as sockaddr_in holds it.
std::string AddrText(uint32_t addr) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

const char* const FakeGpio::kControlHelp =
    R"(control lines (one a line; blank lines and lines starting with # are skipped):
  input LPID PIN STATE   set an input pin's state (read by later READs) and report it as
                         INDI{key=STATE} to the group on the console port, unacknowledged
  silent on|off          leave READ requests unanswered (writes are still printed)
  echo TEXT              print TEXT (a marker: every control line before it has been acted
                         on; packets are read after pending control lines, so wait for a
                         packet's own line instead)
  quit                   end
LPID, PIN and STATE are decimal or 0x hex; the key is ((LPID & 0x7FFFFF) << 8) | PIN.)";

FakeGpio::FakeGpio(const Options& options, Sink sink) : opt_(options), sink_(std::move(sink)) {
    // Only the low 32 bits of the clock are kept, so separate runs normally start from different
    // transaction ids. Send increments this before using it.
    tid_ = uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
}

FakeGpio::~FakeGpio() {
    if (sock_ >= 0) close(sock_);
}

void FakeGpio::Emit(const std::string& line) {
    // Calling an empty std::function would throw, so without a sink the output is simply dropped.
    if (sink_) sink_(line);
}

bool FakeGpio::Open() {
    // The message is built before close(), which could overwrite errno. Setting sock_ back to -1
    // keeps the destructor from closing the same number again.
    auto fail = [&](const std::string& what) {
        Emit("error: " + what + ": " + std::strerror(errno));
        if (sock_ >= 0) close(sock_);
        sock_ = -1;
        return false;
    };
    // Non-blocking, because a datagram that poll reported may be gone by the time it is read; a
    // blocking recvfrom would then stall the control lines too.
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock_ < 0) return fail("cannot open the socket");
    const int one = 1;
    setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(opt_.port);
    if (bind(sock_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return fail("cannot bind port " + std::to_string(opt_.port));
    // With port 0 the kernel picks the port at bind time, so the real number is read back for the
    // ready line.
    socklen_t len = sizeof sa;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        opt_.port = ntohs(sa.sin_port);
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = opt_.group;
    mreq.imr_interface.s_addr = opt_.bind_addr;
    if (setsockopt(sock_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
        return fail("cannot join " + AddrText(opt_.group) + " on " + AddrText(opt_.bind_addr));
    if (opt_.bind_addr != htonl(INADDR_ANY)) {
        in_addr ifaddr{};
        ifaddr.s_addr = opt_.bind_addr;
        if (setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0)
            return fail("cannot send from " + AddrText(opt_.bind_addr));
    }
    // The console listens on this host (or in this namespace): group sends must loop back, and
    // go no further than the first hop.
    const unsigned char loop = 1, ttl = 1;
    setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    // Printed only after the bind and the join have succeeded, so a script that waits for this
    // line can start sending.
    Emit("ready bind " + AddrText(opt_.bind_addr) + " port " + std::to_string(opt_.port) +
         " group " + AddrText(opt_.group) + " console-port " + std::to_string(opt_.console_port));
    return true;
}

int FakeGpio::Run(int control_fd, bool stay) {
    peerargs::ControlLines control(control_fd, stay);
    for (;;) {
        pollfd fds[2] = {{sock_, POLLIN, 0}, {control.PollFd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            Emit(std::string("error: poll: ") + std::strerror(errno));
            return 1;
        }
        // Control lines first, so that a switch written before a packet was sent is in force
        // when that packet is read.
        if (!control.OnReady(fds[1].revents,
                             [this](const std::string& line) { return Command(line); }))
            return 0;
        // One datagram is read per round. If more are queued, poll returns at once, and control
        // lines get their turn between packets.
        if (fds[0].revents & POLLIN) OnReadable();
    }
}

// Only "quit" returns false. A line that cannot be understood is reported and returns true, so a
// typing mistake does not end the program.
bool FakeGpio::Command(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') return true;
    line.erase(0, start);
    std::istringstream in(line);
    std::string cmd, a, b, c, extra;
    in >> cmd >> a >> b >> c >> extra;
    auto bad = [&] { Emit("error: cannot understand: " + line); };

    if (cmd == "quit") {
        Emit("bye");
        return false;
    }
    if (cmd == "echo") {
        // Taken from the line itself, not from the split words, so spacing inside the text
        // survives. Offset 4 steps over "echo"; a bare "echo" prints an empty line.
        const size_t p = line.find_first_not_of(" \t", 4);
        Emit(p == std::string::npos ? std::string() : line.substr(p));
    } else if (cmd == "silent" && (a == "on" || a == "off") && b.empty()) {
        silent_ = a == "on";
    } else if (cmd == "input" && extra.empty()) {
        uint64_t lpid = 0, pin = 0, state = 0;
        // The limits match the key layout, 23 bits of LPID and 8 of pin, so the casts and the mask
        // in PinKey lose nothing.
        if (!peerargs::ParseNumber(a, 0x7FFFFF, &lpid) || !peerargs::ParseNumber(b, 0xFF, &pin) ||
            !peerargs::ParseNumber(c, 0xFF, &state))
            return bad(), true;
        const uint32_t key = PinKey(uint32_t(lpid), uint8_t(pin));
        // Stored whether or not the report below gets out, so later reads see the new state even
        // after a failed send.
        inputs_[key] = uint8_t(state);
        Msg indi;
        indi.tag = Tag("INDI");
        indi.items.push_back(fakehost::MakeByte(key, uint8_t(state)));
        Send(opt_.group, opt_.console_port, indi, "group");
    } else {
        bad();
    }
    return true;
}

void FakeGpio::OnReadable() {
    if (rx_buf_.size() < kMaxDatagram) rx_buf_.resize(kMaxDatagram);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's full length even when it exceeds the buffer,
    // which is what the truncation check below compares.
    const ssize_t got = recvfrom(sock_, rx_buf_.data(), rx_buf_.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fl);
    if (got < 0) return;
    // Taken once, straight after the read, so that the lines printed for this datagram carry its
    // arrival time and not the time of printing.
    rx_time_ = MonotonicText();
    if (size_t(got) > rx_buf_.size()) {
        Emit("rx " + PeerText(from) + " truncated " + rx_time_);
        return;
    }
    OnDatagram(from, rx_buf_.data(), size_t(got));
}

void FakeGpio::OnDatagram(const sockaddr_in& from, const uint8_t* data, size_t len) {
    const std::string who = "rx " + PeerText(from);
    // This check has to come first: the header fields are read at fixed offsets, and the payload
    // length below is len minus 16, which would wrap round for a shorter packet.
    if (len < kHeaderBytes) {
        Emit(who + " short " + std::to_string(len) + " bytes " + HexBytes(data, len) + " " +
             rx_time_);
        return;
    }
    const uint8_t type = data[0], mode = data[1], kind = data[2], version = data[3];
    const uint32_t tid = GetBe32(data + 4);
    const std::string head = who + " tid=" + Hex32(tid) + " ack=" + (mode != 0 ? "yes" : "no");
    if (version != kVersion || type != kPacketType || mode == kModeReply) {
        Emit(head + " dropped: type " + std::to_string(type) + " version " +
             std::to_string(version) + " " + rx_time_);
        return;
    }
    if (mode != 0) {
        // A unicast request may ask for delivery confirmation; the group never does.
        const uint8_t ack[8] = {data[0], 'A',     data[2], kVersion,
                                data[4], data[5], data[6], data[7]};
        // Sent before the payload is decoded, so it confirms delivery and not content: an
        // undecodable message is acknowledged too. The id bytes are copied as they arrived, so the
        // sender can match them.
        sendto(sock_, ack, sizeof ack, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
               sizeof from);
    }
    Msg msg;
    if (kind != kKindMsg || !fakehost::DecodeMsg(data + kHeaderBytes, len - kHeaderBytes, &msg)) {
        Emit(head + " undecodable " + HexBytes(data + kHeaderBytes, len - kHeaderBytes) + " " +
             rx_time_);
        return;
    }
    Emit(head + " " + fakehost::MsgToText(msg) + " " + rx_time_);
    // Written values are not put into inputs_, so a READ of the same key still returns what an
    // "input" line set, or 0.
    if (msg.tag == Tag("WRNI")) {
        for (const Item& it : msg.items) {
            if (IsStampTag(it.tag)) continue;
            // Undoes PinKey: tag 0x503 prints as lpid=5 pin=3.
            const std::string pin = "write lpid=" + std::to_string(it.tag >> 8) +
                                    " pin=" + std::to_string(it.tag & 0xFF);
            if (it.type == 7) {
                char value[8];
                std::snprintf(value, sizeof value, "0x%02X", unsigned(it.number));
                Emit(pin + " value=" + value);
            } else {
                Emit(pin + " bad type " + std::to_string(it.type));
            }
        }
    } else if (msg.tag == Tag("READ")) {
        ServeRead(from, msg);
    }
}

void FakeGpio::ServeRead(const sockaddr_in& from, const Msg& request) {
    // The request has already been printed, and acknowledged if it asked for that; only the answer
    // is withheld.
    if (silent_) {
        Emit("read not answered (silent)");
        return;
    }
    Msg answer;
    answer.tag = Tag("INDI");
    for (const Item& it : request.items) {
        if (IsStampTag(it.tag)) continue;
        // Only the key of a requested item matters, not its value. Using find keeps a read of an
        // unknown pin from adding an entry to the map.
        auto found = inputs_.find(it.tag);
        answer.items.push_back(
            fakehost::MakeByte(it.tag, found == inputs_.end() ? 0 : found->second));
    }
    // Stamped as the reply to the request's transaction address (item -4, else -1).
    const Item* ret = fakehost::FindItem(request, fakehost::kTagReply);
    // A reply item of the wrong type counts as absent, and the sender item is tried instead. If
    // that does not fit either, the answer still goes out, without stamps.
    if (!ret || ret->type != 9) ret = fakehost::FindItem(request, fakehost::kTagFrom);
    if (ret && ret->type == 9) {
        fakehost::SetItem(&answer, fakehost::MakeByte(fakehost::kTagKind, 2));
        fakehost::SetItem(&answer, fakehost::MakeQuad(fakehost::kTagReply, ret->number));
    }
    Send(from.sin_addr.s_addr, ntohs(from.sin_port), answer, PeerText(from));
}

void FakeGpio::Send(uint32_t addr, uint16_t port, const Msg& msg, const std::string& what) {
    Bytes payload;
    std::string err;
    // Encoding comes before the id is advanced, so a message that cannot be encoded uses up no
    // transaction id.
    if (!fakehost::EncodeMsg(msg, &payload, &err)) {
        Emit("error: cannot encode: " + err);
        return;
    }
    // Zero is skipped when the counter wraps: 0xFFFFFFFF is followed by 1.
    if (++tid_ == 0) tid_ = 1;
    Bytes packet(kHeaderBytes + payload.size(), 0);
    packet[0] = kPacketType;
    packet[1] = 0;  // the devices never ask for confirmation
    packet[2] = kKindMsg;
    packet[3] = kVersion;
    // The shifts run 24, 16, 8, 0, so the high byte goes first, the order GetBe32 reads.
    for (int i = 0; i < 4; ++i) packet[size_t(4 + i)] = uint8_t(tid_ >> (24 - 8 * i));
    for (size_t i = 0; i < payload.size(); ++i) packet[kHeaderBytes + i] = payload[i];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    const ssize_t sent = sendto(sock_, packet.data(), packet.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const std::string where =
        what == "group" ? "group " + AddrText(addr) + ":" + std::to_string(port) : what;
    if (sent != ssize_t(packet.size())) {
        Emit("tx-error " + where + ": " + std::strerror(errno));
        return;
    }
    Emit("tx " + where + " tid=" + Hex32(tid_) + " mode=0 " + fakehost::MsgToText(msg));
}

}  // namespace fakegpio
