// This machine's own IPv4 address on the network: the first interface that is up and can
// broadcast and multicast, and is neither the loopback nor a point-to-point link. The engine
// uses it for its node id and source-owner ids, the host for what it advertises.
//
// The choice is a pure function over interface records (`Sys_PickLocalIf`) so that it can be
// checked with made-up interfaces; the Sys_/engine calls feed it the live list from getifaddrs.
// The host's form of the answer, as a NetAddr, is common/net's `Sys_GetLocalIp`: addresses as
// socket endpoints belong to the layer above this one.
// Addresses and netmasks are in network byte order. `g_local_if_addr` is written by
// `find_local_if_addr` during the engine's start-up, before other threads exist, and only read
// afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct NetIfRecord {
    unsigned int flags;  // IFF_* of <net/if.h>
    uint32_t addr;
    uint32_t netmask;
};

struct LocalIfRule {
    uint32_t within = 0;           // non-zero: only an interface whose network holds this address
    bool reject_zero_net = false;  // skip addresses whose first byte is 0
};

// The address of the first record that qualifies, or 0 (*found tells the two apart).
uint32_t Sys_PickLocalIf(std::span<const NetIfRecord> records, const LocalIfRule& rule,
                         bool* found);
// The IPv4 interfaces of this machine, in the system's order; false when they cannot be listed.
[[nodiscard]] bool Sys_ListLocalIfs(std::vector<NetIfRecord>* out);

// Engine: the same choice, addresses starting with 0 excluded.
extern uint32_t g_local_if_addr;
// Stores the address in g_local_if_addr (0 when none) and tells whether there was one.
bool find_local_if_addr();
// The first suitable interface, with addr non-zero only one whose network holds addr; 0: none.
uint32_t get_local_if_addr(uint32_t addr);
