// quelmark-batch from its command line to its summary: the batch listed
// and checked before anything is touched, its job log held for the whole
// run, its state files written whole, its groups run on this machine or
// with GNU parallel over hosts (or written as a Slurm job array), and the
// summary with its retry command; or the status of a batch or job array.
#include "batch/front.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "batch/batch_files.h"
#include "batch/clash.h"
#include "batch/collector.h"
#include "batch/exit_status.h"
#include "batch/limits.h"
#include "batch/listing.h"
#include "batch/local.h"
#include "batch/model.h"
#include "batch/options.h"
#include "batch/parallel.h"
#include "batch/previous.h"
#include "batch/private_folder.h"
#include "batch/programs.h"
#include "batch/signals.h"
#include "batch/slurm.h"
#include "batch/slurm_limit.h"
#include "batch/state.h"
#include "batch/status.h"
#include "batch/update.h"
#include "sys/file_calls.h"

namespace qmb {

namespace {

constexpr std::string_view default_joblog_name = "quelmark-batch.joblog";

void say(std::string_view message)
{
    write_error(std::string(tool_name) + ": " + std::string(message) + "\n");
}

int refuse(std::string_view message)
{
    say(message);
    return code(ExitStatus::not_started);
}

// Writes `text` on standard output; false, with a message, when it cannot.
bool print(std::string_view text)
{
    if (qm::write_all(STDOUT_FILENO, text)) return true;
    say("cannot write to standard output: " + std::string(std::strerror(errno)));
    return false;
}

std::string system_message(const std::string& what, const std::string& path)
{
    return what + " " + shown_name(path) + ": " + std::strerror(errno);
}

// --- The environment ---------------------------------------------------------

std::string variable_name(std::string_view entry)
{
    return std::string(entry.substr(0, entry.find('=')));
}

// The run-time option variables set now, NAME=VALUE, sorted.
std::vector<std::string> run_time_variables_now()
{
    std::vector<std::string> found;
    for (char** entry = environ; *entry; ++entry)
        if (is_run_time_variable(variable_name(*entry))) found.emplace_back(*entry);
    std::sort(found.begin(), found.end());
    return found;
}

// The runners' environment: this one without its run-time option
// variables, then the batch's.
std::vector<std::string> runner_environment(const std::vector<std::string>& batch_env)
{
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry)
        if (!is_run_time_variable(variable_name(*entry))) out.emplace_back(*entry);
    out.insert(out.end(), batch_env.begin(), batch_env.end());
    return out;
}

// --- The batch ---------------------------------------------------------------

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
    ~Batch()
    {
        if (state_fd >= 0) qm::close_file(state_fd);
    }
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

// The job log as the user gave it, or the default as it would be typed
// (DIR/quelmark-batch.joblog, without a "/." of DIR).
std::string joblog_as_given(const CommandLine& cl)
{
    if (!cl.joblog.empty()) return cl.joblog;
    if (cl.out_dir.empty()) return std::string(default_joblog_name);
    std::string folder = cl.out_dir;
    while (folder.size() > 1 && (folder.back() == '/' || folder.ends_with("/."))) folder.pop_back();
    return joined(folder, std::string(default_joblog_name));
}

// Where the groups run, from the hosts.
void place_groups(Front& front)
{
    if (front.batch.options.hosts.empty()) {
        front.runs_here = true;
        front.others = false;
        return;
    }
    const HostList hosts = parse_hosts(front.batch.options.hosts);
    front.runs_here = hosts.this_machine;
    front.others = !hosts.others.empty();
}

// The program named by an option, else (for a new batch) by the variable.
std::string given_or_variable(const std::string& given, const char* variable, bool retry)
{
    if (!given.empty() || retry) return given;
    const char* value = std::getenv(variable);
    return value ? value : "";
}

// The quelmark and job runner: named by an option or (for a new batch) a
// variable, else a retry's own, else found beside this program. False with
// a message when there is none.
bool choose_programs(Front& front, bool retry, std::string& problem)
{
    BatchOptions& options = front.batch.options;
    const std::string self_folder = front.self.empty() ? "" : folder_part(front.self);
    const auto beside = [&](const char* relative) {
        return self_folder.empty() ? std::string() : normalised_path(joined(self_folder, relative));
    };
    const std::string quelmark = given_or_variable(front.cl.quelmark, "QUELMARK", retry);
    if (!quelmark.empty()) options.quelmark = resolved_program(quelmark, front.cwd);
    else if (options.quelmark.empty())
        options.quelmark = first_program({beside("quelmark"), find_on_path("quelmark", front.cwd)});
    if (options.quelmark.empty()) {
        problem = "no quelmark found: install the quelmark package or name one with --quelmark PATH";
        return false;
    }
    const std::string runner = given_or_variable(front.cl.runner, "QUELMARK_BATCH_JOB", retry);
    if (!runner.empty()) options.runner = resolved_program(runner, front.cwd);
    else if (options.runner.empty())
        options.runner = first_program({beside("../lib/quelmark/quelmark-batch-job"), beside("quelmark-batch-job")});
    if (options.runner.empty()) {
        problem = "no quelmark-batch-job found beside this program (../lib/quelmark/): install the quelmark "
                  "package or name one with --job-runner PATH";
        return false;
    }
    return true;
}

// Whether the programs the groups need are there: quelmark and the job
// runner when groups run here, GNU parallel when they run on other hosts.
// False with a message.
bool check_programs(Front& front, std::string& problem)
{
    const BatchOptions& options = front.batch.options;
    if (front.runs_here && !is_executable_file(options.quelmark))
        problem = "cannot run quelmark as " + shown_name(options.quelmark);
    else if (front.runs_here && !is_executable_file(options.runner))
        problem = "cannot run the job runner as " + shown_name(options.runner);
    else if (front.others && (front.parallel = find_gnu_parallel(path_variable())).empty())
        problem = gnu_parallel_missing();
    return problem.empty();
}

// Refuses the batch when its plan has a clash. False with the messages said.
bool check_plan(const Batch& batch)
{
    const std::vector<std::string> clashes = find_clashes(batch.jobs, batch.joblog);
    if (clashes.empty()) return true;
    for (const std::string& clash : clashes) say(clash);
    say("the batch is refused for the clashes above: nothing was converted, nothing written");
    return false;
}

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

// Lists a new batch's products and checks it. Returns -1 to go on, else
// the exit status.
int plan_new_batch(Front& front)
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
    return -1;
}

