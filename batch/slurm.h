// A batch as a Slurm job array (--slurm-array N): the batch split into N
// chunks in order, each a batch of its own with the job log FILE.taskK, and
// the script FILE.sbatch, whose array task K runs
//   quelmark-batch --retry-failed --no-bar -j CPUS --joblog FILE.taskK
// A chunk never run runs whole; run again, it converts only what failed or
// never ran. Each task keeps the batch's quelmark and job runner in its
// FILE.taskK.options, and appends its summary to FILE.taskK.out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "batch/state.h"

namespace qmb {

// The first job (from 0) and the number of jobs of task K (1..tasks) of a
// batch of `total` jobs: the chunks are in order and differ by one job at
// most.
struct Chunk {
    std::size_t first = 0, count = 0;
};
Chunk slurm_chunk(std::size_t total, unsigned tasks, unsigned k);

// The job log of task K: FILE.taskK.
std::string slurm_task_joblog(const std::string& joblog, unsigned k);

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

// The lines printed after the script is written:
//   quelmark-batch: wrote SCRIPT: N array tasks over P products
//   quelmark-batch: submit it with: sbatch SCRIPT  (the same again converts only what failed)
std::string sbatch_written_text(const SlurmScript&);

// Writes the script to FILE.sbatch atomically, executable. False with a
// message.
bool write_sbatch_script(const SlurmScript&, std::string& problem);

}  // namespace qmb
