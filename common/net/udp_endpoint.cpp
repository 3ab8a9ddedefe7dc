// udp_endpoint (see udp_endpoint.h): the socket comes from Net_UdpNew, the time from Sys_GetMs.
#include "common/net/udp_endpoint.h"

#include <new>

#include "common/net/net.h"
#include "common/platform/clock.h"

udp_endpoint::~udp_endpoint() {
    Net_Close(sock);
}

std::unique_ptr<udp_endpoint> udp_endpoint_create() {
    const int sock = Net_UdpNew();
    if (sock < 0) return nullptr;
    std::unique_ptr<udp_endpoint> ep;
    try {
        ep = std::make_unique<udp_endpoint>();
    } catch (const std::bad_alloc&) {
        Net_Close(sock);
        return nullptr;
    }
    ep->sock = sock;
    ep->created_ms = Sys_GetMs();
    return ep;
}
