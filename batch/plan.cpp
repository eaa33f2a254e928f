// How quelmark-batch's modes make the batch they run.
#include "batch/plan.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "batch/environment.h"
#include "batch/exit_status.h"
#include "batch/limits.h"
#include "batch/listing.h"
#include "batch/messages.h"
#include "batch/model.h"
#include "batch/paths.h"
#include "batch/previous.h"
#include "batch/signals.h"
#include "batch/slurm.h"
#include "batch/status.h"
#include "batch/update.h"

namespace qmb {

namespace {

// The names of a new batch: the operands, then those of the lists.
bool gather_names(const CommandLine& cl, std::vector<std::string>& names, std::string& problem)
{
    names = cl.operands;
    for (const std::string& list : cl.files_from)
        if (!read_name_list(list, names, problem)) return false;
    return true;
}

// The names as shown, each after `before`, with blanks between.
std::string names_text(const std::vector<std::string>& names, const std::string& before = "")
{
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + before + shown_name(name);
    return text;
}

}  // namespace

Ending plan_new_batch(Front& front)
{
    std::string problem;
    std::vector<std::string> names;
    const bool gathered = gather_names(front.cl, names, problem);
    if (stop_signal()) {
        say("stopped while listing the products; nothing was converted");
        return signal_status(stop_signal());
    }
    if (!gathered) return refuse(problem);
    ListingRequest request;
    request.names = std::move(names);
    request.match = front.cl.match;
    request.match_given = front.cl.match_given;
    request.joblog = front.batch.joblog;
    if (!front.cl.out_dir.empty() && !absolute_path(front.cl.out_dir, request.tables_folder, problem))
        return refuse("cannot find the folder " + shown_name(front.cl.out_dir) + ": " + problem);
    front.tables_folder = request.tables_folder;
    Listing listing = list_products(request);
    if (listing.stopped_by) {
        say("stopped while listing the products; nothing was converted");
        return signal_status(listing.stopped_by);
    }
    for (const std::string& note : listing.notes) say(note);
    if (!listing.problems.empty()) {
        for (const std::string& line : listing.problems) say(line);
        return code(ExitStatus::not_started);
    }
    if (listing.jobs.empty() && request.names.empty())
        return refuse("no products named in " + names_text(front.cl.files_from, "--files-from "));
    if (listing.jobs.empty())
        return refuse("no products found in: " + names_text(request.names) +
                      (front.cl.match_given ? " (matching " + shown_name(front.cl.match) + ")" : ""));
    front.batch.jobs = std::move(listing.jobs);

    BatchOptions& options = front.batch.options;
    options.strict = front.cl.strict;
    options.hosts = front.cl.hosts;
    options.shared = front.cl.shared;
    options.compress = front.cl.compress;
    options.jobs = front.cl.jobs;
    options.env = run_time_variables_now();
    place_groups(front);
    if (!choose_programs(front, false, problem) || !check_programs(front, problem)) return refuse(problem);
    if (!check_plan(front.batch)) return code(ExitStatus::not_started);
    return go_on;
}

namespace {

// For the job log FILE.tasks/taskK of a task of a job array whose state is
// missing or belongs to an earlier array: the task's state as the array's
// FILE.state gives it (its chunk K, no record yet), with `replaced` set.
// Returns the exit status when the retry ends here; `state` is left as it
// was when the job log is no such task's.
Ending task_state_from_array(const Batch& batch, const State& task, bool missing, State& state, bool& replaced)
{
    replaced = false;
    const std::optional<unsigned> k = task_of_joblog(batch.joblog);
    if (!k) return go_on;
    const std::string array = array_joblog_of_task(batch.joblog, *k),
                      array_shown = array_joblog_of_task(batch.joblog_shown, *k);
    State whole;
    bool array_missing = false;
    std::string problem;
    if (!read_state(array, array_shown, whole, problem, array_missing))
        return array_missing ? go_on : Ending(refuse(problem));
    if (whole.options.slurm_tasks == 0 || (!missing && task.options.array == whole.options.generation)) return go_on;
    if (*k >= whole.options.slurm_tasks)
        return refuse("task " + std::to_string(*k) + " is not one of the " + plural(whole.options.slurm_tasks, "task") +
                      " of the job array " + shown_name(sbatch_path(array_shown)) + ": submit it again");
    state.jobs = array_task_jobs(whole, *k);
    state.options = whole.options;
    state.options.slurm_tasks = 0;
    state.options.generation.clear();
    state.options.array_task = *k;
    state.options.array = whole.options.generation;
    state.results.clear();
    replaced = true;
    return go_on;
}

// Drops from `state` the jobs whose product is gone, with their records,
// and says which.
void forget_gone(State& state)
{
    std::vector<std::uint64_t> new_seq(state.jobs.size() + 1, 0);
    std::vector<Job> kept;
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < state.jobs.size(); ++i) {
        if (access(state.jobs[i].product.c_str(), F_OK) != 0 && errno == ENOENT) {
            gone.push_back(shown_name(state.jobs[i].product));
            continue;
        }
        kept.push_back(std::move(state.jobs[i]));
        new_seq[i + 1] = kept.size();
    }
    std::vector<Result> results;
    for (Result& r : state.results)
        if (new_seq[r.seq] != 0) {
            r.seq = new_seq[r.seq];
            results.push_back(std::move(r));
        }
    state.jobs = std::move(kept);
    state.results = std::move(results);
    if (!gone.empty()) print(gone_text(gone));
    else say("no product of the batch is gone");
}

}  // namespace

