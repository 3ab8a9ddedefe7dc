// The simulated CAN interface and its modules: the TCP connection to the console, the module
// side of the sign-up and alive exchange, input on command, the interface's status and GPIO, and
// the control lines. See can_sim.h for the picture; everything here runs on the thread of Run().
#include "tools/fakecan/can_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>

#include "tools/peer_common/peer_args.h"
#include "tools/peer_common/peer_control.h"

namespace fakecan {

namespace {

// Modules live in modules_ by address and outlast a lost connection. Run waits on the console
// socket and the control lines together. Bytes from the socket collect in rx_, are cut into
// fixed-size frames and go through OnFrame to the interface or to the modules, which answer
// through SendFrame. Control lines go through Command, which changes the same module state and
// sends frames as if a user had touched the hardware. Results are reported as text lines through
// Emit. A send can fail and disconnect in the middle of handling, so callers look at sock_ again
// afterwards.
uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec / 1000000);
}

using peerargs::ParseNumber;

timespec MonotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// " t=S.UUUUUU", the form fake_engine uses too, so that times of both compare directly.
std::string StampText(const timespec& ts) {
    // The fraction is cut to microseconds, not rounded: 12 s and 34567890 ns give " t=12.034567".
    char buf[48];
    std::snprintf(buf, sizeof buf, " t=%lld.%06ld", static_cast<long long>(ts.tv_sec),
                  ts.tv_nsec / 1000);
    return buf;
}

// A frame as the "sent" line shows it: the module's address (or "interface"), command, data.
std::string SentText(const Frame& f) {
    // The command is held in a variable because HexBytes takes a pointer to bytes.
    const uint8_t cmd = FrameCommand(f.id);
    const std::string from = IsInterfaceFrame(f.id) ? "interface" : AddrText(FrameSource(f.id));
    return "sent " + from + " " + HexBytes(&cmd, 1) + " [" + HexBytes(f.data, f.length) + "]";
}

// Reads an optional sign and a magnitude, then checks the range, so "-127" becomes 127 and then
// -127. The magnitude limit of 2 to the 40th keeps the conversion and negation well within
// int64_t.
bool ParseSigned(const std::string& text, int64_t min, int64_t max, int64_t* out) {
    if (text.empty()) return false;
    const bool neg = text[0] == '-';
    uint64_t mag = 0;
    if (!ParseNumber(neg || text[0] == '+' ? text.substr(1) : text, uint64_t(1) << 40, &mag))
        return false;
    const int64_t v = neg ? -int64_t(mag) : int64_t(mag);
    if (v < min || v > max) return false;
    *out = v;
    return true;
}

// Accepts switch words and key words alike, with down meaning on and up meaning off. The comma
// expressions assign first and then return true; an unknown word leaves *on as it was.
bool ParseOnOff(const std::string& text, bool* on) {
    if (text == "on" || text == "down" || text == "1") return *on = true, true;
    if (text == "off" || text == "up" || text == "0") return *on = false, true;
    return false;
}

// Takes one or two characters in base 16, with or without a leading zero, so "7" is 7 and "7F" is
// 127. The length limit means two digits can't exceed a byte.
bool ParseHexByte(const std::string& text, uint8_t* out) {
    if (text.empty() || text.size() > 2) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0') return false;
    *out = uint8_t(v);
    return true;
}

// Packs the last two decimal digits into one byte, so 26 becomes 0x26. Hundreds are dropped, which
// is why the year is sent as two calls and the version numbers are limited to 99.
uint8_t Bcd(unsigned v) {
    return uint8_t(((v / 10) % 10) << 4 | (v % 10));
}

// Defaults for one kind of module. The type number becomes the upper four bits of the module's
// address, and bit 0x10 of the variant marks motor faders.
struct TypeInfo {
    const char* name;
    uint8_t type;
    uint8_t faders, encoders;
    uint8_t variant;
};
// The module kinds by name, with the inputs a typical one has.
constexpr TypeInfo kTypes[] = {
    {"fader", 1, 4, 4, 0x00},       {"euphone", 2, 0, 0, 0x00}, {"phone", 3, 0, 0, 0x00},
    {"usphone", 3, 0, 0, 0x00},     {"master", 4, 0, 4, 0x00},  {"user", 5, 0, 0, 0x10},
    {"production", 6, 0, 14, 0x00}, {"combo", 7, 4, 11, 0x00},  {"accessory", 9, 0, 0, 0x10},
    {"intercom", 12, 0, 2, 0x10},
};

