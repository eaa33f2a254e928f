// The status of a batch (--status FILE): what its state files say,
// summed up over every task of a Slurm job array, with the command that
// converts again only what failed. It reads the batch's files and nothing
// else, takes no lock, and so may run while the tasks run: a record being
// appended is not read yet.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "batch/record.h"
#include "batch/state.h"

namespace qmb {

// A part of the batch: a task of its job array, or the whole batch (no
// task); its jobs, in order, and the records of its state (seq
// counts within the part's jobs).
struct StatusPart {
    std::optional<unsigned> task;
    std::vector<Job> jobs;
    std::vector<Result> results;
};

// The batch's state, from the last record of every job: converted (and
// not whole), failed, or not run yet (no record). The lines name the
// product, after "task K: " for a task, in job order; the task ids are
// ascending, each once.
struct BatchStatus {
    std::size_t total = 0, converted = 0, failed = 0, not_run = 0;
    std::vector<std::string> not_whole;  // "task K: NAME: NOTE"
    std::vector<std::string> failures;   // "task K: NAME: WHAT"
    std::vector<unsigned> failed_tasks, not_run_tasks;
};

BatchStatus batch_status(const std::vector<StatusPart>&);

// The batch as the status reads it: its options, and its parts (one for
// each task of a job array, in task order; else one).
struct StatusRead {
    BatchOptions options;
    std::vector<StatusPart> parts;
};

// Reads the batch of the job log `joblog` (named `shown` in messages): its
// state, and for a job array the state of each task
// (FILE.tasks/taskK.state, or FILE.taskK.state for an array written by an
// older version, which made no FILE.tasks; a task with none, or with one of
// an earlier array, has no record yet).
// False with a message when a state cannot be read or is damaged (a record
// of no job of its part among them).
bool read_batch_status(const std::string& joblog, const std::string& shown, StatusRead&, std::string& problem);

// The summary, each line ending in LF:
//   quelmark-batch: job array SCRIPT: N tasks (ids 0 to N-1), T products
//     (or: batch FILE: T products; task K of the job array SCRIPT: T products)
//   quelmark-batch: C of T products converted, F failed, R not run yet
//   quelmark-batch: W not whole, converted as they are (--strict counts them as failed):
//     task K: NAME: NOTE
//   quelmark-batch: F failed, in tasks IDS:
//     task K: NAME: WHAT
//   quelmark-batch: R not run yet, in tasks IDS (queued, running, or stopped before converting them)
//   quelmark-batch: after fixing the cause, convert only what failed with: COMMAND
// (blocks only when not empty; "in tasks" only for a job array; the last
// line only when something is not converted, "once nothing of the batch
// is queued or running, convert only what failed or did not run" when
// something did not run). COMMAND is sbatch --array=IDS SCRIPT with the tasks of what failed
// or did not run, for a task of a job array sbatch --array=K SCRIPT, for
// another batch `own_command` --retry-failed --joblog FILE; FILE is `shown`.
std::string status_text(const StatusRead&, const BatchStatus&, const std::string& shown,
                        const std::string& own_command);

}  // namespace qmb
