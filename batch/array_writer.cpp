// quelmark-batch --slurm-array.
#include "batch/array_writer.h"

#include <string>

#include "batch/exit_status.h"
#include "batch/limits.h"
#include "batch/messages.h"
#include "batch/model.h"
#include "batch/programs.h"
#include "batch/signals.h"
#include "batch/slurm.h"
#include "batch/slurm_limit.h"

namespace qmb {

namespace {

// How many tasks the job array gets: N as given, or for auto about
// products_per_task products each; within the cluster's limit. Returns the
// exit status when the array is refused (nothing written).
Ending choose_task_count(const Front& front, const ArrayLimit& limit, std::size_t products, unsigned& tasks)
{
    if (limit.tasks == 0) return refuse("--slurm-array: this cluster runs no job arrays (" + limit.source + ")");
    tasks = front.cl.slurm_tasks ? front.cl.slurm_tasks : auto_task_count(products, limit.tasks);
    const std::string given = "--slurm-array " + std::to_string(tasks);
    if (tasks > limit.tasks)
        return refuse(given + ": more array tasks than the cluster takes, at most " + std::to_string(limit.tasks) +
                      " (" + limit.source + "); nothing was written");
    if (tasks > products) return refuse(given + ": more tasks than the batch's " + plural(products, "product"));
    return go_on;
}

// For an automatic number of tasks: the line that says when they leave idle
// CPUs of the default partition unused, as sinfo tells them; else empty.
std::string idle_cpus_text(const SlurmScript& script, std::size_t products, const ArrayLimit& limit)
{
    const std::optional<PartitionCpus> partition = default_partition_cpus();
    if (!partition || stop_signal()) return {};
    return idle_cpus_note(script.tasks, script.cpus, products, limit.tasks, *partition);
}

}  // namespace

int write_slurm_array(Front& front)
{
    Batch& batch = front.batch;
    std::string problem = sbatch_path_problem(batch.joblog);
    if (!problem.empty()) return refuse(problem);
    if (front.self.empty()) return refuse("cannot find the path of this program");
    const ArrayLimit limit = cluster_array_limit();
    if (stop_signal()) {
        say("stopped while asking scontrol for the cluster's limit; nothing was written");
        return signal_status(stop_signal());
    }
    const std::size_t pending = batch.jobs.size() - batch.results.size();
    if (batch.update && pending == 0) {
        // Nothing to convert: no array, and the state as a plain batch's.
        if (batch.changed && !commit_batch(batch, problem)) return refuse(problem);
        const int status = summarize_batch(front, 0);
        print(std::string(tool_name) + ": nothing to convert, so no job array was written\n");
        return status;
    }
    unsigned tasks = 0;
    if (const Ending status = choose_task_count(front, limit, pending, tasks)) return *status;
    // The array's state alone is written: each task takes its chunk from it
    // when it first runs, so that one rename replaces the whole array.
    batch.options.slurm_tasks = tasks;
    batch.options.generation = new_generation();
    if (batch.update) {
        batch.stored = batch.options;
        if (!commit_batch(batch, problem)) return refuse(problem);
    } else if (const Ending status = start_new_batch(front)) {
        return *status;
    }
    if (!make_tasks_folder(batch.joblog, problem))
        return refuse(problem + "; the array's state is written: write the array again, or submit no task of it");
    SlurmScript script;
    script.joblog = batch.joblog;
    script.self = front.self;
    script.tasks = tasks;
    script.cpus = front.cl.jobs.empty() ? 1 : unsigned(std::stoul(front.cl.jobs));
    script.total = pending;
    if (!write_sbatch_script(script, problem))
        return refuse(problem + "; the array's state is written: write the array again, or submit no task of it");
    const std::string status_command =
        own_command(front.argv0, front.self, front.cwd) + " --status " + shell_word(batch.joblog_shown);
    print(sbatch_written_text(script, limit, status_command));
    if (!front.cl.slurm_tasks) print(idle_cpus_text(script, pending, limit));
    return code(ExitStatus::all_converted);
}

}  // namespace qmb
