// A batch as a Slurm job array: its chunks, the number of its tasks, the
// tasks' job logs and ids, and the sbatch script.
#include "batch/slurm.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "batch/decimal.h"
#include "batch/limits.h"
#include "batch/names.h"
#include "batch/system.h"

namespace qmb {

namespace {

// `path` as the value of an #SBATCH line: in double quotes, a '"' after a
// backslash (sbatch takes both away), every '%' doubled (Slurm's file name
// patterns give "%%" as "%").
std::string sbatch_value(std::string_view path)
{
    // The result opens and closes with '"', and between them each character of `path` is copied
    // except the two that sbatch or Slurm's patterns read specially. Example: the path a%b"c
    // becomes "a%%b\"c" with the outer quotes.
    std::string out = "\"";
    for (char c : path) {
        if (c == '"') out += "\\\"";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out + "\"";
}

// The value of the line "NAME = VALUE" of scontrol show config's output;
// nothing when there is no such line.
std::optional<std::string_view> config_value(std::string_view text, std::string_view name)
{
    // Goes line by line and the first line whose name matches wins. The returned view points into
    // `text`, so it is only good while the caller's buffer lives.
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // Steps past the line and its '\n'; the min keeps a last line without '\n' from stepping
        // past the end.
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!line.starts_with(name)) continue;
        line.remove_prefix(name.size());
        // Only spaces may stand between the name and '='. For the name MaxArraySize, the line
        // "MaxArraySizeX = 3" finds 'X' there and is skipped.
        const std::size_t equals = line.find_first_not_of(' ');
        // "NAME = VALUE"; not a longer name that starts with NAME.
        if (equals == std::string_view::npos || line[equals] != '=') continue;
        // The value loses spaces on both sides and any '\r' at its end, so "MaxArraySize = 1001
        // \r" gives "1001".
        line.remove_prefix(equals + 1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
        return line;
    }
    return std::nullopt;
}

// Nothing when parse_decimal rejects `text`; the parsed value otherwise.
std::optional<unsigned> whole_number(std::string_view text)
{
    unsigned value = 0;
    if (!parse_decimal(text, value)) return std::nullopt;
    return value;
}

// max_array_tasks=N among SchedulerParameters' comma-separated words.
std::optional<unsigned> max_array_tasks(std::string_view parameters)
{
    constexpr std::string_view key = "max_array_tasks=";
    // Splits on commas. Only the first word that starts with the key counts, and a bad number
    // there gives nothing rather than a look at later words. Example:
    // "bf_interval=30,max_array_tasks=100" gives 100.
    while (!parameters.empty()) {
        const std::size_t comma = std::min(parameters.find(','), parameters.size());
        const std::string_view word = parameters.substr(0, comma);
        parameters.remove_prefix(std::min(comma + 1, parameters.size()));
        if (word.starts_with(key)) return whole_number(word.substr(key.size()));
    }
    return std::nullopt;
}

}  // namespace

// The chunks are rounded cumulatively: task K ends where task K+1 begins, so together they cover
// 0..total without gaps or overlap. Example: total 10 over 3 tasks gives 0+3, 3+3 and 6+4. `tasks`
// must not be 0.
Chunk slurm_chunk(std::size_t total, unsigned tasks, unsigned k)
{
    const std::size_t first = k * total / tasks;
    // K is widened before the one is added, so K = UINT_MAX cannot wrap to 0.
    const std::size_t end = (std::size_t(k) + 1) * total / tasks;
    return {.first = first, .count = end - first};
}

std::optional<ArrayLimit> array_limit_from_config(std::string_view text)
{
    // MaxArraySize must be present and a number, or there is no limit. max_array_tasks can only
    // lower the limit, and `source` names it only when it does. Example: MaxArraySize = 1001 with
    // max_array_tasks=100 gives 100 tasks from "MaxArraySize = 1001, max_array_tasks = 100, from
    // scontrol show config"; max_array_tasks=2000 leaves 1001.
    const auto size_text = config_value(text, "MaxArraySize");
    const auto size = size_text ? whole_number(*size_text) : std::nullopt;
    if (!size) return std::nullopt;
    ArrayLimit limit{.tasks = *size, .source = "MaxArraySize = " + std::to_string(*size)};
    if (const auto parameters = config_value(text, "SchedulerParameters"))
        if (const auto most = max_array_tasks(*parameters); most && *most < limit.tasks) {
            limit.tasks = *most;
            limit.source += ", max_array_tasks = " + std::to_string(*most);
        }
    limit.source += ", from scontrol show config";
    return limit;
}

std::string no_array_limit_reason(std::string_view text)
{
    // Looks MaxArraySize up the same way array_limit_from_config does, so the reason matches why
    // that gave nothing: missing or empty, or present but not a number.
    const auto size_text = config_value(text, "MaxArraySize");
    if (!size_text || size_text->empty()) return "gave no MaxArraySize";
    // A long value is cut to 40 characters and marked with "...", so a garbled config cannot flood
    // the message.
    constexpr std::size_t most = 40;
    const std::string given = shown_name(size_text->substr(0, most)) + (size_text->size() > most ? "..." : "");
    return "gave MaxArraySize = " + given + ", which is no number of tasks (0 to " +
        std::to_string(std::numeric_limits<unsigned>::max()) + ")";
}

unsigned auto_task_count(std::size_t products, unsigned limit)
{
    // Ceiling division. The max with 1 gives one task even for 0 products, and `limit` then caps
    // the count, so a `limit` of 0 gives 0.
    const std::size_t wanted = std::max<std::size_t>(1, (products + products_per_task - 1) / products_per_task);
    return unsigned(std::min<std::size_t>(wanted, limit));
}

std::optional<PartitionCpus> partition_cpus_from_sinfo(std::string_view text)
{
    // `marked` keeps the last line whose name ends in '*', and `first_line` keeps the first line,
    // used only when no line is marked and there is exactly one. A line without a space or without
    // a parsable idle count fails the whole output, so an empty line in the middle gives nothing,
    // as does empty text.
    std::optional<PartitionCpus> marked, first_line;
    std::size_t lines = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        std::string_view name = line.substr(0, blank), cpus = line.substr(blank + 1);
        // A/I/O/T: the idle CPUs are the second number.
        const std::size_t first = cpus.find('/'), second = cpus.find('/', first + 1);
        std::uint64_t idle = 0;
        if (first == std::string_view::npos || second == std::string_view::npos ||
            !parse_decimal(cpus.substr(first + 1, second - first - 1), idle))
            return std::nullopt;
        // Example: "debug 0/8/0/8" then "batch* 16/48/0/64" gives partition batch with 48 idle
        // CPUs.
        const bool is_default = name.ends_with('*');
        if (is_default) name.remove_suffix(1);
        const PartitionCpus partition{.partition = std::string(name), .idle = idle};
        if (is_default) marked = partition;
        if (++lines == 1) first_line = partition;
    }
    if (marked) return marked;
    // Several unmarked lines give nothing, because nothing says which of them is the default.
    return lines == 1 ? first_line : std::nullopt;
}

