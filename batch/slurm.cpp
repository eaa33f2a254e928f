// A batch as a Slurm job array: its chunks, the tasks' job logs and the
// sbatch script.
#include "batch/slurm.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "batch/limits.h"
#include "batch/model.h"

namespace qmb {

namespace {

// `path` as the value of an #SBATCH line: in double quotes, a '"' after a
// backslash (sbatch takes both away), every '%' doubled (Slurm's file name
// patterns give "%%" as "%").
std::string sbatch_value(std::string_view path)
{
    std::string out = "\"";
    for (char c : path) {
        if (c == '"') out += "\\\"";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out + "\"";
}

}  // namespace

Chunk slurm_chunk(std::size_t total, unsigned tasks, unsigned k)
{
    const std::size_t first = (k - 1) * total / tasks;
    const std::size_t end = k * total / tasks;
    return {.first = first, .count = end - first};
}

std::string slurm_task_joblog(const std::string& joblog, unsigned k)
{
    return joblog + ".task" + std::to_string(k);
}

std::string sbatch_path(const std::string& joblog)
{
    return joblog + ".sbatch";
}

std::string sbatch_path_problem(const std::string& joblog)
{
    const std::string shown = shown_name(joblog);
    if (joblog.find_first_of("\n\r") != std::string::npos)
        return "--slurm-array: the job log's path holds a line break, which ends Slurm's #SBATCH --output line: " +
            shown;
    if (joblog.find('\\') != std::string::npos)
        return "--slurm-array: the job log's path holds a backslash, which turns off %a in Slurm's #SBATCH --output "
               "line: " +
            shown;
    return {};
}

std::string sbatch_script(const SlurmScript& s)
{
    const std::string prog(tool_name);
    const std::string tasks = std::to_string(s.tasks);
    std::string text = "#!/bin/bash\n";
    text += "# Written by " + prog + " --slurm-array " + tasks + ": converts the " + std::to_string(s.total) +
        " products of the\n";
    text += "# batch " + shown_name(s.joblog) + " in " + tasks + " array tasks. Task K converts the products of\n";
    text += "# " + shown_name(s.joblog + ".taskK.jobs") + ", and when submitted again only those of them\n";
    text += "# that failed or never ran. Its summary is in " + shown_name(s.joblog + ".taskK.out") + ".\n";
    text += "#SBATCH --job-name=" + prog + "\n";
    text += "#SBATCH --array=1-" + tasks + "\n";
    text += "#SBATCH --cpus-per-task=" + std::to_string(s.cpus) + "\n";
    text += "#SBATCH --open-mode=append\n";
    text += "#SBATCH --output=" + sbatch_value(s.joblog + ".task") + "%a.out\n";
    text += "exec " + shell_word(s.self) + " --retry-failed --no-bar -j \"${SLURM_CPUS_PER_TASK:-1}\" --joblog " +
        shell_word(s.joblog + ".task") + "\"$SLURM_ARRAY_TASK_ID\"\n";
    return text;
}

std::string sbatch_written_text(const SlurmScript& s)
{
    const std::string prog = std::string(tool_name) + ": ";
    const std::string script = sbatch_path(s.joblog);
    return prog + "wrote " + shown_name(script) + ": " + std::to_string(s.tasks) + " array tasks over " +
        std::to_string(s.total) + " products\n" + prog + "submit it with: sbatch " + shell_word(script) +
        "  (the same again converts only what failed)\n";
}

bool write_sbatch_script(const SlurmScript& s, std::string& problem)
{
    const std::string script = sbatch_path(s.joblog);
    struct stat st;
    if (!write_file_atomically(script, sbatch_script(s)) || ::stat(script.c_str(), &st) != 0 ||
        ::chmod(script.c_str(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2)) != 0) {
        problem = "cannot write " + shown_name(script) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace qmb
