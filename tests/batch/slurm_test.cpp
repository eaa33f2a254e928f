// Tests of the Slurm job array: the chunks, the number of tasks and the
// cluster's limit, task id lists, the job log paths that an #SBATCH line
// cannot carry, the --output line read back as sbatch reads it, and the
// task's header and command run by bash with awkward paths.
#include "batch/slurm.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "batch/model.h"
#include "batch/system.h"

namespace {

using Strings = std::vector<std::string>;

// Job log paths with what shells and sbatch could take apart: blanks,
// quotes, '%', '#', bytes that are not UTF-8, a leading dash.
const Strings awkward_joblogs = {
    "/data/quelmark-batch.joblog",
    "/data/two words/x.joblog",
    "/data/it's \"q\" $x `y`.joblog",
    "/data/100% #1.joblog",
    "/data/%a %%j.joblog",
    "/data/\xff\xfe latin1 \xe9.joblog",
    "/-dash/-x.joblog",
    "/data/tab\there.joblog",
};

// The table pins each exact split, not just its shape: 5 products over 3 tasks gives a base size
// of 1 with two left over, and the expected chunks put those extras on the last two tasks, so they
// start at 0, 1 and 3.
TEST(SlurmChunks, CoverTheBatchInOrder)
{
    struct Case {
        std::size_t total;
        unsigned tasks;
        std::vector<qmb::Chunk> chunks;
    };
    const Case cases[] = {
        {5, 3, {{0, 1}, {1, 2}, {3, 2}}},
        {6, 3, {{0, 2}, {2, 2}, {4, 2}}},
        {3, 3, {{0, 1}, {1, 1}, {2, 1}}},
        {7, 1, {{0, 7}}},
    };
    // Each case must list exactly c.tasks chunks, since k indexes c.chunks directly.
    for (const Case& c : cases)
        for (unsigned k = 0; k < c.tasks; ++k) {
            const qmb::Chunk chunk = qmb::slurm_chunk(c.total, c.tasks, k);
            EXPECT_EQ(chunk.first, c.chunks[k].first) << c.total << "/" << c.tasks << " task " << k;
            EXPECT_EQ(chunk.count, c.chunks[k].count) << c.total << "/" << c.tasks << " task " << k;
        }
    // Any split: the chunks follow each other, none empty, sizes within one.
    for (std::size_t total = 1; total <= 40; ++total)
        for (unsigned tasks = 1; tasks <= total; ++tasks) {
            // next is where the following chunk must start. smallest starts at total and largest
            // at 0, so the first chunk sets both.
            std::size_t next = 0, smallest = total, largest = 0;
            for (unsigned k = 0; k < tasks; ++k) {
                const qmb::Chunk chunk = qmb::slurm_chunk(total, tasks, k);
                // On a gap or overlap, ASSERT_EQ returns from the whole test, ending the sweep at
                // the first bad split.
                ASSERT_EQ(chunk.first, next);
                next += chunk.count;
                smallest = std::min(smallest, chunk.count);
                largest = std::max(largest, chunk.count);
            }
            // The chunks are contiguous, so ending at total means they cover 0 to total-1 exactly
            // once.
            EXPECT_EQ(next, total);
            EXPECT_GE(smallest, 1u);
            // smallest never exceeds largest here, so the unsigned difference cannot wrap.
            EXPECT_LE(largest - smallest, 1u);
        }
}

// The expected counts match one task per started thousand products, capped at the limit. For
// example, 1001 products gives 2 tasks, 4001 products with limit 4 gives 5 capped to 4, and
// 5,000,000 products gives the limit of 1001.
TEST(SlurmArray, TaskCountWithinTheClustersLimit)
{
    struct Case {
        std::size_t products;
        unsigned limit, tasks;
    };
    const Case cases[] = {
        {1, 1001, 1},    {999, 1001, 1}, {1000, 1001, 1}, {1001, 1001, 2}, {2000, 1001, 2},
        {2001, 1001, 3}, {4001, 4, 4},   {3001, 4, 4},    {3000, 4, 3},    {5'000'000, 1001, 1001},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qmb::auto_task_count(c.products, c.limit), c.tasks) << c.products << " products, limit " << c.limit;
}

// Each case sits between unrelated lines, so the parser must find the key among others.
// max_array_tasks from SchedulerParameters wins only when it is smaller: 100001 against 1000 gives
// 1000 and both appear in the source, while 10 against 50 keeps 10. Only the exact key counts, so
// MaxArraySizeExtra gives nothing. A value outside the unsigned 32-bit range, not a number, or
// empty is refused, but 0 is accepted.
TEST(SlurmArray, LimitFromScontrolShowConfig)
{
    // Lines as scontrol show config prints them, between others.
    const std::string before = "Configuration data as of 2026-12-17T08:00:00\nAccountingStorageBackupHost = (null)\n";
    // MaxJobCount is also a number, so a parser that matched loosely would pick it up.
    const std::string after = "MaxDBDMsgs              = 20000\nMaxJobCount             = 10000\n";
    struct Case {
        std::string lines;
        std::optional<unsigned> tasks;  // none: no limit told
        std::string source;             // the limit's source, or why there is none
    };
    const Case cases[] = {
        {"MaxArraySize            = 4\n", 4, "MaxArraySize = 4, from scontrol show config"},
        {"MaxArraySize            = 1001\nSchedulerParameters     = (null)\n", 1001,
         "MaxArraySize = 1001, from scontrol show config"},
        {"MaxArraySize            = 100001\nSchedulerParameters     = bf_max_job_test=500,max_array_tasks=1000\n", 1000,
         "MaxArraySize = 100001, max_array_tasks = 1000, from scontrol show config"},
        {"MaxArraySize            = 10\nSchedulerParameters     = max_array_tasks=50\n", 10,
         "MaxArraySize = 10, from scontrol show config"},
        {"MaxArraySize            = 0\n", 0, "MaxArraySize = 0, from scontrol show config"},
        {"MaxArraySizeExtra       = 5\n", std::nullopt, "gave no MaxArraySize"},
        {"MaxArraySize            = lots\n", std::nullopt,
         "gave MaxArraySize = lots, which is no number of tasks (0 to 4294967295)"},
        {"MaxArraySize            = -5\n", std::nullopt,
         "gave MaxArraySize = -5, which is no number of tasks (0 to 4294967295)"},
        {"MaxArraySize            = 99999999999\n", std::nullopt,
         "gave MaxArraySize = 99999999999, which is no number of tasks (0 to 4294967295)"},
        {"MaxArraySize            = \n", std::nullopt, "gave no MaxArraySize"},
        {"", std::nullopt, "gave no MaxArraySize"},
    };
    for (const Case& c : cases) {
        std::string config = before;
        config.append(c.lines).append(after);
        const auto limit = qmb::array_limit_from_config(config);
        // ASSERT rather than EXPECT, because the lines below dereference limit or c.tasks only
        // when both agree.
        ASSERT_EQ(limit.has_value(), c.tasks.has_value()) << c.lines;
        // With no limit, the reason comes from a separate call on the same config text, and only
        // then is it compared.
        if (!limit) {
            EXPECT_EQ(qmb::no_array_limit_reason(config), c.source) << c.lines;
            continue;
        }
        EXPECT_EQ(limit->tasks, *c.tasks) << c.lines;
        EXPECT_EQ(limit->source, c.source) << c.lines;
    }
}

// The default partition's idle CPUs from sinfo's lines; anything else
// tells nothing.
TEST(SlurmArray, IdleCpusFromSinfo)
{
    // The second of the four slash-separated numbers is the idle count: "4/12/0/16" gives 12. A
    // '*' marks the default partition, and a lone line counts as default even without one. Several
    // unmarked lines, a missing or negative field, text, or a value past 64 bits give nothing. A
    // missing final newline is accepted.
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::uint64_t>> cpus;  // partition, idle
    };
    const Case cases[] = {
        {"debug* 4/12/0/16\n", std::pair<std::string, std::uint64_t>{"debug", 12}},
        {"big 0/64/0/64\nsmall* 1/3/0/4\n", std::pair<std::string, std::uint64_t>{"small", 3}},
        {"only 0/8/0/8\n", std::pair<std::string, std::uint64_t>{"only", 8}},
        {"only 0/8/0/8", std::pair<std::string, std::uint64_t>{"only", 8}},
        {"a 0/8/0/8\nb 0/4/0/4\n", std::nullopt},  // no default among several
        {"", std::nullopt},
        {"debug* n/a\n", std::nullopt},
        {"debug* 0/-1/0/4\n", std::nullopt},
        {"debug*\n", std::nullopt},
        {"debug* 0/99999999999999999999/0/4\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = qmb::partition_cpus_from_sinfo(c.text);
        // Guards the dereferences of got and c.cpus below.
        ASSERT_EQ(got.has_value(), c.cpus.has_value());
        if (!got) continue;
        EXPECT_EQ(got->partition, c.cpus->first);
        EXPECT_EQ(got->idle, c.cpus->second);
    }
}

// The note says how many tasks would use the idle CPUs, within the
// products and the cluster's limit, and only when that is more tasks.
TEST(SlurmArray, IdleCpusNote)
{
    // The suggested count is idle CPUs divided by CPUs per task, capped by products and by the
    // limit. For example, 18 idle at 4 CPUs each gives 4 tasks using 16; 64 idle with limit 3
    // suggests 3; 16 idle with 3 products suggests 3. The note is empty unless the suggestion
    // beats the current tasks: 11 idle at 4 each allows only 2.
    struct Case {
        unsigned tasks, cpus;
        std::size_t products;
        unsigned limit;
        std::uint64_t idle;
        std::string note;
    };
    // Every non-empty note starts with this prefix and ends with a newline.
    const std::string prog = "quelmark-batch: ";
    const Case cases[] = {
        {2, 1, 2000, 1001, 16,
         prog +
             "2 array tasks of 1 CPU use 2 of the 16 idle CPUs of partition p (from sinfo); "
             "--slurm-array 16 would use 16\n"},
        {1, 1, 3, 1001, 16,
         prog +
             "1 array task of 1 CPU uses 1 of the 16 idle CPUs of partition p (from sinfo); "
             "--slurm-array 3 would use 3\n"},
        {2, 4, 5000, 1001, 18,
         prog +
             "2 array tasks of 4 CPUs use 8 of the 18 idle CPUs of partition p (from "
             "sinfo); --slurm-array 4 would use 16\n"},
        {2, 1, 5000, 3, 64,
         prog +
             "2 array tasks of 1 CPU use 2 of the 64 idle CPUs of partition p (from sinfo); "
             "--slurm-array 3 would use 3\n"},
        {2, 1, 2000, 1001, 2, ""},   // every idle CPU used
        {2, 4, 2000, 1001, 11, ""},  // no room for a third task of 4
        {2, 1, 2000, 1001, 0, ""},
        {1001, 1, 2000000, 1001, 4096, ""},  // at the cluster's limit
    };
    for (const Case& c : cases) {
        // Labels failures with the expected note, which is empty for the silent cases.
        SCOPED_TRACE(c.note);
        EXPECT_EQ(qmb::idle_cpus_note(c.tasks, c.cpus, c.products, c.limit, {.partition = "p", .idle = c.idle}),
                  c.note);
    }
}

// Ids are sorted and deduplicated, and each run of consecutive ids becomes "a-b", joined by
// commas: {9,5,4,3,0} gives "0,3-5,9", {2,2,3} gives "2-3", and no ids gives "".
TEST(SlurmArray, TaskIdListsAsSbatchTakesThem)
{
    struct Case {
        std::vector<unsigned> ids;
        std::string list;
    };
    const Case cases[] = {
        {{}, ""},
        {{7}, "7"},
        {{0, 1}, "0-1"},
        {{11, 21}, "11,21"},
        {{0, 3, 4, 5, 9}, "0,3-5,9"},
        {{9, 5, 4, 3, 0}, "0,3-5,9"},
        {{2, 2, 3}, "2-3"},
        {{0, 1, 2, 3, 1000, 1001}, "0-3,1000-1001"},
    };
    for (const Case& c : cases) EXPECT_EQ(qmb::task_id_list(c.ids), c.list) << testing::PrintToString(c.ids);
    // The resubmit command reuses that list and single-quotes the script path, because the path
    // holds a blank.
    EXPECT_EQ(qmb::resubmit_command({3, 4, 5, 11}, "/a b/x.joblog"), "sbatch --array=3-5,11 '/a b/x.joblog.sbatch'");
}

// A task's job log has two accepted forms: the ".tasks/taskN" folder form and the older ".taskN"
// suffix beside the array's job log.
TEST(SlurmScript, Names)
{
    EXPECT_EQ(qmb::slurm_task_joblog("/a b/x.joblog", 12), "/a b/x.joblog.tasks/task12");
    EXPECT_EQ(qmb::older_task_joblog("/a b/x.joblog", 12), "/a b/x.joblog.task12");
    EXPECT_EQ(qmb::sbatch_path("/a b/x.joblog"), "/a b/x.joblog.sbatch");
    // A task's job log names its array's and its task, in the tasks' folder
    // or, as older versions wrote it, beside the array's job log.
    struct Case {
        std::string task_joblog;
        unsigned k;
        std::string array;                     // empty: not a task's job log for k
        std::optional<unsigned> task_of_name;  // what task_of_joblog reads
    };
    // array_joblog_of_task returns the array's path only when the number in the name equals k.
    // task_of_joblog reads the number whatever k is. A leading zero ("task03"), another stem, or
    // an empty array name (".task3", "/.tasks/task3", "/d/.task3") is refused by both.
    const Case cases[] = {
        {"/a b/x.joblog.tasks/task12", 12, "/a b/x.joblog", 12},
        {"/a b/x.joblog.task12", 12, "/a b/x.joblog", 12},
        {"x.tasks/task0", 0, "x", 0},
        {"x.task0", 0, "x", 0},
        {"/a b/x.joblog.tasks/task12", 2, "", 12},
        {"/a b/x.joblog.task12", 2, "", 12},
        {"/a b/x.joblog", 0, "", std::nullopt},
        {"/a b/x.tasks", 0, "", std::nullopt},
        {"/a b/x.tasks/other3", 3, "", std::nullopt},
        {"/a b/x.tasks/task03", 3, "", std::nullopt},
        {".task3", 3, "", std::nullopt},
        {"/.tasks/task3", 3, "", std::nullopt},
        {"/d/.task3", 3, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task_joblog);
        EXPECT_EQ(qmb::array_joblog_of_task(c.task_joblog, c.k), c.array);
        EXPECT_EQ(qmb::task_of_joblog(c.task_joblog), c.task_of_name);
    }
}

// Line breaks (LF or CR) and backslashes are refused: the output_file model below leaves a pattern
// holding a backslash unexpanded, so %a would not turn into the task.
TEST(SlurmScript, PathsAnSbatchLineCannotCarry)
{
    struct Case {
        // problem is a fragment the message must contain. The message must also start with the
        // option's name and show the path as shown_name renders it.
        std::string joblog, problem;  // a part of the message, or empty
    };
    const Case cases[] = {
        {"/data/line\nfeed.joblog", "line break"},
        {"/data/ends in\n", "line break"},
        {"/data/cr\r.joblog", "line break"},
        {"/data/back\\slash.joblog", "backslash"},
    };
    for (const Case& c : cases) {
        const std::string problem = qmb::sbatch_path_problem(c.joblog);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_TRUE(problem.starts_with("--slurm-array: ")) << problem;
        EXPECT_NE(problem.find(qmb::shown_name(c.joblog)), std::string::npos) << problem;
    }
    // An empty string means the path can be carried; every awkward path must pass.
    for (const std::string& joblog : awkward_joblogs) EXPECT_EQ(qmb::sbatch_path_problem(joblog), "") << joblog;
}

// The value of an #SBATCH line's option as sbatch reads it: blanks end it
// outside quotes, quotes group, a backslash takes the next character as it
// is, an unquoted '#' starts a comment.
std::string sbatch_argument(std::string_view line)
{
    std::string out;
    // quote remembers which quote opened the group, so the other kind inside it is kept as text.
    bool quoted = false, escaped = false;
    char quote = 0;
    std::size_t i = 0;
    while (i < line.size() && std::isspace((unsigned char)line[i])) ++i;
    // An unquoted blank ends the value; inside quotes, blanks are part of it.
    for (; i < line.size() && (quoted || !std::isspace((unsigned char)line[i])); ++i) {
        const char c = line[i];
        // An escaped character is appended as it is, even a quote, a backslash or '#'.
        if (escaped) escaped = false;
        else if (c == '\\') {
            escaped = true;
            continue;
        } else if (quoted) {
            // Only the matching quote closes the group; the other kind falls through to be
            // appended.
            if (c == quote) {
                quoted = false;
                continue;
            }
        } else if (c == '"' || c == '\'') {
            quoted = true;
            quote = c;
            continue;
        } else if (c == '#') break;
        out += c;
    }
    return out;
}

// Slurm's file name pattern for array task `task`: "%%" is '%', "%a" the
// task; a backslash turns the patterns off.
std::string output_file(std::string_view pattern, unsigned task)
{
    // With any backslash, "%a" stays literal, which is why the script's path may not contain one.
    if (pattern.find('\\') != std::string_view::npos) return std::string(pattern);
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A trailing lone '%' has no next character and is copied as it is.
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == '%') out += '%';
            else if (pattern[i + 1] == 'a') out += std::to_string(task);
            else out.append(pattern.substr(i, 2));
            // Skips the character that was just consumed, so "%%a" gives "%a", not '%' plus the
            // task.
            ++i;
        } else out += pattern[i];
    }
    return out;
}

