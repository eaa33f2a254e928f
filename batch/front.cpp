// quelmark-batch from its command line to its summary: the dispatch to a
// mode (the status; a new batch, a retry or an update, planned in plan.cpp;
// a Slurm job array, array_writer.cpp), and the run of the groups on this
// machine or with GNU parallel over hosts.
#include "batch/front.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "batch/array_writer.h"
#include "batch/collector.h"
#include "batch/environment.h"
#include "batch/exit_status.h"
#include "batch/front_batch.h"
#include "batch/hosts.h"
#include "batch/limits.h"
#include "batch/local.h"
#include "batch/messages.h"
#include "batch/model.h"
#include "batch/options.h"
#include "batch/parallel.h"
#include "batch/plan.h"
#include "batch/private_folder.h"
#include "batch/programs.h"
#include "batch/signals.h"
#include "batch/slurm.h"
#include "batch/state.h"
#include "batch/status.h"
#include "batch/update.h"
#include "sys/file_calls.h"

namespace qmb {

namespace {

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

// Removes what batches of this job log that were killed outright left here
// and on their hosts (the job log is held: none of them is alive).
void remove_killed_batches_leftovers(const Batch& batch)
{
    for (const std::string& problem : remove_killed_batch_leftovers(batch.joblog, path_variable())) say(problem);
}

// Runs `engine` with a collector of `setup` and keeps what the run leaves:
// the results it recorded, and the conversions it ran.
void run_collecting(Batch& batch, CollectorSetup setup, std::size_t& ran, const std::function<void(Collector&)>& engine)
{
    remove_killed_batches_leftovers(batch);
    Collector collector(std::move(setup));
    engine(collector);
    collector.finish();
    batch.results.insert(batch.results.end(), collector.results().begin(), collector.results().end());
    batch.results_lost = batch.results_lost || collector.results_lost();
    ran = collector.ran();
}

// Runs the groups with GNU parallel over the hosts.
void run_on_hosts(Front& front, const std::vector<std::uint64_t>& seqs, CollectorSetup setup, std::size_t& ran)
{
    const Batch& batch = front.batch;
    const ParallelRequest request{.jobs = &batch.jobs,
                                  .seqs = seqs,
                                  .options = batch.options,
                                  .joblog = batch.joblog,
                                  .parallel = front.parallel,
                                  .cores = this_machine_cores()};
    run_collecting(front.batch, std::move(setup), ran, [&](Collector& collector) { run_parallel(request, collector); });
}

// Runs the groups on this machine.
void run_here(Front& front, const std::vector<std::uint64_t>& seqs, CollectorSetup setup, std::size_t& ran)
{
    const Batch& batch = front.batch;
    const BatchOptions& options = batch.options;
    const std::size_t cores = this_machine_cores();
    const std::size_t slots =
        options.hosts.empty() ? job_slots(options.jobs, cores) : host_slots(options.hosts, options.jobs, cores);
    const LocalRun run{.jobs = &batch.jobs,
                       .seqs = seqs,
                       .runner = options.runner,
                       .quelmark = options.quelmark,
                       .strict = options.strict,
                       .environment = conversion_environment(environment_now(), options.env),
                       .slots = slots,
                       .group_size = group_size(seqs.size(), slots),
                       .joblog_fd = batch.hold.fd()};
    run_collecting(front.batch, std::move(setup), ran, [&](Collector& collector) {
        if (!seqs.empty()) run_local(run, collector);
    });
}

// Runs the products that are not converted yet (`ran` conversions).
// Returns the exit status when the run ends here.
Ending run_batch(Front& front, std::size_t& ran)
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
    return go_on;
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

    const Ending planned = front.cl.retry ? load_retry(front)
        : front.cl.update                 ? plan_update_batch(front)
                                          : plan_new_batch(front);
    if (planned) return *planned;
    if (front.cl.slurm_array) return write_slurm_array(front);
    if (front.cl.update && products_to_run(batch.jobs.size(), batch.results).empty()) return summarize_batch(front, 0);
    if (!front.cl.retry && !front.cl.update)
        if (const Ending started = start_new_batch(front)) return *started;
    std::size_t ran = 0;
    if (const Ending run = run_batch(front, ran)) return *run;
    return summarize_batch(front, ran);
}

}  // namespace qmb
