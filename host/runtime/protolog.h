// The protocol log: a live trace for engineers on TCP port 9995 (loopback unless a setting opens
// it). Every system-log line and every traced protocol message goes as one text line to each of
// up to 16 clients, with sends that never block (a client that cannot take a line at once is
// dropped), and, for the protocols selected, to the syslog server at debug priority.
//
// Setting `log.protoLogAny`: 0 (default) listens on 127.0.0.1 only; 1 listens on every
// interface. Read once at start. Password items (PASS, PSWD, and the password field of the
// engine's CONF PHON entries) are masked as "***" in every line before it leaves.
//
// State is guarded by the protocol-log lock (recursive); the settings loader takes the
// configuration lock inside it, never the reverse.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/platform/clock.h"

bool ProtoLog_Init();
void ProtoLog_Line(const char* tag, const char* text);
void ProtoLog_Hex(uint32_t length, const char* tag, const uint8_t* bytes);
void ProtoLog_AddProto(const char* tag, const char* description);
void ProtoLog_LoadConfig();

// What the /syslog page shows.
struct ProtoTagInfo {
    std::string tag;
    std::string description;
    int32_t enabled = 0;
};
std::vector<ProtoTagInfo> ProtoLog_Protocols();
// The port it listens on (0: off).
uint16_t ProtoLog_Port();
// Where it listens, or tried to, for the start-up report: the port, whether it listens, on all
// interfaces or 127.0.0.1 only (`log.protoLogAny`), and the errno of a failed start.
struct ProtoLogListen {
    uint16_t port = 0;
    bool listening = false;
    bool all_interfaces = false;
    int error = 0;
};
ProtoLogListen ProtoLog_ListenState();

// ProtoLog_Init on another port (0: an ephemeral one, see ProtoLog_Port); for tests.
bool ProtoLog_InitOn(uint16_t port);
// Stops the thread "CAN log", closes the listener, the clients and the syslog socket and forgets
// the protocols (shut-down, tests).
void ProtoLog_Close();
// The clock of the line prefixes; nullptr restores the local wall clock.
void ProtoLog_SetTimeSource(void (*now)(LocalTime* out));
// The save step of /syslog_save (the page checks the field syslog_save): stores syslog_ip and
// syslog_filter unchanged, each only when not null; sets each protocol on when has_field says
// the form holds "syslog_proto_<TAG>", off otherwise; then applies the system log's syslog
// settings and the protocol log's.
void ProtoLog_SaveSyslogForm(const char* syslog_ip, const char* syslog_filter,
                             const std::function<bool(const char* field)>& has_field);