std::string idle_cpus_note(unsigned tasks, unsigned cpus, std::size_t products, unsigned limit,
                           const PartitionCpus& partition)
{
    // A `cpus` of 0 is taken as 1 so that the division below is defined.
    cpus = std::max(cpus, 1u);
    // The most tasks worth suggesting: as many as the idle CPUs hold, at most one per product and
    // at most the cluster's limit. Example: 48 idle, 4 CPUs, 100 products and limit 1001 give 12,
    // so with 3 tasks the note says 12 would use 48 CPUs.
    const std::uint64_t fitting = std::min<std::uint64_t>({partition.idle / cpus, products, limit});
    if (fitting <= tasks) return {};
    return std::string(tool_name) + ": " + plural(tasks, "array task") + " of " + plural(cpus, "CPU") +
        (tasks == 1 ? " uses " : " use ") + std::to_string(std::uint64_t(tasks) * cpus) + " of the " +
        plural(partition.idle, "idle CPU") + " of partition " + shown_name(partition.partition) +
        " (from sinfo); --slurm-array " + std::to_string(fitting) + " would use " + std::to_string(fitting * cpus) +
        "\n";
}

std::string task_id_list(std::vector<unsigned> ids)
{
    // The function sorts and deduplicates its own copy, so callers may pass ids in any order and
    // with repeats: {5, 3, 4, 0, 9, 4} gives "0,3-5,9". An empty list gives an empty string.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string list;
    for (std::size_t i = 0; i < ids.size();) {
        // `last` walks forward while each id is one more than the one before it, which marks the
        // end of the run.
        std::size_t last = i;
        while (last + 1 < ids.size() && ids[last + 1] == ids[last] + 1) ++last;
        if (!list.empty()) list += ',';
        list += std::to_string(ids[i]);
        if (last > i) list += '-' + std::to_string(ids[last]);
        i = last + 1;
    }
    return list;
}

