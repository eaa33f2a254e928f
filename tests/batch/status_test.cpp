// Tests of --status: a batch's and a job array's results summed up (the
// last record of each job counts), the summary's text with the command
// that converts only what failed, and the batch's files read back.
#include "batch/status.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/limits.h"
#include "batch/slurm.h"
#include "batch/system.h"
#include "tests/batch/support.h"

namespace qmb {
namespace {

using test::result;

// The suffix used when a size is shown against the size of a whole product.
const std::string of = " of " + std::to_string(whole_size) + " bytes";

Job job(const std::string& name)
{
    return {"/in/" + name, "/out/" + name + ".txt"};
}

// A job array of three tasks: task 0 with a failure (after a first try
// that failed otherwise), task 1 converted with a short product, task 2
// not run; a record of no job of task 1 is left out.
std::vector<StatusPart> three_tasks()
{
    // In task 0, job 2 has a signal record followed by an exit status record, and only the last
    // one counts. In task 1, job 1 fails and is then converted short. Task 1's record for job 5
    // matches no job and is left out. Task 2 has no records, so both of its jobs are not run.
    return {
        {.task = 0,
         .jobs = {job("a"), job("b")},
         .results = {result(2, Outcome::signal, "/in/b", 9), result(1, Outcome::converted, "/in/a"),
                     result(2, Outcome::exit_status, "/in/b", 8, SizeNote::special, -1, "quelmark: special")}},
        {.task = 1,
         .jobs = {job("c")},
         .results = {result(1, Outcome::exit_status, "/in/c", 3),
                     result(1, Outcome::converted, "/in/c", 0, SizeNote::short_, 60000),
                     result(5, Outcome::converted, "/in/x")}},
        {.task = 2, .jobs = {job("d"), job("e")}, .results = {}},
    };
}

TEST(Status, SumsUpTheLastRecordOfEveryJob)
{
    // Of 5 jobs: a and c are converted, b has failed, and d and e have not run.
    const BatchStatus status = batch_status(three_tasks());
    EXPECT_EQ(status.total, 5u);
    EXPECT_EQ(status.converted, 2u);
    EXPECT_EQ(status.failed, 1u);
    EXPECT_EQ(status.not_run, 2u);
    // A short product still counts as converted. It is listed with its size, "short: 60000",
    // against whole_size.
    EXPECT_EQ(status.not_whole, (std::vector<std::string>{"task 1: /in/c: short: 60000" + of}));
    EXPECT_EQ(status.failures,
              (std::vector<std::string>{"task 0: /in/b: special file: exit status 8: quelmark: special"}));
    EXPECT_EQ(status.failed_tasks, (std::vector<unsigned>{0}));
    EXPECT_EQ(status.not_run_tasks, (std::vector<unsigned>{2}));
}

TEST(Status, TextNamesTheTasksAndTheCommandThatConvertsOnlyWhatFailed)
{
    struct Case {
        const char* what;
        BatchOptions options;
        std::vector<StatusPart> parts;
        std::string text;
    };
    // Task 2 now has d converted and e in error, so failures are in tasks 0 and 2 and nothing is
    // left unrun. The advice then reads "after fixing the cause".
    std::vector<StatusPart> failures_alone = three_tasks();
    failures_alone[2].results = {result(1, Outcome::converted, "/in/d"),
                                 result(2, Outcome::error, "/in/e", 0, SizeNote::missing, -1, "no such product")};
    // A later conversion of b overrides its failure. With nothing failed or unrun, no command is
    // printed, but the product that is not whole is still listed.
    std::vector<StatusPart> all_converted = three_tasks();
    all_converted[0].results.push_back(result(2, Outcome::converted, "/in/b"));
    all_converted[2].results = {result(1, Outcome::converted, "/in/d"), result(2, Outcome::converted, "/in/e")};
    const std::string prog = "quelmark-batch: ";
    // For an array, the command lists the tasks with failures or jobs not yet run, joined by
    // commas, as in 0,2. The path is single-quoted because it holds a blank. A batch that is not
    // an array is told to run the program with --retry-failed and its job log.
    const Case cases[] = {
        {"an array with a failure and tasks not run",
         {.slurm_tasks = 3},
         three_tasks(),
         prog + "job array my dir/x.joblog.sbatch: 3 tasks (ids 0 to 2), 5 products\n" + prog +
             "2 of 5 products converted, 1 failed, 2 not run yet\n" + prog +
             "1 not whole, converted as it is (--strict counts it as failed):\n" + "  task 1: /in/c: short: 60000" +
             of + "\n" + prog + "1 failed, in task 0:\n" +
             "  task 0: /in/b: special file: exit status 8: quelmark: special\n" + prog +
             "2 not run yet, in task 2 (queued, running, or stopped before converting them)\n" + prog +
             "once nothing of the batch is queued or running, convert only what failed or did not run with: "
             "sbatch --array=0,2 'my dir/x.joblog.sbatch'\n"},
        {"an array whose failures are in two tasks",
         {.slurm_tasks = 3},
         failures_alone,
         prog + "job array my dir/x.joblog.sbatch: 3 tasks (ids 0 to 2), 5 products\n" + prog +
             "3 of 5 products converted, 2 failed, 0 not run yet\n" + prog +
             "1 not whole, converted as it is (--strict counts it as failed):\n" + "  task 1: /in/c: short: 60000" +
             of + "\n" + prog + "2 failed, in tasks 0,2:\n" +
             "  task 0: /in/b: special file: exit status 8: quelmark: special\n" +
             "  task 2: /in/e: no such product\n" + prog +
             "after fixing the cause, convert only what failed with: sbatch --array=0,2 'my dir/x.joblog.sbatch'\n"},
        {"an array all converted",
         {.slurm_tasks = 3},
         all_converted,
         prog + "job array my dir/x.joblog.sbatch: 3 tasks (ids 0 to 2), 5 products\n" + prog +
             "5 of 5 products converted, 0 failed, 0 not run yet\n" + prog +
             "1 not whole, converted as it is (--strict counts it as failed):\n" + "  task 1: /in/c: short: 60000" +
             of + "\n"},
        {"a batch that is not an array",
         {},
         {{.jobs = {job("a"), job("b")}, .results = {result(2, Outcome::exit_status, "/in/b", 8)}}},
         prog + "batch my dir/x.joblog: 2 products\n" + prog + "0 of 2 products converted, 1 failed, 1 not run yet\n" +
             prog + "1 failed:\n" + "  /in/b: exit status 8\n" + prog +
             "1 not run yet (queued, running, or stopped before converting them)\n" + prog +
             "once nothing of the batch is queued or running, convert only what failed or did not run with: "
             "/usr/bin/quelmark-batch --retry-failed --joblog 'my dir/x.joblog'\n"},
    };
    for (const Case& c : cases) {
        const StatusRead read{.options = c.options, .parts = c.parts};
        EXPECT_EQ(status_text(read, batch_status(c.parts), "my dir/x.joblog", "/usr/bin/quelmark-batch"), c.text)
            << c.what;
    }
    // One task's own batch: the command submits that task again.
    const std::vector<StatusPart> task = {
        {.task = 3, .jobs = {job("a")}, .results = {result(1, Outcome::signal, "/in/a", 15)}}};
    // An array_task marks one task's own batch. From the job log x.joblog.tasks/task3 the text
    // names the array's script x.joblog.sbatch and suggests --array=3.
    const StatusRead read{.options = {.array_task = 3u}, .parts = task};
    EXPECT_EQ(status_text(read, batch_status(task), "x.joblog.tasks/task3", "quelmark-batch"),
              prog + "task 3 of the job array x.joblog.sbatch: 1 product\n" + prog +
                  "0 of 1 product converted, 1 failed, 0 not run yet\n" + prog + "1 failed, in task 3:\n" +
                  "  task 3: /in/a: killed by signal 15\n" + prog +
                  "after fixing the cause, convert only what failed with: sbatch --array=3 x.joblog.sbatch\n");
}

struct TempFolder {
    std::string path;
    TempFolder()
    {
        std::string name = "/tmp/status_test.XXXXXX";
        // mkdtemp replaces the X's in name and creates the folder.
        path = ::mkdtemp(name.data());
    }
    ~TempFolder() { remove_tree(AT_FDCWD, path); }
};

// Each task's state counts when it belongs to this array; one of an earlier
// array counts as not run yet, and a damaged one is refused. The tasks'
// files are in the tasks' folder, or beside the job log for an array that
// an older version wrote, which has no such folder.
TEST(Status, ReadsEveryTasksResults)
{
    // The test runs twice: once with the tasks' files in the tasks' folder, and once beside the
    // job log as in an older array.
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "older array" : "array");
        const TempFolder folder;
        const std::string joblog = folder.path + "/x.joblog";
        if (!older) { ASSERT_EQ(::mkdir(tasks_folder(joblog).c_str(), 0700), 0); }
        // The function that gives the job log of task k in the layout being tested.
        const auto task_log = older ? older_task_joblog : slurm_task_joblog;
        const std::vector<Job> jobs = {job("a"), job("b"), job("c"), job("d"), job("e")};
        // The array's own generation and an earlier one. A task's state counts only when its array
        // matches the first.
        const std::string array = new_generation(), earlier = new_generation();
        const auto write_state = [](const std::string& log, const State& state) {
            ASSERT_TRUE(write_file_atomically(state_path(log), encode_state(state)));
        };
        // The batch's own state: 3 tasks, this generation and all five jobs, with no results.
        write_state(joblog, {{.slurm_tasks = 3, .generation = array}, jobs, {}});
        const auto task = [&](unsigned k, const std::string& generation) {
            return BatchOptions{.array_task = k, .array = generation};
        };
        // Chunks of 1, 2 and 2 jobs. Task 0: converted; task 1: a failure and a
        // torn last record; task 2: converted, but in an earlier array.
        write_state(task_log(joblog, 0), {task(0, array), {job("a")}, {result(1, Outcome::converted, "/in/a")}});
        const std::string torn = encode_result(result(2, Outcome::converted, "/in/c"));
        // Task 1's state ends with a record cut 3 bytes short. It is dropped, so job c counts as
        // not run.
        ASSERT_TRUE(write_file_atomically(
            state_path(task_log(joblog, 1)),
            encode_state({task(1, array), {job("b"), job("c")}, {result(1, Outcome::exit_status, "/in/b", 8)}}) +
                torn.substr(0, torn.size() - 3)));
        // Task 2 converted both of its jobs, but in an earlier array, so both count as not run.
        write_state(task_log(joblog, 2),
                    {task(2, earlier),
                     {job("d"), job("e")},
                     {result(1, Outcome::converted, "/in/d"), result(2, Outcome::converted, "/in/e")}});
        StatusRead read;
        std::string problem;
        ASSERT_TRUE(read_batch_status(joblog, "x.joblog", read, problem)) << problem;
        ASSERT_EQ(read.parts.size(), 3u);
        EXPECT_EQ(read.parts[1].jobs, (std::vector<Job>{job("b"), job("c")}));
        EXPECT_EQ(read.parts[1].results, (std::vector<Result>{result(1, Outcome::exit_status, "/in/b", 8)}));
        EXPECT_TRUE(read.parts[2].results.empty());
        const BatchStatus status = batch_status(read.parts);
        // Only task 0's job a counts as converted. Task 1 has a failure and job c not run, and
        // task 2 is counted as not run.
        EXPECT_EQ(status.converted, 1u);
        EXPECT_EQ(status.failed_tasks, (std::vector<unsigned>{1}));
        EXPECT_EQ(status.not_run_tasks, (std::vector<unsigned>{1, 2}));