const TypeInfo* TypeByName(const std::string& name) {
    for (const TypeInfo& t : kTypes)
        if (name == t.name) return &t;
    return nullptr;
}

// Returns the first entry with the number, so type 3 is named phone even though usphone has the
// same number. Null for a number not in the table, such as 8.
const TypeInfo* TypeByNumber(uint8_t type) {
    for (const TypeInfo& t : kTypes)
        if (t.type == type) return &t;
    return nullptr;
}

// Turns "C:2" into 0xC2: type in the upper four bits, number in the lower four. The text must be
// exactly three characters, so "C:02" is refused.
bool ParseAddr(const std::string& text, uint8_t* out) {
    if (text.size() != 3 || text[1] != ':') return false;
    uint8_t t = 0, i = 0;
    if (!ParseHexByte(text.substr(0, 1), &t) || !ParseHexByte(text.substr(2, 1), &i)) return false;
    *out = uint8_t(t << 4 | i);
    return true;
}

}  // namespace

const char* const FakeCan::kControlHelp =
    R"(control lines (one a line; blank lines and lines starting with # are skipped; ADDR is T:I
in hexadecimal, numbers decimal or 0x hex):
  add KIND:ID [faders=N] [encoders=N] [keys=64|128] [motor=0|1] [variant=V] [hw=N]
      [fw=MAJOR.MINOR]    plug a module in: KIND is a type digit or fader, euphone, phone
                          (usphone), master, user, production, combo, accessory, intercom
  remove ADDR             take a module off the bus for good
  key ADDR KEY down|up    a key change (0x40/0x41); press ADDR KEY = down then up
  touch ADDR STRIP down|up  the touch sense of a fader (key STRIP*16+5)
  push ADDR ENC down|up   an encoder's push-button (key 0x80+ENC)
  fader ADDR INDEX POS    move a fader to POS (0-65535; 0x42)
  encoder ADDR INDEX STEP turn an encoder by STEP (-127..127; 0x43)
  silent ADDR on|off      stop (start) answering the alive requests; all else goes on
  unplug ADDR             power the module off: it hears nothing and forgets what it showed
                          (a motor fader stays where its motor left it)
  plug ADDR               power it on again, unconfigured
  gpio N on|off           report GPIO input N (0-255) on or off (interface 0x40/0x41)
  gpio-state B0..B7       report all GPIO inputs (interface 0x31, 8 hex bytes)
  status B0..B7           the status bytes the interface answers with (8 hex bytes)
  frame ID EXT LEN [B..]  send a raw frame (ID hex, EXT 0|1, LEN 0-15, hex data bytes)
  dump [ADDR]             print the model of every module (or one) and the interface
  verbose on|off          print every frame received and sent
  stamp on|off            end each "set" and "clear" line with " t=S.UUUUUU", the CLOCK_MONOTONIC
                          time the frame was read, and print "sent ADDR CC [DATA] t=S.UUUUUU"
                          ("sent interface ...") for each frame a key, touch, push, press, fader,
                          encoder, gpio or gpio-state line sends, timed just before the send
  echo TEXT               print TEXT (a marker: every line before it has been acted on)
  quit                    end)";

FakeCan::FakeCan(const Options& options, Sink sink) : opt_(options), sink_(std::move(sink)) {}

// Closes the socket directly, not through Disconnect, so no lines reach the sink during
// destruction.
FakeCan::~FakeCan() {
    if (sock_ >= 0) close(sock_);
}

void FakeCan::Emit(const std::string& line) {
    if (sink_) sink_(line);
}

void FakeCan::TryConnect() {
    // The next attempt is scheduled before anything can fail, so the early returns below are paced
    // by retry_ms as well and Run doesn't spin.
    next_try_ms_ = NowMs() + uint64_t(opt_.retry_ms);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The address is already in network order and is stored as it is; the port is in host order
    // and needs htons.
    sa.sin_addr.s_addr = opt_.addr;
    sa.sin_port = htons(opt_.port);
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof addr);
    const std::string peer = std::string(addr) + ":" + std::to_string(opt_.port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // Only the first failure in a row is reported. The flag has a second use: Run keeps trying
        // while it is set, even when reconnecting is switched off, so the console may be started
        // after the simulator.
        if (!connecting_) Emit("connecting " + peer + ": " + std::strerror(errno));
        connecting_ = true;
        close(fd);
        return;
    }
    const int one = 1;
    // Frames are small and sent one by one; without this the kernel could hold a later one back to
    // join it with others, which would also blur the stamped times.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sock_ = fd;
    connecting_ = false;
    rx_.clear();
    Emit("connected " + peer);
}

