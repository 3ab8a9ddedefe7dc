// The engine's UDP endpoint: one socket on an ephemeral port together with the moment it was
// made, so that the source-allocation core can tell endpoints of different ages apart.
//
// The endpoint owns its socket and closes it when destroyed; it is handed around by unique_ptr
// and used by one thread at a time (it has no lock). The creation time is on the Sys_GetMs scale.
#pragma once

#include <cstdint>
#include <memory>

struct udp_endpoint {
    int sock = -1;
    uint64_t created_ms = 0;
    uint32_t flags = 0;  // free for the owner; starts at 0

    udp_endpoint() = default;
    udp_endpoint(const udp_endpoint&) = delete;
    udp_endpoint& operator=(const udp_endpoint&) = delete;
    ~udp_endpoint();
};

// A new endpoint on an ephemeral port, or nullptr when no socket or no memory could be had
// (nothing is left open then).
std::unique_ptr<udp_endpoint> udp_endpoint_create();