Ending load_retry(Front& front)
{
    Batch& batch = front.batch;
    std::string problem;
    const auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
    if (!exists(state_path(batch.joblog)) && !exists(older_state_paths(batch.joblog)[0]) &&
        !task_of_joblog(batch.joblog))
        return refuse("no batch to retry: " + shown_name(state_path(batch.joblog_shown)) + " is missing");
    if (!batch.hold.hold(batch.joblog, batch.joblog_shown, problem)) {
        // A task of a job array cannot be given another job log: it was
        // submitted twice.
        if (const std::optional<unsigned> k = task_of_joblog(batch.joblog); k && batch.hold.busy())
            return refuse("task " + std::to_string(*k) + " of the job array is already running on the job log " +
                          shown_name(batch.joblog_shown) +
                          " (submitted twice?): wait for the other run to end, or cancel one with scancel");
        return refuse(problem);
    }
    const auto refuse_retry = [&batch](std::string_view why) {
        batch.hold.remove_if_made();
        return refuse(why);
    };
    State state;
    bool missing = false;
    const bool read = read_state(batch.joblog, batch.joblog_shown, state, problem, missing);
    if (!read && !missing) return refuse_retry(problem);
    bool from_array = false;
    if (const Ending status = task_state_from_array(batch, state, missing, state, from_array)) return status;
    if (!from_array && !read) return refuse_retry("no batch to retry: " + problem);
    problem.clear();
    if (front.cl.forget_gone) forget_gone(state);
    batch.jobs = std::move(state.jobs);
    batch.options = batch.stored = std::move(state.options);
    batch.results = std::move(state.results);
    if (batch.jobs.empty()) {
        if (!commit_batch(batch, problem)) return refuse(problem);
        print(std::string(tool_name) + ": no products left in the batch\n");
        return code(ExitStatus::all_converted);
    }
    if (batch.options.slurm_tasks)
        return refuse("the batch of " + shown_name(batch.joblog_shown) + " runs as a Slurm job array: submit " +
                      shown_name(sbatch_path(batch.joblog_shown)) + " again to retry");
    // A task of a job array with nothing left to convert ends here, before
    // it looks for programs or old private folders.
    if (batch.options.array_task && products_to_run(batch.jobs.size(), batch.results).empty())
        return summarize_batch(front, 0);
    if (front.cl.hosts_given) {
        batch.options.hosts = front.cl.hosts;
        batch.options.shared = front.cl.shared;
        batch.options.compress = front.cl.compress;
    }
    if (!front.cl.jobs.empty()) batch.options.jobs = front.cl.jobs;
    place_groups(front);
    if (!choose_programs(front, true, problem) || !check_programs(front, problem)) return refuse(problem);
    if (!check_plan(batch)) return code(ExitStatus::not_started);
    if (run_time_variables_now() != batch.options.env) {
        std::string listed;
        for (const std::string& entry : batch.options.env) {
            if (!listed.empty()) listed += ' ';
            listed += shown_name(entry);
        }
        say("the retry runs with the batch's environment: " +
            (listed.empty() ? std::string("no QUELMARK_OPTIONS or fu variables") : listed));
    }
    if (!commit_batch(batch, problem)) return refuse(problem);
    return go_on;
}