// Only text ended by '\n' becomes a line; a final unterminated piece is dropped.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The script is read back the way sbatch reads it: #SBATCH lines only before the first command,
// the value unquoted, then the Slurm pattern expanded. Task 7's file must therefore come out as
// the job log plus ".tasks/task7.out", even for paths holding '%', quotes or blanks.
TEST(SlurmScript, OutputLineGivesEachTaskItsFile)
{
    for (const std::string& joblog : awkward_joblogs) {
        const std::string script = qmb::sbatch_script(
            {.joblog = joblog, .self = "/usr/bin/quelmark-batch", .tasks = 9, .cpus = 4, .total = 20});
        std::string output;
        int sbatch_lines = 0;
        bool options_done = false;
        for (const std::string& line : lines_of(script)) {
            if (line.starts_with("#SBATCH ")) {
                EXPECT_FALSE(options_done) << "sbatch reads #SBATCH lines only before the first command";
                ++sbatch_lines;
                // substr(8) drops the "#SBATCH " prefix.
                const std::string argument = sbatch_argument(std::string_view(line).substr(8));
                if (argument.starts_with("--output=")) output = argument.substr(9);
            } else if (!line.starts_with("#")) {
                options_done = true;
            }
        }
        EXPECT_EQ(sbatch_lines, 5) << joblog;
        EXPECT_EQ(output_file(output, 7), joblog + ".tasks/task7.out") << joblog << "\n" << script;
        EXPECT_EQ(output_file(output, 0), joblog + ".tasks/task0.out") << joblog << "\n" << script;
        // 9 tasks number from 0 to 8.
        EXPECT_NE(script.find("#SBATCH --array=0-8\n"), std::string::npos);
        EXPECT_NE(script.find("#SBATCH --cpus-per-task=4\n"), std::string::npos);
        EXPECT_NE(script.find("#SBATCH --open-mode=append\n"), std::string::npos);
    }
}

