// Asking Slurm's commands about the cluster (`scontrol show config` for the
// limit on array tasks, `sinfo` for the idle CPUs): each runs in a process
// group of its own with its output on a pipe and its errors on /dev/null,
// and gets scontrol_seconds for the whole query, its output and its exit;
// past them, or on a stop signal, its whole group is killed and it is waited
// for.
#include "batch/slurm_limit.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "batch/limits.h"
#include "batch/programs.h"
#include "batch/signals.h"
#include "batch/system.h"
#include "sys/file_calls.h"

namespace qmb {

namespace {

// Starts `argv` (argv[0] at `path`) in a process group of its own (its pid
// is the group's id) with its output on a pipe. The pid, or -1 with a
// reason.
pid_t start_query(const std::string& path, char* const argv[], int& output, std::string& problem)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        problem = std::strerror(errno);
        return -1;
    }
    const ChildSetup setup{.in = {.path = "/dev/null"},
                           .out = {.fd = out[1]},
                           .err = {.path = "/dev/null"},
                           .defaults = child_default_signals()};
    const pid_t pid = spawn(path.c_str(), argv, environ, setup);
    const int error = errno;
    qm::close_file(out[1]);
    if (pid < 0) {
        qm::close_file(out[0]);
        problem = std::strerror(error);
        return -1;
    }
    output = out[0];
    return pid;
}

// Reads the query's output until its end, the deadline or a stop signal.
// True when it ended in time.
bool read_until_end(int fd, double deadline, std::string& text)
{
    char buffer[8192];
    while (readable_unless_stopped(fd, deadline)) {
        const ssize_t n = qm::read_some(fd, buffer, sizeof buffer);
        if (n <= 0) return true;
        text.append(buffer, std::size_t(n));
    }
    return false;
}

// Waits until the query has ended, without reaping it (so that its pid, and
// with it its group's id, stays taken), unless a stop signal comes first or
// the deadline passes. True when it has ended.
bool ended_unless_stopped(pid_t pid, double deadline)
{
    // A pidfd is readable once its process has ended.
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        const bool in_time = readable_unless_stopped(pidfd, deadline);
        qm::close_file(pidfd);
        return in_time && has_ended(pid);
    }
    // No pidfd to be had (a kernel older than 5.3): a look every 10 ms.
    while (!has_ended(pid)) {
        const double step = std::min(deadline, monotonic_seconds() + 0.01);
        if (readable_unless_stopped(signal_fd(), step) || stop_signal() != 0 || monotonic_seconds() >= deadline)
            return false;
    }
    return true;
}

// What a query of Slurm told: its output when it ended with status 0, else
// why not (after the command's name).
struct Answer {
    bool ok = false;
    std::string text;
};

// Runs `words` (a Slurm command found on the PATH, and its arguments) as
// cluster_array_limit says.
Answer ask_slurm(std::vector<std::string> words)
{
    const std::string path = find_on_path(words[0], current_folder());
    if (path.empty()) return {.text = "could not be run: no " + words[0] + " on the PATH"};
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string problem;
    int output = -1;
    const pid_t pid = start_query(path, argv.data(), output, problem);
    if (pid < 0) return {.text = "could not be run: " + problem};
    const double deadline = monotonic_seconds() + scontrol_seconds;
    std::string text;
    const bool answered = read_until_end(output, deadline, text);
    qm::close_file(output);
    const bool ended = answered && ended_unless_stopped(pid, deadline);
    // The command, ended or not, is not reaped yet: its pid is still its
    // group's id, so the kill reaches its group and no other.
    if (!ended && pid > 1) kill(-pid, SIGKILL);
    int status = 0;
    wait_for(pid, status);
    if (!ended)
        return {.text = std::string(answered ? "did not end" : "did not answer") + " within " +
                    std::to_string(scontrol_seconds) + " seconds and was killed"};
    if (WIFSIGNALED(status)) return {.text = "was killed by signal " + std::to_string(WTERMSIG(status))};
    if (WEXITSTATUS(status) != 0) return {.text = "ended with exit status " + std::to_string(WEXITSTATUS(status))};
    return {.ok = true, .text = std::move(text)};
}

ArrayLimit slurm_default(const std::string& why)
{
    return {.tasks = default_max_array_size,
            .source = "Slurm's default MaxArraySize, " + std::to_string(default_max_array_size) +
                ", assumed because scontrol show config " + why};
}

}  // namespace

ArrayLimit cluster_array_limit()
{
    const Answer answer = ask_slurm({"scontrol", "show", "config"});
    if (!answer.ok) return slurm_default(answer.text);
    if (const auto limit = array_limit_from_config(answer.text)) return *limit;
    return slurm_default(no_array_limit_reason(answer.text));
}

std::optional<PartitionCpus> default_partition_cpus()
{
    const Answer answer = ask_slurm({"sinfo", "--noheader", "--format=%P %C"});
    if (!answer.ok) return std::nullopt;
    return partition_cpus_from_sinfo(answer.text);
}

}  // namespace qmb
