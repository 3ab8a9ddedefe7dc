// The syslog destination that the system log and the protocol log each keep a copy of: the
// server (`log.syslogIP`, a dotted address or host name with an optional port, default port 514;
// "0.0.0.0" means off), the filter (`log.syslogFilter`, the highest level sent, clamped to 0..7),
// the UDP socket (open exactly while a server is set) and the machine's host name as the
// datagrams carry it, cut to the owner's limit.
//
// A target has no lock of its own: its owner guards it with the owner's lock. Loading takes two
// steps so that a name lookup, which may take a while, never runs under that lock:
// SyslogTarget_Read before it, SyslogTarget::Apply under it. Apply writes the settings back
// through the configuration, so the owner's lock is taken before the configuration lock, never
// the reverse. The target owns its socket and closes it when it goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/net/net.h"

// The settings as read, the address already resolved (parsed is false when it did not parse).
struct SyslogSettings {
    NetAddr addr{};
    bool parsed = false;
    int32_t filter = 6;
};
// Reads `log.syslogIP` and `log.syslogFilter` and resolves the address. Call without the owner's
// lock held.
SyslogSettings SyslogTarget_Read();

class SyslogTarget {
public:
    // host_max: the most characters of the host name kept (at most 63).
    explicit SyslogTarget(size_t host_max);
    ~SyslogTarget() { Close(); }
    SyslogTarget(const SyslogTarget&) = delete;
    SyslogTarget& operator=(const SyslogTarget&) = delete;

    // Takes the settings: clamps the filter, opens the socket for a server other than 0.0.0.0
    // (else closes it and forgets the server), reads the host name (empty when that fails), and
    // writes `log.syslogIP` back as the bare dotted address and `log.syslogFilter` as the
    // clamped number.
    void Apply(const SyslogSettings& settings);
    // Back to off: no socket, no server, no host name, filter 6.
    void Reset();
    void Close();

    bool open() const { return sock_ >= 0; }
    int filter() const { return filter_; }
    // One datagram "<priority>host: text\n", or "<priority>host: tag:text\n" when tag is not
    // null, cut to 1023 characters. Nothing without a socket; a lost datagram is not reported.
    void Send(int priority, const char* tag, const char* text) const;

private:
    size_t host_max_;
    char host_[64] = {};
    NetAddr server_{};
    int filter_ = 6;
    int sock_ = -1;
};