namespace {

constexpr std::string_view tasks_folder_suffix = ".tasks";
constexpr std::string_view task_name_prefix = "task";

}  // namespace

std::string tasks_folder(const std::string& joblog)
{
    return joblog + std::string(tasks_folder_suffix);
}

std::string slurm_task_joblog(const std::string& joblog, unsigned k)
{
    return tasks_folder(joblog) + "/" + std::string(task_name_prefix) + std::to_string(k);
}

std::string older_task_joblog(const std::string& joblog, unsigned k)
{
    return joblog + "." + std::string(task_name_prefix) + std::to_string(k);
}

std::string array_joblog_of_task(const std::string& task_joblog, unsigned k)
{
    // The two accepted suffixes are exactly the ones slurm_task_joblog and older_task_joblog add,
    // and the in-folder one is tried first.
    const std::string in_folder =
        std::string(tasks_folder_suffix) + "/" + std::string(task_name_prefix) + std::to_string(k);
    // older_task_joblog with an empty FILE gives just ".taskK".
    const std::string beside = older_task_joblog("", k);
    for (const std::string& suffix : {in_folder, beside}) {
        // The suffix must leave a FILE that does not end in '/'. So "/d/run.log.tasks/task3" with
        // K 3 gives "/d/run.log", while "/d/.task3" gives nothing.
        if (task_joblog.size() > suffix.size() && task_joblog.ends_with(suffix) &&
            task_joblog[task_joblog.size() - suffix.size() - 1] != '/')
            return task_joblog.substr(0, task_joblog.size() - suffix.size());
    }
    return {};
}

std::vector<std::size_t> array_pending(const State& array)
{
    // Records whose seq lies outside 1..jobs.size() are ignored, and several records for one job
    // count as one. Example: 5 jobs with records for seq 2 and 4 give pending {0, 2, 4}.
    std::vector<bool> recorded(array.jobs.size(), false);
    for (const Result& r : array.results)
        if (r.seq >= 1 && r.seq <= array.jobs.size()) recorded[r.seq - 1] = true;
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < array.jobs.size(); ++i)
        if (!recorded[i]) pending.push_back(i);
    return pending;
}

std::vector<Job> array_task_jobs(const State& array, unsigned k)
{
    // The split depends on which records the state holds, so tasks that read the same state get
    // disjoint chunks that together cover every pending job. Example: pending {0, 2, 4} over 2
    // tasks gives task 0 job 0, and task 1 jobs 2 and 4. options.slurm_tasks must be above 0 and K
    // below it.
    const std::vector<std::size_t> pending = array_pending(array);
    const Chunk chunk = slurm_chunk(pending.size(), array.options.slurm_tasks, k);
    std::vector<Job> jobs;
    jobs.reserve(chunk.count);
    for (std::size_t i = chunk.first; i < chunk.first + chunk.count; ++i) jobs.push_back(array.jobs[pending[i]]);
    return jobs;
}

std::optional<unsigned> task_of_joblog(const std::string& joblog)
{
    // K is the digits at the end; the name around them must be a task's.
    const std::size_t digits = joblog.find_last_not_of("0123456789") + 1;  // 0 when all are digits
    unsigned k = 0;
    // The round trip through array_joblog_of_task rejects names that are not a task's, and it also
    // rejects leading zeros: "task03" would give 3, but the name does not end in "task3". Example:
    // "/d/run.log.tasks/task12" gives 12.
    if (!parse_decimal(std::string_view(joblog).substr(digits), k) || array_joblog_of_task(joblog, k).empty())
        return std::nullopt;
    return k;
}