        // Damage is refused, naming the file.
        const std::pair<State, std::string> damaged[] = {
            {{task(2, array), {job("d"), job("x")}, {}},
             task_log("x.joblog", 2) + ".state is damaged: its jobs are not task 2's of the job array"},
            {{task(2, array), {job("d"), job("e")}, {result(2, Outcome::converted, "/in/zz")}},
             task_log("x.joblog", 2) + ".state is damaged: record 1 names"},
        };
        // A task's jobs must be its own chunk of the array's jobs, and its records must name their
        // jobs' products. Each refusal starts with the task's state file, named from the shown job
        // log.
        for (const auto& [state, message] : damaged) {
            write_state(task_log(joblog, 2), state);
            EXPECT_FALSE(read_batch_status(joblog, "x.joblog", read, problem));
            EXPECT_EQ(problem.substr(0, message.size()), message) << problem;
        }
    }
    const TempFolder folder;
    StatusRead read;
    std::string problem;
    // Without the job log's state the read fails, and the message asks whether the name given is a
    // job log of this program.
    EXPECT_FALSE(read_batch_status(folder.path + "/none.joblog", "none.joblog", read, problem));
    EXPECT_EQ(problem,
              "no batch's state: none.joblog.state is missing (is none.joblog the job log of a batch of "
              "quelmark-batch?)");
}

}  // namespace
}  // namespace qmb
