// Local interface address (see local_if.h).
#include "common/platform/local_if.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>
#include <new>

namespace {

// The flags that decide the choice. Loopback and point-to-point are in this mask but not in
// kWanted, so they must be clear; flags outside it, such as IFF_RUNNING, have no influence.
constexpr unsigned int kConsidered =
    IFF_UP | IFF_BROADCAST | IFF_LOOPBACK | IFF_POINTOPOINT | IFF_MULTICAST;
constexpr unsigned int kWanted = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;

struct IfAddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Reads a null or non-IPv4 address as 0, which covers an interface without a netmask.
uint32_t Ipv4Of(const sockaddr* sa) {
    if (!sa || sa->sa_family != AF_INET) return 0;
    return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
}

}  // namespace

uint32_t g_local_if_addr = 0;

uint32_t Sys_PickLocalIf(std::span<const NetIfRecord> records, const LocalIfRule& rule,
                         bool* found) {
    for (const NetIfRecord& rec : records) {
        if ((rec.flags & kConsidered) != kWanted) continue;
        // ntohl puts the first byte of the dotted address on top, so the shift isolates it
        // whatever the host's byte order.
        if (rule.reject_zero_net && (ntohl(rec.addr) >> 24) == 0) continue;
        if (rule.within != 0 && (rec.addr & rec.netmask) != (rule.within & rec.netmask)) continue;
        if (found) *found = true;
        return rec.addr;
    }
    if (found) *found = false;
    return 0;
}

bool Sys_ListLocalIfs(std::vector<NetIfRecord>* out) {
    if (!out) return false;
    out->clear();
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return false;
    std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
    try {
        for (const ifaddrs* it = list.get(); it; it = it->ifa_next) {
            // Interfaces can appear without an address, and once per address family; only the IPv4
            // entries are kept.
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
            out->push_back(
                NetIfRecord{it->ifa_flags, Ipv4Of(it->ifa_addr), Ipv4Of(it->ifa_netmask)});
        }
    } catch (const std::bad_alloc&) {
        out->clear();
        return false;
    }
    return true;
}

uint32_t get_local_if_addr(uint32_t addr) {
    std::vector<NetIfRecord> ifs;
    // A failed listing and a list with no match both come back as 0.
    if (!Sys_ListLocalIfs(&ifs)) return 0;
    return Sys_PickLocalIf(ifs, LocalIfRule{addr, true}, nullptr);
}

bool find_local_if_addr() {
    g_local_if_addr = get_local_if_addr(0);
    return g_local_if_addr != 0;
}