// Refuses a new batch that made folders (`made`, outermost first) or its
// job log: the job log is removed when it holds its header alone, then the
// folders still empty.
int refuse_taking_back(Batch& batch, const std::vector<std::string>& made, std::string_view problem)
{
    batch.hold.remove_if_made();
    remove_made_folders(made);
    return refuse(problem);
}

// Commits the batch's state: its options, its jobs and the last record of
// each job so far, replacing the previous state whole. False with a message.
bool commit_batch(Batch& batch, std::string& problem)
{
    batch.results = last_results(batch.jobs.size(), batch.results);
    batch.state_fd = commit_state(batch.joblog, batch.joblog_shown, {batch.stored, batch.jobs, batch.results}, problem);
    return batch.state_fd >= 0;
}

// Holds a new batch's job log and commits its state, then cuts the job log
// back to its header. Returns -1 to go on, else the exit status (what it
// made taken back).
int start_new_batch(Front& front)
{
    std::string problem;
    Batch& batch = front.batch;
    std::vector<std::string> made;
    batch.stored = batch.options;
    if ((!front.tables_folder.empty() && !make_folders(front.tables_folder, made, problem)) ||
        !make_folders(folder_part(batch.joblog), made, problem) ||
        !batch.hold.hold(batch.joblog, batch.joblog_shown, problem) || !commit_batch(batch, problem))
        return refuse_taking_back(batch, made, problem);
    // The job log is a log of the conversions, not the batch's state: a new
    // batch's starts empty, and one that cannot be cut back keeps its lines.
    if (!batch.hold.reset()) say(system_message("cannot cut back the job log", batch.joblog_shown));
    return -1;
}