// Creates a fresh folder under /tmp and removes the whole tree when it goes out of scope.
struct TempFolder {
    std::string path;
    TempFolder()
    {
        // mkdtemp writes the unique name into this buffer in place, so it must be a mutable
        // string.
        std::string name = "/tmp/slurm_test.XXXXXX";
        path = ::mkdtemp(name.data());
    }
    ~TempFolder() { qmb::remove_tree(AT_FDCWD, path); }
};

// Runs `script` with bash as an array task would; what it ran (the
// arguments it gave quelmark-batch, NUL-terminated), and what it printed
// before in `printed`.
std::string run_task(const std::string& script, const std::string& folder, const std::string& task, const char* cpus,
                     std::string& printed)
{
    const std::string path = folder + "/script";
    if (!qmb::write_file_atomically(path, script)) return "cannot write the script";
    const std::string out = folder + "/arguments";
    const std::string printed_path = folder + "/printed";
    // A minimal environment with a fixed job id, host and TZ=UTC, so the printed header can be
    // predicted.
    Strings env = {"PATH=/usr/bin:/bin",      "OUT=" + out,     "SLURM_ARRAY_TASK_ID=" + task,
                   "SLURM_ARRAY_JOB_ID=4711", "HOSTNAME=node7", "TZ=UTC"};
    // A null cpus leaves SLURM_CPUS_PER_TASK unset, as in a job without a per-task CPU count.
    if (cpus) env.push_back(std::string("SLURM_CPUS_PER_TASK=") + cpus);
    std::vector<char*> envp;
    // envp points into env's strings, so env must stay alive and unchanged until the spawn.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bash = "bash";
    char* argv[] = {bash.data(), const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The script's standard output goes to the printed file, which the header checks read.
    posix_spawn_file_actions_addopen(&actions, 1, printed_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    const int error = posix_spawnp(&pid, "bash", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return "cannot run bash";
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string bytes;
    // If the fake program never ran, the file cannot be read, bytes stays empty and the comparison
    // fails.
    qmb::read_whole_file(out, bytes);
    qmb::read_whole_file(printed_path, printed);
    return bytes;
}

TEST(SlurmScript, TaskRunsTheRetryOfItsChunk)
{
    TempFolder folder;
    // quelmark-batch stands for itself: a program that notes its arguments.
    const std::string self_folder = folder.path + "/it's a \"bin\" $HOME \xff";
    ASSERT_EQ(::mkdir(self_folder.c_str(), 0755), 0);
    // A leading dash would be read as an option if the script passed the path unguarded.
    const std::string self = self_folder + "/-quelmark-batch";
    // The fake program writes each argument NUL-terminated to $OUT, so argument boundaries can be
    // compared exactly.
    ASSERT_TRUE(qmb::write_file_atomically(self, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$OUT\"\n"));
    ASSERT_EQ(::chmod(self.c_str(), 0755), 0);
    for (const std::string& joblog : awkward_joblogs) {
        const std::string script = qmb::sbatch_script({.joblog = joblog, .self = self, .tasks = 12, .total = 40});
        struct Case {
            std::string task;
            const char* cpus;
            std::string j;
        };
        // -j follows SLURM_CPUS_PER_TASK and is 1 when it is unset.
        for (const Case& c : {Case{"11", "3", "3"}, Case{"0", nullptr, "1"}}) {
            std::string expected;
            for (const std::string& word : {std::string("--retry-failed"), std::string("--no-bar"), std::string("-j"),
                                            c.j, std::string("--joblog"), joblog + ".tasks/task" + c.task})
                expected += word + '\0';
            std::string printed;
            EXPECT_EQ(run_task(script, folder.path, c.task, c.cpus, printed), expected) << joblog;
            // The header: job, task, host and date (YYYY-MM-DD HH:MM:SS UTC).
            const std::string start = "quelmark-batch: Slurm job 4711, array task " + c.task + ", on node7, ";
            ASSERT_TRUE(printed.starts_with(start)) << printed;
            const std::string date = printed.substr(start.size());
            // The date must have exactly the width of the example's fixed format.
            ASSERT_EQ(date.size(), std::string("2026-12-17 08:41:02 UTC\n").size()) << date;
            // Positions 4 and 7 are the dashes and 13 and 16 the colons of YYYY-MM-DD HH:MM:SS.
            for (std::size_t i : {4u, 7u}) EXPECT_EQ(date[i], '-') << date;
            for (std::size_t i : {13u, 16u}) EXPECT_EQ(date[i], ':') << date;
            EXPECT_TRUE(date.ends_with(" UTC\n")) << date;
        }
    }
}

TEST(SlurmScript, WrittenExecutableWithItsText)
{
    TempFolder folder;
    const qmb::SlurmScript s{
        .joblog = folder.path + "/a b.joblog", .self = "/usr/bin/quelmark-batch", .tasks = 3, .total = 5};
    ::umask(022);
    std::string problem;
    ASSERT_TRUE(qmb::write_sbatch_script(s, problem)) << problem;
    std::string text;
    ASSERT_TRUE(qmb::read_whole_file(folder.path + "/a b.joblog.sbatch", text));
    // The file on disk must hold exactly what sbatch_script produces for the same settings.
    EXPECT_EQ(text, qmb::sbatch_script(s));
    struct stat st;
    ASSERT_EQ(::stat((folder.path + "/a b.joblog.sbatch").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The message gives the written path with tasks and products, the limit with its source, the
    // submit command with the path quoted, and the given status command.
    EXPECT_EQ(qmb::sbatch_written_text(s, {.tasks = 4, .source = "MaxArraySize = 4, from scontrol show config"},
                                       "quelmark-batch --status 'a b.joblog'"),
              "quelmark-batch: wrote " + folder.path + "/a b.joblog.sbatch: 3 array tasks over 5 products\n" +
                  "quelmark-batch: at most 4 array tasks on this cluster (MaxArraySize = 4, from scontrol show "
                  "config)\n" +
                  "quelmark-batch: submit it with: sbatch '" + folder.path + "/a b.joblog.sbatch'\n" +
                  "quelmark-batch: then sum up the array, with the command that converts only what failed: "
                  "quelmark-batch --status 'a b.joblog'\n");
    // A folder that is not there: a message, no script.
    const qmb::SlurmScript nowhere{.joblog = folder.path + "/missing/x.joblog", .self = "/q", .total = 1};
    // The parent folder does not exist, so nothing is written and problem reports "cannot write".
    EXPECT_FALSE(qmb::write_sbatch_script(nowhere, problem));
    EXPECT_NE(problem.find("cannot write"), std::string::npos) << problem;
}

}  // namespace
