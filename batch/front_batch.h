// The batch quelmark-batch's front end works on, and the steps its modes
// share: where the groups run, the programs, the check of the plan, the
// commit of the state and the summary. A step that may end the run returns
// an Ending: the exit status when the run ends there, else go_on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_files.h"
#include "batch/clash.h"
#include "batch/options.h"
#include "batch/record.h"
#include "batch/state.h"

namespace qmb {

using Ending = std::optional<int>;
inline constexpr Ending go_on = std::nullopt;

struct Batch {
    std::string joblog;        // absolute
    std::string joblog_shown;  // as given, or the default as it would be typed
    std::vector<Job> jobs;
    BatchOptions options;
    std::vector<Result> results;  // the last of each job before this run, then this run's
    bool results_lost = false;    // a record of this run could not be written to FILE.state
    BatchOptions stored;          // the options its state keeps (a retry's -S and -j are its own)
    std::vector<FileId> planned;  // each product to run (in the order of the runs) as found before, for the proofs
    // An --update batch: the products found up to date (of them by their time
    // alone), and those of the previous state that are gone or not named now.
    bool update = false;
    bool all_proven = false;  // every table proven up to date and the state as it was: `results` left empty
    std::size_t up_to_date = 0, by_time = 0;
    std::vector<std::string> gone, not_named;
    bool changed = true;  // its state differs from the previous one
    JoblogHold hold;
    int state_fd = -1;  // the committed FILE.state, open for appending
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch();
};

struct Front {
    CommandLine cl;
    std::string argv0, self, cwd;
    Batch batch;
    std::string tables_folder;  // -o, absolute; empty: tables beside their products
    bool runs_here = true;      // groups run on this machine (no -S, or ':' among its hosts)
    bool others = false;        // groups run on other hosts
    std::string parallel;       // GNU parallel, when groups run on other hosts
};

// The run-time option variables set now, NAME=VALUE, sorted.
std::vector<std::string> run_time_variables_now();

// The runners' environment: this one without its run-time option
// variables, then the batch's.
std::vector<std::string> runner_environment(const std::vector<std::string>& batch_env);

// The job log as the user gave it, or the default as it would be typed
// (DIR/quelmark-batch.joblog, without a "/." of DIR).
std::string joblog_as_given(const CommandLine& cl);

// Where the groups run, from the hosts.
void place_groups(Front& front);

// The quelmark and job runner: named by an option or (for a new batch) a
// variable, else a retry's own, else found beside this program. False with
// a message when there is none.
bool choose_programs(Front& front, bool retry, std::string& problem);

// Whether the programs the groups need are there: quelmark and the job
// runner when groups run here, GNU parallel when they run on other hosts.
// False with a message.
bool check_programs(Front& front, std::string& problem);

// Refuses the batch when its plan has a clash. False with the messages said.
bool check_plan(const Batch& batch);

// Refuses a new batch that made folders (`made`, outermost first) or its
// job log: the job log is removed when it holds its header alone, then the
// folders still empty.
int refuse_taking_back(Batch& batch, const std::vector<std::string>& made, std::string_view problem);

// Commits the batch's state: its options, its jobs and the last record of
// each job so far, replacing the previous state whole. False with a message.
bool commit_batch(Batch& batch, std::string& problem);

// Holds a new batch's job log and commits its state, then cuts the job log
// back to its header (what it made taken back when it ends the run).
Ending start_new_batch(Front& front);

// Prints the summary of the whole batch; returns the exit status. A task
// of a job array names the sbatch command that runs it again, and the
// status of the whole array.
int summarize_batch(Front& front, std::size_t ran);

}  // namespace qmb