// Prints the summary of the whole batch; returns the exit status. A task
// of a job array names the sbatch command that runs it again, and the
// status of the whole array.
int summarize_batch(Front& front, std::size_t ran)
{
    const Batch& batch = front.batch;
    Summary summary;
    if (batch.all_proven) summary.converted = summary.total = batch.jobs.size();
    else summary = summarize(batch.jobs, batch.results, ran);
    if (batch.update) {
        // The products found up to date were summed up when they were
        // converted: only this run's are listed as not whole.
        summary.not_whole.clear();
        if (!batch.all_proven && batch.results.size() > batch.up_to_date) {
            const std::vector<Result> this_run(batch.results.begin() + std::ptrdiff_t(batch.up_to_date),
                                               batch.results.end());
            summary.not_whole = tally(batch.jobs, this_run).not_whole;
        }
        summary.update = true;
        summary.up_to_date = batch.up_to_date;
        summary.by_time = batch.by_time;
        for (const std::string& name : batch.gone) summary.gone.push_back(shown_name(name));
        summary.not_named = batch.not_named.size();
    }
    const std::string own = own_command(front.argv0, front.self, front.cwd);
    std::string retry = own + " --retry-failed --joblog " + shell_word(batch.joblog_shown);
    std::string array;
    if (batch.options.array_task) array = array_joblog_of_task(batch.joblog_shown, *batch.options.array_task);
    if (!array.empty()) retry = resubmit_command({*batch.options.array_task}, array);
    std::string text = summary_text(summary, retry);
    if (!array.empty() && (!summary.failed.empty() || summary.not_run > 0))
        text += std::string(tool_name) + ": the whole array's status: " + own + " --status " + shell_word(array) + "\n";
    if (batch.results_lost && summary.failed.empty() && summary.not_run == 0)
        text += std::string(tool_name) + ": records of this run could not be written (see above); convert those " +
            "products again with: " + retry + "\n";
    print(text);
    if (stop_signal()) return signal_status(stop_signal());
    // A product whose record was lost is converted again by a retry: the
    // batch's files do not count it as converted.
    const bool all = summary.converted == summary.total && !batch.results_lost;
    return code(all ? ExitStatus::all_converted : ExitStatus::some_failed);
}

// For the job log FILE.taskK of a task of a job array whose state is
// missing or belongs to an earlier array: the task's state as the array's
// FILE.state gives it (its chunk K, no record yet). Returns -1 to go on
// with `state` replaced, or 0 when the job log is no such task's (state
// as it was), else the exit status.
int task_state_from_array(const Batch& batch, const State& task, bool missing, State& state)
{
    const std::optional<unsigned> k = task_of_joblog(batch.joblog);
    if (!k) return 0;
    const std::string array = array_joblog_of_task(batch.joblog, *k),
                      array_shown = array_joblog_of_task(batch.joblog_shown, *k);
    State whole;
    bool array_missing = false;
    std::string problem;
    if (!read_state(array, array_shown, whole, problem, array_missing)) return array_missing ? 0 : refuse(problem);
    if (whole.options.slurm_tasks == 0 || (!missing && task.options.array == whole.options.generation)) return 0;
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
    return -1;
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

// Holds a retry's job log and reads its batch. Returns -1 to go on, else
// the exit status (a job log this made removed).
int load_retry(Front& front)
{
    Batch& batch = front.batch;
    std::string problem;
    const auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
    if (!exists(state_path(batch.joblog)) && !exists(older_state_paths(batch.joblog)[0]) &&
        !task_of_joblog(batch.joblog))
        return refuse("no batch to retry: " + shown_name(state_path(batch.joblog_shown)) + " is missing");
    if (!batch.hold.hold(batch.joblog, batch.joblog_shown, problem)) return refuse(problem);
    const auto refuse_retry = [&batch](std::string_view why) {
        batch.hold.remove_if_made();
        return refuse(why);
    };
    State state;
    bool missing = false;
    const bool read = read_state(batch.joblog, batch.joblog_shown, state, problem, missing);
    if (!read && !missing) return refuse_retry(problem);
    const int from_array = task_state_from_array(batch, state, missing, state);
    if (from_array > 0) return from_array;
    if (from_array == 0 && !read) return refuse_retry("no batch to retry: " + problem);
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
        for (const std::string& entry : batch.options.env) listed += (listed.empty() ? "" : " ") + shown_name(entry);
        say("the retry runs with the batch's environment: " +
            (listed.empty() ? std::string("no QUELMARK_OPTIONS or fu variables") : listed));
    }
    if (!commit_batch(batch, problem)) return refuse(problem);
    return -1;
}