// Drops the connection and returns the modules to their unconfigured state. A second call does
// nothing, so failed sends one after another report one loss. Modules are kept in the map, so a
// caller that is walking modules_ when a send fails can go on.
void FakeCan::Disconnect(const std::string& why) {
    if (sock_ < 0) return;
    close(sock_);
    sock_ = -1;
    rx_.clear();
    Emit("disconnected: " + why);
    // Without a bus the modules hear nothing more; they sign up again on the next connection.
    for (auto& [addr, m] : modules_) {
        m->configured = false;
        // A module that was not working changes without a line. Its plugged and silent states,
        // positions and model are left as they are.
        if (m->working) SetWorking(*m, false, "reset");
    }
}

// Returns 0 when the control side ends the run and 1 when poll fails. Everything happens on this
// one thread, so commands and received frames never overlap and the state needs no lock.
int FakeCan::Run(int control_fd, bool stay) {
    peerargs::ControlLines control(control_fd, stay);
    TryConnect();
    for (;;) {
        int timeout = -1;
        if (sock_ < 0 && (opt_.reconnect || connecting_)) {
            const uint64_t now = NowMs();
            // The comparison comes first because the subtraction is unsigned and would wrap once
            // the time has passed. Otherwise the time-out stays at -1, which waits without limit
            // for input.
            timeout = now >= next_try_ms_ ? 0 : int(next_try_ms_ - now);
        }
        // With no connection sock_ is -1, and poll ignores an entry with a negative descriptor.
        pollfd fds[2] = {{sock_, POLLIN, 0}, {control.PollFd(), POLLIN, 0}};
        const int r = poll(fds, 2, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            Emit(std::string("error: poll: ") + std::strerror(errno));
            return 1;
        }
        if (!control.OnReady(fds[1].revents,
                             [this](const std::string& line) { return Command(line); }))
            return 0;
        // sock_ is tested again because a control line handled just above may have sent a frame
        // and lost the connection. Connecting comes last, so these poll results can't be applied
        // to a newer socket.
        if (sock_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) OnReadable();
        if (sock_ < 0 && (opt_.reconnect || connecting_) && NowMs() >= next_try_ms_) TryConnect();
    }
}

void FakeCan::OnReadable() {
    char buf[4096];
    const ssize_t got = recv(sock_, buf, sizeof buf, 0);
    // Taken once for each read, so frames that arrive in the same read carry the same time on
    // their "set" and "clear" lines.
    rx_at_ = MonotonicNow();
    if (got <= 0) {
        Disconnect(got == 0 ? "closed by the console" : std::strerror(errno));
        return;
    }
    rx_.append(buf, size_t(got));
    size_t used = 0;
    // TCP keeps no frame boundaries. When one and a half frames arrive, the whole one is handled
    // and the half stays in rx_ until the rest follows.
    while (rx_.size() - used >= kWireFrameBytes) {
        const Frame f = DecodeFrame(reinterpret_cast<const uint8_t*>(rx_.data() + used));
        used += kWireFrameBytes;
        OnFrame(f);
        // Answering a frame can fail and call Disconnect, which empties rx_. Going on would make
        // the unsigned size minus used wrap around and read past the buffer.
        if (sock_ < 0) return;
    }
    rx_.erase(0, used);
}

// Sends one frame completely or drops the connection. With no connection the frame is discarded,
// though the verbose line has already been printed.
void FakeCan::SendFrame(const Frame& f) {
    if (verbose_) {
        char head[48];
        std::snprintf(head, sizeof head, "tx %08X %d %u [", f.id, f.extended ? 1 : 0, f.length);
        Emit(head + HexBytes(f.data, f.length) + "]");
    }
    if (sock_ < 0) return;
    uint8_t wire[kWireFrameBytes];
    EncodeFrame(f, wire);
    // The clock is read before the send, but the line is printed after it, so a frame that could
    // not be sent leaves no "sent" line.
    const timespec at = stamp_sends_ ? MonotonicNow() : timespec{};
    size_t off = 0;
    while (off < sizeof wire) {
        // send may take only part of the frame; the loop sends the rest, since a cut frame would
        // shift the ones after it. MSG_NOSIGNAL turns a closed connection into an error instead of
        // SIGPIPE.
        const ssize_t n = send(sock_, wire + off, sizeof wire - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Disconnect(std::string("send: ") + std::strerror(errno));
            return;
        }
        off += size_t(n);
    }
    if (stamp_sends_) Emit(SentText(f) + StampText(at));
}

