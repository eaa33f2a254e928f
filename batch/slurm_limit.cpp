// Asking `scontrol show config` for the cluster's limit on array tasks:
// scontrol runs with its output on a pipe, its errors on /dev/null, and
// gets a few seconds; past them it is killed and waited for.
#include "batch/slurm_limit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "batch/limits.h"
#include "batch/programs.h"
#include "batch/signals.h"
#include "textio/file_calls.h"

namespace qmb {

namespace {

// Starts `scontrol show config` with its output on a pipe. The pid, or -1
// with a reason.
pid_t start_scontrol(const std::string& scontrol, int& output, std::string& problem)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        problem = std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    set_child_signals(attributes, false);
    std::string name = "scontrol", show = "show", config = "config";
    char* argv[] = {name.data(), show.data(), config.data(), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, scontrol.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    qm::close_file(out[1]);
    if (error != 0) {
        qm::close_file(out[0]);
        problem = std::strerror(error);
        return -1;
    }
    output = out[0];
    return pid;
}

// Reads scontrol's output until its end, the deadline or a stop signal.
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

ArrayLimit slurm_default(const std::string& why)
{
    return {.tasks = default_max_array_size,
            .source = "Slurm's default MaxArraySize, " + std::to_string(default_max_array_size) +
                ", as scontrol show config " + why};
}

}  // namespace

ArrayLimit cluster_array_limit()
{
    const std::string scontrol = find_on_path("scontrol", current_folder());
    if (scontrol.empty()) return slurm_default("could not be run: no scontrol on the PATH");
    std::string problem;
    int output = -1;
    const pid_t pid = start_scontrol(scontrol, output, problem);
    if (pid < 0) return slurm_default("could not be run: " + problem);
    std::string text;
    const bool ended = read_until_end(output, monotonic_seconds() + scontrol_seconds, text);
    qm::close_file(output);
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!ended) return slurm_default("did not answer within " + std::to_string(scontrol_seconds) + " seconds");
    if (WIFSIGNALED(status)) return slurm_default("was killed by signal " + std::to_string(WTERMSIG(status)));
    if (WEXITSTATUS(status) != 0) return slurm_default("ended with exit status " + std::to_string(WEXITSTATUS(status)));
    if (const auto limit = array_limit_from_config(text)) return *limit;
    return slurm_default("gave no MaxArraySize");
}

}  // namespace qmb