// --- Keeping tables up to date ------------------------------------------------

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

// Lists an --update batch, holds its job log and decides what is up to
// date; commits the new state when anything is to run or has changed (a
// job array commits its own). Returns -1 to go on, else the exit status.
int plan_update_batch(Front& front)
{
    if (const int status = plan_new_batch(front); status >= 0) return status;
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
    if (front.cl.slurm_array || !batch.changed) return -1;
    // The job log of an update grows: each run adds its groups' lines.
    if (!commit_batch(batch, problem)) return refuse_taking_back(batch, made, problem);
    return -1;
}

// --- Slurm -------------------------------------------------------------------

// How many tasks the job array gets: N as given, or for auto about
// products_per_task products each; within the cluster's limit. Returns -1
// to go on, else the exit status (nothing written).
int choose_task_count(Front& front, const ArrayLimit& limit, std::size_t products, unsigned& tasks)
{
    if (limit.tasks == 0) return refuse("--slurm-array: this cluster runs no job arrays (" + limit.source + ")");
    tasks = front.cl.slurm_tasks ? front.cl.slurm_tasks : auto_task_count(products, limit.tasks);
    const std::string given = "--slurm-array " + std::to_string(tasks);
    if (tasks > limit.tasks)
        return refuse(given + ": more array tasks than the cluster takes, at most " + std::to_string(limit.tasks) +
                      " (" + limit.source + "); nothing was written");
    if (tasks > products) return refuse(given + ": more tasks than the batch's " + plural(products, "product"));
    return -1;
}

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
    if (const int status = choose_task_count(front, limit, pending, tasks); status >= 0) return status;
    // The array's state alone is written: each task takes its chunk from it
    // when it first runs, so that one rename replaces the whole array.
    batch.options.slurm_tasks = tasks;
    batch.options.generation = new_generation();
    if (batch.update) {
        batch.stored = batch.options;
        if (!commit_batch(batch, problem)) return refuse(problem);
    } else if (const int status = start_new_batch(front); status >= 0) {
        return status;
    }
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
    return code(ExitStatus::all_converted);
}

// --- The status --------------------------------------------------------------

// Prints the status of the batch of the job log --status names, every task
// of a job array together; returns the exit status.
int show_status(Front& front)
{
    const std::string& shown = front.cl.status;
    std::string joblog, problem;
    if (!absolute_file_path(shown, joblog, problem))
        return refuse("cannot find the folder of the job log " + shown_name(shown) + ": " + problem);
    StatusRead read;
    if (!read_batch_status(joblog, shown, read, problem)) return refuse(problem);
    const BatchStatus status = batch_status(read.parts);
    if (!print(status_text(read, status, shown, own_command(front.argv0, front.self, front.cwd))))
        return code(ExitStatus::not_started);
    return code(status.converted == status.total ? ExitStatus::all_converted : ExitStatus::some_failed);
}

// --- The run -----------------------------------------------------------------

// Removes the private folders that runs killed outright left in the
// tables' folders.
void remove_dead_runs_folders(const std::vector<Job>& jobs)
{
    std::unordered_set<std::string_view> folders;
    for (const Job& job : jobs) {
        const std::string_view table(job.table);
        folders.insert(table.substr(0, std::max<std::size_t>(table.rfind('/'), 1)));
    }
    for (std::string_view folder : folders)
        for (const std::string& problem : remove_dead_private_folders(std::string(folder))) say(problem);
}

// The width of the terminal on standard error.
std::size_t terminal_columns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col;
    return 80;
}

// GNU parallel's two streams as the run reads them: the runners' records
// and their messages.
struct ParallelStreams {
    pollfd fds[3];
    std::string records, messages;  // each stream's torn tail
    bool taking = true;             // the records are still taken
};

// Reads what came on the records' stream; closes it at its end.
void read_records(Collector& collector, ParallelStreams& streams)
{
    char buffer[65536];
    const ssize_t n = qm::read_some(streams.fds[1].fd, buffer, sizeof buffer);
    if (n <= 0) streams.fds[1].fd = -1;
    else if (streams.taking) streams.taking = collector.take_records(streams.records, {buffer, std::size_t(n)});
}

