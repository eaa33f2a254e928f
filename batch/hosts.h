// Where a batch's groups run and how many at a time: the hosts of -S
// (comma-separated, as GNU parallel's --sshlogin takes them, each with an
// optional "N/" of its cores), and the job slots that -j gives on them or
// on this machine alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qmb {

struct HostList {
    std::vector<std::string> others;  // the hosts other than this machine, without their "N/"
    bool this_machine = false;        // ':' (or "N/:") is among them
};

HostList parse_hosts(std::string_view hosts);

// The job slots over the hosts, as GNU parallel counts them: on each host
// -j when it is a plain number, else its share (-j P%, rounded up) of the
// host's cores, else its cores; a host's cores are N for "N/host", else
// `cores` (this machine's). At least 1 on each host.
std::size_t host_slots(std::string_view hosts, std::string_view jobs, std::size_t cores);

// The first host that -S names more than once (without its "N/"), or
// empty. GNU parallel takes such a host as one host, not as more slots.
std::string repeated_host(std::string_view hosts);

// The job slots of this machine: its usable cores.
std::size_t this_machine_cores();

// The job slots that -j `jobs` gives on a machine of `cores` cores: N, or N%
// of the cores (at least 1); the cores when `jobs` is empty.
std::size_t job_slots(const std::string& jobs, std::size_t cores);

}  // namespace qmb
