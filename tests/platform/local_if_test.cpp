// Choosing the local interface address: the flag rule (exactly up, broadcast and multicast among
// the five that count), the engine's extra rules (no 0.x.x.x, the network holding a given
// address) over made-up interfaces, and agreement of the live calls with that rule.
#include "common/platform/local_if.h"

#include "common/net/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <vector>

namespace {

// Checks which local IPv4 address is picked from a list of interfaces, first with made-up lists
// and then with those of the machine. LocalIfRule carries an address that the chosen interface's
// network must hold, with 0 for no such demand, and a switch that rules out 0.x.x.x. Addresses
// stay in network byte order as inet_pton writes them, and 0 means none, which is also what Ip
// gives for text it cannot parse. The live test expects the interfaces to stay unchanged while it
// runs.
uint32_t Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Meets the flag rule; IFF_RUNNING is not among the flags that count. The next two fail it, as
// both lack IFF_BROADCAST and carry a flag that must be clear.
constexpr unsigned kEth = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
constexpr unsigned kLoop = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
constexpr unsigned kPpp = IFF_UP | IFF_POINTOPOINT | IFF_MULTICAST | IFF_RUNNING | IFF_NOARP;

TEST(LocalIf, FlagRule) {
    struct Case {
        const char* what;
        std::vector<NetIfRecord> ifs;
        uint32_t want;  // 0: none
    };
    const Case cases[] = {
        {"loopback and point-to-point only",
         {{kLoop, Ip("127.0.0.1"), Ip("255.0.0.0")},
          {kPpp, Ip("10.64.0.2"), Ip("255.255.255.255")}},
         0},
        {"first qualifying wins",
         {{kLoop, Ip("127.0.0.1"), Ip("255.0.0.0")},
          {kEth, Ip("192.168.1.7"), Ip("255.255.255.0")},
          {kEth, Ip("10.0.0.5"), Ip("255.0.0.0")}},
         Ip("192.168.1.7")},
        {"down", {{kEth & ~IFF_UP, Ip("192.168.1.7"), Ip("255.255.255.0")}}, 0},
        {"no multicast", {{kEth & ~IFF_MULTICAST, Ip("192.168.1.7"), Ip("255.255.255.0")}}, 0},
        {"broadcast with loopback set", {{kEth | IFF_LOOPBACK, Ip("192.168.1.7"), 0}}, 0},
        {"flags outside the five do not matter",
         {{IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_PROMISC | IFF_ALLMULTI, Ip("172.16.0.9"),
           0}},
         Ip("172.16.0.9")},
        {"empty list", {}, 0},
    };
    for (const Case& c : cases) {
        // Starts as true, so a case without a match passes only if the call writes false.
        bool found = true;
        EXPECT_EQ(Sys_PickLocalIf(c.ifs, LocalIfRule{}, &found), c.want) << c.what;
        EXPECT_EQ(found, c.want != 0) << c.what;
    }
}

TEST(LocalIf, EngineRules) {
    const std::vector<NetIfRecord> ifs = {
        {kEth, Ip("0.1.2.3"), Ip("255.0.0.0")},
        {kEth, Ip("10.0.0.5"), Ip("255.0.0.0")},
        {kEth, Ip("192.168.1.7"), Ip("255.255.255.0")},
    };
    // The default rule accepts 0.x.x.x, so the first entry wins. The last argument may be null
    // when the caller needs only the address.
    EXPECT_EQ(Sys_PickLocalIf(ifs, LocalIfRule{}, nullptr), Ip("0.1.2.3"));
    EXPECT_EQ(Sys_PickLocalIf(ifs, LocalIfRule{0, true}, nullptr), Ip("10.0.0.5"));
    EXPECT_EQ(Sys_PickLocalIf(ifs, LocalIfRule{Ip("192.168.1.200"), true}, nullptr),
              Ip("192.168.1.7"));
    EXPECT_EQ(Sys_PickLocalIf(ifs, LocalIfRule{Ip("10.200.0.1"), true}, nullptr), Ip("10.0.0.5"));
    // No interface holds this address, and the rule does not fall back to the first usable one.
    EXPECT_EQ(Sys_PickLocalIf(ifs, LocalIfRule{Ip("172.16.0.1"), true}, nullptr), 0u);
    // The 0.x.x.x interface would hold 0.9.9.9 but is never chosen by the engine.
    EXPECT_EQ(Sys_PickLocalIf(ifs, LocalIfRule{Ip("0.9.9.9"), true}, nullptr), 0u);
}

TEST(LocalIf, LiveCallsFollowTheRule) {
    std::vector<NetIfRecord> ifs;
    ASSERT_TRUE(Sys_ListLocalIfs(&ifs));
    bool any = false;
    uint32_t host_pick = Sys_PickLocalIf(ifs, LocalIfRule{}, &any);

    // Both fields start nonzero, so the checks show that the call overwrites them, even when it
    // finds nothing.
    NetAddr addr{1, 1};
    EXPECT_EQ(Sys_GetLocalIp(&addr), any);
    EXPECT_EQ(addr.addr, host_pick);
    EXPECT_EQ(addr.port, 0);
    EXPECT_FALSE(Sys_GetLocalIp(nullptr));

    uint32_t engine_pick = Sys_PickLocalIf(ifs, LocalIfRule{0, true}, nullptr);
    // This call stores its pick in g_local_if_addr, so it has to come before the checks that
    // follow.
    EXPECT_EQ(find_local_if_addr(), engine_pick != 0);
    EXPECT_EQ(g_local_if_addr, engine_pick);
    EXPECT_EQ(get_local_if_addr(0), engine_pick);
    if (engine_pick != 0) {
        // An interface's network holds its own address, and no earlier interface met the engine's
        // rules, so the same one is picked again.
        EXPECT_EQ(get_local_if_addr(engine_pick), engine_pick);
    }
}

}  // namespace