// Reads what came on the messages' stream and shows it below the progress
// line; closes it at its end.
void read_messages(Collector& collector, ParallelStreams& streams)
{
    char buffer[65536];
    const ssize_t n = qm::read_some(streams.fds[2].fd, buffer, sizeof buffer);
    if (n > 0) {
        collector.take_messages(streams.messages, {buffer, std::size_t(n)}, false);
        return;
    }
    collector.take_messages(streams.messages, {}, true);
    streams.fds[2].fd = -1;
}

// Takes GNU parallel's records and messages until both end, passing stop
// signals on; then waits for it, records the products that a host that
// could not be reached did not run, cleans up, and says a stop.
void run_with_parallel(Collector& collector, ParallelRun& run, int error_fd)
{
    ParallelStreams streams{{{signal_fd(), POLLIN, 0}, {run.output_fd(), POLLIN, 0}, {error_fd, POLLIN, 0}}};
    unsigned signals_passed = 0;
    while (streams.fds[1].fd >= 0 || streams.fds[2].fd >= 0) {
        drain_signal_fd();
        if (stop_signal_count() != signals_passed) {
            signals_passed = stop_signal_count();
            run.stop(stop_signal());
        }
        if (poll(streams.fds, 3, -1) < 0) continue;  // EINTR: a signal, seen above
        if (streams.fds[1].revents) read_records(collector, streams);
        if (streams.fds[2].revents) read_messages(collector, streams);
    }
    const int status = run.wait();
    if (status < 0) collector.say("cannot wait for GNU parallel: " + std::string(std::strerror(errno)));
    else if (!stop_signal() && WIFEXITED(status) && WEXITSTATUS(status) == 255)
        collector.say("GNU parallel failed (exit status 255)");
    for (const Result& unreached : run.unreached()) collector.record_refused(unreached);
    for (const std::string& problem : run.clean_up()) collector.say(problem);
    if (stop_signal()) collector.say_stopped(stop_signal());
}

// Removes what batches of this job log that were killed outright left here
// and on their hosts (the job log is held: none of them is alive).
void remove_killed_batches_leftovers(const Batch& batch)
{
    for (const std::string& problem : remove_killed_batch_leftovers(batch.joblog, path_variable())) say(problem);
}

// What a run leaves: the results it recorded, and the conversions it ran.
void take_over(Batch& batch, Collector& collector, std::size_t& ran)
{
    collector.finish();
    batch.results.insert(batch.results.end(), collector.results().begin(), collector.results().end());
    batch.results_lost = batch.results_lost || collector.results_lost();
    ran = collector.ran();
}

// Runs the groups with GNU parallel over the hosts.
void run_on_hosts(Front& front, const std::vector<std::uint64_t>& seqs, CollectorSetup setup, std::size_t& ran)
{
    Batch& batch = front.batch;
    ParallelRequest request;
    request.jobs = &batch.jobs;
    request.seqs = seqs;
    request.options = batch.options;
    request.joblog = batch.joblog;
    request.parallel = front.parallel;
    request.cores = this_machine_cores();
    remove_killed_batches_leftovers(batch);
    ParallelRun run;
    setup.settle = [&run](Result& result) { return run.settle(result); };
    Collector collector(std::move(setup));
    std::string problem;
    if (run.start(request, problem)) {
        // Asked for at once, so that every message of the runners comes
        // here and clears the progress line.
        const int error_fd = run.error_fd();
        for (const Result& refused : run.refused()) collector.record_refused(refused);
        run_with_parallel(collector, run, error_fd);
    } else {
        collector.say(problem);
    }
    take_over(batch, collector, ran);
}

// Runs the groups on this machine.
void run_here(Front& front, const std::vector<std::uint64_t>& seqs, CollectorSetup setup, std::size_t& ran)
{
    Batch& batch = front.batch;
    const BatchOptions& options = batch.options;
    const std::size_t cores = this_machine_cores();
    remove_killed_batches_leftovers(batch);
    Collector collector(std::move(setup));
    LocalRun run;
    run.jobs = &batch.jobs;
    run.seqs = seqs;
    run.runner = options.runner;
    run.quelmark = options.quelmark;
    run.strict = options.strict;
    run.environment = runner_environment(options.env);
    run.slots = options.hosts.empty() ? job_slots(options.jobs, cores) : host_slots(options.hosts, options.jobs, cores);
    run.group_size = group_size(seqs.size(), run.slots);
    run.joblog_fd = batch.hold.fd();
    if (!seqs.empty()) run_local(run, collector);
    take_over(batch, collector, ran);
}