void FakeCan::SendModuleBytes(const Module& m, uint8_t cmd, const uint8_t* data, uint8_t length) {
    Frame f;
    f.id = ModuleToConsoleId(m.addr, cmd);
    f.length = length;
    for (uint8_t i = 0; i < length && i < 8; ++i) f.data[i] = data[i];
    SendFrame(f);
}

void FakeCan::SendModule(const Module& m, uint8_t cmd, std::initializer_list<uint8_t> data) {
    SendModuleBytes(m, cmd, data.begin(), uint8_t(data.size()));
}

// Report words (analog positions, encoder values) four to a frame, big-endian; the later
// groups first so that the first report, which moves the console to its next step, finds the
// count complete.
void FakeCan::SendWords(const Module& m, uint8_t first_cmd, const uint16_t* words, uint8_t count) {
    // For 14 words this gives 4 groups: the last carries words 12 and 13 under first_cmd+3, and
    // the others follow down to first_cmd. AddModule allows at most 16 faders or encoders, so
    // there are never more than 4 groups, and the ranges 0x11-0x14 and 0x15-0x18 don't run into
    // each other.
    const int groups = (count + 3) / 4;
    for (int g = groups - 1; g >= 0; --g) {
        uint8_t d[8];
        uint8_t n = 0;
        for (int i = g * 4; i < count && i < g * 4 + 4; ++i) {
            d[n++] = uint8_t(words[i] >> 8);
            d[n++] = uint8_t(words[i]);
        }
        if (g > 0)
            SendModuleBytes(m, uint8_t(first_cmd + g), d, n);
        else
            SendModuleBytes(m, first_cmd, d, n);
    }
    // With nothing to report an empty frame still goes out, so the request gets an answer.
    if (groups == 0) SendModuleBytes(m, first_cmd, nullptr, 0);
}

void FakeCan::SendInterface(uint8_t cmd, const uint8_t* data, uint8_t length) {
    Frame f;
    f.id = InterfaceToConsoleId(cmd);
    f.length = length;
    for (uint8_t i = 0; i < length && i < 8; ++i) f.data[i] = data[i];
    SendFrame(f);
}

ModuleModel::Change FakeCan::ChangeSink(uint8_t addr) {
    // The model passes a null value when an entry is cleared. The time is looked up when a change
    // is reported, so it is that of the read being handled.
    return [this, addr](const std::string& key, const std::string* value) {
        const std::string at = stamp_ ? StampText(rx_at_) : std::string();
        if (value)
            Emit("set " + AddrText(addr) + " " + key + " " + *value + at);
        else
            Emit("clear " + AddrText(addr) + " " + key + at);
    };
}

void FakeCan::SetWorking(Module& m, bool working, const char* why) {
    m.working = working;
    Emit(std::string(why) + " " + AddrText(m.addr));
}

// Sorts one received frame. Standard frames and those from a source other than the console are
// ignored, interface frames go their own way, and the rest reach plugged modules by address or as
// a broadcast. A frame for an absent or unplugged module gets no answer, as on a real bus.
void FakeCan::OnFrame(const Frame& f) {
    if (verbose_) {
        char head[48];
        std::snprintf(head, sizeof head, "rx %08X %d %u [", f.id, f.extended ? 1 : 0, f.length);
        Emit(head + HexBytes(f.data, f.length) + "]");
    }
    if (!f.extended) return;
    if (IsInterfaceFrame(f.id)) {
        OnInterfaceCommand(FrameCommand(f.id), f);
        return;
    }
    if (FrameSource(f.id) != kConsoleAddr) return;
    const uint8_t dest = FrameDest(f.id);
    const uint8_t cmd = FrameCommand(f.id);
    if (dest == kAllModules) {
        for (auto& [addr, m] : modules_)
            if (m->plugged) OnModuleCommand(*m, cmd, f);
        return;
    }
    auto it = modules_.find(dest);
    if (it != modules_.end() && it->second->plugged) OnModuleCommand(*it->second, cmd, f);
}

