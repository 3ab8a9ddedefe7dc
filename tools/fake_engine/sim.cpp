// The simulated mixing engine: packet framing, the supervisor and connector conversations, the
// fault switches and the control lines. See sim.h for the picture; everything here runs on the
// one thread that calls Run().
#include "tools/fake_engine/sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>

#include "tools/peer_common/peer_args.h"
#include "tools/peer_common/peer_control.h"

namespace fakeengine {

using fakehost::Item;
using fakehost::Msg;
using fakehost::Tag;

namespace {

// Sent as byte 0 of each data packet. OnDatagram refuses types up to 2, so a peer with the same
// rule needs a value above that.
constexpr uint8_t kPacketType = 3;
constexpr uint8_t kKindMsg = 2;
constexpr uint8_t kVersion = 7;
// Set in byte 1 of a packet that wants an acknowledgement. On receipt any mode other than 0 asks
// for one, except kModeReply, which is refused.
constexpr uint8_t kModeAck = 'M';
constexpr uint8_t kModeReply = 'T';
// Layout: type, mode, kind and version in bytes 0 to 3, then the TID in bytes 4 to 7, high byte
// first. Bytes 8 to 15 are sent as zero and not interpreted on receipt.
constexpr size_t kHeaderBytes = 16;
// The UDP length field has 16 bits, so no ordinary datagram can outgrow a buffer of this size.
constexpr size_t kMaxDatagram = 65535;
// Per-try waits for an acknowledged send: three tries over 400 ms, doubling.
constexpr int kTryMs[] = {50, 100, 250};
// Must equal the number of entries in kTryMs, because FlushDue indexes that table with each try
// number below this count.
constexpr int kTries = 3;
// A sender's last TID is forgotten after this long without traffic from it.
constexpr auto kRepeatAge = std::chrono::milliseconds(10000);

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter. The casts
// come before the shifts because a byte of 0x80 or more, promoted to int, would be shifted into
// the sign bit.
uint32_t GetBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Always eight digits, so a TID looks the same in each line that mentions it and a test can match
// on the text.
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

// A printable mode is shown as its character ('M' gives "M"), zero as "0" and other values as two
// hex digits (0x01 gives "01").
std::string ModeText(uint8_t mode) {
    if (mode == 0) return "0";
    if (mode > 0x20 && mode < 0x7F) return std::string(1, char(mode));
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", mode);
    return buf;
}

std::string PeerText(const sockaddr_in& a) {
    return AddrText(a.sin_addr.s_addr) + ":" + std::to_string(ntohs(a.sin_port));
}

// These items carry the message's kind and return address, not attributes. Whatever walks a
// request's items must skip them, or they would be stored in the model and echoed as if they had
// been written.
bool IsStampTag(uint32_t tag) {
    return tag == fakehost::kTagKind || tag == fakehost::kTagReply || tag == fakehost::kTagFrom;
}

// The engine's own size of each DATA block it reports or accepts.
size_t BlockSize(uint32_t tag) {
    // The sizes must cover the highest offset BlockFor writes: CHST is 4 + 5 * 64 = 324 bytes,
    // CRSR ends with byte 155 and STSR with byte 71. Zero means that the tag is unknown, and
    // BlockFor then fails.
    switch (tag) {
        case Tag("CHST"):
            return 324;
        case Tag("CRSR"):
            return 156;
        case Tag("STSR"):
            return 72;
        case Tag("MXMO"):
            return 32;
        case Tag("CROP"):
            return 12;
        case Tag("STOP"):
            return 12;
        case Tag("HPOP"):
            return 10;
        case Tag("HPEQ"):
            return 20;
        default:
            return 0;
    }
}

// Changes an echoed value so that it no longer matches what was written, keeping its type and
// width.
void SpoilEcho(Item* item) {
    // Flipping the lowest bit always gives a different value and never leaves the item's width: 4
    // becomes 5 and 5 becomes 4. An empty text or array has nothing to flip and stays as it is, as
    // does a nested item.
    switch (item->type) {
        case 1:
        case 7:
        case 8:
        case 9:
            item->number ^= 1;
            break;
        case 2:
            if (!item->bytes.empty()) item->bytes[0] = char(item->bytes[0] ^ 1);
            break;
        case 3:
        case 4:
        case 5:
        case 10:
            if (!item->entries.empty()) item->entries[0] ^= 1;
            break;
        default:
            break;
    }
}

// Changes a stored value to the next one up (at its own width), for an engine that put another
// value in force than the one written.
void PlusOne(Item* item) {
    // Wraps at the width that the item type stands for: a byte of 255 becomes 0 and a short of
    // 65535 becomes 0. Types 9 and 10 take the default branch and wrap at 64 bits.
    auto bump = [](uint64_t v, uint8_t width_type) -> uint64_t {
        switch (width_type) {
            case 7:
            case 3:
                return (v + 1) & 0xFFu;
            case 8:
            case 4:
                return (v + 1) & 0xFFFFu;
            case 1:
            case 5:
                return (v + 1) & 0xFFFFFFFFu;
            default:
                return v + 1;
        }
    };
    switch (item->type) {
        case 1:
        case 7:
        case 8:
        case 9:
            item->number = bump(item->number, item->type);
            break;
        case 2:
            // Only the first byte changes. Going through uint8_t keeps the sum independent of
            // whether char is signed.
            if (!item->bytes.empty()) item->bytes[0] = char(uint8_t(item->bytes[0]) + 1);
            break;
        case 3:
        case 4:
        case 5:
        case 10:
            if (!item->entries.empty()) item->entries[0] = bump(item->entries[0], item->type);
            break;
        default:
            break;
    }
}

// "CHnn" for channel index 0..63.
uint32_t ChannelTag(int index) {
    // The two digits are added onto the "00" of the template: index 0 gives n = 1 and CH01, index
    // 63 gives n = 64 and CH64. Each digit stays below 10, so nothing carries into the
    // neighbouring character.
    const int n = index + 1;
    return Tag("CH00") + (uint32_t(n / 10) << 8) + uint32_t(n % 10);
}

// The channel index 0..63 of CHnn or FAnn (prefix given), else -1.
int ChannelIndexOf(uint32_t tag, char p0, char p1) {
    // The inverse of ChannelTag when the prefix is CH: CH64 gives 63. CH00 and CH65 have the right
    // shape but lie outside the 64 channels and give -1, which callers must check before using the
    // result as an index.
    if (char(tag >> 24) != p0 || char((tag >> 16) & 0xFF) != p1) return -1;
    const char d1 = char((tag >> 8) & 0xFF), d2 = char(tag & 0xFF);
    if (d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9') return -1;
    const int n = (d1 - '0') * 10 + (d2 - '0');
    return n >= 1 && n <= 64 ? n - 1 : -1;
}

// A tag written on a control line: four characters or eight hexadecimal digits.
bool ParseTagWord(const std::string& text, uint32_t* out) {
    // Four characters are taken literally, the first in the highest byte, so "0010" is a tag made
    // of four digit characters and not a number.
    if (text.size() == 4) {
        uint32_t t = 0;
        for (char c : text) t = (t << 8) | uint8_t(c);
        *out = t;
        return true;
    }
    // The digits are checked first because strtoul would also accept a sign, leading blanks or a
    // 0x prefix. Eight hex digits exactly fill 32 bits, so the conversion cannot overflow.
    if (text.size() == 8 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        *out = uint32_t(std::strtoul(text.c_str(), nullptr, 16));
        return true;
    }
    return false;
}

// An object on a control line: a tag, or "-" for items that are not nested.
bool ParseObjectWord(const std::string& text, uint32_t* out) {
    // Object 0 is the key under which top-level attributes are kept, the same one ServeConnector
    // passes for a message that is not nested.
    if (text == "-") {
        *out = 0;
        return true;
    }
    return ParseTagWord(text, out);
}

std::string ObjectText(uint32_t object) {
    return object == 0 ? std::string("-") : fakehost::TagToText(object);
}

// Nanoseconds are cut to microseconds and padded to six digits, so 5 s and 1234567 ns print as
// "t=5.001234". Without the padding the fraction would read wrongly.
std::string MonotonicText() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char buf[40];
    std::snprintf(buf, sizeof buf, "t=%lld.%06ld", static_cast<long long>(ts.tv_sec),
                  ts.tv_nsec / 1000);
    return buf;
}

// The result is in network byte order, as sockaddr_in wants it. For an item value it must still go
// through AddrToItem.
bool ParseAddrText(const std::string& text, uint32_t* out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

// Base 0 accepts decimal, 0x hex and a leading 0 for octal, so "010" is 8. An empty string is
// refused up front since strtol would report it as a clean 0, and errno is cleared because strtol
// sets it on overflow but never resets it.
bool ParseInt(const std::string& text, long min, long max, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

// Returns false for any other word. Command puts this call in its branch conditions, so a bad word
// makes the branch fail and the line ends up in the final error branch.
bool ParseOnOff(const std::string& text, bool* out) {
    if (text == "on" || text == "1") {
        *out = true;
        return true;
    }
    if (text == "off" || text == "0") {
        *out = false;
        return true;
    }
    return false;
}

int OpenUdp(uint32_t addr, uint16_t port) {
    // Non-blocking, because poll can report a socket readable when the read then finds nothing. A
    // blocking recvfrom would stall the one thread, and with it the retries and control lines.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The address is already in network order; the port is in host order and needs htons.
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // close may overwrite errno, and Open prints the reason for the failed bind from it.
        const int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

uint16_t BoundPort(int sock) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

}  // namespace

uint32_t AddrToItem(uint32_t addr) {
    const auto* b = reinterpret_cast<const uint8_t*>(&addr);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

uint32_t ItemToAddr(uint32_t value) {
    uint32_t addr = 0;
    auto* b = reinterpret_cast<uint8_t*>(&addr);
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(value >> (8 * i));
    return addr;
}

std::string AddrText(uint32_t addr) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Kept by hand beside the parser: a command added to or changed in Command needs its line here
// too. The program passes this text to peerargs::ParseOptions together with its own usage text.
const char* const FakeEngine::kControlHelp =
    R"(control lines (one a line; blank lines and lines starting with # are skipped):
  state N [SUB]       set the engine state (SUB: report STAT as two bytes) and send it
                      to the console now, when one is known
  ssip ADDR|none      the console address reported in SSIP
  silence on|off      neither acknowledge nor answer anything
  delay MS            hold every answer and state report back for MS ms (ACKs stay prompt)
  wrong-echo on|off   echo writes with a changed value
  stat-code N|off     answer every connector request with STAT{CODE=N} instead
  nak on|off          refuse every packet that asks for an ACK with a NAK (nothing is served)
  dup on|off          send every data packet twice, with the same TID
  drop-acks K         leave out the next K acknowledgements (the packets are still served)
  wrni-echo on|off    answer a WRNI that carries a return address (on at start)
  reset               every fault switch back to its start value
  set OBJ{ATTR=VALUE,...}   store attribute values for reads of OBJ
  set OBJ ATTR TYPE VALUE   store one value; TYPE byte|short|long|quad (VALUE decimal or
                      0x hex), text (VALUE the rest of the line), bytes (VALUE hex pairs)
  block TAG HEX       store a DATA block (any size) for reads of DATA TAG; it wins over
                      the block built from the model
  chst CH A B C D E   channel CH's bytes (1..64 or CHnn) of the CHST arrays A to E
  silence-next OBJ ATTR N     acknowledge but neither serve nor answer the next N requests
                      that name OBJ.ATTR (OBJ - for items that are not nested, DATA for
                      blocks); prints "silenced OBJ.ATTR left N"
  wrong-echo-next OBJ ATTR N  the next N echoed writes of OBJ.ATTR put value+1 (at the
                      item's width) in force and echo it; N 0 clears either counter
  dump OBJ            print "dump OBJ {ATTR=VALUE,...}": the values stored for OBJ (- for
                      top-level items, DATA for the stored blocks)
  send svsr|conn MSG  send MSG to the console's supervisor port (not acknowledged) or
                      connector port (acknowledged)
  echo TEXT           print TEXT (a marker: every line before it has been acted on)
  quit                end
MSG and VALUE use the text form of the output (tools/fake_host --help).)";

FakeEngine::FakeEngine(const Options& options, Sink sink)
    : opt_(options), sink_(std::move(sink)), state_(options.initial_state) {
    // Starting from the low 32 bits of the clock gives each run a different first TID in practice.
    // A fixed start would make a restarted engine reuse numbers that a peer may still remember and
    // take for repeats.
    tid_ = uint32_t(Clock::now().time_since_epoch().count());
}

FakeEngine::~FakeEngine() {
    // A negative descriptor is one that was not opened, so this also cleans up after Open() gave
    // up half way.
    for (int s : {svsr_sock_, conn_sock_, client_sock_})
        if (s >= 0) close(s);
}

// While OnReadable has holding_ set, lines collect in held_ and are printed after the answers have
// gone out. Without a sink they are discarded.
void FakeEngine::Emit(const std::string& line) {
    if (holding_)
        held_.push_back(line);
    else if (sink_)
        sink_(line);
}

// rx_time_ is taken once for each datagram, so the stamp stays the time of the read even though
// the line may be printed later.
void FakeEngine::EmitRx(const std::string& line) {
    Emit(line + " " + rx_time_);
}

// Gives an attribute with two names a single key: top-level FA01 becomes {CH01, FAGN}. Each access
// to attrs_ or to the two "next" counters by name has to go through here, or a fader written under
// one name would be missed under the other.
FakeEngine::Key FakeEngine::Canonical(uint32_t object, uint32_t attribute) {
    if (object == 0) {
        const int ch = ChannelIndexOf(attribute, 'F', 'A');
        if (ch >= 0) return {ChannelTag(ch), Tag("FAGN")};
    }
    return {object, attribute};
}

// The stored item takes the canonical tag as well, so a level written as FA01 appears as FAGN in
// "dump CH01". A later write replaces the whole item, its type included.
void FakeEngine::Store(uint32_t object, const Item& item) {
    const Key key = Canonical(object, item.tag);
    Item stored = item;
    stored.tag = key.second;
    attrs_[key] = std::move(stored);
}

// Returns a pointer to the stored entry, not a copy, or null when nothing was stored. A caller
// that wants to alter the item must copy it first, as AnswerVerb does.
const Item* FakeEngine::Lookup(uint32_t object, uint32_t attribute) const {
    auto found = attrs_.find(Canonical(object, attribute));
    return found == attrs_.end() ? nullptr : &found->second;
}

// The fallback covers an attribute that was never stored and one stored as text, array or nested
// item. Wider numbers are cut to their low byte: a short of 0x0102 gives 2.
uint8_t FakeEngine::ByteOf(uint32_t object, uint32_t attribute, uint8_t fallback) const {
    const Item* it = Lookup(object, attribute);
    if (!it) return fallback;
    switch (it->type) {
        case 1:
        case 7:
        case 8:
        case 9:
            return uint8_t(it->number);
        default:
            return fallback;
    }
}

// Either attribute is enough, but only the value 1 counts; a stored 2 does not. This differs from
// the PREV flag in CRSR, where any non-zero value counts.
uint8_t FakeEngine::ChannelTalks(int index) const {
    const uint32_t ch = ChannelTag(index);
    return ByteOf(ch, Tag("TTCR"), 0) == 1 || ByteOf(ch, Tag("TTST"), 0) == 1 ? 1 : 0;
}

bool FakeEngine::BlockFor(uint32_t tag, Bytes* out) const {
    // A stored block is returned as it is, whatever its length, so BlockSize does not apply to it
    // and the attributes no longer show through.
    if (auto found = blocks_.find(tag); found != blocks_.end()) {
        *out = found->second;
        return true;
    }
    const size_t size = BlockSize(tag);
    if (size == 0) return false;
    // The block starts as zeros, and offsets not written below stay zero. A tag that has a size
    // but no case in the switch is therefore answered with an all-zero block.
    out->assign(size, 0);
    Bytes& b = *out;
    // Word 0 of the three records is the 1 the console puts in its buffer before the read.
    switch (tag) {
        case Tag("CHST"):
            b[0] = 1;
            // Array a starts at 4 + 64 * a. Channel 10 (k = 9) of the third array (a = 2) is byte
            // 4 + 128 + 9 = 141, and the last byte written is 4 + 256 + 63 = 323.
            for (int a = 0; a < 5; ++a)
                for (int k = 0; k < 64; ++k) b[size_t(4 + 64 * a + k)] = chst_[a][k];
            break;
        case Tag("CRSR"):
            b[0] = 1;
            // Two runs of 64 flags: preview in bytes 4 to 67 and talk in bytes 68 to 131, both
            // reduced to 0 or 1.
            for (int k = 0; k < 64; ++k) {
                b[size_t(4 + k)] = ByteOf(ChannelTag(k), Tag("PREV"), 0) != 0 ? 1 : 0;
                b[size_t(68 + k)] = ChannelTalks(k);
            }
            // The fallbacks decide what a model that nobody has written reports: 0 for the SSEL
            // bytes and 1 for the others. Bytes 132 to 143 and 150 to 153 stay zero.
            b[144] = ByteOf(Tag("CRMO"), Tag("SSEL"), 0);
            b[145] = ByteOf(Tag("CRHP"), Tag("SSEL"), 0);
            b[146] = ByteOf(Tag("CRHP"), Tag("INDP"), 1);
            b[147] = ByteOf(Tag("CRHP"), Tag("PVSW"), 1);
            b[148] = ByteOf(Tag("CRHP"), Tag("TALK"), 1);
            b[149] = ByteOf(Tag("PREV"), Tag("TALK"), 1);
            b[154] = ByteOf(Tag("CRMO"), Tag("MUTE"), 1);
            b[155] = ByteOf(Tag("PREV"), Tag("MUTE"), 1);
            break;
        case Tag("STSR"):
            b[0] = 1;
            for (int k = 0; k < 64; ++k) b[size_t(4 + k)] = ChannelTalks(k);
            b[68] = ByteOf(Tag("STMO"), Tag("SSEL"), 0);
            // Byte 69 is fixed at 1 and byte 70 stays 0; neither can be changed through
            // attributes, only by storing a whole block for STSR.
            b[69] = 1;
            b[71] = ByteOf(Tag("STMO"), Tag("MUTE"), 1);
            break;
        default:
            break;
    }
    return true;
}

// Uses up the silence-next counters that a request touches. One match is enough to hold back the
// whole message, including attributes without a counter. Names are gathered in a set first, so an
// attribute named twice in one message is counted once.
bool FakeEngine::TakeSilence(const Msg& msg) {
    if (silence_next_.empty()) return false;
    std::set<Key> named;
    // Mirrors the walk in ServeConnector: the same items are skipped and just the first nested
    // message is looked at. If one walk changes, the other must follow, or counters would tick for
    // requests that are not served.
    if (msg.tag == Tag("NEST")) {
        for (const Item& it : msg.items) {
            if (IsStampTag(it.tag) || it.type != 6 || it.nested.empty()) continue;
            for (const Item& attr : it.nested[0].items)
                if (!IsStampTag(attr.tag)) named.insert(Canonical(it.tag, attr.tag));
        }
    } else {
        for (const Item& attr : msg.items)
            if (!IsStampTag(attr.tag)) named.insert(Canonical(0, attr.tag));
    }
    bool silenced = false;
    for (const Key& key : named) {
        auto found = silence_next_.find(key);
        if (found == silence_next_.end()) continue;
        silenced = true;
        // With a count of 2, the first matching request prints "left 1" and the second "left 0",
        // which also removes the entry. The third is served normally.
        const int left = --found->second;
        Emit("silenced " + ObjectText(key.first) + "." + fakehost::TagToText(key.second) +
             " left " + std::to_string(left));
        if (left <= 0) silence_next_.erase(found);
    }
    return silenced;
}

// Binds the three sockets and prints the ready line last, since tests start sending once they see
// it. On failure the sockets already open are left to the destructor.
bool FakeEngine::Open() {
    svsr_sock_ = OpenUdp(opt_.bind_addr, opt_.svsr_port);
    if (svsr_sock_ < 0) {
        Emit("error: cannot bind the supervisor socket " + AddrText(opt_.bind_addr) + ":" +
             std::to_string(opt_.svsr_port) + ": " + std::strerror(errno));
        return false;
    }
    conn_sock_ = OpenUdp(opt_.bind_addr, opt_.conn_port);
    if (conn_sock_ < 0) {
        Emit("error: cannot bind the connector socket " + AddrText(opt_.bind_addr) + ":" +
             std::to_string(opt_.conn_port) + ": " + std::strerror(errno));
        return false;
    }
    // Port 0 lets the system choose; the ready line reports the ports actually bound.
    opt_.svsr_port = BoundPort(svsr_sock_);
    opt_.conn_port = BoundPort(conn_sock_);
    // Answers to the connector leave from this socket on a port the system picks, so their ACKs
    // come back here and not among the console's requests. That is how OnReadable can tell the two
    // apart by socket alone.
    client_sock_ = OpenUdp(opt_.bind_addr, 0);
    if (client_sock_ < 0) {
        Emit(std::string("error: cannot open the sending socket: ") + std::strerror(errno));
        return false;
    }
    // Multicast sends (never used toward the console, but harmless) stay on this host.
    const unsigned char loop = 1;
    setsockopt(svsr_sock_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    Emit("ready svsr " + AddrText(opt_.bind_addr) + ":" + std::to_string(opt_.svsr_port) +
         " conn " + AddrText(opt_.bind_addr) + ":" + std::to_string(opt_.conn_port) + " state " +
         std::to_string(state_));
    return true;
}

// The single loop behind everything: wait for input or the next due send, act on control lines,
// read at most one datagram from each socket, then send what is due. Returns 0 when the control
// input ends the run and 1 when poll fails.
int FakeEngine::Run(int control_fd, bool stay) {
    peerargs::ControlLines control(control_fd, stay);
    for (;;) {
        pollfd fds[4] = {{svsr_sock_, POLLIN, 0},
                         {conn_sock_, POLLIN, 0},
                         {client_sock_, POLLIN, 0},
                         {control.PollFd(), POLLIN, 0}};
        // Worked out afresh each time round, since commands, requests and ACKs all change the
        // queue. It is -1 for an empty queue, which makes poll wait for input alone.
        const int wait = MillisToNextDue();
        const int n = poll(fds, 4, wait);
        if (n < 0) {
            // A signal that interrupts the wait is not an error; the loop starts over with a new
            // timeout.
            if (errno == EINTR) continue;
            Emit(std::string("error: poll: ") + std::strerror(errno));
            return 1;
        }
        // Control lines first: a line written before a packet was sent is acted on before that
        // packet is read, so a test needs no marker between a switch and its packet.
        if (!control.OnReady(fds[3].revents,
                             [this](const std::string& line) { return Command(line); }))
            return 0;
        if (fds[0].revents & POLLIN) OnReadable(svsr_sock_, "svsr");
        if (fds[1].revents & POLLIN) OnReadable(conn_sock_, "conn");
        if (fds[2].revents & POLLIN) OnReadable(client_sock_, "client");
        // Also reached when poll merely timed out, which is how retries and delayed answers go out
        // without any input.
        FlushDue();
    }
}

// Returns false for "quit" alone. A line that cannot be understood prints an error and returns
// true, so a typing mistake does not end the engine. Many branches test their arguments in the
// condition itself; a bad argument then falls through the chain to the last else.
bool FakeEngine::Command(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') return true;
    line.erase(0, start);
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    // Words two and three, empty when missing. The stream then stands before word four, where the
    // branches that need more words go on reading.
    std::string a, b;
    in >> a >> b;
    // The text after the first n words, blanks before it skipped.
    auto rest_after = [&](int n) {
        // Works on the original line so that blanks inside the rest survive: for "set CH01 NAME
        // text Lead  Vox", four words are skipped and "Lead  Vox" keeps both blanks. With fewer
        // than n words the result is empty.
        size_t p = 0;
        for (int w = 0; w < n; ++w) {
            p = line.find_first_not_of(" \t", p);
            p = p == std::string::npos ? line.size() : line.find_first_of(" \t", p);
            if (p == std::string::npos) p = line.size();
        }
        p = line.find_first_not_of(" \t", p);
        return p == std::string::npos ? std::string() : line.substr(p);
    };
    auto bad = [&] { Emit("error: cannot understand: " + line); };

    long v = 0;
    bool on = false;
    if (cmd == "quit") {
        Emit("bye");
        return false;
    } else if (cmd == "echo") {
        Emit(rest_after(1));
    } else if (cmd == "state") {
        if (!ParseInt(a, 0, 255, &v)) return bad(), true;
        state_ = uint8_t(v);
        // Cleared first, so "state 6" after "state 6 2" goes back to reporting STAT as a single
        // byte.
        has_sub_state_ = false;
        if (!b.empty()) {
            if (!ParseInt(b, 0, 255, &v)) return bad(), true;
            sub_state_ = uint8_t(v);
            has_sub_state_ = true;
        }
        Emit("state " + std::to_string(state_));
        // console_ is 0 until a request has been served, and then there is nowhere to send the
        // report. The FlushDue at the end of this method sends it at once unless a delay holds it.
        if (console_ != 0) SendState(console_);
    } else if (cmd == "ssip") {
        uint32_t addr = 0;
        if (a == "none") {
            has_ssip_ = false;
        } else if (ParseAddrText(a, &addr)) {
            // Kept in the byte order of an item, the same form in which the console's own SSIP
            // arrives. The change is not reported by itself; it shows in the next state report.
            ssip_ = AddrToItem(addr);
            has_ssip_ = true;
        } else {
            return bad(), true;
        }
    } else if (cmd == "silence" && ParseOnOff(a, &on)) {
        faults_.silence = on;
    } else if (cmd == "delay" && ParseInt(a, 0, 600000, &v)) {
        faults_.delay_ms = int(v);
    } else if (cmd == "wrong-echo" && ParseOnOff(a, &on)) {
        faults_.wrong_echo = on;
    } else if (cmd == "stat-code") {
        // -1 stands for off because 0 is a valid code that a test may ask for.
        if (a == "off")
            faults_.stat_code = -1;
        else if (ParseInt(a, 0, 255, &v))
            faults_.stat_code = int(v);
        else
            return bad(), true;
    } else if (cmd == "nak" && ParseOnOff(a, &on)) {
        faults_.nak = on;
    } else if (cmd == "dup" && ParseOnOff(a, &on)) {
        faults_.dup = on;
    } else if (cmd == "drop-acks" && ParseInt(a, 0, 1000000, &v)) {
        faults_.drop_acks = int(v);
    } else if (cmd == "wrni-echo" && ParseOnOff(a, &on)) {
        faults_.wrni_echo = on;
    } else if (cmd == "reset") {
        // Covers the members of Faults. The silence-next and wrong-echo-next counters, the state
        // and the stored values live elsewhere and stay as they are.
        faults_ = Faults{};
    } else if (cmd == "set" && line.find('{') == std::string::npos) {
        uint32_t object = 0, attribute = 0;
        std::string type;
        in >> type;
        // The value starts at word five and runs to the end of the line, so text may contain
        // blanks.
        const std::string value = rest_after(4);
        if (!ParseObjectWord(a, &object) || !ParseTagWord(b, &attribute)) return bad(), true;
        Item item;
        item.tag = attribute;
        uint64_t n = 0;
        if (type == "byte" && peerargs::ParseNumber(value, 0xFF, &n)) {
            item.type = 7;
            item.number = n;
        } else if (type == "short" && peerargs::ParseNumber(value, 0xFFFF, &n)) {
            item.type = 8;
            item.number = n;
        } else if (type == "long" && peerargs::ParseNumber(value, 0xFFFFFFFFu, &n)) {
            item.type = 1;
            item.number = n;
        } else if (type == "quad" && peerargs::ParseNumber(value, UINT64_MAX, &n)) {
            item.type = 9;
            item.number = n;
        } else if (type == "text") {
            std::string text = value;
            // Quotes are removed only as a pair around the whole value; a single quote mark at one
            // end is kept as part of the text.
            if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
                text = text.substr(1, text.size() - 2);
            item.type = 2;
            // The terminating NUL is part of the stored text, so "Lead" is kept as five bytes.
            item.bytes = text + '\0';
        } else if (type == "bytes") {
            Bytes bytes;
            if (!fakehost::ParseHexBytes(value, &bytes)) return bad(), true;
            item.type = 3;
            item.entries.assign(bytes.begin(), bytes.end());
        } else {
            return bad(), true;
        }
        Store(object, item);
    } else if (cmd == "silence-next" || cmd == "wrong-echo-next") {
        uint32_t object = 0, attribute = 0;
        std::string count;
        in >> count;
        if (!ParseObjectWord(a, &object) || !ParseTagWord(b, &attribute) ||
            !ParseInt(count, 0, 1000000, &v))
            return bad(), true;
        auto& counters = cmd == "silence-next" ? silence_next_ : wrong_echo_next_;
        // Removing the entry is needed, not just tidy: TakeSilence and AnswerVerb act on any entry
        // they find before testing the count, so a stored 0 would still affect one more request.
        if (v == 0)
            counters.erase(Canonical(object, attribute));
        else
            counters[Canonical(object, attribute)] = int(v);
    } else if (cmd == "chst") {
        int index = -1;
        uint64_t n = 0;
        if (peerargs::ParseNumber(a, 64, &n) && n >= 1) {
            // Both spellings lead to the same index: "12" gives 11 here and "CH12" gives 11
            // through ChannelIndexOf.
            index = int(n) - 1;
        } else if (uint32_t t = 0; ParseTagWord(a, &t)) {
            index = ChannelIndexOf(t, 'C', 'H');
        }
        if (index < 0) return bad(), true;
        std::string words[5] = {b, "", "", "", ""};
        for (int i = 1; i < 5; ++i) in >> words[i];
        uint8_t values[5];
        // All five values are checked before any is stored, so a line with a bad or missing value
        // leaves the channel unchanged.
        for (int i = 0; i < 5; ++i) {
            if (!peerargs::ParseNumber(words[i], 0xFF, &n)) return bad(), true;
            values[i] = uint8_t(n);
        }
        for (int i = 0; i < 5; ++i) chst_[i][index] = values[i];
    } else if (cmd == "dump") {
        uint32_t object = 0;
        if (!ParseObjectWord(a, &object)) return bad(), true;
        Msg m;
        // Shows stored blocks only. A block that BlockFor would build from the model does not
        // appear, since it exists only while a read is answered.
        if (object == Tag("DATA")) {
            for (const auto& [tag, bytes] : blocks_) {
                Item it;
                it.tag = tag;
                it.type = 3;
                it.entries.assign(bytes.begin(), bytes.end());
                m.items.push_back(std::move(it));
            }
        }
        // Runs for DATA as well: a write to DATA that is not a byte array is kept among the
        // attributes and is listed after the blocks.
        for (const auto& [key, item] : attrs_)
            if (key.first == object) m.items.push_back(item);
        Emit("dump " + ObjectText(object) + " " + fakehost::MsgToText(m));
    } else if (cmd == "set") {
        Msg m;
        std::string err;
        if (!fakehost::ParseMsgText(rest_after(1), &m, &err)) {
            Emit("error: " + err);
            return true;
        }
        // In this form the message's tag is the object and not a verb, so each item goes straight
        // into the model without passing through AnswerVerb.
        for (const Item& it : m.items) Store(m.tag, it);
    } else if (cmd == "block") {
        Bytes bytes;
        const std::string hex = rest_after(2);
        if (a.size() != 4 || !fakehost::ParseHexBytes(hex, &bytes)) return bad(), true;
        blocks_[(uint32_t(uint8_t(a[0])) << 24) | (uint32_t(uint8_t(a[1])) << 16) |
                (uint32_t(uint8_t(a[2])) << 8) | uint32_t(uint8_t(a[3]))] = bytes;
    } else if (cmd == "send" && (a == "svsr" || a == "conn")) {
        Msg m;
        std::string err;
        if (!fakehost::ParseMsgText(rest_after(2), &m, &err)) {
            Emit("error: " + err);
            return true;
        }
        if (console_ == 0) {
            Emit("error: no console known yet");
            return true;
        }
        // A message sent by hand is not held back by the delay switch, which is what the last
        // argument says. The connector one leaves from client_sock_, where OnAnswer looks for its
        // ACK.
        if (a == "svsr")
            Queue(svsr_sock_, console_, opt_.console_svsr_port, m, false, "svsr", false);
        else
            Queue(client_sock_, console_, opt_.reply_port, m, true, "conn", false);
    } else {
        bad();
    }
    // Sends what the command queued before the next line is handled. This is what lets a following
    // "echo" serve as a marker that the earlier commands have been acted on.
    FlushDue();
    return true;
}

void FakeEngine::OnReadable(int sock, const char* name) {
    // One datagram per call, so that control lines are looked at between packets.
    if (rx_buf_.size() < kMaxDatagram) rx_buf_.resize(kMaxDatagram);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's real length even when it exceeds the buffer,
    // which is the only way the size test below can notice a cut-off packet.
    const ssize_t got = recvfrom(sock, rx_buf_.data(), rx_buf_.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fl);
    if (got < 0) return;
    // Taken right after the read, before decoding or answering, so the engine's own work does not
    // shift the reported time.
    rx_time_ = MonotonicText();
    if (size_t(got) > rx_buf_.size()) {
        EmitRx(std::string("rx ") + name + " " + PeerText(from) + " truncated");
        return;
    }
    // The answers go out before any line about the datagram is printed: whoever times a round
    // trip through the engine then does not time the writing of its trace. The lines keep their
    // order.
    holding_ = true;
    if (sock == client_sock_)
        OnAnswer(from, rx_buf_.data(), size_t(got));
    else
        OnDatagram(sock, name, from, rx_buf_.data(), size_t(got));
    // Sends the answers that were just queued while their lines are still held back.
    FlushDue();
    // Must be cleared before the loop: with it still set, Emit would append to held_ while that
    // list is being walked.
    holding_ = false;
    for (const std::string& line : held_) Emit(line);
    held_.clear();
}

// Builds the eight-byte answer from the request's own type, kind and TID. It is sent directly and
// not through Queue, so the delay and dup switches do not touch it and it is never retried. The
// header must hold at least eight bytes.
void FakeEngine::SendAnswerPacket(int sock, const sockaddr_in& to, const uint8_t* header, bool ok) {
    uint8_t ack[8] = {
        header[0], uint8_t(ok ? 'A' : 'N'), header[2], kVersion, header[4], header[5], header[6],
        header[7]};
    sendto(sock, ack, sizeof ack, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    Emit(std::string(ok ? "ack " : "nak ") + PeerText(to) + " tid=" + Hex32(GetBe32(header + 4)));
}

// Remembers just the last TID for each address and port. TIDs 5, 5 make the second a repeat, but
// after 5, 6, 5 the last one counts as new. The time is renewed on each call, so kRepeatAge runs
// from the sender's latest packet. Call it once for each packet, since the call itself records the
// TID.
bool FakeEngine::IsRepeat(const sockaddr_in& from, uint32_t tid) {
    const auto now = Clock::now();
    const auto key = std::make_pair(from.sin_addr.s_addr, from.sin_port);
    auto it = last_tid_.find(key);
    const bool repeat =
        it != last_tid_.end() && now - it->second.second <= kRepeatAge && it->second.first == tid;
    last_tid_[key] = {tid, now};
    return repeat;
}

void FakeEngine::OnDatagram(int sock, const char* name, const sockaddr_in& from,
                            const uint8_t* data, size_t len) {
    const std::string who = std::string("rx ") + name + " " + PeerText(from);
    // Comes before any header field is read; everything below relies on the 16 bytes being there.
    if (len < kHeaderBytes) {
        EmitRx(who + " short " + std::to_string(len) + " bytes " + HexBytes(data, len));
        return;
    }
    const uint8_t type = data[0], mode = data[1], kind = data[2], version = data[3];
    const uint32_t tid = GetBe32(data + 4);
    const std::string head = who + " tid=" + Hex32(tid) + " mode=" + ModeText(mode);
    // Another version is dropped without a NAK, because the meaning of the remaining header fields
    // cannot be relied on.
    if (version != kVersion) {
        EmitRx(head + " dropped: version " + std::to_string(version));
        return;
    }
    if (type <= 2 || mode == kModeReply) {
        EmitRx(head + " refused: type " + std::to_string(type));
        if (!faults_.silence) SendAnswerPacket(sock, from, data, false);
        return;
    }
    // The acknowledgement goes out before the repeat check on purpose. A sender repeats a packet
    // when its ACK was lost, so the copy must be acknowledged again even though it is not served
    // again. With drop-acks the packet also continues below and is served.
    if (mode != 0) {
        if (faults_.silence) {
            // no answer at all
        } else if (faults_.nak) {
            // Returns before IsRepeat has recorded the TID, so a retry of the same packet counts
            // as new and is served once the switch is off.
            EmitRx(head + " refused by the nak switch");
            SendAnswerPacket(sock, from, data, false);
            return;
        } else if (faults_.drop_acks > 0) {
            --faults_.drop_acks;
            Emit("ack dropped " + PeerText(from) + " tid=" + Hex32(tid));
        } else {
            SendAnswerPacket(sock, from, data, true);
        }
    }
    if (IsRepeat(from, tid)) {
        EmitRx(head + " repeat");
        return;
    }
    // A packet of another kind has been acknowledged by now if it asked for that; its payload is
    // only printed.
    if (kind != kKindMsg) {
        EmitRx(head + " payload kind " + std::to_string(kind) + " " +
               HexBytes(data + kHeaderBytes, len - kHeaderBytes));
        return;
    }
    Msg msg;
    if (!fakehost::DecodeMsg(data + kHeaderBytes, len - kHeaderBytes, &msg)) {
        EmitRx(head + " undecodable " + HexBytes(data + kHeaderBytes, len - kHeaderBytes));
        return;
    }
    EmitRx(head + " " + fakehost::MsgToText(msg));
    // Silence still prints the packet and records its TID. A retry of that TID within kRepeatAge
    // is therefore a repeat, even if silence has been switched off in between.
    if (faults_.silence) return;
    if (sock == svsr_sock_)
        ServeSupervisor(from, msg);
    else
        ServeConnector(from, msg);
}

// Matches an ACK or NAK to the send it belongs to. A NAK ends the send just as an ACK does: the
// entry is removed and not tried again.
void FakeEngine::OnAnswer(const sockaddr_in& from, const uint8_t* data, size_t len) {
    if (len != 8 || data[3] != kVersion || (data[1] != 'A' && data[1] != 'N')) {
        EmitRx("rx client " + PeerText(from) + " stray " + HexBytes(data, len));
        return;
    }
    const uint32_t tid = GetBe32(data + 4);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        // An entry with try_index 0 has not been sent yet, so no answer can belong to it.
        if (!it->acked || it->try_index == 0) continue;
        // The TID, address and port must all agree. Both sides are in network order, so the fields
        // can be compared directly.
        if (GetBe32(it->packet.data() + 4) != tid ||
            it->to.sin_addr.s_addr != from.sin_addr.s_addr || it->to.sin_port != from.sin_port)
            continue;
        EmitRx(std::string(data[1] == 'A' ? "rx-ack " : "rx-nak ") + PeerText(from) +
               " tid=" + Hex32(tid));
        queue_.erase(it);
        return;
    }
    // Happens, for example, when dup sends two copies and both are acknowledged: the first ACK
    // removes the entry and the second finds nothing.
    EmitRx("rx-answer unmatched " + PeerText(from) + " " + HexBytes(data, len));
}

void FakeEngine::ServeSupervisor(const sockaddr_in& from, const Msg& msg) {
    if (msg.tag != Tag("NEST")) return;
    const Item* supv = fakehost::FindItem(msg, Tag("SUPV"));
    if (!supv || supv->type != 6 || supv->nested.empty()) return;
    const Msg& body = supv->nested[0];
    // Remembered for the "state" and "send" commands, which have no request to take the address
    // from.
    console_ = from.sin_addr.s_addr;
    if (body.tag == Tag("READ")) {
        const Item* qide = fakehost::FindItem(body, Tag("QIDE"));
        // The address is learned once, from the first poll that carries it, and only if neither
        // option fixed one. After that opt_.enip is no longer 0, so later polls do not change it.
        if (opt_.enip == 0 && opt_.bind_addr == INADDR_ANY && qide && qide->type == 1)
            opt_.enip = ItemToAddr(uint32_t(qide->number));
        SendState(from.sin_addr.s_addr);
    } else if (body.tag == Tag("WRIN") || body.tag == Tag("WRNI")) {
        const Item* cmnd = fakehost::FindItem(body, Tag("CMND"));
        // Only a write whose CMND is the byte 4 counts as the initialisation. Other supervisor
        // writes are left without an answer or any change of state.
        if (!cmnd || cmnd->type != 7 || cmnd->number != 4) return;
        const Item* ssip = fakehost::FindItem(body, Tag("SSIP"));
        if (ssip && ssip->type == 1) {
            ssip_ = uint32_t(ssip->number);
            has_ssip_ = true;
        }
        // Changed before SendState runs, so the report that answers the write already says 9.
        state_ = 9;
        has_sub_state_ = false;
        Emit("state 9 ssip " + (has_ssip_ ? AddrText(ItemToAddr(ssip_)) : std::string("none")));
        SendState(from.sin_addr.s_addr);
    }
}

// Wraps an INDI in NEST and SUPV, the same nesting ServeSupervisor expects of the console. It goes
// to the configured supervisor port, not to the port the poll came from, and asks for no ACK, so a
// lost report is not retried.
void FakeEngine::SendState(uint32_t console_addr) {
    if (faults_.silence) return;
    Msg indi;
    indi.tag = Tag("INDI");
    Item stat;
    stat.tag = Tag("STAT");
    if (has_sub_state_) {
        stat.type = 3;
        stat.entries = {state_, sub_state_};
    } else {
        stat.type = 7;
        stat.number = state_;
    }
    indi.items.push_back(stat);
    uint32_t enip = opt_.enip != 0 ? opt_.enip : opt_.bind_addr;
    Item e;
    e.tag = Tag("ENIP");
    e.type = 1;
    e.number = AddrToItem(enip);
    indi.items.push_back(e);
    if (has_ssip_) {
        Item s;
        s.tag = Tag("SSIP");
        s.type = 1;
        s.number = ssip_;
        indi.items.push_back(s);
    }
    Msg nest;
    nest.tag = Tag("NEST");
    Item supv;
    supv.tag = Tag("SUPV");
    supv.type = 6;
    supv.nested.push_back(std::move(indi));
    nest.items.push_back(std::move(supv));
    Queue(svsr_sock_, console_addr, opt_.console_svsr_port, nest, false, "svsr");
}

// Applies one verb to the model and builds its INDI answer. Writes take effect even when answered
// is false; the caller then discards the answer. Returns false for a tag that is neither a write
// nor a read, with nothing changed.
bool FakeEngine::AnswerVerb(const Msg& request, uint32_t object, bool answered, Msg* answer) {
    const bool write = request.tag == Tag("WRIN") || request.tag == Tag("WRNI");
    const bool read = request.tag == Tag("READ");
    if (!write && !read) return false;
    answer->tag = Tag("INDI");
    for (const Item& it : request.items) {
        if (IsStampTag(it.tag)) continue;
        if (write) {
            // The echo is the value now in force: what was written, unless a wrong-echo-next
            // counter makes the engine put another one in force (only echoed writes use it up).
            Item in_force = it;
            auto wrong = wrong_echo_next_.find(Canonical(object, it.tag));
            // A byte written as 1 with a counter of 2 is stored and echoed as 2, and later reads
            // give 2 as well. The counter then stands at 1.
            if (answered && wrong != wrong_echo_next_.end()) {
                PlusOne(&in_force);
                if (--wrong->second <= 0) wrong_echo_next_.erase(wrong);
            }
            // A byte array written to DATA replaces the stored block for its tag, so later reads
            // return what was written and not the block built from the attributes.
            if (object == Tag("DATA") && in_force.type == 3) {
                Bytes block;
                for (uint64_t e : in_force.entries) block.push_back(uint8_t(e));
                blocks_[it.tag] = block;
            } else {
                Store(object, in_force);
            }
            // The echo is spoiled on a copy after storing, so wrong-echo shows a false echo while
            // a read still gives the true value. With wrong-echo-next, echo and read agree.
            Item echo = in_force;
            if (faults_.wrong_echo) SpoilEcho(&echo);
            answer->items.push_back(std::move(echo));
        } else if (object == Tag("DATA")) {
            Item block;
            block.tag = it.tag;
            block.type = 3;
            Bytes bytes;
            if (!BlockFor(it.tag, &bytes)) continue;  // a block this engine does not know
            block.entries.assign(bytes.begin(), bytes.end());
            answer->items.push_back(std::move(block));
        } else if (const Item* found = Lookup(object, it.tag)) {
            // A copy, because the tag is changed below and the entry in the model must keep its
            // canonical one.
            Item value = *found;
            value.tag = it.tag;  // a fader level read as FAnn answers under FAnn
            answer->items.push_back(std::move(value));
        } else {
            // An attribute nobody has stored reads as a byte of 0, so a read outside DATA gets an
            // item back for each attribute it names.
            answer->items.push_back(fakehost::MakeByte(it.tag, 0));
        }
    }
    return true;
}

void FakeEngine::ServeConnector(const sockaddr_in& from, const Msg& msg) {
    // The address the answer must carry back: item -4, else item -1 (both quads).
    const Item* ret = fakehost::FindItem(msg, fakehost::kTagReply);
    // An item -4 of another type counts as absent, and item -1 gets its chance.
    if (!ret || ret->type != 9) ret = fakehost::FindItem(msg, fakehost::kTagFrom);
    const bool has_ret = ret && ret->type == 9;
    const uint64_t ret_addr = has_ret ? ret->number : 0;
    console_ = from.sin_addr.s_addr;
    // The packet was already acknowledged in OnDatagram, so the console sees its request delivered
    // but gets no reply. Nothing in the message is stored either.
    if (TakeSilence(msg)) return;

    Msg answer;
    bool wrni_only = true;  // nothing but unaddressed-or-switched-off WRNI: no answer
    // READ and WRIN always want an answer. WRNI gets one only if it carries a return address and
    // the wrni-echo switch is on.
    auto wants_answer = [&](uint32_t verb) {
        if (verb != Tag("WRNI")) return true;
        return has_ret && faults_.wrni_echo;
    };
    if (msg.tag == Tag("NEST")) {
        answer.tag = Tag("NEST");
        for (const Item& it : msg.items) {
            if (IsStampTag(it.tag) || it.type != 6 || it.nested.empty()) continue;
            Msg indi;
            const bool answered = wants_answer(it.nested[0].tag);
            // AnswerVerb has to be called before answered is tested, because the call is also what
            // stores the written values. With the tests swapped, an unanswered WRNI would be lost.
            if (!AnswerVerb(it.nested[0], it.tag, answered, &indi) || !answered) continue;
            wrni_only = false;
            Item sub;
            sub.tag = it.tag;
            sub.type = 6;
            sub.nested.push_back(std::move(indi));
            answer.items.push_back(std::move(sub));
        }
    } else {
        // A message that is not nested uses object 0, and its own tag is the verb.
        const bool answered = wants_answer(msg.tag);
        if (AnswerVerb(msg, 0, answered, &answer) && answered) wrni_only = false;
    }
    if (wrni_only) return;
    // Replaces the finished answer, so writes in the request have taken effect even though the
    // console is told a status code.
    if (faults_.stat_code >= 0) {
        answer = Msg{};
        answer.tag = Tag("STAT");
        answer.items.push_back(fakehost::MakeByte(Tag("CODE"), uint8_t(faults_.stat_code)));
    }
    // Stamped last so that a STAT answer carries the return address too; assigning a new Msg above
    // would have wiped earlier stamps.
    if (has_ret) {
        fakehost::SetItem(&answer, fakehost::MakeByte(fakehost::kTagKind, 2));
        fakehost::SetItem(&answer, fakehost::MakeQuad(fakehost::kTagReply, ret_addr));
    }
    // Goes to the sender's address but to the configured reply port, not to the port the request
    // came from.
    Queue(client_sock_, from.sin_addr.s_addr, opt_.reply_port, answer, true, "conn");
}

// Encodes and numbers a message and puts it in the queue; FlushDue does the sending. A message
// that cannot be encoded prints an error and uses up no TID.
void FakeEngine::Queue(int sock, uint32_t addr, uint16_t port, const Msg& msg, bool acked,
                       const std::string& what, bool apply_delay) {
    Bytes payload;
    std::string err;
    if (!fakehost::EncodeMsg(msg, &payload, &err)) {
        Emit("error: cannot encode: " + err);
        return;
    }
    Outgoing out;
    // The delay is fixed here, so changing the switch later does not move messages that are
    // already waiting.
    out.due = Clock::now() + std::chrono::milliseconds(apply_delay ? faults_.delay_ms : 0);
    out.to.sin_family = AF_INET;
    out.to.sin_addr.s_addr = addr;
    out.to.sin_port = htons(port);
    out.sock = sock;
    out.acked = acked;
    // TID 0 is never used: after FFFFFFFF comes 1. The packet is built once, so retries and dup
    // copies carry the same TID and the receiver can spot them.
    if (++tid_ == 0) tid_ = 1;
    out.packet.assign(kHeaderBytes, 0);
    out.packet[0] = kPacketType;
    out.packet[1] = acked ? kModeAck : 0;
    out.packet[2] = kKindMsg;
    out.packet[3] = kVersion;
    PutBe32(out.packet.data() + 4, tid_);
    out.packet.insert(out.packet.end(), payload.begin(), payload.end());
    out.what = "tx " + what + " " + PeerText(out.to) + " tid=" + Hex32(tid_) +
               " mode=" + ModeText(out.packet[1]) + " " + fakehost::MsgToText(msg);
    queue_.push_back(std::move(out));
}

// Sends each entry whose time has come. The index moves on only when an entry stays, because
// erasing one shifts the next into its place.
void FakeEngine::FlushDue() {
    const auto now = Clock::now();
    for (size_t i = 0; i < queue_.size();) {
        Outgoing& o = queue_[i];
        if (o.due > now) {
            ++i;
            continue;
        }
        // With the waits in kTryMs, tries go out at 0, 50 and 150 ms, and the timeout is reported
        // at 400 ms. The last wait has to run out first, so an ACK for the third try still counts.
        if (o.acked && o.try_index >= kTries) {
            Emit("tx-timeout " + PeerText(o.to) + " tid=" + Hex32(GetBe32(o.packet.data() + 4)));
            queue_.erase(queue_.begin() + std::ptrdiff_t(i));
            continue;
        }
        // Both copies belong to one try: they print one line and use up one wait.
        const int copies = faults_.dup ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
            const ssize_t sent = sendto(o.sock, o.packet.data(), o.packet.size(), MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr*>(&o.to), sizeof o.to);
            if (sent != ssize_t(o.packet.size()))
                Emit("tx-error " + PeerText(o.to) + ": " + std::strerror(errno));
        }
        Emit(o.try_index == 0
                 ? o.what
                 : "tx-retry " + PeerText(o.to) + " tid=" + Hex32(GetBe32(o.packet.data() + 4)));
        // Without an ACK to wait for, one try is all the entry gets, even if sendto failed.
        if (!o.acked) {
            queue_.erase(queue_.begin() + std::ptrdiff_t(i));
            continue;
        }
        // Uses the wait for the try just made, so the table is read before try_index goes up. The
        // time runs from this flush, so a late flush pushes back the later tries as well.
        o.due = now + std::chrono::milliseconds(kTryMs[o.try_index]);
        ++o.try_index;
        ++i;
    }
}

// Returns the poll timeout: -1 to wait without limit when nothing is queued, 0 when an entry is
// due.
int FakeEngine::MillisToNextDue() const {
    if (queue_.empty()) return -1;
    auto next = queue_.front().due;
    for (const Outgoing& o : queue_) next = std::min(next, o.due);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    // The cast drops fractions, so 12.7 ms becomes 12 and the extra 1 makes it 13; otherwise poll
    // would wake just before the entry is due. Long delays are cut to 60000 ms, which merely wakes
    // the loop early to work out the rest.
    return left <= 0 ? 0 : int(std::min<long long>(left + 1, 60000));
}

}  // namespace fakeengine
