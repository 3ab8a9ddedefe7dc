// IPv4 socket helpers shared by both programs.
//
// Sockets are plain descriptors; -1 means none. Every descriptor is made close-on-exec and every
// send uses MSG_NOSIGNAL, so a peer that goes away never raises SIGPIPE. Time-outs are in
// milliseconds, -1 meaning no limit. The helpers log nothing: callers report failures in their
// own words (errno is left as the failing call set it). Nothing here holds state.
#pragma once

#include <cstddef>
#include <cstdint>

// An IPv4 address in network byte order and a port in host order (0: not given).
struct NetAddr {
    uint32_t addr;
    uint16_t port;
};

// Parses "dotted.address[:port]" or "host.name[:port]". The port replaces def_port when given;
// a port that is not a decimal number from 0 to 65535 is refused. The host part must be 1 to 255
// characters; names resolve through the system's lookup, IPv4 only. Returns out, or nullptr with
// out cleared to address 0 port 0.
NetAddr* Net_ParseAddr(const char* text, NetAddr* out, uint16_t def_port);

// This machine's own address on the network (common/platform/local_if.h chooses it), port 0;
// out cleared and false when there is none (callers may take the cleared address as "none").
bool Sys_GetLocalIp(NetAddr* out);

void Net_PutLe32(uint8_t* out, uint32_t value);

int Net_ConnectTcp(const NetAddr* addr, bool no_delay);
int Net_ConnectTcpAsync(const NetAddr* addr, int* connected);
int Net_ListenTcp(uint16_t port);
// A listening socket on addr (host byte order) and port (0: ephemeral); *bound gets the port in
// use. -1 on failure, errno kept.
int Net_ListenTcpAt(uint32_t addr_host_order, uint16_t port, uint16_t* bound);
int Net_Accept(int timeout_ms, int listen_sock, NetAddr* peer, bool no_delay);
void Net_Close(int sock);

// Sends every byte or fails; true only when all of them went out.
bool Net_SendTimeout(int length, int timeout_ms, int sock, const void* bytes);
bool Net_SendStr(const char* text, int sock, int timeout_ms);
// Formats and sends the whole text, however long; false when formatting or sending fails.
bool Net_SendPrintf(int sock, int timeout_ms, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int Net_RecvAll(int count, void* buffer, int sock);

int Net_UdpBind(const NetAddr* group, uint16_t port);
int Net_UdpNew();
// One datagram; its length, or -1 on time-out, error or a datagram longer than size (truncated
// datagrams are never returned as if whole).
int Net_RecvFromTimeout(int timeout_ms, int sock, NetAddr* from, void* buffer, int size);
int Net_SendTo(const NetAddr* to, int sock, const void* bytes, int length);
