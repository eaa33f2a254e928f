// The status of a batch or of every task of its Slurm job array: its
// files read, its results summed up, and the summary's text.
#include "batch/status.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "batch/limits.h"
#include "batch/model.h"
#include "batch/slurm.h"

namespace qmb {

namespace {

// Gives the "task K: " prefix that batch_status puts before each failure and not-whole line, or
// nothing for a part without a task.
std::string task_label(const StatusPart& part)
{
    return part.task ? "task " + std::to_string(*part.task) + ": " : std::string();
}

// Adds the part's task to `tasks` once.
void note_task(std::vector<unsigned>& tasks, const StatusPart& part)
{
    // Only the last id is compared, so a repeat is dropped only when it comes right after the same
    // id; parts without a task add nothing, and batch_status sorts the lists afterwards.
    if (part.task && (tasks.empty() || tasks.back() != *part.task)) tasks.push_back(*part.task);
}

// Nothing for a batch that is not a job array; else, for example, ", in task 3" or ", in tasks "
// followed by task_id_list's text.
std::string tasks_text(const std::vector<unsigned>& tasks)
{
    if (tasks.empty()) return {};
    return std::string(tasks.size() == 1 ? ", in task " : ", in tasks ") + task_id_list(tasks);
}

// The first line: what the batch is.
std::string heading(const StatusRead& read, const BatchStatus& status, const std::string& shown)
{
    const std::string products = plural(status.total, "product");
    const BatchOptions& options = read.options;
    // A job array's own state: with slurm_tasks 4 this reads "job array SCRIPT: 4 tasks (ids 0 to
    // 3), T products".
    if (options.slurm_tasks)
        return "job array " + shown_name(sbatch_path(shown)) + ": " + plural(options.slurm_tasks, "task") +
            " (ids 0 to " + std::to_string(options.slurm_tasks - 1) + "), " + products;
    if (options.array_task) {
        const std::string array = array_joblog_of_task(shown, *options.array_task);
        // When the task's array cannot be found (an empty name), the task's batch is described as
        // a plain batch.
        if (!array.empty())
            return "task " + std::to_string(*options.array_task) + " of the job array " +
                shown_name(sbatch_path(array)) + ": " + products;
    }
    return "batch " + shown_name(shown) + ": " + products;
}

// The command that converts again only what failed or did not run.
std::string rerun_command(const StatusRead& read, const BatchStatus& status, const std::string& shown,
                          const std::string& own_command)
{
    const BatchOptions& options = read.options;
    if (options.slurm_tasks) {
        // Failed tasks followed by tasks not run, as they stand: a task with both kinds of job is
        // in this list twice.
        std::vector<unsigned> tasks = status.failed_tasks;
        tasks.insert(tasks.end(), status.not_run_tasks.begin(), status.not_run_tasks.end());
        return resubmit_command(tasks, shown);
    }
    if (options.array_task) {
        const std::string array = array_joblog_of_task(shown, *options.array_task);
        if (!array.empty()) return resubmit_command({*options.array_task}, array);
    }
    // A batch outside any job array retries itself: the caller's command with --retry-failed and
    // the job log quoted as one shell word.
    return own_command + " --retry-failed --joblog " + shell_word(shown);
}

}  // namespace

BatchStatus batch_status(const std::vector<StatusPart>& parts)
{
    BatchStatus status;
    for (const StatusPart& part : parts) {
        // Each part is tallied on its own, so every record's seq counts within that part's jobs;
        // the task lists get a part's task only when it has something failed or not run.
        Tally t = tally(part.jobs, part.results);
        const std::string label = task_label(part);
        status.total += part.jobs.size();
        status.converted += t.converted;
        status.failed += t.failed.size();
        status.not_run += t.not_run.size();
        for (std::string& line : t.not_whole) status.not_whole.push_back(label + line);
        for (std::string& line : t.failed) status.failures.push_back(label + line);
        if (!t.failed.empty()) note_task(status.failed_tasks, part);
        if (!t.not_run.empty()) note_task(status.not_run_tasks, part);
    }
    std::sort(status.failed_tasks.begin(), status.failed_tasks.end());
    std::sort(status.not_run_tasks.begin(), status.not_run_tasks.end());
    return status;
}

bool read_batch_status(const std::string& joblog, const std::string& shown, StatusRead& read, std::string& problem)
{
    State state;
    bool missing = false;
    // When there is no state at all, the message gets a hint that the file may not be a job log of
    // this tool.
    if (!read_state(joblog, shown, state, problem, missing)) {
        if (missing)
            problem += " (is " + shown_name(shown) + " the job log of a batch of " + std::string(tool_name) + "?)";
        return false;
    }
    read.options = state.options;
    read.parts.clear();
    const unsigned tasks = read.options.slurm_tasks;
    // A job array cannot have more tasks than its pending products, though one task always passes:
    // 3 pending products and slurm_tasks 5 is damage, as is 2 tasks with none pending.
    if (tasks > std::max<std::size_t>(array_pending(state).size(), 1)) {
        problem = shown_name(state_path(shown)) + " is damaged: it names more tasks than the batch's products";
        return false;
    }
    // Not a job array: one part holding every job and record, its task set only for a task's own
    // batch.
    if (tasks == 0) {
        read.parts.push_back(
            {.task = read.options.array_task, .jobs = std::move(state.jobs), .results = std::move(state.results)});
        return true;
    }
    // The products an --update array found up to date, with their records.
    StatusPart kept;
    // Each record found up to date gets its own job copied into `kept` and its seq renumbered to
    // that job's place: records for seq 7 then 2 become seq 1 and 2, with jobs 7 and 2. Indexing
    // by seq relies on read_state having checked every record against the jobs.
    for (Result r : state.results) {
        kept.jobs.push_back(state.jobs[r.seq - 1]);
        r.seq = kept.jobs.size();
        kept.results.push_back(std::move(r));
    }
    if (!kept.jobs.empty()) read.parts.push_back(std::move(kept));
    // Only a FILE.tasks folder that is missing (ENOENT) selects the older FILE.taskK layout; any
    // other failure of access keeps the FILE.tasks layout.
    const bool older = ::access(tasks_folder(joblog).c_str(), F_OK) != 0 && errno == ENOENT;
    const auto task_joblog_of = older ? older_task_joblog : slurm_task_joblog;
    for (unsigned k = 0; k < tasks; ++k) {
        StatusPart part{.task = k, .jobs = array_task_jobs(state, k), .results = {}};
        // A task not run yet has no state, or one of an earlier array.
        State task;
        const std::string task_joblog = task_joblog_of(joblog, k), task_shown = task_joblog_of(shown, k);
        // A task with no state yet has not run and keeps no records; any other read failure ends
        // the whole read with read_state's message.
        if (!read_state(task_joblog, task_shown, task, problem, missing)) {
            if (!missing) return false;
        } else if (task.options.array == read.options.generation) {
            if (task.jobs != part.jobs || task.options.array_task != k) {
                problem = shown_name(state_path(task_shown)) + " is damaged: its jobs are not task " +
                    std::to_string(k) + "'s of the job array";
                return false;
            }
            part.results = std::move(task.results);
        }
        read.parts.push_back(std::move(part));
    }
    return true;
}

std::string status_text(const StatusRead& read, const BatchStatus& status, const std::string& shown,
                        const std::string& own_command)
{
    const std::string prog = std::string(tool_name) + ": ";
    std::string text = prog + heading(read, status, shown) + "\n";
    text += prog + std::to_string(status.converted) + " of " + plural(status.total, "product") + " converted, " +
        std::to_string(status.failed) + " failed, " + std::to_string(status.not_run) + " not run yet\n";
    text += not_whole_block(status.not_whole);
    if (status.failed) {
        text += prog + std::to_string(status.failed) + " failed" + tasks_text(status.failed_tasks) + ":\n";
        for (const std::string& line : status.failures) text += "  " + line + "\n";
    }
    if (status.not_run)
        text += prog + std::to_string(status.not_run) + " not run yet" + tasks_text(status.not_run_tasks) +
            " (queued, running, or stopped before converting them)\n";
    // Everything converted: no retry line is added.
    if (status.converted == status.total) return text;
    const std::string command = rerun_command(read, status, shown, own_command);
    // The wording depends on whether anything is still unrun, as a rerun while tasks are queued or
    // running would overlap them.
    if (status.not_run)
        text += prog +
            "once nothing of the batch is queued or running, convert only what failed or did not run with: " + command +
            "\n";
    else text += prog + "after fixing the cause, convert only what failed with: " + command + "\n";
    return text;
}

}  // namespace qmb
