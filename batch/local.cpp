// The job runners on this machine: started with spawn, each in its
// own process group, its group in a memory file on standard input, its
// standard output and error read through pipes with poll, and waited for.
#include "batch/local.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "batch/group.h"
#include "batch/model.h"
#include "batch/programs.h"
#include "batch/signals.h"
#include "batch/system.h"
#include "sys/file_calls.h"

namespace qmb {

namespace {

double now_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// How long the front end lets records gather before it reads them.
constexpr int gathering_ms = 10;

// One runner and its group.
struct Runner {
    pid_t pid = -1;
    std::size_t number = 0;  // the group's number in this run, from 1
    std::vector<std::uint64_t> seqs;
    int out = -1, err = -1;
    std::string out_pending, err_pending;
    bool out_ignored = false;  // a malformed record: the rest is not taken
    std::size_t received = 0;  // bytes of standard output
    std::size_t recorded = 0;  // records taken from it
    unsigned signals_sent = 0;
    double started = 0, started_monotonic = 0;
};

void close_fd(int& fd)
{
    if (fd >= 0) qm::close_file(fd);
    fd = -1;
}

// The group's records in a memory file, at its start; -1 with errno.
int group_file(const std::vector<Job>& jobs, const std::vector<std::uint64_t>& seqs)
{
    const std::string bytes = group_records(jobs, seqs);
    const int fd = memfd_create("quelmark-batch-group", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (!qm::write_all(fd, bytes) || qm::seek_file(fd, 0, SEEK_SET) != 0) {
        const int saved = errno;
        qm::close_file(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

class LocalEngine {
public:
    LocalEngine(const LocalRun& run, Collector& collector) : run_(run), collector_(collector)
    {
        arguments_ = {run.runner, "--quelmark", run.quelmark};
        if (run.strict) arguments_.push_back("--strict");
        arguments_.push_back("-");
        environment_ = run.environment;
        command_ =
            shell_word(run.runner) + " --quelmark " + shell_word(run.quelmark) + (run.strict ? " --strict" : "") + " -";
    }

    void run()
    {
        std::size_t next = 0;
        while (true) {
            while (!stop_signal() && running_.size() < run_.slots && next < run_.seqs.size()) {
                const std::size_t end = std::min(next + run_.group_size, run_.seqs.size());
                start({run_.seqs.begin() + std::ptrdiff_t(next), run_.seqs.begin() + std::ptrdiff_t(end)});
                next = end;
            }
            pass_on_signals();
            if (running_.empty()) break;
            wait_for_output();
        }
        if (stop_signal()) collector_.say_stopped(stop_signal());
    }

private:
    const LocalRun& run_;
    Collector& collector_;
    std::vector<std::string> arguments_, environment_;
    std::string command_;
    std::vector<std::unique_ptr<Runner>> running_;
    std::size_t groups_started_ = 0;

    static std::string signal_name(int signal)
    {
        const char* abbreviation = sigabbrev_np(signal);
        return abbreviation ? "SIG" + std::string(abbreviation) : "signal " + std::to_string(signal);
    }

    void start(std::vector<std::uint64_t> seqs)
    {
        auto runner = std::make_unique<Runner>();
        runner->number = ++groups_started_;
        runner->seqs = std::move(seqs);
        std::string problem;
        if (!spawn(*runner, problem)) {
            const std::size_t count = runner->seqs.size();
            collector_.say("cannot start the job runner " + shown_name(run_.runner) + ": " + problem + "; " +
                           std::to_string(count) + (count == 1 ? " product" : " products") + " not run");
            return;
        }
        running_.push_back(std::move(runner));
    }

    bool spawn(Runner& runner, std::string& problem)
    {
        int out[2] = {-1, -1}, err[2] = {-1, -1};
        const int input = group_file(*run_.jobs, runner.seqs);
        if (input < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            problem = std::strerror(errno);
            for (int fd : {input, out[0], out[1], err[0], err[1]})
                if (fd >= 0) qm::close_file(fd);
            return false;
        }
        const ChildSetup setup{
            .in = {.fd = input}, .out = {.fd = out[1]}, .err = {.fd = err[1]}, .defaults = child_default_signals()};
        auto argv = c_strings(arguments_);
        auto envp = c_strings(environment_);
        runner.started = now_seconds();
        runner.started_monotonic = monotonic_seconds();
        runner.pid = qmb::spawn(run_.runner.c_str(), argv.data(), envp.data(), setup);
        const int error = errno;
        qm::close_file(input);
        qm::close_file(out[1]);
        qm::close_file(err[1]);
        if (runner.pid < 0) {
            problem = std::strerror(error);
            qm::close_file(out[0]);
            qm::close_file(err[0]);
            return false;
        }
        runner.out = out[0];
        runner.err = err[0];
        return true;
    }

    // Passes every stop signal caught on to every running runner's process
    // group, once each.
    void pass_on_signals()
    {
        drain_signal_fd();
        const unsigned caught = stop_signal_count();
        if (caught == 0) return;
        for (auto& runner : running_) {
            if (runner->signals_sent == caught) continue;
            signal_group(runner->pid, stop_signal());
            runner->signals_sent = caught;
        }
    }

    void wait_for_output()
    {
        std::vector<pollfd> fds;
        fds.push_back({signal_fd(), POLLIN, 0});
        for (auto& runner : running_) {
            if (runner->out >= 0) fds.push_back({runner->out, POLLIN, 0});
            if (runner->err >= 0) fds.push_back({runner->err, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) return;  // EINTR: a signal, seen by the caller
        if (fds[0].revents == 0 &&
            std::none_of(fds.begin(), fds.end(), [](const pollfd& p) { return (p.revents & POLLHUP) != 0; }))
            gather_a_moment();
        for (auto& runner : running_) {
            for (const pollfd& p : fds) {
                if (p.revents == 0) continue;
                if (p.fd == runner->out) read_output(*runner);
                else if (p.fd == runner->err) read_errors(*runner);
            }
        }
        for (std::size_t i = 0; i < running_.size();) {
            if (running_[i]->out < 0 && running_[i]->err < 0) {
                end(*running_[i]);
                running_.erase(running_.begin() + std::ptrdiff_t(i));
            } else {
                ++i;
            }
        }
    }

    // A runner writes a record as each product ends; a short pause before
    // reading lets those of a few products gather, so that the front end
    // wakes once for them rather than once per product. There is none when a
    // runner has ended (its next group waits for it), and a stop signal ends
    // it at once.
    static void gather_a_moment()
    {
        pollfd signals{signal_fd(), POLLIN, 0};
        poll(&signals, 1, gathering_ms);
    }

    void read_output(Runner& runner)
    {
        char buffer[65536];
        const ssize_t n = qm::read_some(runner.out, buffer, sizeof buffer);
        if (n <= 0) {
            close_fd(runner.out);
            return;
        }
        runner.received += std::size_t(n);
        if (runner.out_ignored) return;
        const std::size_t before = collector_.results().size();
        runner.out_ignored = !collector_.take_records(runner.out_pending, {buffer, std::size_t(n)});
        runner.recorded += collector_.results().size() - before;
    }

    void read_errors(Runner& runner)
    {
        char buffer[65536];
        const ssize_t n = qm::read_some(runner.err, buffer, sizeof buffer);
        if (n <= 0) {
            collector_.take_messages(runner.err_pending, {}, true);
            close_fd(runner.err);
            return;
        }
        collector_.take_messages(runner.err_pending, {buffer, std::size_t(n)}, false);
    }

    // The runner has closed its output: waits for it, writes its job log
    // line and says what went wrong.
    void end(Runner& runner)
    {
        int status = 0;
        const pid_t waited = wait_for(runner.pid, status);
        const double runtime = monotonic_seconds() - runner.started_monotonic;
        const int exit_value = waited == runner.pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const int signal = waited == runner.pid && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        write_joblog_line(runner, runtime, exit_value, signal);
        if (runner.recorded >= runner.seqs.size()) return;
        const std::size_t missing = runner.seqs.size() - runner.recorded;
        std::string how;
        if (waited != runner.pid) how = "could not be waited for (" + std::string(std::strerror(errno)) + ")";
        else if (signal) how = "was stopped by " + signal_name(signal);
        else how = "ended with exit status " + std::to_string(exit_value);
        // A runner stopped by the signal passed on to it is no news.
        if (signal && signal == stop_signal() && runner.signals_sent) return;
        collector_.say("the job runner of group " + std::to_string(runner.number) + " " + how + "; " +
                       std::to_string(missing) + (missing == 1 ? " product" : " products") + " of it not converted");
    }

    void write_joblog_line(const Runner& runner, double runtime, int exit_value, int signal)
    {
        if (run_.joblog_fd < 0) return;
        char numbers[128];
        std::snprintf(numbers, sizeof numbers, "%zu\t:\t%.3f\t%10.3f\t0\t%zu\t%d\t%d\t", runner.number, runner.started,
                      runtime, runner.received, exit_value, signal);
        std::string line = numbers + command_ + " #";
        for (std::uint64_t seq : runner.seqs) {
            line += ' ';
            line += shell_word((*run_.jobs)[seq - 1].product);
        }
        line += '\n';
        if (qm::seek_file(run_.joblog_fd, 0, SEEK_END) < 0 || !qm::write_all(run_.joblog_fd, line)) {
            collector_.say("cannot write the job log: " + std::string(std::strerror(errno)));
        }
    }
};

}  // namespace

void run_local(const LocalRun& run, Collector& collector)
{
    LocalEngine engine(run, collector);
    engine.run();
}

}  // namespace qmb
