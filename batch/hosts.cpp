// The hosts of -S taken apart, and the job slots counted over them.
#include "batch/hosts.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace qmb {

namespace {

// A host of -S without its "N/", and N (0 when it has none).
std::string_view without_slots(std::string_view host, std::size_t& slots)
{
    // slots is cleared first, so a host without a usable "N/" reports 0 and the caller falls back
    // to other cores.
    slots = 0;
    std::size_t digits = 0;
    while (digits < host.size() && std::isdigit((unsigned char)host[digits])) ++digits;
    // The prefix is taken only when one or more digits, not starting with '0', are followed by
    // '/'; "8/node1" gives 8 and "node1", while "8", "/node1" and "08/node1" come back whole with
    // 0.
    if (digits == 0 || digits >= host.size() || host[digits] != '/' || host[0] == '0') return host;
    for (std::size_t i = 0; i < digits; ++i) slots = slots * 10 + std::size_t(host[i] - '0');
    return host.substr(digits + 1);
}

// Empty parts from leading, trailing or doubled commas are dropped: "a,,b," gives "a" and "b", and
// an empty string gives none. The views point into `hosts`, which must outlive them.
std::vector<std::string_view> split_hosts(std::string_view hosts)
{
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t comma = hosts.find(',');
        const std::string_view part = hosts.substr(0, comma);
        if (!part.empty()) parts.push_back(part);
        if (comma == std::string_view::npos) return parts;
        hosts.remove_prefix(comma + 1);
    }
}

// A plain number has one or more ASCII digits and no leading zero, so "0" and "08" are not plain.
bool plain_number(std::string_view text)
{
    return !text.empty() && text[0] != '0' &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A part reads as this machine when it is ":" once its "N/" is gone, so "4/:" counts too. Other
// hosts are kept in order and as often as they are named.
HostList parse_hosts(std::string_view hosts)
{
    HostList list;
    for (std::string_view part : split_hosts(hosts)) {
        std::size_t slots = 0;
        const std::string_view host = without_slots(part, slots);
        if (host == ":") list.this_machine = true;
        else if (!host.empty()) list.others.emplace_back(host);
    }
    return list;
}

std::size_t host_slots(std::string_view hosts, std::string_view jobs, std::size_t cores)
{
    // As GNU parallel counts them: "N/" gives the host's cores, and -j N
    // runs N on every host whatever its cores, -j P% that share of them
    // (rounded up).
    const bool share = jobs.ends_with('%');
    const std::string_view number = share ? jobs.substr(0, jobs.size() - 1) : jobs;
    // Up to nine digits always fit in stoul's result. A -j that is not plain, such as "0", "" or
    // "abc", leaves every host at its cores. With hosts "8/a,b", -j 50% and 6 cores: a gets
    // (8*50+99)/100 = 4 and b gets (6*50+99)/100 = 3, so 7 in all.
    const bool counted = plain_number(number) && number.size() < 10;
    std::size_t total = 0;
    for (std::string_view part : split_hosts(hosts)) {
        std::size_t host_cores = 0;
        without_slots(part, host_cores);
        if (host_cores == 0) host_cores = std::max<std::size_t>(cores, 1);
        std::size_t slots = host_cores;
        if (counted && share) slots = (host_cores * std::stoul(std::string(number)) + 99) / 100;
        else if (counted) slots = std::stoul(std::string(number));
        total += std::max<std::size_t>(slots, 1);
    }
    // An empty host list still gives one slot.
    return std::max<std::size_t>(total, 1);
}

// Hosts are compared without their "N/", so "2/a,4/a" gives "a".
std::string repeated_host(std::string_view hosts)
{
    std::set<std::string_view> seen;
    for (std::string_view part : split_hosts(hosts)) {
        std::size_t slots = 0;
        const std::string_view host = without_slots(part, slots);
        if (!seen.insert(host).second) return std::string(host);
    }
    return {};
}

// The affinity mask counts only the cores this process may run on, which can be fewer than the
// online ones. The online count, then 1, are fallbacks.
std::size_t this_machine_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return std::size_t(count);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? std::size_t(online) : 1;
}

// Unlike host_slots, a share here rounds down and then rises to 1: 6 cores at "50%" give 3, and at
// "10%" give 0, then 1.
std::size_t job_slots(const std::string& jobs, std::size_t cores)
{
    if (jobs.empty()) return cores;
    const bool share = jobs.back() == '%';
    const std::size_t n = std::stoul(share ? jobs.substr(0, jobs.size() - 1) : jobs);
    const std::size_t slots = share ? cores * n / 100 : n;
    return slots > 0 ? slots : 1;
}

}  // namespace qmb