void FakeCan::OnInterfaceCommand(uint8_t cmd, const Frame& f) {
    switch (cmd) {
        case 0x10:  // status request
            SendInterface(0x11, status_, 8);
            break;
        case 0x20: {  // GPIO outputs
            // Repeated identical outputs are not reported. The first is, even when all its bytes
            // are zero, because gpio_out_seen_ is still false.
            const bool changed = !gpio_out_seen_ || std::memcmp(gpio_out_, f.data, 8) != 0;
            std::memcpy(gpio_out_, f.data, 8);
            gpio_out_seen_ = true;
            if (changed) Emit("gpio-out " + HexBytes(gpio_out_, 8));
            break;
        }
        default:
            Emit("interface command " + HexBytes(&cmd, 1) + " [" + HexBytes(f.data, f.length) +
                 "]");
            break;
    }
}

// Acts on one console command as the given module. The session commands and the state requests are
// answered here and return; what is left goes to the model, which decides whether it knows the
// command.
void FakeCan::OnModuleCommand(Module& m, uint8_t cmd, const Frame& f) {
    const uint8_t* d = f.data;
    const uint8_t n = f.length;
    switch (cmd) {
        case 0x53:  // alive request
            // The low seven bits come back unchanged and the top bit tells whether the module is
            // configured: 0x05 is answered with 0x85 when it is and with 0x05 when it is not. A
            // silent module skips this answer alone.
            if (n >= 1 && !m.silent)
                SendModule(m, 0x54, {uint8_t((d[0] & 0x7F) | (m.configured ? 0x80 : 0))});
            return;
        case 0x52:
            if (n < 1) return;
            // The first data byte picks the state: 0 resets, 2 configures, 3 starts work. Other
            // values change nothing, and a reset of a module already in its start state prints
            // nothing.
            if (d[0] == 0) {
                const bool was = m.configured || m.working;
                m.configured = false;
                m.working = false;
                if (was) Emit("reset " + AddrText(m.addr));
            } else if (d[0] == 2) {
                if (!m.configured) Emit("configured " + AddrText(m.addr));
                m.configured = true;
            } else if (d[0] == 3) {
                // The confirmation is sent for each request, including a repeated one, while the
                // "working" line appears only on the change.
                SendModule(m, 0x57, {});
                if (!m.working) SetWorking(m, true, "working");
            }
            return;
        case 0x55:
            Emit("signup " + AddrText(m.addr));
            SendModule(m, 0x56, {});
            return;
        case 0x58:
            // The variant goes out as a plain byte and the rest as decimal digits, so a year of
            // 2024 is sent as 0x20 0x24. The eight values fill the frame.
            SendModule(m, 0x59,
                       {m.variant, Bcd(m.hw), Bcd(m.major), Bcd(m.minor), Bcd(m.date_a),
                        Bcd(m.date_b), Bcd(m.year / 100), Bcd(m.year % 100)});
            return;
        case 0x00:
            // Keys from 64 up live in the second eight bytes and go first, so the 0x10 report
            // comes last, in the same order as SendWords uses.
            if (m.keys > 64) SendModuleBytes(m, 0x19, m.key_bits + 8, 8);
            SendModuleBytes(m, 0x10, m.key_bits, 8);
            return;
        case 0x01:
            SendWords(m, 0x11, m.position, m.faders);
            return;
        case 0x02:
            SendWords(m, 0x15, m.encoder, m.encoders);
            return;
        case 0x50:  // bus clock and time of day: nothing to show
        case 0x51:
            return;
        default:
            break;
    }
    const bool known = m.model.Apply(cmd, d, n, ChangeSink(m.addr));
    // Only a motor fader within the module's own count follows the command. The bytes 12 34 set
    // the position to 0x1234, and the module reports it with 0x4A, where a move by hand uses 0x42.
    // Later 0x01 requests then give the new position.
    if (cmd == 0x48 && known && m.motor && d[0] < m.faders) {
        // The motor takes the fader there and the module tells where it stopped.
        m.position[d[0]] = uint16_t(d[1] << 8 | d[2]);
        SendModule(m, 0x4A, {d[0], d[1], d[2]});
    }
    if (!known)
        Emit("unknown " + AddrText(m.addr) + " " + HexBytes(&cmd, 1) + " [" + HexBytes(d, n) + "]");
}

// Records the key and reports it. Key 21 is bit 5 of byte 2. The record is kept even while the
// module is unplugged, so a key held during that time shows up in the next 0x00 answer.
void FakeCan::SendKey(Module& m, uint8_t key, bool down) {
    // Codes from 0x80 are encoder push-buttons and have no bit here; their state is the top bit of
    // the encoder word, set by the push command.
    if (key < 0x80) {
        if (down)
            m.key_bits[key >> 3] |= uint8_t(1u << (key & 7));
        else
            m.key_bits[key >> 3] &= uint8_t(~(1u << (key & 7)));
    }
    if (m.plugged) SendModule(m, down ? 0x40 : 0x41, {key});
}

