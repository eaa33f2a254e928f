// Tests of the hosts of -S (taken apart, a host named twice) and of the job
// slots counted over them or on this machine alone.
#include "batch/hosts.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

TEST(Hosts, Parsed)
{
    struct Case {
        std::string hosts;
        Strings others;
        bool this_machine;
    };
    const Case cases[] = {
        {"far", {"far"}, false},
        {":", {}, true},
        {"4/:", {}, true},
        {"2/a,b,,3/c", {"a", "b", "c"}, false},
        {":,8/user@far", {"user@far"}, true},
        {"ssh -p 2222 far", {"ssh -p 2222 far"}, false},
        {"0/far", {"0/far"}, false},  // "0/" gives no slots: part of the host
        {"", {}, false},
    };
    for (const Case& c : cases) {
        const qmb::HostList list = qmb::parse_hosts(c.hosts);
        EXPECT_EQ(list.others, c.others) << c.hosts;
        EXPECT_EQ(list.this_machine, c.this_machine) << c.hosts;
    }
}

TEST(Hosts, Slots)
{
    struct Case {
        std::string hosts, jobs;
        std::size_t cores, slots;
    };
    // "N/" gives a host's cores; -j N overrides them, -j P% takes a share.
    const Case cases[] = {
        {"far", "", 4, 4},        {"far", "2", 4, 2},   {"far,:", "2", 4, 4},   {"3/far,:", "2", 4, 4},
        {"3/far,5/:", "", 4, 8},  {"far", "50%", 6, 3}, {"3/far", "50%", 8, 2}, {"far,1/near", "10%", 8, 2},
        {"far,near", "0", 8, 16}, {"", "", 4, 1},       {"far", "", 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qmb::host_slots(c.hosts, c.jobs, c.cores), c.slots) << c.hosts << " -j " << c.jobs;
}

TEST(Hosts, AHostNamedTwiceIsFound)
{
    const std::pair<const char*, const char*> cases[] = {
        {"far", ""},    {"far,near", ""},  {"far,far", "far"}, {"2/far,1/far", "far"}, {"near,far,3/far", "far"},
        {":,2/:", ":"}, {"u@far,far", ""}, {"far,,near", ""},
    };
    for (const auto& [hosts, repeated] : cases) EXPECT_EQ(qmb::repeated_host(hosts), repeated) << hosts;
}

TEST(Hosts, SlotsOfThisMachineAlone)
{
    struct Case {
        std::string jobs;
        std::size_t cores, slots;
    };
    // A share is rounded down here, but never below one slot.
    const Case cases[] = {
        {"", 4, 4}, {"3", 4, 3}, {"50%", 6, 3}, {"50%", 3, 1}, {"10%", 4, 1}, {"200%", 2, 4}, {"0", 4, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(qmb::job_slots(c.jobs, c.cores), c.slots) << "-j " << c.jobs;
}

}  // namespace
