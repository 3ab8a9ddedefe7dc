// The syslog destination shared in kind by the system log and the protocol log; see
// syslog_target.h for the two-step load and the locking it relies on.
#include "host/runtime/syslog_target.h"

#include <unistd.h>

#include <algorithm>

#include "common/platform/log.h"
#include "common/util/str.h"
#include "host/runtime/config.h"

namespace {

constexpr uint16_t kSyslogPort = 514;
constexpr size_t kDatagramMax = 1023;

}  // namespace

SyslogSettings SyslogTarget_Read() {
    SyslogSettings out;
    char text[256];
    Cfg_GetString(text, "0.0.0.0", "log.syslogIP", sizeof text);
    out.filter = Cfg_GetInt(6, "log.syslogFilter");
    out.parsed = Net_ParseAddr(text, &out.addr, kSyslogPort) != nullptr;
    return out;
}

// The cap leaves one byte of host_ for the terminator: a host_max of 31 is kept, while 64 or more
// becomes 63.
SyslogTarget::SyslogTarget(size_t host_max)
    : host_max_(host_max < sizeof host_ ? host_max : sizeof host_ - 1) {}

void SyslogTarget::Apply(const SyslogSettings& settings) {
    filter_ = int(std::clamp<int32_t>(settings.filter, quenda::kLogEmergency, quenda::kLogDebug));
    if (settings.parsed && settings.addr.addr != 0) {
        server_ = settings.addr;
        // An open socket is kept when the server changes, since Send names the destination for
        // each datagram.
        if (sock_ < 0) sock_ = Net_UdpNew();
    } else {
        server_ = NetAddr{};
        Close();
    }
    char host[256];
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    // gethostname may leave a cut name without a terminator.
    host[sizeof host - 1] = '\0';
    Str_Copy(host_, host_max_ + 1, host);

    // Reads the address bytes in memory order, so C0 A8 01 0A prints as 192.168.1.10.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&server_.addr);
    char bare[32];
    Str_Format(bare, sizeof bare, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    Cfg_SetString("log.syslogIP", bare);
    Cfg_SetInt("log.syslogFilter", filter_);
}

void SyslogTarget::Reset() {
    Close();
    host_[0] = '\0';
    server_ = NetAddr{};
    filter_ = 6;
}

void SyslogTarget::Close() {
    if (sock_ >= 0) close(sock_);
    // The -1 makes a repeated Close do nothing and turns Send off.
    sock_ = -1;
}

void SyslogTarget::Send(int priority, const char* tag, const char* text) const {
    if (sock_ < 0) return;
    char datagram[kDatagramMax + 1];
    int n =
        tag ? Str_Format(datagram, sizeof datagram, "<%d>%s: %s:%s\n", priority, host_, tag, text)
            : Str_Format(datagram, sizeof datagram, "<%d>%s: %s\n", priority, host_, text);
    // A negative result is taken as text that did not fit: the first 1023 bytes go out, without
    // the closing newline.
    if (n < 0) n = int(kDatagramMax);
    Net_SendTo(&server_, sock_, datagram, n);
}
