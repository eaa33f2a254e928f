// The steps quelmark-batch's modes share.
#include "batch/front_batch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "batch/environment.h"
#include "batch/exit_status.h"
#include "batch/hosts.h"
#include "batch/limits.h"
#include "batch/messages.h"
#include "batch/model.h"
#include "batch/parallel.h"
#include "batch/paths.h"
#include "batch/programs.h"
#include "batch/signals.h"
#include "batch/slurm.h"
#include "sys/file_calls.h"

namespace qmb {

namespace {

constexpr std::string_view default_joblog_name = "quelmark-batch.joblog";

}  // namespace

Batch::~Batch()
{
    if (state_fd >= 0) qm::close_file(state_fd);
}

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

namespace {

// The program named by an option, else (for a new batch) by the variable.
std::string given_or_variable(const std::string& given, const char* variable, bool retry)
{
    if (!given.empty() || retry) return given;
    const char* value = std::getenv(variable);
    return value ? value : "";
}

}  // namespace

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

bool check_plan(const Batch& batch)
{
    const std::vector<std::string> clashes = find_clashes(batch.jobs, batch.joblog);
    if (clashes.empty()) return true;
    for (const std::string& clash : clashes) say(clash);
    say("the batch is refused for the clashes above: nothing was converted, nothing written");
    return false;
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

bool commit_batch(Batch& batch, std::string& problem)
{
    batch.results = last_results(batch.jobs.size(), batch.results);
    batch.state_fd = commit_state(batch.joblog, batch.joblog_shown, {batch.stored, batch.jobs, batch.results}, problem);
    return batch.state_fd >= 0;
}

Ending start_new_batch(Front& front)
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
    return go_on;
}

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

}  // namespace qmb