bool make_tasks_folder(const std::string& joblog, std::string& problem)
{
    const std::string folder = tasks_folder(joblog);
    // As with any mkdir, the process's umask reduces the mode; success means the folder is new.
    if (::mkdir(folder.c_str(), 0777) == 0) return true;
    struct stat st;
    // An existing entry is taken only when lstat, which does not follow links, shows a directory,
    // so a symbolic link to a folder is refused.
    if (errno == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    // When lstat itself failed, errno now holds its error, and that is the reason given.
    problem = "cannot make the tasks' folder " + shown_name(folder) + ": " +
        (errno == EEXIST ? std::string("something else is there under its name") : std::strerror(errno));
    return false;
}

std::string sbatch_path(const std::string& joblog)
{
    return joblog + ".sbatch";
}

std::string sbatch_path_problem(const std::string& joblog)
{
    const std::string shown = shown_name(joblog);
    // The raw path is checked, not its shown form, because the raw path is what goes into the
    // script.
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
    // `s.tasks` must be at least 1: the ids run from 0 to tasks-1, and a count of 0 would wrap
    // `last`.
    const std::string last = std::to_string(s.tasks - 1);
    std::string text = "#!/bin/bash\n";
    text += "# Written by " + prog + " --slurm-array " + tasks + ": converts the " + std::to_string(s.total) +
        " products of the\n";
    text += "# batch " + shown_name(s.joblog) + " in " + plural(s.tasks, "array task") + ", ids 0 to " + last +
        ". Task K converts\n";
    // Used only in the script's comments, where the literal K stands for a task id.
    const std::string task_k = tasks_folder(s.joblog) + "/" + std::string(task_name_prefix) + "K";
    text += "# its chunk of the products, and when submitted again only those of them\n";
    text += "# that failed or never ran; its job log, state and output are " + shown_name(task_k) + ",\n";
    text += "# " + shown_name(task_k + ".state") + " and " + shown_name(task_k + ".out") + ".\n";
    text += "# " + prog + " --status " + shell_word(s.joblog) + " sums up every task, and names the\n";
    text += "# tasks to submit again: sbatch --array=IDS " + shell_word(sbatch_path(s.joblog)) + "\n";
    text += "#SBATCH --job-name=" + prog + "\n";
    text += "#SBATCH --array=0-" + last + "\n";
    text += "#SBATCH --cpus-per-task=" + std::to_string(s.cpus) + "\n";
    // Append, so a task submitted again adds to its earlier .out instead of replacing it.
    text += "#SBATCH --open-mode=append\n";
    const std::string task_prefix = tasks_folder(s.joblog) + "/" + std::string(task_name_prefix);
    // The quoted, escaped prefix is followed at once by %a.out outside the quotes, which Slurm
    // fills in with the array task id.
    text += "#SBATCH --output=" + sbatch_value(task_prefix) + "%a.out\n";
    // The C++ "\\n" reaches the script as \n for printf to expand. The :-none defaults keep the
    // line whole when the script runs outside an array.
    text += "printf '" + prog +
        ": Slurm job %s, array task %s, on %s, %s\\n' \"${SLURM_ARRAY_JOB_ID:-none}\" \"${SLURM_ARRAY_TASK_ID:-none}\" "
        "\"$HOSTNAME\" \"$(date '+%Y-%m-%d %H:%M:%S %Z')\"\n";
    // exec replaces bash, so the task's exit status is the tool's own. bash joins the quoted
    // prefix and the quoted task id into one job-log word, and -j falls back to 1 when Slurm sets
    // no SLURM_CPUS_PER_TASK.
    text += "exec " + shell_word(s.self) + " --retry-failed --no-bar -j \"${SLURM_CPUS_PER_TASK:-1}\" --joblog " +
        shell_word(task_prefix) + "\"$SLURM_ARRAY_TASK_ID\"\n";
    return text;
}

std::string resubmit_command(const std::vector<unsigned>& ids, const std::string& joblog)
{
    // Example: ids {4, 2, 3} give "sbatch --array=2-4" followed by FILE.sbatch as one shell word.
    return "sbatch --array=" + task_id_list(ids) + " " + shell_word(sbatch_path(joblog));
}

std::string sbatch_written_text(const SlurmScript& s, const ArrayLimit& limit, std::string_view status_command)
{
    const std::string prog = std::string(tool_name) + ": ";
    const std::string script = sbatch_path(s.joblog);
    return prog + "wrote " + shown_name(script) + ": " + plural(s.tasks, "array task") + " over " +
        plural(s.total, "product") + "\n" + prog + "at most " + plural(limit.tasks, "array task") +
        " on this cluster (" + limit.source + ")\n" + prog + "submit it with: sbatch " + shell_word(script) + "\n" +
        prog +
        "then sum up the array, with the command that converts only what failed: " + std::string(status_command) + "\n";
}

bool write_sbatch_script(const SlurmScript& s, std::string& problem)
{
    const std::string script = sbatch_path(s.joblog);
    struct stat st;
    // The script is written whole under its name, then made executable: each read bit is shifted
    // onto the execute bit of its class and added, so 0644 becomes 0755 and 0640 becomes 0750,
    // with the other bits kept.
    if (!write_file_atomically(script, sbatch_script(s)) || ::stat(script.c_str(), &st) != 0 ||
        ::chmod(script.c_str(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2)) != 0) {
        problem = "cannot write " + shown_name(script) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace qmb
