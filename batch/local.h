// The groups of a run on this machine alone: quelmark-batch starts the job
// runners itself, a number of job slots at a time, each runner in its own
// process group with its group on standard input, and reads what they write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/collector.h"
#include "batch/state.h"

namespace qmb {

struct LocalRun {
    const std::vector<Job>* jobs = nullptr;
    std::vector<std::uint64_t> seqs;  // the products to run, in order
    std::string runner, quelmark;     // absolute paths
    bool strict = false;
    std::vector<std::string> environment;  // the runners' whole environment, NAME=VALUE
    std::size_t slots = 1;                 // runners at a time
    std::size_t group_size = 1;            // products in a group
    int joblog_fd = -1;                    // the job log, a line appended for every group
};

// Runs every group, `slots` at a time, and returns when every runner has
// ended. Each runner's records go to `collector` as they come, and its
// standard error is passed on. A stop signal (signals.h) starts no new
// group and is passed on to every running runner's process group; the
// records of what finished still come. Messages say what went wrong: a
// runner that could not start, one that ended with products of its group
// left without a result.
void run_local(const LocalRun&, Collector& collector);

}  // namespace qmb