Module* FakeCan::Find(const std::string& text) {
    uint8_t a = 0;
    if (!ParseAddr(text, &a)) return nullptr;
    auto it = modules_.find(a);
    return it == modules_.end() ? nullptr : it->second.get();
}

// Builds the module aside and puts it into the map at the very end, so a bad option or an address
// already in use leaves the bus as it was.
bool FakeCan::AddModule(const std::vector<std::string>& w) {
    if (w.size() < 2) return false;
    const size_t colon = w[1].find(':');
    if (colon == std::string::npos) return false;
    const std::string kind = w[1].substr(0, colon);
    uint8_t type = 0, id = 0;
    const TypeInfo* info = TypeByName(kind);
    // A name is tried first, then a single hex digit, so "combo:1" and "7:1" both give address
    // 0x71. A digit not in the table is accepted as well: it is named by its number, such as
    // type10 for A, and keeps the default inputs of Module.
    if (info) {
        type = info->type;
    } else if (!ParseHexByte(kind, &type) || kind.size() != 1) {
        return false;
    } else {
        info = TypeByNumber(type);
    }
    // The number after the colon must be exactly one character, since it has only four bits in the
    // address.
    if (!ParseHexByte(w[1].substr(colon + 1), &id) || w[1].size() != colon + 2) return false;
    auto m = std::make_unique<Module>();
    m->addr = uint8_t(type << 4 | id);
    m->type_name = info ? info->name : "type" + std::to_string(type);
    if (info) {
        m->faders = info->faders;
        m->encoders = info->encoders;
        m->variant = info->variant;
    }
    for (size_t i = 2; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        if (eq == std::string::npos) return false;
        const std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
        uint64_t x = 0;
        if (k == "fw") {
            unsigned major = 0, minor = 0;
            // Both parts must stay within two digits because they are sent in BCD.
            if (std::sscanf(v.c_str(), "%u.%u", &major, &minor) != 2 || major > 99 || minor > 99)
                return false;
            m->major = uint8_t(major);
            m->minor = uint8_t(minor);
            continue;
        }
        if (!ParseNumber(v, 255, &x)) return false;
        if (k == "faders" && x <= 16)
            m->faders = uint8_t(x);
        else if (k == "encoders" && x <= 16)
            m->encoders = uint8_t(x);
        else if (k == "keys" && (x == 64 || x == 128))
            m->keys = uint8_t(x);
        else if (k == "motor" && x <= 1)
            m->motor = x == 1;
        else if (k == "variant")
            m->variant = uint8_t(x);
        else if (k == "hw" && x <= 99)
            m->hw = uint8_t(x);
        else
            return false;
    }
    // Bit 4 of the variant code says the faders have motors.
    if (m->motor) m->variant |= 0x10;
    // The flag is derived again from the variant, so variant=0x10 turns the motors on just as
    // motor=1 does. A module without faders ends up without motors even when the bit is set, as
    // with the user kind by default.
    m->motor = (m->variant & 0x10) != 0 && m->faders > 0;
    char line[160];
    std::snprintf(line, sizeof line,
                  "added %s %s faders=%u encoders=%u keys=%u motor=%d variant=0x%02X",
                  AddrText(m->addr).c_str(), m->type_name.c_str(), m->faders, m->encoders, m->keys,
                  m->motor ? 1 : 0, m->variant);
    // An address in use is refused, and the module already there keeps its state.
    if (modules_.count(m->addr)) return false;
    // The address is copied first because m is empty once it has been moved into the map.
    const uint8_t a = m->addr;
    modules_[a] = std::move(m);
    Emit(line);
    return true;
}

// Prints the stored state without changing it. The closing line comes even when nothing matched,
// so a reader knows where the answer ends.
void FakeCan::Dump(const std::string& which) {
    for (const auto& [addr, m] : modules_) {
        if (!which.empty() && AddrText(addr) != which) continue;
        const std::string a = AddrText(addr);
        Emit("module " + a + " " + m->type_name + (m->plugged ? "" : " unplugged") +
             (m->silent ? " silent" : "") + (m->working ? " working" : ""));
        for (const auto& [k, v] : m->model.entries()) Emit("model " + a + " " + k + " " + v);
    }
    if (which.empty() && gpio_out_seen_) Emit("interface gpio-out " + HexBytes(gpio_out_, 8));
    Emit("end dump");
}

