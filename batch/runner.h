// The job runner's work: a group's products converted one after the other
// by quelmark, each checked before and after, its table put in place only
// after a proven success, and one result record for each on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/record.h"

namespace qmb {

// The runner's exit statuses.
enum RunnerStatus {
    runner_all_converted = 0,
    runner_some_not_converted = 1,  // each of them has its record
    // A usage error or no start (no product tried), a record that could not
    // be written (the runner stops there), or a private folder that could
    // not be removed.
    runner_failed = 2,
};

// One conversion.
struct Task {
    std::uint64_t seq = 0;
    std::string name;            // the product, as its record and messages name it
    std::string source;          // the file converted: the product, or its copy on another host
    std::string table;           // where the table goes
    bool remove_source = false;  // the source is a copy, removed when its conversion ends
};

struct RunnerSettings {
    std::string quelmark;     // the quelmark to run: an absolute path
    bool strict = false;      // only whole regular files are converted
    std::string work_folder;  // where the private folder is made; empty: beside each table
};

// Sets SIGCHLD to its default action and unblocks it and the signals that
// stop a run, whatever the parent left: a run must be able to wait for its
// children and to be stopped. Called first thing.
void reset_inherited_signals();

// Runs the tasks in order: each product is converted in the private folder
// and its record written on standard output as soon as it ends; quelmark's
// report lines and the runner's messages go to standard error as
// "quelmark-batch: NAME: text". Returns a RunnerStatus. SIGINT, SIGTERM and
// SIGHUP stop the run: the running quelmark gets the signal, its temporary
// table and the private folder are removed, no record is written for it, and
// the process ends by that signal; a quelmark that had already exited 0
// when the signal came has its conversion finished and recorded first. An
// exception (no memory) kills and waits for the running quelmark and removes
// the private folder before it goes on to the caller.
int run_group(const std::vector<Task>& tasks, const RunnerSettings& settings);

}  // namespace qmb