// Runs the products that are not converted yet. Returns -1 when the run
// took place (`ran` conversions), else the exit status.
int run_batch(Front& front, std::size_t& ran)
{
    Batch& batch = front.batch;
    remove_dead_runs_folders(batch.jobs);
    const std::vector<std::uint64_t> seqs = products_to_run(batch.jobs.size(), batch.results);
    CollectorSetup setup;
    setup.results_fd = batch.state_fd;
    setup.results_name = state_path(batch.joblog_shown);
    setup.jobs = &batch.jobs;
    setup.runs = seqs.size();
    setup.bar = front.cl.bar == Bar::on || (front.cl.bar == Bar::automatic && isatty(STDERR_FILENO));
    setup.columns = setup.bar ? terminal_columns() : 0;
    // Each table put in place gets its proof: the product as found before
    // the run and still the same, the table as it is, the settings.
    batch.planned.clear();
    batch.planned.reserve(seqs.size());
    for (std::uint64_t seq : seqs) batch.planned.push_back(seen_file(batch.jobs[seq - 1].product));
    setup.prove = [&batch, &seqs, settings = settings_digest(batch.options.strict, batch.options.env)](Result& r) {
        const auto run = std::lower_bound(seqs.begin(), seqs.end(), r.seq);
        if (run == seqs.end() || *run != r.seq) return;
        const FileId& before = batch.planned[std::size_t(run - seqs.begin())];
        const Job& job = batch.jobs[r.seq - 1];
        const FileId product = seen_file(job.product), table = seen_file(job.table);
        if (before.regular && product == before && table.regular) r.proof = proof_of(product, table, settings);
    };
    if (front.others && !seqs.empty()) run_on_hosts(front, seqs, std::move(setup), ran);
    else run_here(front, seqs, std::move(setup), ran);
    return -1;
}

}  // namespace

int run_front(int argc, char** argv)
{
    if (!catch_stop_signals()) return refuse("cannot catch signals: " + std::string(std::strerror(errno)));
    Front front;
    front.argv0 = argc > 0 ? argv[0] : std::string(tool_name);
    std::string problem;
    if (!parse_command_line({argv + std::min(argc, 1), argv + argc}, front.cl, problem)) return refuse(problem);
    if (front.cl.help || front.cl.version) {
        const std::string text = front.cl.full_help ? help_text() : front.cl.help ? short_help_text() : version_text();
        return code(print(text) ? ExitStatus::all_converted : ExitStatus::not_started);
    }
    if (!check_command_line(front.cl, problem)) return refuse(problem);
    if (const std::string host = repeated_host(front.cl.hosts); !host.empty())
        return refuse("-S names " + shown_name(host) + " more than once, which GNU parallel takes as one host: give " +
                      "its job slots as N/HOST instead (for example 2/" + shown_name(host) + ")");
    front.self = this_program();
    front.cwd = current_folder();
    if (front.cl.status_given) return show_status(front);
    Batch& batch = front.batch;
    batch.joblog_shown = joblog_as_given(front.cl);
    if (!absolute_file_path(batch.joblog_shown, batch.joblog, problem))
        return refuse("cannot find the folder of the job log " + shown_name(batch.joblog_shown) + ": " + problem);

    int status = front.cl.retry ? load_retry(front)
        : front.cl.update       ? plan_update_batch(front)
                                : plan_new_batch(front);
    if (status >= 0) return status;
    if (front.cl.slurm_array) return write_slurm_array(front);
    if (front.cl.update && products_to_run(batch.jobs.size(), batch.results).empty()) return summarize_batch(front, 0);
    if (!front.cl.retry && !front.cl.update && (status = start_new_batch(front)) >= 0) return status;
    std::size_t ran = 0;
    if ((status = run_batch(front, ran)) >= 0) return status;
    return summarize_batch(front, ran);
}

}  // namespace qmb