// Handles one control line and returns false only for quit, which ends Run. Lines that can't be
// understood print an error and return true, so a typing mistake doesn't stop the simulator.
bool FakeCan::Command(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') return true;
    line.erase(0, start);
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    const std::string& cmd = w[0];
    auto bad = [&] { Emit("error: cannot understand: " + line); };
    auto arg = [&](size_t i) -> const std::string& {
        // Static because a reference to it is returned; a missing argument thus reads as an empty
        // string.
        static const std::string kNone;
        return i < w.size() ? w[i] : kNone;
    };
    // The frames this line sends print "sent" lines while stamping is on, and no others do.
    stamp_sends_ = stamp_;
    // Clears the flag on whichever return is taken, so answers to console frames, sent later from
    // OnReadable, print no "sent" lines.
    struct SendStamps {
        bool& flag;
        ~SendStamps() { flag = false; }
    } send_stamps{stamp_sends_};

    if (cmd == "quit") {
        Emit("bye");
        return false;
    }
    if (cmd == "echo") {
        // The text is taken from the line itself, not from the split words, so blanks inside it
        // are kept.
        const size_t p = line.find_first_not_of(" \t", 4);
        Emit(p == std::string::npos ? std::string() : line.substr(p));
        return true;
    }
    if (cmd == "add") {
        if (!AddModule(w)) bad();
        return true;
    }
    if (cmd == "dump" && w.size() <= 2) {
        Dump(arg(1));
        return true;
    }
    if (cmd == "verbose" && w.size() == 2) {
        bool on = false;
        if (!ParseOnOff(w[1], &on)) return bad(), true;
        verbose_ = on;
        return true;
    }
    if (cmd == "stamp" && w.size() == 2) {
        bool on = false;
        if (!ParseOnOff(w[1], &on)) return bad(), true;
        stamp_ = on;
        return true;
    }
    if (cmd == "status" || cmd == "gpio-state") {
        uint8_t b[8];
        if (w.size() != 9) return bad(), true;
        // The bytes are gathered in b first, so one bad value leaves status_ untouched. The status
        // command sends nothing: the console sees the new bytes in the answer to its next 0x10.
        for (int i = 0; i < 8; ++i)
            if (!ParseHexByte(w[size_t(i + 1)], &b[i])) return bad(), true;
        if (cmd == "status")
            std::memcpy(status_, b, 8);
        else
            SendInterface(0x31, b, 8);
        return true;
    }
    if (cmd == "gpio" && w.size() == 3) {
        uint64_t bit = 0;
        bool on = false;
        if (!ParseNumber(w[1], 255, &bit) || !ParseOnOff(w[2], &on)) return bad(), true;
        const uint8_t d = uint8_t(bit);
        SendInterface(on ? 0x40 : 0x41, &d, 1);
        return true;
    }
    if (cmd == "frame" && w.size() >= 4) {
        Frame f;
        uint64_t id = 0, ext = 0, len = 0;
        char* end = nullptr;
        id = std::strtoull(w[1].c_str(), &end, 16);
        // Twelve words are the command, three numbers and eight data bytes. This limit must be
        // checked before the loop below, which writes into the eight bytes of f.data.
        if (*end != '\0' || id > 0xFFFFFFFFu || !ParseNumber(w[2], 1, &ext) ||
            !ParseNumber(w[3], 15, &len) || w.size() > 12)
            return bad(), true;
        f.id = uint32_t(id);
        f.extended = ext == 1;
        for (size_t i = 4; i < w.size(); ++i)
            if (!ParseHexByte(w[i], &f.data[i - 4])) return bad(), true;
        // The length byte goes out as given (up to 15) so the console's clamp can be checked.
        uint8_t wire[kWireFrameBytes];
        EncodeFrame(f, wire);
        wire[5] = uint8_t(len);
        // The data bytes are placed by hand because f.length was not set from the line. The frame
        // goes out directly and not through SendFrame, which is why it prints neither a "tx" nor a
        // "sent" line.
        for (int i = 0; i < 8; ++i) wire[6 + i] = f.data[i];
        if (sock_ >= 0 && send(sock_, wire, sizeof wire, MSG_NOSIGNAL) != ssize_t(sizeof wire))
            Disconnect(std::string("send: ") + std::strerror(errno));
        return true;
    }

    // Commands on one module.
    Module* m = Find(arg(1));
    // Lines not handled above end up here, including unknown commands and known ones with the
    // wrong number of words, so most of them are reported because no module is found.
    if (!m) return bad(), true;
    if (cmd == "remove" && w.size() == 2) {
        Emit("removed " + arg(1));
        // The module is destroyed here, so m must not be used after this line.
        modules_.erase(m->addr);
        return true;
    }
    if (cmd == "silent" && w.size() == 3) {
        bool on = false;
        if (!ParseOnOff(w[2], &on)) return bad(), true;
        m->silent = on;
        Emit("silent " + arg(1) + (on ? " on" : " off"));
        return true;
    }
    if (cmd == "unplug" && w.size() == 2) {
        m->plugged = false;
        m->configured = false;
        m->working = false;
        // An empty callback is passed, so entries dropped at power-off print no "clear" lines.
        // Fader positions, held keys and encoder values are kept in the module and are reported
        // again after plug.
        m->model.PowerOff(ModuleModel::Change());
        Emit("unplugged " + arg(1));
        return true;
    }
    if (cmd == "plug" && w.size() == 2) {
        m->plugged = true;
        Emit("plugged " + arg(1));
        return true;
    }
    // The three commands share SendKey and differ in the key code: touch on strip 3 gives 0x35,
    // and push on encoder 2 gives 0x82. Strips stop at 7 because 7*16+5 is 117, still below the
    // 128 ordinary keys.
    if ((cmd == "key" || cmd == "touch" || cmd == "push") && w.size() == 4) {
        uint64_t k = 0;
        bool down = false;
        if (!ParseOnOff(w[3], &down)) return bad(), true;
        if (cmd == "key" && ParseNumber(w[2], 127, &k)) return SendKey(*m, uint8_t(k), down), true;
        if (cmd == "touch" && ParseNumber(w[2], 7, &k))
            return SendKey(*m, uint8_t(k << 4 | 5), down), true;
        if (cmd == "push" && ParseNumber(w[2], 15, &k)) {
            // The top bit of the encoder word holds the push state and the lower 15 bits the
            // value, so the next 0x02 answer reports both.
            m->encoder[k] = uint16_t(down ? m->encoder[k] | 0x8000 : m->encoder[k] & 0x7FFF);
            return SendKey(*m, uint8_t(0x80 | k), down), true;
        }
        return bad(), true;
    }
    if (cmd == "press" && w.size() == 3) {
        uint64_t k = 0;
        if (!ParseNumber(w[2], 127, &k)) return bad(), true;
        SendKey(*m, uint8_t(k), true);
        SendKey(*m, uint8_t(k), false);
        return true;
    }
    if (cmd == "fader" && w.size() == 4) {
        uint64_t i = 0, pos = 0;
        if (!ParseNumber(w[2], 15, &i) || !ParseNumber(w[3], 65535, &pos)) return bad(), true;
        // The position is stored even when the module is unplugged and nothing is sent; the
        // console learns it from a later 0x01 request. A position of 40000 goes out as 9C 40.
        m->position[i] = uint16_t(pos);
        if (m->plugged) SendModule(*m, 0x42, {uint8_t(i), uint8_t(pos >> 8), uint8_t(pos)});
        return true;
    }
    if (cmd == "encoder" && w.size() == 4) {
        uint64_t i = 0;
        int64_t step = 0;
        if (!ParseNumber(w[2], 15, &i) || !ParseSigned(w[3], -127, 127, &step) || step == 0)
            return bad(), true;
        // The value wraps within 15 bits. From 0, a step of -3 on encoder 2 gives 0x7FFD, and the
        // frame carries 82 03 7F FD: index with the direction in the top bit, size of the step,
        // then the new value.
        const uint16_t value = uint16_t((m->encoder[i] + step) & 0x7FFF);
        // The push bit is carried over, so turning an encoder while it is held down doesn't
        // release it.
        m->encoder[i] = uint16_t((m->encoder[i] & 0x8000) | value);
        const uint8_t b0 = uint8_t(i | (step < 0 ? 0x80 : 0));
        const uint8_t mag = uint8_t(step < 0 ? -step : step);
        if (m->plugged) SendModule(*m, 0x43, {b0, mag, uint8_t(value >> 8), uint8_t(value)});
        return true;
    }
    bad();
    return true;
}

}  // namespace fakecan