namespace {

// The state an update starts from: the job log's, or for a job array its
// own records and those of its tasks; none when there is no state yet.
bool previous_state(const Batch& batch, State& previous, std::string& problem)
{
    bool missing = false;
    if (!read_state(batch.joblog, batch.joblog_shown, previous, problem, missing)) {
        previous = {};
        return missing;
    }
    if (previous.options.slurm_tasks == 0) return true;
    StatusRead read;
    if (!read_batch_status(batch.joblog, batch.joblog_shown, read, problem)) return false;
    previous.jobs.clear();
    previous.results.clear();
    for (StatusPart& part : read.parts) {
        const std::uint64_t first = previous.jobs.size();
        previous.jobs.insert(previous.jobs.end(), part.jobs.begin(), part.jobs.end());
        for (Result& r : part.results) {
            r.seq += first;
            previous.results.push_back(std::move(r));
        }
    }
    return true;
}

}  // namespace

Ending plan_update_batch(Front& front)
{
    if (const Ending status = plan_new_batch(front)) return status;
    Batch& batch = front.batch;
    std::string problem;
    std::vector<std::string> made;
    if ((!front.tables_folder.empty() && !make_folders(front.tables_folder, made, problem)) ||
        !make_folders(folder_part(batch.joblog), made, problem))
        return refuse_taking_back(batch, made, problem);
    if (!batch.hold.hold(batch.joblog, batch.joblog_shown, problem)) {
        if (!batch.hold.busy()) return refuse_taking_back(batch, made, problem);
        remove_made_folders(made);
        say("another batch or retry is running on the job log " + shown_name(batch.joblog_shown) +
            ": nothing was done; try again when it has ended");
        return code(ExitStatus::busy);
    }
    const std::uint64_t settings = settings_digest(batch.options.strict, batch.options.env);
    if (!front.cl.slurm_array && state_unchanged(batch.joblog, batch.options, batch.jobs, settings)) {
        // Nothing to run and nothing to commit: the summary alone, with no
        // record read into memory.
        batch.update = batch.all_proven = true;
        batch.up_to_date = batch.jobs.size();
        batch.stored = batch.options;
        batch.changed = false;
        return summarize_batch(front, 0);
    }
    State previous;
    if (!previous_state(batch, previous, problem)) return refuse_taking_back(batch, made, problem);
    const std::size_t previous_records = previous.results.size();
    FolderLookUp folders;
    UpdatePlan plan = plan_update(previous, batch.jobs, seen_in(folders), settings,
                                  [](const std::string& path) { return access(path.c_str(), F_OK) == 0; });
    batch.update = true;
    batch.up_to_date = plan.carried.size();
    batch.by_time = plan.by_time;
    batch.gone = std::move(plan.gone);
    batch.not_named = std::move(plan.not_named);
    batch.results = std::move(plan.carried);
    batch.stored = batch.options;
    // The records carried as they were (one a job, the jobs as they were)
    // leave the state as it was.
    batch.changed = !plan.to_run.empty() || plan.by_time > 0 || previous_records != batch.results.size() ||
        previous.options != batch.options || previous.jobs != batch.jobs;
    if (front.cl.slurm_array || !batch.changed) return go_on;
    // The job log of an update grows: each run adds its groups' lines.
    if (!commit_batch(batch, problem)) return refuse_taking_back(batch, made, problem);
    return go_on;
}

}  // namespace qmb
