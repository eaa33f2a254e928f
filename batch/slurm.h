// A batch as a Slurm job array (--slurm-array N): the batch split into N
// chunks in order, each a batch of its own with the job log
// FILE.tasks/taskK (K = 0 to N-1, the array task ids; the tasks' files are
// kept in that one folder beside the job log, not among the tables), and the
// script FILE.sbatch, whose array task K prints a header line (its job, task,
// host and date) and runs
//   quelmark-batch --retry-failed --no-bar -j CPUS --joblog FILE.tasks/taskK
// The array writes only its own state; task K takes its chunk from it when
// it first runs (or when its state is an older array's), with the batch's
// quelmark and job runner, and appends its output to FILE.tasks/taskK.out. A
// chunk never run runs whole; run again, it converts only what failed or
// never ran. Also: how many tasks a batch gets, and task ids as sbatch
// --array takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/state.h"

namespace qmb {

// The first job (from 0) and the number of jobs of task K (0..tasks-1) of
// a batch of `total` jobs: the chunks are in order and differ by one job at
// most.
struct Chunk {
    std::size_t first = 0, count = 0;
};
Chunk slurm_chunk(std::size_t total, unsigned tasks, unsigned k);

// The jobs of a job array's state that its tasks convert: those without a
// record in it (an --update array keeps the records of the products that
// are up to date), as places in its jobs from 0, in order. Task K takes
// slurm_chunk(pending.size(), tasks, K) of them.
std::vector<std::size_t> array_pending(const State& array);

// The jobs of task K (0..tasks-1) of the job array whose state is `array`:
// its chunk of the pending jobs, in order.
std::vector<Job> array_task_jobs(const State& array, unsigned k);

// The most array tasks a job may have: task ids run from 0 to
// MaxArraySize - 1, so MaxArraySize tasks, fewer when SchedulerParameters
// holds max_array_tasks; `source` says where the number comes from, for
// the user.
struct ArrayLimit {
    unsigned tasks = 0;
    std::string source;
};

// Slurm's MaxArraySize when slurm.conf does not set it.
inline constexpr unsigned default_max_array_size = 1001;

// The limit from the output of `scontrol show config` ("MaxArraySize =
// 4", "SchedulerParameters = ...,max_array_tasks=100,..."); nothing when
// it holds no MaxArraySize.
std::optional<ArrayLimit> array_limit_from_config(std::string_view text);

// Why `text` gives array_limit_from_config no limit, after "scontrol show
// config ": "gave no MaxArraySize", or "gave MaxArraySize = -5, which is no
// number of tasks (0 to 4294967295)".
std::string no_array_limit_reason(std::string_view text);

// A partition's name and its CPUs that are idle.
struct PartitionCpus {
    std::string partition;
    std::uint64_t idle = 0;
};

// The default partition's CPUs from the output of
// `sinfo --noheader --format='%P %C'`: a line "NAME* A/I/O/T" (the default
// partition's name ends in '*'; its CPUs allocated, idle, other and total),
// or the only line when no partition is marked default. Nothing otherwise.
std::optional<PartitionCpus> partition_cpus_from_sinfo(std::string_view text);

// The one line that says an automatic N leaves idle CPUs of the partition
// unused: `tasks` tasks of `cpus` CPUs each, when more tasks (at most one a
// product and `limit`) would use more of them; else empty.
std::string idle_cpus_note(unsigned tasks, unsigned cpus, std::size_t products, unsigned limit,
                           const PartitionCpus& partition);

// The tasks of --slurm-array auto for `products` products: about
// products_per_task each (limits.h), ceil(products / products_per_task), at
// least 1, at most `limit`.
unsigned auto_task_count(std::size_t products, unsigned limit);

// Task ids as sbatch --array takes them: ascending, a run of consecutive
// ids as FIRST-LAST: {0, 3, 4, 5, 9} gives "0,3-5,9". Duplicates count once.
std::string task_id_list(std::vector<unsigned> ids);

// The folder of the tasks' files: FILE.tasks.
std::string tasks_folder(const std::string& joblog);

// Makes the folder of the tasks' files, or takes the folder there; false
// with a message when it cannot, or when something else has its name.
bool make_tasks_folder(const std::string& joblog, std::string& problem);

// The job log of task K: FILE.tasks/taskK.
std::string slurm_task_joblog(const std::string& joblog, unsigned k);

// The job log of task K of an array written by an older version, which
// kept the tasks' files beside the job log: FILE.taskK.
std::string older_task_joblog(const std::string& joblog, unsigned k);

// The job array's job log FILE, from the job log of its task K
// (FILE.tasks/taskK, or FILE.taskK, as the scripts of older versions
// name it); empty when `task_joblog` is not named so.
std::string array_joblog_of_task(const std::string& task_joblog, unsigned k);

// K, when `joblog` is named as the job log of a task K (as
// array_joblog_of_task takes it, K in decimal without leading zeros).
std::optional<unsigned> task_of_joblog(const std::string& joblog);

// FILE.sbatch.
std::string sbatch_path(const std::string& joblog);

// Why `joblog` cannot go into the script's #SBATCH --output line (a line
// feed or carriage return, which end the line, or a backslash, which turns
// off Slurm's %a), as "--slurm-array: ..."; empty when it can.
std::string sbatch_path_problem(const std::string& joblog);

struct SlurmScript {
    std::string joblog;     // FILE, absolute
    std::string self;       // quelmark-batch, an absolute path
    unsigned tasks = 1;     // array tasks
    unsigned cpus = 1;      // CPUs of each task (-j)
    std::size_t total = 0;  // products of the batch
};

// The script's text. Its --output line holds FILE.task%a.out with every '%'
// of FILE doubled and FILE in double quotes (a '"' after a backslash), as
// sbatch reads #SBATCH lines; the command's words as bash takes them back.
// The job log must pass sbatch_path_problem.
std::string sbatch_script(const SlurmScript&);

// The command that submits again the tasks `ids` alone:
//   sbatch --array=IDS SCRIPT
// with SCRIPT (FILE.sbatch of the job log `joblog`) as one shell word.
std::string resubmit_command(const std::vector<unsigned>& ids, const std::string& joblog);

// The lines printed after the script is written:
//   quelmark-batch: wrote SCRIPT: N array tasks over P products
//   quelmark-batch: at most L array tasks on this cluster (SOURCE)
//   quelmark-batch: submit it with: sbatch SCRIPT
//   quelmark-batch: then sum up the array, with the command that converts only what failed: STATUS_COMMAND
std::string sbatch_written_text(const SlurmScript&, const ArrayLimit&, std::string_view status_command);

// Writes the script to FILE.sbatch atomically, executable. False with a
// message.
bool write_sbatch_script(const SlurmScript&, std::string& problem);

}  // namespace qmb
