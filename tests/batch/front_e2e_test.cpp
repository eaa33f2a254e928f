// quelmark-batch end to end, on the built programs: names as bytes, clashes
// refused with nothing touched, one batch per job log, special and changing
// products, the job runner's waits and start, a job runner that cannot
// start, a killed job runner's leftovers, a killed front end's runners,
// signals that stop a batch cleanly (the stopped runners logged with their
// signal), a full file system (a refused batch takes back the folders and
// job log it made, a torn job log line is cut back, an unreadable one
// refused), a state that is damaged, planted or cut at any step, the batch
// run by an ordinary user, a retry with the batch's own programs, long
// paths, escaped names on the progress line, many products listed three
// ways, a Slurm job array within the cluster's limit, its tasks and its
// status, --update, a batch of every kind of product with its summary, job
// log, state and retries (the batch's variables kept, in any letter case),
// --strict, --match, tables beside the products, a job array's script, the
// usage errors, and the small things (--version, counted files, the batch's
// own files among its products, no stray "/.").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "batch/limits.h"
#include "batch/state.h"
#include "runctl/licence.h"
#include "tests/batch/support.h"
#include "tests/support/run_program.h"
#include "tools/sample_product.h"

namespace qmb {
namespace {

namespace fs = std::filesystem;
using qm::test::file_exists;
using qm::test::read_file;
using qm::test::RunResult;
using qm::test::RunSetup;
using qm::test::TempDir;
using qm::test::write_file;
using test::expected_table;
using test::leftovers;

const std::string batch_exe = QUELMARK_BATCH_EXE;
const std::string runner_exe = QUELMARK_BATCH_RUNNER_EXE;
const std::string quelmark_exe = QUELMARK_EXE;

// A product of `size` bytes whose content depends on `seed`.
std::string product_bytes(int seed, std::size_t size = 1000)
{
    std::string bytes(size, '\0');
    unsigned state = 2463534242u + unsigned(seed);
    for (char& c : bytes) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        c = char(state);
    }
    return bytes;
}

RunResult batch(const std::string& dir, std::vector<std::string> args, const RunSetup& base = {})
{
    RunSetup setup = base;
    setup.args = std::move(args);
    return qm::test::run_program(batch_exe, dir, setup);
}

void make_folder(const std::string& path)
{
    fs::create_directories(path);
}

// Every file and folder under `root` with its bytes: what "nothing
// touched" compares.
std::map<std::string, std::string> snapshot(const std::string& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        files[path] = entry.is_regular_file() ? read_file(path) : "<not a regular file>";
    }
    return files;
}

std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The state of the batch of `joblog`, as a retry reads it.
qmb::State state_at(const std::string& joblog)
{
    qmb::State state;
    std::string problem;
    bool missing = false;
    EXPECT_TRUE(qmb::read_state(joblog, joblog, state, problem, missing)) << problem;
    return state;
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A script in `dir` named `name`, executable.
std::string script(const std::string& dir, const std::string& name, const std::string& text)
{
    std::string path = dir + "/" + name;
    write_file(path, text);
    chmod(path.c_str(), 0755);
    return path;
}

// A quelmark that converts as the real one, except a product of 777 or 778
// bytes: for that one it writes its pid to MARKS/waiting-SIZE (renamed into
// place, so that the file is never seen empty) and waits for release(dir,
// SIZE) in a read of the FIFO MARKS/go-SIZE, a minute at most. A stop
// signal ends it by its trap: without one, bash goes on after a SIGINT that
// came while it waited for a child (mv) that then ended of its own.
std::string holding_quelmark(const TempDir& dir)
{
    make_folder(dir / "marks");
    for (const char* size : {"777", "778"}) mkfifo((dir / "marks/go-" + size).c_str(), 0600);
    return script(dir.path(), "holding-quelmark",
                  R"(#!/bin/bash
IFS= read -r product; IFS= read -r table; IFS= read -r numbers
name=${product#\'}; name=${name%\'}
size=$(stat -L -c %s "$name")
if [[ $size == 77[78] ]]; then
    trap 'exit 1' INT TERM HUP
    exec 4<> "$MARKS/go-$size"
    echo $$ > "$MARKS/waiting-$size.$$" && mv "$MARKS/waiting-$size.$$" "$MARKS/waiting-$size"
    IFS= read -r -t 60 -u 4 _
    exec 4<&-
fi
exec )" + quelmark_exe +
                      R"( <<< "$product"$'\n'"$table"$'\n'"$numbers"
)");
}

// Lets the holding quelmark of a product of `size` bytes go on; false when
// none is there.
bool release(const TempDir& dir, int size)
{
    const int fd = open((dir / ("marks/go-" + std::to_string(size))).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, "\n", 1) == 1;
    close(fd);
    return written;
}

// Whether `happened` comes true within a minute, looked at every 20 ms: a
// bound on a wait for what must happen, never a time that passes a test.
bool comes_true(const std::function<bool()>& happened)
{
    for (int i = 0; i < 3000; ++i) {
        if (happened()) return true;
        usleep(20000);
    }
    return happened();
}

bool wait_for_file(const std::string& path)
{
    return comes_true([&] { return file_exists(path); });
}

// Whether process `pid` comes to catch `signal` (its handler set).
bool catches_in_time(pid_t pid, int signal)
{
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    return comes_true([&] {
        const std::string text = read_file(status);
        const auto at = text.find("SigCgt:\t");
        return at != std::string::npos && (std::stoull(text.substr(at + 8, 16), nullptr, 16) >> (signal - 1) & 1) != 0;
    });
}

// Whether the run `pid` comes to its end (it is left to be reaped).
bool ends_in_time(pid_t pid)
{
    return comes_true([&] {
        siginfo_t info{};
        return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    });
}

bool process_gone(pid_t pid)
{
    return comes_true([&] { return kill(pid, 0) != 0 && errno == ESRCH; });
}

// How many times `piece` is in `text`.
std::size_t count_of(const std::string& text, const std::string& piece)
{
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// The fields of the job log's line for the group of `product` alone.
std::vector<std::string> joblog_fields(const std::string& joblog, const std::string& product)
{
    std::istringstream lines(read_file(joblog));
    for (std::string line; std::getline(lines, line);) {
        if (!line.ends_with(" # " + product)) continue;
        std::vector<std::string> fields;
        std::istringstream tabbed(line);
        for (std::string field; std::getline(tabbed, field, '\t');) fields.push_back(field);
        return fields;
    }
    return {};
}

// Whether process `pid`, not necessarily a child, ends within 20 s: a pidfd
// is readable once its process has ended (an ended one, reaped or not,
// counts).
bool ends_soon(pid_t pid)
{
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return errno == ESRCH;
    pollfd wait{pidfd, POLLIN, 0};
    const bool ended = poll(&wait, 1, 20000) == 1;
    close(pidfd);
    return ended;
}

// --- Names are bytes ---------------------------------------------------------

TEST(BatchFront, ANameEndingInALineFeedIsItsOwnProduct)
{
    TempDir dir;
    make_folder(dir / "in");
    make_folder(dir / "dir");
    make_folder(dir / "dir\n");
    const std::string a = product_bytes(1), b = product_bytes(2);
    write_file(dir / "in/x", a);
    write_file(dir / "in/x\n", b);
    write_file(dir / "dir/p", a);
    write_file(dir / "dir\n/q", b);
    write_file(dir / "in/\xff\xfe.bin", a);  // not UTF-8, under a UTF-8 locale
    RunSetup setup;
    setup.env = {{"LC_ALL", "C.UTF-8"}};
    const RunResult run = batch(dir.path(), {"--no-bar", "-o", "out", "in/x\n", "dir\n", "in/\xff\xfe.bin"}, setup);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(names_in(dir / "out"),
              (std::vector<std::string>{"q.txt", "quelmark-batch.joblog", "quelmark-batch.joblog.state", "x\n.txt",
                                        "\xff\xfe.bin.txt"}));
    EXPECT_EQ(read_file(dir / "out/x\n.txt"), expected_table(b));
    EXPECT_EQ(read_file(dir / "out/q.txt"), expected_table(b));
    EXPECT_EQ(read_file(dir / "out/\xff\xfe.bin.txt"), expected_table(a));
    EXPECT_TRUE(has(run.out, "ran 3 conversions; 3 of 3 products converted")) << run.out;
    // Every product was recorded converted: a retry has nothing to do.
    const RunResult retry = batch(dir.path(), {"--no-bar", "--retry-failed", "-o", "out"}, setup);
    EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
    EXPECT_TRUE(has(retry.out, "ran 0 conversions; 3 of 3 products converted")) << retry.out;
}

// --- Clashes: refused before anything runs, nothing touched ------------------

struct ClashCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> messages;  // each on standard error
    bool in_plan = true;                // found by the check of the plan, which sums the clashes up
};

TEST(BatchFront, ClashesAreRefusedWithNothingTouched)
{
    const ClashCase cases[] = {
        {"a table that is another product",
         {"in/a", "in/a.txt"},
         {"table " + std::string("WORK/in/a.txt of product WORK/in/a is the product WORK/in/a.txt")}},
        {"tables of products in one folder, -o into it",
         {"-o", "in", "in/a", "in/a.txt"},
         {"table WORK/in/a.txt of product WORK/in/a is the product WORK/in/a.txt"}},
        {"a product named like the default job log",
         {"quelmark-batch.joblog"},
         {"product WORK/quelmark-batch.joblog is the batch's file WORK/quelmark-batch.joblog"}},
        {"a job log that is another file",
         {"--joblog", "in/a.bin", "in/b.bin"},
         {"in/a.bin exists and is not a job log of quelmark-batch"},
         false},
        {"a job log that is a product",
         {"--joblog", "in/a.bin", "in/a.bin"},
         {"product WORK/in/a.bin is the batch's file WORK/in/a.bin"}},
        {"two products, one table",
         {"-o", "out", "in/a.bin", "twin/a.bin"},
         {"products WORK/in/a.bin and WORK/twin/a.bin would both write WORK/out/a.bin.txt"}},
        {"every clash named",
         {"in/a", "in/a.txt", "in/b", "in/b.txt"},
         {"of product WORK/in/a is the product WORK/in/a.txt", "of product WORK/in/b is the product WORK/in/b.txt"}},
    };
    for (const ClashCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        make_folder(dir / "in");
        make_folder(dir / "twin");
        for (const char* name :
             {"in/a", "in/a.txt", "in/b", "in/b.txt", "in/a.bin", "in/b.bin", "twin/a.bin", "quelmark-batch.joblog"})
            write_file(dir / name, product_bytes(int(std::string(name).size())));
        const auto before = snapshot(dir.path());
        const RunResult run = batch(dir.path(), c.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.out, "");
        for (std::string message : c.messages) {
            for (auto at = message.find("WORK"); at != std::string::npos; at = message.find("WORK"))
                message.replace(at, 4, dir.path());
            EXPECT_TRUE(has(run.err, message)) << message << "\n" << run.err;
        }
        EXPECT_EQ(has(run.err, "refused for the clashes above: nothing was converted, nothing written\n"), c.in_plan)
            << run.err;
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// --- One batch per job log --------------------------------------------------

// A task of a job array that runs while it runs already (submitted twice)
// cannot take another job log: it is told to wait or to cancel one.
TEST(BatchFront, ATaskSubmittedTwiceIsToldToWaitOrCancel)
{
    TempDir dir;
    make_folder(dir / "out");
    make_folder(dir / "out/log.tasks");
    write_file(dir / "out/log.tasks/task3", "");
    const int held = ::open((dir / "out/log.tasks/task3").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto before = snapshot(dir.path());
    const RunResult second = batch(dir.path(), {"--no-bar", "--retry-failed", "--joblog", "out/log.tasks/task3"});
    ::close(held);
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err,
              "quelmark-batch: task 3 of the job array is already running on the job log out/log.tasks/task3 "
              "(submitted twice?): wait for the other run to end, or cancel one with scancel\n");
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(BatchFront, ASecondBatchOrRetryOnAJobLogInUseIsRefused)
{
    TempDir dir;
    make_folder(dir / "in");
    make_folder(dir / "marks");
    write_file(dir / "in/a.bin", product_bytes(1));
    write_file(dir / "in/held.bin", product_bytes(2, 777));
    write_file(dir / "other.bin", product_bytes(3));
    RunSetup setup;
    setup.env = {{"MARKS", dir / "marks"}};
    setup.args = {"--no-bar", "--quelmark", holding_quelmark(dir), "-j", "1", "-o", "out", "in"};
    qm::test::Running first = qm::test::start_program(batch_exe, dir.path(), setup);
    ASSERT_TRUE(wait_for_file(dir / "marks/waiting-777"));

    const auto before = snapshot(dir / "out");
    const std::string refused = "another batch or retry is running on the job log out/quelmark-batch.joblog";
    RunResult second = batch(dir.path(), {"--no-bar", "-o", "out", "other.bin"});
    EXPECT_EQ(second.status, 2);
    EXPECT_TRUE(has(second.err, refused)) << second.err;
    RunResult retry = batch(dir.path(), {"--no-bar", "--retry-failed", "-o", "out"});
    EXPECT_EQ(retry.status, 2);
    EXPECT_TRUE(has(retry.err, refused)) << retry.err;
    // A timer's --update run while the last one still runs: one line, and
    // an exit status of its own.
    for (const char* tables : {"out", "new/tables"}) {
        RunResult update = batch(
            dir.path(), {"--no-bar", "--update", "--joblog", "out/quelmark-batch.joblog", "-o", tables, "other.bin"});
        EXPECT_EQ(update.status, 75) << update.err;
        EXPECT_EQ(update.out, "");
        EXPECT_EQ(update.err, "quelmark-batch: " + refused + ": nothing was done; try again when it has ended\n");
        EXPECT_FALSE(fs::exists(dir / "new"));
    }
    EXPECT_EQ(snapshot(dir / "out"), before);
    EXPECT_FALSE(file_exists(dir / "out/other.bin.txt"));
    // A batch refused so makes no folder for its tables.
    RunResult elsewhere =
        batch(dir.path(), {"--no-bar", "--joblog", "out/quelmark-batch.joblog", "-o", "new/tables", "other.bin"});
    EXPECT_EQ(elsewhere.status, 2);
    EXPECT_TRUE(has(elsewhere.err, refused)) << elsewhere.err;
    EXPECT_FALSE(fs::exists(dir / "new"));

    EXPECT_TRUE(release(dir, 777));
    const RunResult end = qm::test::finish_quelmark(first);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_TRUE(has(end.out, "ran 2 conversions; 2 of 2 products converted")) << end.out;
    const RunResult again = batch(dir.path(), {"--no-bar", "--retry-failed", "-o", "out"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(has(again.out, "ran 0 conversions; 2 of 2 products converted")) << again.out;
}

// --- Signals ------------------------------------------------------------------

struct SignalCase {
    const char* what;
    int signal;
    bool to_group;  // to the tool's process group, as a terminal's ^C
};

TEST(BatchFront, AStopSignalRecordsWhatFinishedAndEndsAfterTheSummary)
{
    const SignalCase cases[] = {
        {"SIGTERM to the tool", SIGTERM, false},
        {"SIGHUP to the tool", SIGHUP, false},
        {"SIGINT to the tool", SIGINT, false},
        {"SIGINT to its process group", SIGINT, true},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        make_folder(dir / "in");
        make_folder(dir / "marks");
        write_file(dir / "in/a.bin", product_bytes(1));
        write_file(dir / "in/b.bin", product_bytes(2));
        write_file(dir / "in/c.bin", product_bytes(3, 777));
        write_file(dir / "in/d.bin", product_bytes(4));
        make_folder(dir / "out");
        write_file(dir / "out/c.bin.txt", "an older table\n");
        RunSetup setup;
        setup.env = {{"MARKS", dir / "marks"}};
        setup.terminal = c.to_group;  // a session and process group of its own
        setup.args = {"--no-bar", "--quelmark", holding_quelmark(dir), "-j", "1", "-o", "out", "in"};
        qm::test::Running running = qm::test::start_program(batch_exe, dir.path(), setup);
        ASSERT_TRUE(wait_for_file(dir / "marks/waiting-777"));
        const pid_t held = std::stoi(read_file(dir / "marks/waiting-777"));
        kill(c.to_group ? -running.pid : running.pid, c.signal);
        const bool ended = ends_in_time(running.pid);
        if (!ended) release(dir, 777);  // lets the batch end
        EXPECT_TRUE(ended) << "the batch went on after the signal";
        const RunResult run = qm::test::finish_quelmark(running);
        const std::string out = c.to_group ? run.terminal : run.out;
        EXPECT_EQ(run.status, 128 + c.signal) << out << run.err;
        EXPECT_TRUE(has(out, "ran 2 conversions; 2 of 4 products converted")) << out;
        EXPECT_TRUE(has(out, "quelmark-batch: 2 not run: " + dir / "in/c.bin, " + dir / "in/d.bin\n")) << out;
        EXPECT_TRUE(has(out, "quelmark-batch: finish the batch with: ")) << out;
        const std::string err = c.to_group ? run.terminal : run.err;
        EXPECT_TRUE(has(err, "the running conversions were stopped; 2 products not run\n")) << err;
        EXPECT_TRUE(process_gone(held));
        EXPECT_EQ(read_file(dir / "out/c.bin.txt"), "an older table\n");
        EXPECT_FALSE(file_exists(dir / "out/d.bin.txt"));
        EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});
        // The stopped runner is logged with its signal, not as an exit status.
        const auto stopped = joblog_fields(dir / "out/quelmark-batch.joblog", dir / "in/c.bin");
        EXPECT_EQ(stopped.size() > 7 ? stopped[6] + " " + stopped[7] : "", "-1 " + std::to_string(c.signal));

        const RunResult retry =
            batch(dir.path(), {"--no-bar", "--retry-failed", "--quelmark", quelmark_exe, "-o", "out"});
        EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
        EXPECT_TRUE(has(retry.out, "ran 2 conversions; 4 of 4 products converted")) << retry.out;
        EXPECT_EQ(read_file(dir / "out/c.bin.txt"), expected_table(product_bytes(3, 777)));
    }
}

// A job runner that cannot start (its file made unrunnable while two groups
// run) is said, its products count as not run, and the group still running
// converts: the batch ends with status 1. A stop signal after that stops the
// running group and nothing else (the front end signals only the groups of
// the runners it started).
TEST(BatchFront, ARunnerThatCannotStartIsSaidAndTheRunningGroupGoesOn)
{
    struct Case {
        const char* what;
        int signal;  // sent once the runners could not start; 0: none
        std::string summary;
        std::vector<std::string> not_run;
    };
    const Case cases[] = {
        {"no signal", 0, "ran 2 conversions; 2 of 4 products converted", {"c.bin", "d.bin"}},
        {"then SIGTERM", SIGTERM, "ran 1 conversion; 1 of 4 products converted", {"a.bin", "c.bin", "d.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        make_folder(dir / "in");
        write_file(dir / "in/a.bin", product_bytes(1, 777));
        write_file(dir / "in/b.bin", product_bytes(2, 778));
        write_file(dir / "in/c.bin", product_bytes(3));
        write_file(dir / "in/d.bin", product_bytes(4));
        const std::string runner = dir / "runner";
        fs::copy_file(runner_exe, runner);
        RunSetup setup;
        setup.env = {{"MARKS", dir / "marks"}};
        setup.args = {"--no-bar", "--quelmark", holding_quelmark(dir), "--job-runner", runner, "-j", "2", "-o",
                      "out",      "in"};
        qm::test::Running running = qm::test::start_program(batch_exe, dir.path(), setup);
        const bool both_run = wait_for_file(dir / "marks/waiting-777") && wait_for_file(dir / "marks/waiting-778");
        if (!both_run) kill(running.pid, SIGTERM);
        ASSERT_TRUE(both_run);
        const pid_t held = std::stoi(read_file(dir / "marks/waiting-777"));
        chmod(runner.c_str(), 0644);
        EXPECT_TRUE(release(dir, 778));  // b's runner ends; c's and d's cannot start
        const std::string cannot = "cannot start the job runner " + runner + ": Permission denied; 1 product not run\n";
        EXPECT_TRUE(comes_true([&] { return count_of(read_file(*running.io / "stderr"), cannot) == 2; }));
        if (c.signal != 0) kill(running.pid, c.signal);
        else EXPECT_TRUE(release(dir, 777));
        const bool ended = ends_in_time(running.pid);
        if (!ended) release(dir, 777);
        EXPECT_TRUE(ended);
        const RunResult run = qm::test::finish_quelmark(running);
        EXPECT_EQ(run.status, c.signal != 0 ? 128 + c.signal : 1) << run.out << run.err;
        EXPECT_TRUE(has(run.out, c.summary)) << run.out;
        std::string not_run = std::to_string(c.not_run.size()) + " not run: ";
        for (std::size_t k = 0; k < c.not_run.size(); ++k) not_run += (k == 0 ? "" : ", ") + dir / "in/" + c.not_run[k];
        not_run += "\n";
        EXPECT_TRUE(has(run.out, not_run)) << run.out;
        EXPECT_EQ(count_of(run.err, cannot), 2u) << run.err;
        if (c.signal != 0) {
            EXPECT_TRUE(has(run.err, "stopped by SIGTERM: the running conversions were stopped; 3 products not run\n"))
                << run.err;
            EXPECT_TRUE(process_gone(held));
        }
        EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});

        chmod(runner.c_str(), 0755);
        const RunResult retry =
            batch(dir.path(), {"--no-bar", "--retry-failed", "--quelmark", quelmark_exe, "-o", "out"});
        EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
        EXPECT_TRUE(has(retry.out, "4 of 4 products converted")) << retry.out;
    }
}

// A stop signal while the names are still coming on standard input ends the
// batch before it has written anything.
TEST(BatchFront, AStopSignalWhileTheListIsReadWritesNothing)
{
    TempDir dir;
    write_file(dir / "a.bin", product_bytes(1));
    RunSetup setup;
    setup.input_pipe = true;
    setup.args = {"--no-bar", "--files-from", "-", "-o", "out"};
    qm::test::Running running = qm::test::start_program(batch_exe, dir.path(), setup);
    ASSERT_EQ(write(running.input, "a.bin", 6), 6);  // with its NUL
    // The list goes on: the batch waits for its end, its handlers in place.
    ASSERT_TRUE(catches_in_time(running.pid, SIGTERM));
    kill(running.pid, SIGTERM);
    const bool ended = ends_in_time(running.pid);
    close(running.input);  // lets the batch end if it did not
    EXPECT_TRUE(ended) << "the batch waited for the list after the signal";
    const RunResult run = qm::test::finish_quelmark(running);
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
    EXPECT_EQ(run.err, "quelmark-batch: stopped while listing the products; nothing was converted\n");
    EXPECT_FALSE(file_exists(dir / "out"));
}

// --- Products that are not whole files, or change while they convert --------

TEST(BatchFront, SpecialFilesAndChangedProductsAreNeverCountedConverted)
{
    TempDir dir;
    make_folder(dir / "in");
    write_file(dir / "in/whole.bin", product_bytes(1, 6769253));
    ASSERT_EQ(mkfifo((dir / "in/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/null", (dir / "in/null").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "in/zero").c_str()), 0);
    const RunResult strict =
        batch(dir.path(), {"--no-bar", "--strict", "-o", "out", "in/whole.bin", "in/fifo", "in/null", "in/zero"});
    EXPECT_EQ(strict.status, 1) << strict.out << strict.err;
    EXPECT_TRUE(has(strict.out, "1 of 4 products converted")) << strict.out;
    EXPECT_EQ(names_in(dir / "out").size(), 3u) << "one table, the job log and the state";

    // A product removed while quelmark runs: not converted, not made again.
    write_file(dir / "in/gone.bin", product_bytes(2));
    const std::string removing_quelmark =
        script(dir.path(), "removing-quelmark", "#!/bin/bash\nrm -f \"$GONE\"\nexec " + quelmark_exe + "\n");
    RunSetup setup;
    setup.env = {{"GONE", dir / "in/gone.bin"}};
    const RunResult gone =
        batch(dir.path(), {"--no-bar", "--quelmark", removing_quelmark, "-o", "out2", "in/gone.bin"}, setup);
    EXPECT_EQ(gone.status, 1) << gone.out << gone.err;
    EXPECT_TRUE(has(gone.out, "0 of 1 product converted")) << gone.out;
    EXPECT_TRUE(has(gone.err, "removed during its conversion")) << gone.err;
    EXPECT_FALSE(file_exists(dir / "in/gone.bin")) << "made again at its path";
    EXPECT_FALSE(file_exists(dir / "out2/gone.bin.txt"));
}

// --- The job runner's waits and its start, whatever its parent did ----------

TEST(BatchFront, AFailureIsSeenUnderAnIgnoredSigchldAndFromARemovedFolder)
{
    const std::string python = "/usr/bin/python3";
    if (!file_exists(python)) GTEST_SKIP() << "no " << python;
    TempDir dir;
    make_folder(dir / "in");
    write_file(dir / "in/a.bin", product_bytes(1));
    make_folder(dir / "out");
    write_file(dir / "out/a.bin.txt", "an older table\n");
    // A quelmark that fails; its exit status must be seen though the batch
    // was started with SIGCHLD ignored.
    const std::string failing_quelmark = script(dir.path(), "failing-quelmark", "#!/bin/sh\nexit 3\n");
    const char* const ignore_sigchld_and_exec = "import os, signal, sys\n"
                                                "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                                                "os.execv(sys.argv[1], sys.argv[1:])";
    RunSetup setup;
    setup.args = {
        "-c", ignore_sigchld_and_exec, batch_exe, "--no-bar", "--quelmark", failing_quelmark, "-o", "out", "in/a.bin"};
    const RunResult ignored = qm::test::run_program(python, dir.path(), setup);
    EXPECT_EQ(ignored.status, 1) << ignored.out << ignored.err;
    EXPECT_TRUE(has(ignored.out, "0 of 1 product converted")) << ignored.out;
    EXPECT_EQ(read_file(dir / "out/a.bin.txt"), "an older table\n");

    // Started in a folder that is gone, with absolute paths.
    make_folder(dir / "removed");
    setup.args = {"-c",         "cd removed && rmdir ../removed && exec \"$@\"",
                  "sh",         batch_exe,
                  "--no-bar",   "-o",
                  dir / "out3", dir / "in/a.bin"};
    setup.env = {};
    const RunResult removed = qm::test::run_program("/bin/sh", dir.path(), setup);
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_EQ(read_file(dir / "out3/a.bin.txt"), expected_table(product_bytes(1)));
}

// --- A job runner killed outright: its folder goes with the next run ---------

// A job runner killed outright: its products are counted as not converted
// (its own, not the records of the group running beside it), and its
// private folder is removed by the next run.
TEST(BatchFront, AKilledJobRunnersFolderIsRemovedByTheNextRun)
{
    TempDir dir;
    make_folder(dir / "in");
    std::vector<std::string> args = {"--no-bar", "--quelmark", "", "-j", "2", "-o", "out"};
    for (int k = 1; k <= 16; ++k) {
        const std::string name = "in/p" + std::string(k < 10 ? "0" : "") + std::to_string(k) + ".bin";
        write_file(dir / name, product_bytes(k));
        args.push_back(name);
    }
    // 16 products in 2 slots make groups of 2. The first run kills its
    // parent, the first group's job runner, with SIGKILL once the second
    // group has its first table.
    args[2] = script(dir.path(), "killing-quelmark",
                     "#!/bin/bash\nread -r p; read -r t; read -r n\n"
                     "if [[ $t == \"'p01.bin.txt'\" ]] && rm \"$ONCE\" 2>/dev/null; then\n"
                     "  for i in $(seq 100); do [[ -e \"$OUT/p03.bin.txt\" ]] && break; sleep 0.1; done\n"
                     "  sleep 0.3; kill -KILL $PPID; exit 1\nfi\nexec " +
                         quelmark_exe + " < <(printf '%s\\n' \"$p\" \"$t\" \"$n\")\n");
    write_file(dir / "once", "");
    RunSetup setup;
    setup.env = {{"ONCE", dir / "once"}, {"OUT", dir / "out"}};
    const RunResult killed = batch(dir.path(), args, setup);
    EXPECT_EQ(killed.status, 1) << killed.out << killed.err;
    EXPECT_TRUE(has(killed.err, "the job runner of group 1 was stopped by SIGKILL; 2 products of it not converted\n"))
        << killed.err;
    EXPECT_TRUE(has(killed.out, "14 of 16 products converted\n")) << killed.out;
    EXPECT_TRUE(has(killed.out, "quelmark-batch: 2 not run: ")) << killed.out;
    EXPECT_EQ(leftovers(dir / "out").size(), 1u) << "the killed runner's private folder";
    const RunResult retry = batch(dir.path(), {"--no-bar", "--retry-failed", "-o", "out"}, setup);
    EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
    EXPECT_EQ(read_file(dir / "out/p01.bin.txt"), expected_table(product_bytes(1)));
    EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});
}

// A front end killed outright: its job runner and quelmark end with it (the
// runner gets SIGTERM when its parent is gone), leave nothing in the tables'
// folder, and the retry converts what is missing.
TEST(BatchFront, AFrontEndKilledOutrightTakesItsRunnersWithIt)
{
    TempDir dir;
    make_folder(dir / "in");
    make_folder(dir / "marks");
    write_file(dir / "in/a.bin", product_bytes(1));
    write_file(dir / "in/b.bin", product_bytes(2, 777));
    RunSetup setup;
    setup.env = {{"MARKS", dir / "marks"}};
    setup.args = {"--no-bar", "--quelmark", holding_quelmark(dir), "-j", "1", "-o", "out", "in"};
    qm::test::Running running = qm::test::start_program(batch_exe, dir.path(), setup);
    ASSERT_TRUE(wait_for_file(dir / "marks/waiting-777"));
    const pid_t held = std::stoi(read_file(dir / "marks/waiting-777"));
    kill(running.pid, SIGKILL);
    const bool gone = process_gone(held);
    if (!gone) release(dir, 777);  // lets it end
    EXPECT_TRUE(gone) << "quelmark ran on after its front end was killed";
    qm::test::finish_quelmark(running);
    EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});
    const RunResult retry = batch(dir.path(), {"--no-bar", "--retry-failed", "--quelmark", quelmark_exe, "-o", "out"});
    EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
    EXPECT_EQ(read_file(dir / "out/b.bin.txt"), expected_table(product_bytes(2, 777)));
}

// --- A full file system, a read-only one ------------------------------------

// Runs `commands` as root in a mount namespace of their own, where tmpfs
// mounts go away with it; B is quelmark-batch.
RunResult in_mount_namespace(const TempDir& dir, const std::string& commands)
{
    RunSetup setup;
    setup.args = {"-m", "--propagation", "private", "bash", "-c", "set -u\n" + commands};
    setup.env = {{"B", batch_exe}};
    return qm::test::run_program("/usr/bin/unshare", dir.path(), setup);
}

TEST(BatchFront, AFullFileSystemLeavesTheLastBatchWhole)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs: needs root";
    TempDir dir;
    make_folder(dir / "in");
    write_file(dir / "in/a.bin", product_bytes(1));
    write_file(dir / "in/b.bin", product_bytes(2));
    const RunResult run = in_mount_namespace(dir, R"(
mkdir full && mount -t tmpfs -o size=3m tmpfs full || exit 90
"$B" --no-bar -o full/out in/a.bin > /dev/null || exit 91
sums() { cksum full/out/quelmark-batch.joblog*; }
before=$(sums)
dd if=/dev/zero of=full/filler bs=64k > /dev/null 2>&1
"$B" --no-bar -o full/out in/a.bin in/b.bin
echo "status $?"
[[ $(sums) == "$before" ]] && echo "state kept"
ls -A full/out | tr '\n' ' '
)");
    EXPECT_EQ(run.out, "status 2\nstate kept\na.bin.txt quelmark-batch.joblog quelmark-batch.joblog.state ") << run.err;
    EXPECT_EQ(run.err, "quelmark-batch: cannot write full/out/quelmark-batch.joblog.state: No space left on device\n");
}

TEST(BatchFront, ANewBatchThatCannotWriteItsFilesLeavesNothingBehind)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs: needs root";
    TempDir dir;
    make_folder(dir / "in");
    for (int k = 0; k < 300; ++k) write_file(dir / ("in/product-with-a-long-name-" + std::to_string(k)), "");
    // One page is left free: the job log's header fits, the state does not.
    // Then two: a job array's job log fits, its state does not.
    const RunResult run = in_mount_namespace(dir, R"(
mkdir full && mount -t tmpfs -o size=1m tmpfs full || exit 90
mkdir full/kept && head -c 4096 /dev/zero > full/spare
dd if=/dev/zero of=full/filler bs=64k > /dev/null 2>&1
rm full/spare
"$B" --no-bar --joblog full/logs/j.joblog -o full/tables/out in
echo "status $?"
"$B" --no-bar --joblog full/kept/j.joblog -o full/kept/out in
echo "status $?"
truncate -s -4096 full/filler
"$B" --no-bar --slurm-array 2 --joblog full/array/j.joblog -o full/array/out in
echo "status $?"
ls -A full full/kept
)");
    EXPECT_EQ(run.out, "status 2\nstatus 2\nstatus 2\nfull:\nfiller\nkept\n\nfull/kept:\n") << run.err;
    EXPECT_EQ(run.err,
              "quelmark-batch: cannot write full/logs/j.joblog.state: No space left on device\n"
              "quelmark-batch: cannot write full/kept/j.joblog.state: No space left on device\n"
              "quelmark-batch: cannot write full/array/j.joblog.state: No space left on device\n");
}

// A copying converter: the table holds the product's bytes.
std::string copying_converter(const TempDir& dir)
{
    return script(dir.path(), "copying-converter", R"(#!/bin/bash
IFS= read -r product; IFS= read -r table
product=${product#\'}; product=${product%\'}; table=${table#\'}; table=${table%\'}
cat "$product" > "$table"
)");
}

// A state file is data. Options that name another variable, a record of
// another product, and a state file or job log that is a symbolic link are
// refused by a retry and by --status with exit status 2, naming the file
// and the entry; nothing is run, and nothing is written, through a link or
// otherwise.
TEST(BatchFront, APlantedOrDamagedStateIsRefused)
{
    TempDir dir;
    make_folder(dir / "in");
    write_file(dir / "in/a.bin", "product a\n");
    write_file(dir / "in/b.bin", "product b\n");
    const std::string copier = copying_converter(dir), log = dir / "out/quelmark-batch.joblog";
    const std::vector<qmb::Job> jobs = {{dir / "in/a.bin", dir / "out/a.bin.txt"},
                                        {dir / "in/b.bin", dir / "out/b.bin.txt"}};
    const qmb::BatchOptions options = {.quelmark = copier, .runner = runner_exe};
    const qmb::Result b_failed = {.seq = 2,
                                  .outcome = qmb::Outcome::exit_status,
                                  .code = 1,
                                  .note = qmb::SizeNote::short_,
                                  .size = 10,
                                  .name = dir / "in/b.bin"};
    qmb::BatchOptions planted = options;
    planted.env = {"LD_PRELOAD=/nonexistent.so"};
    qmb::Result other = b_failed;
    other.name = dir / "in/elsewhere.bin";
    const std::string elsewhere = dir / "elsewhere";
    struct Case {
        std::string what;
        std::function<void()> plant;
        std::string message;
        bool status_refuses = true;  // --status reads the state alone, never the job log
    };
    const auto write_state = [&](const qmb::State& state) { write_file(log + ".state", qmb::encode_state(state)); };
    const Case cases[] = {
        {"options naming another variable",
         [&] {
             write_state({planted, jobs, {b_failed}});
         },
         "quelmark-batch: out/quelmark-batch.joblog.state is damaged: its options: the entry "
         "env=LD_PRELOAD=/nonexistent.so names a variable that a batch does not keep"},
        {"a record of another product",
         [&] {
             write_state({options, jobs, {other}});
         },
         "quelmark-batch: out/quelmark-batch.joblog.state is damaged: record 1 names " + other.name +
             ", not the product of its job 2, " + jobs[1].product},
        {"the state a link to a state elsewhere",
         [&] {
             write_file(elsewhere, qmb::encode_state({options, jobs, {b_failed}}));
             fs::remove(log + ".state");
             fs::create_symlink(elsewhere, log + ".state");
         },
         "quelmark-batch: out/quelmark-batch.joblog.state is a symbolic link, not a state file"},
        {"the job log a link to a file elsewhere",
         [&] {
             write_state({options, jobs, {b_failed}});
             write_file(elsewhere, "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n");
             fs::remove(log);
             fs::create_symlink(elsewhere, log);
         },
         "quelmark-batch: out/quelmark-batch.joblog is a symbolic link, not a job log of quelmark-batch", false},
        {"an older batch's options naming another variable",
         [&] {
             fs::remove(log + ".state");
             write_file(log + ".jobs", qmb::encode_jobs(jobs));
             write_file(log + ".options", qmb::encode_options(options) + "env=LD_PRELOAD=/nonexistent.so" + '\0');
         },
         "quelmark-batch: out/quelmark-batch.joblog.options holds no batch's options: the entry "
         "env=LD_PRELOAD=/nonexistent.so names a variable"},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir / "out");
        fs::remove(elsewhere);
        ASSERT_EQ(batch(dir.path(), {"--no-bar", "--quelmark", copier, "-o", "out", "in"}).status, 0);
        c.plant();
        const auto before = snapshot(dir.path());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--no-bar", "--retry-failed", "-o", "out"},
              std::vector<std::string>{"--status", "out/quelmark-batch.joblog"}}) {
            if (args[0] == "--status" && !c.status_refuses) continue;
            const RunResult run = batch(dir.path(), args);
            EXPECT_EQ(run.status, 2) << c.what << run.out << run.err;
            EXPECT_TRUE(run.err.starts_with(c.message)) << c.what << "\n" << run.err;
            EXPECT_EQ(snapshot(dir.path()), before) << c.what << " " << args[1];
        }
    }
    // A new batch refuses a job log that is a link, and writes nothing through it.
    cases[3].plant();
    const auto before = snapshot(dir.path());
    const RunResult batch_run = batch(dir.path(), {"--no-bar", "--quelmark", copier, "-o", "out", "in"});
    EXPECT_EQ(batch_run.status, 2) << batch_run.err;
    EXPECT_TRUE(batch_run.err.starts_with(cases[3].message)) << batch_run.err;
    EXPECT_EQ(snapshot(dir.path()), before);
}

// A job runner's record of a product that is not its job's is never kept:
// the state stays whole, and the product counts as not converted.
TEST(BatchFront, ARunnersRecordOfAnotherProductIsNotKept)
{
    TempDir dir;
    make_folder(dir / "in");
    write_file(dir / "in/a.bin", "product a\n");
    const std::string liar = script(dir.path(), "lying-runner",
                                    "#!/bin/bash\nname=/elsewhere.bin\n"
                                    "printf 'R 1 converted 0 short 10 %d 0\\n%s\\n\\n' ${#name} \"$name\"\n");
    const RunResult run =
        batch(dir.path(), {"--no-bar", "--quelmark", copying_converter(dir), "--job-runner", liar, "-o", "out", "in"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(has(run.err, "a job runner reported a product that is not in the batch (number 1, /elsewhere.bin)"))
        << run.err;
    EXPECT_TRUE(state_at(dir / "out/quelmark-batch.joblog").results.empty());
    const RunResult status = batch(dir.path(), {"--status", "out/quelmark-batch.joblog"});
    EXPECT_EQ(status.status, 1) << status.err;
    EXPECT_TRUE(has(status.out, "0 of 1 product converted, 0 failed, 1 not run yet")) << status.out;
}

// An fsync that a signal interrupts is made again: the commit goes through,
// never turned into a refusal.
TEST(BatchFront, AnInterruptedFsyncIsMadeAgain)
{
    for (const char* faults :
         {"fsync:4:quelmark-batch.joblog.state.new:1", "fsync:4:quelmark-batch.joblog.state.new:3"}) {
        SCOPED_TRACE(faults);
        TempDir dir;
        make_folder(dir / "in");
        write_file(dir / "in/a.bin", "product a\n");
        RunSetup setup;
        setup.faults = faults;
        const RunResult run =
            batch(dir.path(), {"--no-bar", "--quelmark", copying_converter(dir), "-o", "out", "in"}, setup);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(state_at(dir / "out/quelmark-batch.joblog").jobs.size(), 1u);
    }
}

// Every write, rename and fsync of a new batch and of a retry in turn fails
// (EIO) or kills the front end (SIGKILL), injected by strace. After each,
// the state is the previous batch's or the new one's, whole; every product
// it counts as converted has its table; --status says the same; a retry
// converts the rest; and no table is lost.
TEST(BatchFront, AFailureOrAKillAtAnyStepLeavesOneWholeState)
{
    const std::string strace = "/usr/bin/strace";
    if (!file_exists(strace)) GTEST_SKIP() << "needs strace to inject the failures";
    // The runners of a front end killed outright come here, to be waited for
    // before the next case.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto reap_orphans = [] {
        while (waitpid(-1, nullptr, 0) > 0) {}
    };
    TempDir dir;
    const std::string copier = copying_converter(dir), joblog = dir / "out/quelmark-batch.joblog";
    std::vector<qmb::Job> jobs_a, jobs_b;
    for (int k = 1; k <= 2; ++k) {
        for (auto [set, jobs] : {std::pair{"a", &jobs_a}, std::pair{"b", &jobs_b}}) {
            const std::string name = std::string(set) + std::to_string(k) + ".bin";
            make_folder(dir / ("in" + std::string(set)));
            write_file(dir / ("in" + std::string(set) + "/" + name), "product " + name + "\n");
            jobs->push_back({dir / ("in" + std::string(set) + "/" + name), dir / ("out/" + name + ".txt")});
        }
    }
    const auto check_tables = [&](const std::vector<qmb::Job>& jobs, const std::string& what) {
        for (const qmb::Job& job : jobs)
            EXPECT_TRUE(file_exists(job.table) && read_file(job.table) == read_file(job.product)) << what << job.table;
    };
    const auto check_whole = [&](const std::string& what) {
        reap_orphans();
        const qmb::State state = state_at(joblog);
        ASSERT_TRUE(state.jobs == jobs_a || state.jobs == jobs_b) << what;
        std::size_t converted = 0;
        for (const qmb::Result& r : qmb::last_results(state.jobs.size(), state.results)) {
            if (r.outcome != qmb::Outcome::converted) continue;
            ++converted;
            check_tables({state.jobs[r.seq - 1]}, what + ", counted converted: ");
        }
        const RunResult status = batch(dir.path(), {"--status", joblog});
        EXPECT_EQ(status.status, converted == state.jobs.size() ? 0 : 1) << what << status.out << status.err;
        EXPECT_TRUE(has(status.out, std::to_string(converted) + " of 2 products converted")) << what << status.out;
        const RunResult retry = batch(dir.path(), {"--no-bar", "--retry-failed", "--joblog", joblog});
        EXPECT_EQ(retry.status, 0) << what << retry.out << retry.err;
        check_tables(state.jobs, what + ", after a retry: ");
        check_tables(jobs_a, what + ", an older table: ");
    };
    struct Step {
        std::string what;
        std::function<void()> reset;
        std::vector<std::string> args;
    };
    const Step steps[] = {
        {"a new batch over the previous one",
         [&] {
             ASSERT_EQ(batch(dir.path(), {"--no-bar", "--quelmark", copier, "-o", "out", "ina"}).status, 0);
         },
         {"--no-bar", "--quelmark", copier, "-o", "out", "inb"}},
        {"a retry",
         [&] {
             fs::remove(dir / "out/b1.bin.txt");
             make_folder(dir / "out/b1.bin.txt");  // b1 fails: its table cannot be put in place
             ASSERT_EQ(batch(dir.path(), {"--no-bar", "--quelmark", copier, "-o", "out", "inb"}).status, 1);
             fs::remove(dir / "out/b1.bin.txt");
         },
         {"--no-bar", "--retry-failed", "-o", "out"}},
    };
    const std::string trace = dir / "trace";
    for (const Step& step : steps)
        for (const char* call : {"write", "rename", "fsync"})
            for (const char* fault : {"error=EIO", "signal=SIGKILL"})
                for (int n = 1; n < 200; ++n) {
                    const std::string what = step.what + ", " + call + " " + std::to_string(n) + " " + fault;
                    step.reset();
                    RunSetup setup;
                    setup.args = {"-o", trace,
                                  "-e", std::string("trace=") + call,
                                  "-e", std::string("inject=") + call + ":" + fault + ":when=" + std::to_string(n),
                                  "--", batch_exe};
                    setup.args.insert(setup.args.end(), step.args.begin(), step.args.end());
                    const RunResult run = qm::test::run_program(strace, dir.path(), setup);
                    const std::string traced = read_file(trace);
                    const bool injected = has(traced, "INJECTED") || has(traced, "+++ killed by SIGKILL +++");
                    EXPECT_TRUE(run.status == 0 || run.status == 1 || injected) << what << run.out << run.err;
                    check_whole(what);
                    if (!injected) break;
                }
}

// A job log whose last line an append cut short (a full disk, a stop) is
// cut back to its whole lines before a retry appends to it; one that cannot
// be read back (its second read fails: the first reads its header) is
// refused as it is, never appended after.
TEST(BatchFront, ATornJobLogLineIsCutBackByTheNextRetry)
{
    struct Case {
        const char* what;
        std::optional<std::string> faults;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {"cut back", std::nullopt, 1, ""},
        {"unreadable", "pread:5:quelmark-batch.joblog:-1:1", 2,
         "quelmark-batch: cannot cut the torn last line of the job log out/quelmark-batch.joblog: Input/output "
         "error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        make_folder(dir / "in");
        write_file(dir / "in/a.bin", product_bytes(1));
        make_folder(dir / "out/b.bin.txt");  // b fails: the retry runs it again
        write_file(dir / "in/b.bin", product_bytes(2));
        const RunResult first = batch(dir.path(), {"--no-bar", "-o", "out", "in"});
        ASSERT_EQ(first.status, 1) << first.err;
        const std::string joblog = dir / "out/quelmark-batch.joblog";
        const std::string whole = read_file(joblog);
        ASSERT_TRUE(whole.ends_with("\n")) << whole;
        const std::string torn = whole + "2\t:\t1700000000.000\t     0.5";
        write_file(joblog, torn);
        RunSetup setup;
        setup.faults = c.faults;
        const RunResult retry = batch(dir.path(), {"--no-bar", "--retry-failed", "-o", "out"}, setup);
        EXPECT_EQ(retry.status, c.status) << retry.err;
        const std::string after = read_file(joblog);
        if (c.status == 2) {
            EXPECT_EQ(retry.err, c.said);
            EXPECT_EQ(after, torn);
        } else {
            EXPECT_TRUE(after.starts_with(whole) && after.size() > whole.size() && !has(after, "1700000000.000"))
                << after;
        }
    }
}

// A record that cannot be appended to the state (its file system
// full) fails the batch, though the table is in place: the batch's files
// do not count the product as converted, and a retry converts it again.
// The first conversion fills the file system; the records of 150 products
// then need a page of the file that it no longer gets.
TEST(BatchFront, ALostRecordFailsTheBatch)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs: needs root";
    TempDir dir;
    make_folder(dir / "in");
    for (int k = 1; k <= 150; ++k) write_file(dir / ("in/p" + std::to_string(k)), "");
    const std::string filling =
        script(dir.path(), "filling-quelmark",
               "#!/bin/bash\nread -r p; read -r t; read -r n; t=${t#\\'}; t=${t%\\'}\n"
               "[[ -e $FULL/filler ]] || dd if=/dev/zero of=\"$FULL/filler\" bs=64k > /dev/null 2>&1\n"
               "echo table > \"$t\"\n");
    const RunResult run = in_mount_namespace(dir,
                                             "mkdir full && mount -t tmpfs -o size=1m tmpfs full || exit 90\n"
                                             "export FULL=$PWD/full\n\"$B\" --no-bar --quelmark " +
                                                 filling +
                                                 " --joblog full/j -o out in\necho \"status $?\"\n"
                                                 "\"$B\" --status full/j > /dev/null; echo \"status $?\"\n");
    EXPECT_TRUE(has(run.out, "150 of 150 products converted\n")) << run.out;
    EXPECT_TRUE(has(run.out,
                    "records of this run could not be written (see above); convert those products again "
                    "with: "))
        << run.out;
    EXPECT_TRUE(has(run.out, "status 1\nstatus 1\n")) << run.out << run.err;
    EXPECT_TRUE(has(run.err, "cannot record results in full/j.state: No space left on device")) << run.err;
    EXPECT_EQ(read_file(dir / "out/p150.txt"), "table\n");
}

// Standard output that cannot be written is said on standard error; what
// prints nothing but it (--help, --version, --status) fails with status 2,
// and a batch keeps the status of its conversions.
TEST(BatchFront, StandardOutputThatCannotBeWrittenIsSaid)
{
    TempDir dir;
    make_folder(dir / "in");
    write_file(dir / "in/a.bin", product_bytes(1));
    struct Row {
        std::vector<std::string> args;
        int status;
    };
    const Row rows[] = {
        {{"--no-bar", "-o", "out", "in/a.bin"}, 0},
        {{"--status", "out/quelmark-batch.joblog"}, 2},
        {{"--help"}, 2},
        {{"-h"}, 2},
        {{"--version"}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        RunSetup setup;
        setup.stdout_path = "/dev/full";
        const RunResult run = batch(dir.path(), row.args, setup);
        EXPECT_EQ(run.status, row.status) << run.err;
        EXPECT_EQ(run.err, "quelmark-batch: cannot write to standard output: No space left on device\n");
    }
    EXPECT_EQ(read_file(dir / "out/a.bin.txt"), expected_table(product_bytes(1)));
}

TEST(BatchFront, MessagesShowNoStrayDotInPaths)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs: needs root";
    TempDir dir;
    make_folder(dir / "in");
    write_file(dir / "in/a.bin", product_bytes(1));
    write_file(dir / "file", "not a folder");
    const RunResult run = in_mount_namespace(dir, R"(
mkdir ro && mount -t tmpfs tmpfs ro && mkdir ro/out && mount -o remount,ro ro || exit 90
"$B" --no-bar -o ro/out --joblog log/j in/a.bin >&2; echo "status $?"
"$B" --no-bar -o ro/out in/a.bin >&2; echo "status $?"
"$B" --no-bar -o file/out in/a.bin >&2; echo "status $?"
"$B" --no-bar -o ./in/./sub/. ./in/./a.bin >&2; echo "status $?"
)");
    EXPECT_EQ(run.out, "status 1\nstatus 2\nstatus 2\nstatus 0\n") << run.err;
    EXPECT_TRUE(has(run.err, "Read-only file system")) << run.err;
    EXPECT_TRUE(has(run.err, "Not a directory")) << run.err;
    EXPECT_FALSE(has(run.err, "/./") || has(run.err, "/.:") || has(run.err, "/. ")) << run.err;
    EXPECT_TRUE(file_exists(dir / "in/sub/a.bin.txt"));
}

// --- As an ordinary user -----------------------------------------------------

// Runs `commands` with bash in `dir` as an ordinary user: nobody's ids
// (65534) when the tests run as root, who passes every permission check,
// else the tests' own. `dir` and what is in it become that user's; B is
// quelmark-batch, copied with its job runner and quelmark into dir/bin, where
// that user may run them.
RunResult as_ordinary_user(const TempDir& dir, const std::string& commands)
{
    make_folder(dir / "bin");
    for (const std::string& program : {batch_exe, runner_exe, quelmark_exe})
        fs::copy_file(program, dir / "bin" / fs::path(program).filename());
    RunSetup setup;
    setup.env = {{"B", dir / "bin/quelmark-batch"}, {"QUELMARK", ""}, {"QUELMARK_BATCH_JOB", ""}};
    setup.args = {"-c", "set -u\n" + commands};
    if (geteuid() != 0) return qm::test::run_program("/bin/bash", dir.path(), setup);
    const uid_t nobody = 65534;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
    EXPECT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
    setup.args.insert(setup.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash"});
    return qm::test::run_program("/usr/bin/setpriv", dir.path(), setup);
}

TEST(BatchFront, AsAnOrdinaryUser)
{
    struct Case {
        const char* what;
        std::string commands;
        std::string out;
        std::string said;  // on standard error, WORK standing for the folder
    };
    const Case cases[] = {
        {"its files are its own, made under its umask",
         R"(umask 027
"$B" --no-bar -o out in > /dev/null; echo "status $?"
stat -c %a out/quelmark-batch.joblog out/a.bin.txt
[[ -O out/quelmark-batch.joblog ]] && echo "its own"
"$B" --no-bar --retry-failed -o out > retry; echo "status $?"; head -n 1 retry)",
         "status 0\n640\n640\nits own\nstatus 0\nquelmark-batch: ran 0 conversions; 1 of 1 product converted\n", ""},
        {"-o a folder it may not write",
         R"(mkdir locked && chmod 555 locked
"$B" --no-bar -o locked in; echo "status $?"; ls -A locked)",
         "status 2\n", "locked/quelmark-batch.joblog: Permission denied\n"},
        {"-o a folder it may not write, the job log elsewhere",
         R"(mkdir tables && echo older > tables/a.bin.txt && chmod 555 tables
"$B" --no-bar --joblog j -o tables in > /dev/null; echo "status $?"; ls -A tables; cat tables/a.bin.txt)",
         "status 1\na.bin.txt\nolder\n",
         "quelmark-batch: WORK/in/a.bin: cannot make a folder in WORK/tables: Permission denied\n"},
        {"a dead run's private folder it cannot read",
         R"(dead=out/.quelmark-batch.12.34.host
mkdir -p $dead/inner && : > $dead/inner/x && chmod 0 $dead/inner
"$B" --no-bar -o out in > /dev/null; echo "status $?"; [[ -s out/a.bin.txt ]] && echo converted)",
         "status 0\nconverted\n",
         "quelmark-batch: cannot remove WORK/out/.quelmark-batch.12.34.host: Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        make_folder(dir / "in");
        write_file(dir / "in/a.bin", product_bytes(1));
        const RunResult run = as_ordinary_user(dir, c.commands);
        EXPECT_EQ(run.out, c.out) << run.err;
        std::string said = c.said;
        for (auto at = said.find("WORK"); at != std::string::npos; at = said.find("WORK"))
            said.replace(at, 4, dir.path());
        EXPECT_TRUE(said.empty() ? run.err.empty() : has(run.err, said)) << run.err;
    }
}

// --- A retry and a Slurm task use the batch's own programs ------------------

TEST(BatchFront, ARetryUsesTheBatchsQuelmarkAndJobRunner)
{
    TempDir dir;
    make_folder(dir / "in");
    make_folder(dir / "tools");
    make_folder(dir / "alone");
    fs::copy_file(quelmark_exe, dir / "tools/my-quelmark");
    fs::copy_file(runner_exe, dir / "tools/my-runner");
    fs::copy_file(batch_exe, dir / "alone/quelmark-batch");  // nothing beside it
    write_file(dir / "in/a.bin", product_bytes(1));
    make_folder(dir / "in/b.bin.txt");  // the table cannot be put in place
    write_file(dir / "in/b.bin", product_bytes(2));
    RunSetup setup;
    setup.env = {{"PATH", "/usr/bin:/bin"}, {"QUELMARK", ""}, {"QUELMARK_BATCH_JOB", ""}};
    const RunResult run = batch(
        dir.path(),
        {"--no-bar", "--quelmark", "tools/my-quelmark", "--job-runner", "tools/my-runner", "in/a.bin", "in/b.bin"},
        setup);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string prefix = "convert only these with: ";
    const auto at = run.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string retry_line = run.out.substr(at + prefix.size(), run.out.find('\n', at) - at - prefix.size());
    EXPECT_EQ(retry_line, batch_exe + " --retry-failed --joblog quelmark-batch.joblog");

    fs::remove(dir / "in/b.bin.txt");
    RunSetup alone = setup;
    alone.args = {"--no-bar", "--retry-failed", "--joblog", "quelmark-batch.joblog"};
    const RunResult retry = qm::test::run_program(dir / "alone/quelmark-batch", dir.path(), alone);
    EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
    EXPECT_TRUE(has(retry.out, "ran 1 conversion; 2 of 2 products converted")) << retry.out;
    const qmb::BatchOptions options = state_at(dir / "quelmark-batch.joblog").options;
    EXPECT_EQ(options.quelmark, dir / "tools/my-quelmark");
    EXPECT_EQ(options.runner, dir / "tools/my-runner");

    const RunResult array = batch(dir.path(),
                                  {"--quelmark", "tools/my-quelmark", "--job-runner", "tools/my-runner",
                                   "--slurm-array", "2", "-o", "array", "in/a.bin", "in/b.bin"},
                                  setup);
    EXPECT_EQ(array.status, 0) << array.err;
    // Each task takes the array's options when it runs.
    const qmb::BatchOptions array_options = state_at(dir / "array/quelmark-batch.joblog").options;
    EXPECT_EQ(array_options.quelmark, dir / "tools/my-quelmark");
    EXPECT_EQ(array_options.runner, dir / "tools/my-runner");
}

// --- A Slurm job array: its size, its tasks and its status ------------------

// A PATH whose scontrol prints `config` and exits with `status`.
RunSetup with_scontrol(const TempDir& dir, const std::string& config, int status)
{
    make_folder(dir / "slurm-bin");
    script(dir / "slurm-bin", "scontrol",
           "#!/bin/sh\nprintf '%s' '" + config + "'\nexit " + std::to_string(status) + "\n");
    RunSetup setup;
    setup.env = {{"PATH", dir / "slurm-bin:/usr/bin:/bin"}};
    return setup;
}

TEST(BatchFront, ASlurmArrayStaysWithinTheClustersLimit)
{
    TempDir dir;
    make_folder(dir / "in");
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        write_file(dir / ("in/" + std::string(name)), product_bytes(1));
    const std::string max2 = "MaxArraySize            = 2\nMaxJobCount = 10000\n";
    struct Case {
        std::string config;
        int scontrol_status;
        std::vector<std::string> args;
        int status;
        std::string said;   // on standard output (0) or error (2)
        std::string array;  // the script's --array, when written
    };
    const Case cases[] = {
        {max2,
         0,
         {"--slurm-array", "2"},
         0,
         "at most 2 array tasks on this cluster (MaxArraySize = 2, from scontrol "
         "show config)",
         "0-1"},
        {max2,
         0,
         {"--slurm-array=3"},
         2,
         "--slurm-array 3: more array tasks than the cluster takes, at most 2 "
         "(MaxArraySize = 2, from scontrol show config); nothing was written",
         ""},
        {max2, 0, {"--slurm-array"}, 0, "1 array task over 3 products", "0-0"},
        {"MaxArraySize = 0\n",
         0,
         {"--slurm-array", "auto"},
         2,
         "this cluster runs no job arrays (MaxArraySize = 0",
         ""},
        {"",
         1,
         {"--slurm-array", "3"},
         0,
         "at most 1001 array tasks on this cluster (Slurm's default MaxArraySize, 1001, assumed because scontrol "
         "show config ended with exit status 1)",
         "0-2"},
        {"NoSuchLine = 1\n",
         0,
         {"--slurm-array", "2"},
         0,
         "assumed because scontrol show config gave no MaxArraySize",
         "0-1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = "out" + std::to_string(++n);
        std::vector<std::string> args = c.args;
        for (const std::string& arg : {std::string("-o"), out, std::string("in")}) args.push_back(arg);
        const RunSetup setup = with_scontrol(dir, c.config, c.scontrol_status);
        const auto before = snapshot(dir.path());
        const RunResult run = batch(dir.path(), args, setup);
        EXPECT_EQ(run.status, c.status) << out << run.out << run.err;
        EXPECT_TRUE(has(c.status == 0 ? run.out : run.err, c.said)) << out << run.out << run.err;
        if (c.status != 0) {
            EXPECT_EQ(snapshot(dir.path()), before) << out;
            continue;
        }
        const std::string text = read_file(dir / (out + "/quelmark-batch.joblog.sbatch"));
        EXPECT_TRUE(has(text, "\n#SBATCH --array=" + c.array + "\n")) << text;
    }
}

// An scontrol that prints its answer, closes its output and then waits for
// a child of its own that never ends by itself; the child's pid goes to
// MARKS/sleeper once the output is closed. Without a signal the batch goes
// on with Slurm's default limit once scontrol's time is up; a stop signal
// ends it at once with nothing written. Either way scontrol's child is
// killed with it.
TEST(BatchFront, AnScontrolThatDoesNotEndIsKilledWithItsGroup)
{
    const struct {
        const char* what;
        int signal;  // sent once scontrol's output is closed; 0: none
    } cases[] = {{"the deadline", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, marks;
        write_file(dir / "a.bin", product_bytes(1));
        make_folder(dir / "slurm-bin");
        script(dir / "slurm-bin", "scontrol", R"(#!/bin/sh
echo "MaxArraySize = 4"
exec >&-
sleep 600 &
echo $! > "$MARKS/sleeper.$$" && mv "$MARKS/sleeper.$$" "$MARKS/sleeper"
wait
)");
        RunSetup setup;
        setup.env = {{"PATH", dir / "slurm-bin:/usr/bin:/bin"}, {"MARKS", marks.path()}};
        setup.args = {"--slurm-array", "auto", "-o", "out", "a.bin"};
        const auto before = names_in(dir.path());
        qm::test::Running running = qm::test::start_program(batch_exe, dir.path(), setup);
        ASSERT_TRUE(wait_for_file(marks / "sleeper"));
        const pid_t sleeper = std::stoi(read_file(marks / "sleeper"));
        ASSERT_GT(sleeper, 1);
        if (c.signal != 0) kill(running.pid, c.signal);
        const bool ended = ends_in_time(running.pid);
        const bool sleeper_ended = ends_soon(sleeper);
        if (!sleeper_ended) kill(sleeper, SIGKILL);  // lets scontrol, and with it the batch, end
        EXPECT_TRUE(ended) << "the batch waited for scontrol to end";
        EXPECT_TRUE(sleeper_ended) << "scontrol's child was left running";
        const RunResult run = qm::test::finish_quelmark(running);
        if (c.signal != 0) {
            EXPECT_EQ(run.status, 128 + c.signal) << run.out << run.err;
            EXPECT_EQ(run.err,
                      "quelmark-batch: stopped while asking scontrol for the cluster's limit; nothing was written\n");
            EXPECT_EQ(names_in(dir.path()), before);
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(has(run.out,
                        "at most 1001 array tasks on this cluster (Slurm's default MaxArraySize, 1001, assumed because "
                        "scontrol show config did not end within " +
                            std::to_string(scontrol_seconds) + " seconds and was killed)\n"))
            << run.out;
        EXPECT_TRUE(file_exists(dir / "out/quelmark-batch.joblog.sbatch"));
    }
}

// An automatic number of tasks that leaves idle CPUs of the default
// partition unused says so, with the number that would use them; a number
// given, or a sinfo that tells nothing, says nothing of it.
TEST(BatchFront, AnAutomaticArraySaysWhenItLeavesIdleCpus)
{
    TempDir dir;
    make_folder(dir / "in");
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        write_file(dir / ("in/" + std::string(name)), product_bytes(1));
    const RunSetup setup = with_scontrol(dir, "MaxArraySize = 1001\n", 0);
    const std::string note = "quelmark-batch: 1 array task of 2 CPUs uses 2 of the 16 idle CPUs of partition "
                             "quelmarktest (from sinfo); --slurm-array 3 would use 6\n";
    struct Case {
        std::string sinfo;  // the stand-in's output; "fails": it ends with status 1
        std::vector<std::string> args;
        bool said;
    };
    const Case cases[] = {
        {"other 0/64/0/64\nquelmarktest* 2/16/0/18\n", {"--slurm-array", "-j", "2"}, true},
        {"other 0/64/0/64\nquelmarktest* 2/16/0/18\n", {"--slurm-array", "1", "-j", "2"}, false},
        {"quelmarktest* 2/2/0/4\n", {"--slurm-array", "-j", "2"}, false},
        {"fails", {"--slurm-array", "-j", "2"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sinfo + " " + testing::PrintToString(c.args));
        script(dir / "slurm-bin", "sinfo",
               c.sinfo == "fails" ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\nprintf '%s' '" + c.sinfo + "'\n");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "out", "in"});
        const RunResult r = batch(dir.path(), args, setup);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(has(r.out, note), c.said) << r.out;
        EXPECT_EQ(has(r.out, "idle"), c.said) << r.out;
    }
}

// The tasks' folder is made, or taken when it is one; anything else under
// its name (a file, a link, even to a folder) is not written through.
TEST(BatchFront, AnArraysTasksFolderIsAFolderOfItsOwn)
{
    TempDir dir;
    make_folder(dir / "in");
    write_file(dir / "in/a.bin", product_bytes(1));
    make_folder(dir / "elsewhere");
    const RunSetup setup = with_scontrol(dir, "MaxArraySize = 4\n", 0);
    struct Case {
        std::string planted;  // what stands under the folder's name: "", "folder", "file", "link"
        int status;
    };
    for (const Case& c : {Case{"", 0}, Case{"folder", 0}, Case{"file", 2}, Case{"link", 2}}) {
        SCOPED_TRACE(c.planted);
        fs::remove_all(dir / "out");
        make_folder(dir / "out");
        const std::string tasks = dir / "out/quelmark-batch.joblog.tasks";
        if (c.planted == "folder") make_folder(tasks);
        if (c.planted == "file") write_file(tasks, "");
        if (c.planted == "link") fs::create_directory_symlink(dir / "elsewhere", tasks);
        const RunResult r = batch(dir.path(), {"--slurm-array", "1", "-o", "out", "in"}, setup);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(tasks))) << r.err;
            continue;
        }
        EXPECT_EQ(r.err,
                  "quelmark-batch: cannot make the tasks' folder " + tasks +
                      ": something else is there under its name; the array's state is written: write the "
                      "array again, or submit no task of it\n");
        EXPECT_FALSE(file_exists(dir / "out/quelmark-batch.joblog.sbatch"));
    }
    EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{});
}

TEST(BatchFront, SlurmTasksAndTheArraysStatus)
{
    TempDir dir;
    make_folder(dir / "in");
    write_file(dir / "in/a.bin", product_bytes(1));
    write_file(dir / "in/b.bin", product_bytes(2));
    make_folder(dir / "array/b.bin.txt");  // task 1's product cannot be put in place
    RunSetup setup = with_scontrol(dir, "MaxArraySize = 4\n", 0);
    setup.env.emplace_back("QUELMARK", quelmark_exe);
    setup.env.emplace_back("QUELMARK_BATCH_JOB", runner_exe);
    const RunResult array = batch(dir.path(), {"--slurm-array", "2", "-o", "array", "in"}, setup);
    ASSERT_EQ(array.status, 0) << array.err;
    const std::string status_command = batch_exe + " --status array/quelmark-batch.joblog";
    EXPECT_TRUE(has(array.out, "converts only what failed: " + status_command + "\n")) << array.out;

    // The tasks as the script runs them.
    const auto run_task = [&](int k, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--retry-failed", "--no-bar", "--joblog",
                                         "array/quelmark-batch.joblog.tasks/task" + std::to_string(k)};
        args.insert(args.end(), more.begin(), more.end());
        return batch(dir.path(), args, setup);
    };
    const std::string rerun_1 = "sbatch --array=1 array/quelmark-batch.joblog.sbatch";
    EXPECT_EQ(run_task(0).status, 0);
    const RunResult failed = run_task(1);
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_TRUE(has(failed.out, "after fixing the cause, convert only these with: " + rerun_1 + "\n")) << failed.out;
    EXPECT_FALSE(has(failed.out, "--retry-failed")) << failed.out;

    const RunResult status = batch(dir.path(), {"--status", "array/quelmark-batch.joblog"}, setup);
    EXPECT_EQ(status.status, 1) << status.err;
    EXPECT_EQ(status.err, "");
    EXPECT_TRUE(has(status.out, "1 of 2 products converted, 1 failed, 0 not run yet\n")) << status.out;
    EXPECT_TRUE(has(status.out, "1 failed, in task 1:\n  task 1: " + dir.path() + "/in/b.bin: ")) << status.out;
    EXPECT_TRUE(has(status.out, "convert only what failed with: sbatch --array=1 array/quelmark-batch.joblog.sbatch\n"))
        << status.out;

    // A task with nothing left ends before it looks for its programs.
    const RunResult done = run_task(0, {"--job-runner", dir / "no-such-runner"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(done.out.starts_with("quelmark-batch: ran 0 conversions; 1 of 1 product converted\n")) << done.out;
    fs::remove(dir / "array/b.bin.txt");
    EXPECT_EQ(run_task(1).status, 0);
    const RunResult all = batch(dir.path(), {"--status", "array/quelmark-batch.joblog"}, setup);
    EXPECT_EQ(all.status, 0) << all.out;
    EXPECT_TRUE(has(all.out, "2 of 2 products converted, 0 failed, 0 not run yet\n")) << all.out;
    EXPECT_EQ(batch(dir.path(), {"--status", "array/none.joblog"}, setup).status, 2);
    // Beside the tables, the array's own files; the tasks' are in one folder.
    EXPECT_EQ(
        names_in(dir / "array"),
        (std::vector<std::string>{"a.bin.txt", "b.bin.txt", "quelmark-batch.joblog", "quelmark-batch.joblog.sbatch",
                                  "quelmark-batch.joblog.state", "quelmark-batch.joblog.tasks"}));
    EXPECT_EQ(names_in(dir / "array/quelmark-batch.joblog.tasks"),
              (std::vector<std::string>{"task0", "task0.state", "task1", "task1.state"}));
}

// --- A product path of 4091 bytes, whose table's path has 4095 -------------

TEST(BatchFront, ALongestPathConverts)
{
    TempDir dir;
    std::string folder = dir.path();
    while (folder.size() + 1 + 255 < 4091 - 20) {
        folder += "/" + std::string(200, 'd');
        make_folder(folder);
    }
    const std::string product = folder + "/" + std::string(4091 - folder.size() - 1, 'p');
    ASSERT_EQ(product.size(), 4091u);
    write_file(product, product_bytes(1));
    const RunResult run = batch(dir.path(), {"--no-bar", product});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file(product + ".txt"), expected_table(product_bytes(1)));
}

// --- The progress line escapes names as the summary does -------------------

TEST(BatchFront, TheProgressLineEscapesNames)
{
    TempDir dir;
    make_folder(dir / "in");
    const std::string name = "p\033]0;title\007\033[2J.bin";
    write_file(dir / ("in/" + name), product_bytes(1));
    RunSetup setup;
    setup.terminal = true;  // the progress line is on by default
    const RunResult run = batch(dir.path(), {"-o", "out", "in"}, setup);
    EXPECT_EQ(run.status, 0) << run.terminal;
    EXPECT_TRUE(has(run.terminal, "quelmark-batch: 1 of 1 (100%) $'p\\e]0;title\\a\\e[2J.bin'")) << run.terminal;
    EXPECT_FALSE(has(run.terminal, "\033]")) << run.terminal;
    EXPECT_FALSE(has(run.terminal, "\033[2J")) << run.terminal;
}

// --- Many products, named three ways ----------------------------------------

TEST(BatchFront, ManyProductsAsArgumentsInAListAndInAFolder)
{
    TempDir dir;
    make_folder(dir / "in");
    // A converter that writes an empty table: the tool's own work is tested.
    const std::string empty_converter = script(dir.path(), "empty-converter", R"(#!/bin/bash
IFS= read -r product; IFS= read -r table
table=${table#\'}; table=${table%\'}
: > "$table"
)");
    const int count = 300;
    std::vector<std::string> names;
    std::string list;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "in/p%04d\n.bin", i);  // a line feed in every name
        names.push_back(name);
        list += std::string(name) + '\0';
        write_file(dir / name, "x");
    }
    write_file(dir / "list", list);
    struct Way {
        const char* what;
        std::vector<std::string> args;
        RunSetup setup;
    };
    std::vector<Way> ways = {
        {"as arguments", names, {}},
        {"in a list", {"--files-from", "list"}, {}},
        {"from standard input", {"--files-from", "-"}, {}},
        {"in a folder", {"in"}, {}},
    };
    ways[2].setup.input = list;
    for (Way& way : ways) {
        SCOPED_TRACE(way.what);
        fs::remove_all(dir / "out");
        std::vector<std::string> args = {"--no-bar", "--quelmark", empty_converter, "-o", "out"};
        args.insert(args.end(), way.args.begin(), way.args.end());
        const RunResult run = batch(dir.path(), args, way.setup);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(has(run.out, "ran 300 conversions; 300 of 300 products converted")) << run.out;
        std::vector<qmb::Job> jobs;
        jobs.reserve(names.size());
        for (const std::string& name : names)
            jobs.push_back({dir.path() + "/" + name, dir.path() + "/out/" + name.substr(3) + ".txt"});
        EXPECT_EQ(state_at(dir / "out/quelmark-batch.joblog").jobs, jobs);
        EXPECT_EQ(names_in(dir / "out").size(), std::size_t(count) + 2);
    }
    write_file(dir / "empty list", "");
    const RunResult none = batch(dir.path(), {"--no-bar", "--files-from", "/dev/null", "--files-from", "empty list"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "quelmark-batch: no products named in --files-from /dev/null --files-from empty list\n");
}

// --- Keeping tables up to date ---------------------------------------------

// The tables' identities (inode and modification time) in `folder`: a
// table put in place again gets a new inode.
std::map<std::string, std::string> table_identities(const std::string& folder)
{
    std::map<std::string, std::string> ids;
    if (!fs::exists(folder)) return ids;
    for (const auto& entry : fs::directory_iterator(folder)) {
        struct stat st {};
        if (entry.path().extension() != ".txt" || ::stat(entry.path().c_str(), &st) != 0) continue;
        ids[entry.path().filename().string()] = std::to_string(st.st_ino) + "." + std::to_string(st.st_mtim.tv_sec) +
            "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return ids;
}

// The tables of `before` whose identity changed in `after`, or that are new.
std::vector<std::string> remade(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after)
{
    std::vector<std::string> names;
    for (const auto& [name, id] : after)
        if (!before.contains(name) || before.at(name) != id) names.push_back(name);
    return names;
}

// --update over a folder, step by step as a timer would run it: each step
// changes something, then runs the batch and says which tables it must
// make again and how its summary begins.
TEST(BatchFront, UpdateConvertsOnlyWhatIsNotUpToDate)
{
    TempDir dir;
    make_folder(dir / "in");
    make_folder(dir / "saved");
    for (const char* name : {"a", "b", "c"})
        write_file(dir / ("in/" + std::string(name) + ".bin"), name + std::string("\n"));
    // A job runner that notes each start, then runs the real one.
    const std::string starts = dir / "runner-starts";
    const std::string runner =
        script(dir.path(), "noting-runner", "#!/bin/bash\necho >> '" + starts + "'\nexec " + runner_exe + " \"$@\"\n");
    const std::string copier = copying_converter(dir);
    struct Step {
        std::string what;
        std::function<void()> change;
        std::vector<std::pair<std::string, std::string>> env;
        std::string first_line;
        std::vector<std::string> remade;
    };
    const auto run_shell = [&](const std::string& command) {
        RunSetup setup;
        setup.args = {"-c", command};
        ASSERT_EQ(qm::test::run_program("/bin/bash", dir.path(), setup).status, 0) << command;
    };
    const Step steps[] = {
        {"the first run", [] {}, {}, "3 conversions; 3 products converted", {"a.bin.txt", "b.bin.txt", "c.bin.txt"}},
        {"nothing changed", [] {}, {}, "0 conversions; 3 products up to date", {}},
        {"one product newer",
         [&] { run_shell("echo a2 > in/a.bin"); },
         {},
         "1 conversion; 1 product converted, 2 up to date",
         {"a.bin.txt"}},
        {"one restored with an older time, another inode",
         [&] {
             run_shell(
                 "echo b2 > saved/b.bin && touch -d 2001-01-01 saved/b.bin && rm in/b.bin && cp -p saved/b.bin in/");
         },
         {},
         "1 conversion; 1 product converted, 2 up to date",
         {"b.bin.txt"}},
        {"one restored with its time, another size",
         [&] { run_shell("t=$(stat -c %y in/c.bin) && echo c-longer > in/c.bin && touch -d \"$t\" in/c.bin"); },
         {},
         "1 conversion; 1 product converted, 2 up to date",
         {"c.bin.txt"}},
        {"one table edited by hand",
         [&] { run_shell("echo edited >> out/a.bin.txt"); },
         {},
         "1 conversion; 1 product converted, 2 up to date",
         {"a.bin.txt"}},
        {"other options",
         [] {},
         {{"QUELMARK_OPTIONS", "-q"}},
         "3 conversions; 3 products converted",
         {"a.bin.txt", "b.bin.txt", "c.bin.txt"}},
        {"the same options again", [] {}, {{"QUELMARK_OPTIONS", "-q"}}, "0 conversions; 3 products up to date", {}},
        {"a table made before, newer than its product",
         [&] { run_shell("echo d > in/d.bin && touch -d 2001-01-01 in/d.bin && echo 'a table' > out/d.bin.txt"); },
         {{"QUELMARK_OPTIONS", "-q"}},
         "0 conversions; 4 products up to date (1 by their time alone: the batch had no record of them)",
         {}},
        {"one product gone",
         [&] { run_shell("rm in/a.bin"); },
         {{"QUELMARK_OPTIONS", "-q"}},
         "0 conversions; 3 products up to date, 1 gone",
         {}},
    };
    for (const Step& step : steps) {
        step.change();
        const auto before = table_identities(dir / "out");
        const std::string state_before = file_exists(dir / "out/quelmark-batch.joblog.state")
            ? read_file(dir / "out/quelmark-batch.joblog.state")
            : "";
        const std::string starts_before = file_exists(starts) ? read_file(starts) : "";
        RunSetup setup;
        setup.env = step.env;
        const RunResult run =
            batch(dir.path(), {"--no-bar", "--update", "--quelmark", copier, "--job-runner", runner, "-o", "out", "in"},
                  setup);
        EXPECT_EQ(run.status, 0) << step.what << run.out << run.err;
        EXPECT_TRUE(run.out.starts_with("quelmark-batch: " + step.first_line + "\n")) << step.what << "\n" << run.out;
        EXPECT_EQ(remade(before, table_identities(dir / "out")), step.remade) << step.what;
        for (const std::string& name : step.remade)
            EXPECT_EQ(read_file(dir / ("out/" + name)), read_file(dir / ("in/" + name.substr(0, name.size() - 4))));
        if (step.remade.empty()) {
            EXPECT_EQ(file_exists(starts) ? read_file(starts) : "", starts_before) << step.what << ": a runner ran";
            if (step.what == "nothing changed") {
                EXPECT_EQ(read_file(dir / "out/quelmark-batch.joblog.state"), state_before) << "the state was written";
            }
        }
    }
    EXPECT_TRUE(has(read_file(dir / "out/a.bin.txt"), "a2")) << "a gone product's table is kept";
    const RunResult status = batch(dir.path(), {"--status", "out/quelmark-batch.joblog"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_TRUE(has(status.out, "3 of 3 products converted, 0 failed, 0 not run yet")) << status.out;
}

// A broken product that is deleted stops failing every retry once the
// retry is told to forget the products that are gone.
TEST(BatchFront, ARetryForgetsTheProductsThatAreGone)
{
    TempDir dir;
    make_folder(dir / "in");
    write_file(dir / "in/a.bin", product_bytes(1, 6769253));
    write_file(dir / "in/broken.bin", product_bytes(2, 100));
    ASSERT_EQ(batch(dir.path(), {"--no-bar", "--strict", "-o", "out", "in"}).status, 1);
    fs::remove(dir / "in/broken.bin");
    const RunResult failing = batch(dir.path(), {"--no-bar", "--retry-failed", "-o", "out"});
    EXPECT_EQ(failing.status, 1);
    EXPECT_TRUE(has(failing.out, "broken.bin: no such product")) << failing.out;
    const RunResult forgot = batch(dir.path(), {"--no-bar", "--retry-failed", "--forget-gone", "-o", "out"});
    EXPECT_EQ(forgot.status, 0) << forgot.out << forgot.err;
    EXPECT_EQ(forgot.out,
              "quelmark-batch: 1 product gone since the last batch, its record dropped and its table kept: " +
                  dir / "in/broken.bin\nquelmark-batch: ran 0 conversions; 1 of 1 product converted\n");
    EXPECT_EQ(batch(dir.path(), {"--status", "out/quelmark-batch.joblog"}).status, 0);
}

// A job array of an --update batch holds only what is not up to date; with
// nothing to convert it writes no script.
TEST(BatchFront, AnUpdateJobArrayHoldsOnlyWhatIsNotUpToDate)
{
    TempDir dir;
    make_folder(dir / "in");
    for (int k = 0; k < 50; ++k) {
        const std::string name = std::string("p").append(std::to_string(k));
        write_file(dir / ("in/" + name + ".bin"), name);
    }
    RunSetup setup = with_scontrol(dir, "MaxArraySize = 4\n", 0);
    setup.env.emplace_back("QUELMARK_BATCH_JOB", runner_exe);
    const std::string copier = copying_converter(dir);
    ASSERT_EQ(batch(dir.path(), {"--no-bar", "--update", "--quelmark", copier, "-o", "out", "in"}, setup).status, 0);

    const RunResult nothing =
        batch(dir.path(), {"--update", "--slurm-array", "2", "--quelmark", copier, "-o", "out", "in"}, setup);
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(nothing.out,
              "quelmark-batch: 0 conversions; 50 products up to date\n"
              "quelmark-batch: nothing to convert, so no job array was written\n");
    EXPECT_FALSE(file_exists(dir / "out/quelmark-batch.joblog.sbatch"));

    write_file(dir / "in/p7.bin", "p7 again");
    write_file(dir / "in/p30.bin", "p30 again");
    const RunResult array =
        batch(dir.path(), {"--update", "--slurm-array", "2", "--quelmark", copier, "-o", "out", "in"}, setup);
    ASSERT_EQ(array.status, 0) << array.err;
    EXPECT_TRUE(has(array.out, "wrote " + dir / "out/quelmark-batch.joblog.sbatch: 2 array tasks over 2 products"))
        << array.out;
    const RunResult waiting = batch(dir.path(), {"--status", "out/quelmark-batch.joblog"}, setup);
    EXPECT_TRUE(has(waiting.out, "48 of 50 products converted, 0 failed, 2 not run yet")) << waiting.out;
    for (int k = 0; k < 2; ++k) {
        const RunResult task = batch(
            dir.path(),
            {"--retry-failed", "--no-bar", "--joblog", "out/quelmark-batch.joblog.tasks/task" + std::to_string(k)},
            setup);
        EXPECT_EQ(task.status, 0) << task.out << task.err;
        EXPECT_TRUE(has(task.out, "ran 1 conversion; 1 of 1 product converted")) << task.out;
    }
    EXPECT_EQ(read_file(dir / "out/p7.bin.txt"), "p7 again");
    EXPECT_EQ(read_file(dir / "out/p30.bin.txt"), "p30 again");
    const RunResult done = batch(dir.path(), {"--status", "out/quelmark-batch.joblog"}, setup);
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_TRUE(has(done.out, "50 of 50 products converted, 0 failed, 0 not run yet")) << done.out;
    // The next update takes the array's records: nothing to convert.
    const RunResult after = batch(dir.path(), {"--no-bar", "--update", "--quelmark", copier, "-o", "out", "in"}, setup);
    EXPECT_EQ(after.out, "quelmark-batch: 0 conversions; 50 products up to date\n") << after.err;
}

// --- A batch of every kind of product, and its retries ----------------------

// The lines of what a run wrote to its terminal: a progress line's carriage
// returns end lines too, and its erasures (ESC [ K) are dropped.
std::vector<std::string> terminal_lines(std::string text)
{
    for (auto at = text.find("\033[K"); at != std::string::npos; at = text.find("\033[K")) text.erase(at, 3);
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        if (c != '\r' && c != '\n') {
            line += c;
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines of a job log after its header.
std::vector<std::string> job_lines(const std::string& joblog)
{
    std::istringstream text(read_file(joblog));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
}

// How many products of the folder `products` a job log line's command
// names after its "#": each name is a word of its own that holds the
// folder's path once.
std::size_t products_in_job(const std::string& line, const std::string& products)
{
    const auto mark = line.find(" # ");
    return mark == std::string::npos ? 0 : count_of(line.substr(mark), products + "/");
}

// The last result the state of `joblog` holds for product `name`.
std::optional<qmb::Result> result_of(const std::string& joblog, const std::string& name)
{
    std::optional<qmb::Result> found;
    for (const qmb::Result& r : state_at(joblog).results)
        if (r.name == name) found = r;
    return found;
}

// Twenty products on three slots, under -Wl,Rq: names with blanks, quotation
// marks, shell syntax, a leading dash, a backslash, an apostrophe and one too
// long for quelmark's 72 characters; one short, one long and one empty; a
// named pipe that quelmark reports; beside them files that are not products.
// The batch runs with a terminal (its progress line shows); its retry under
// other variables keeps the batch's, and runs the pipe alone; once the pipe
// is a product, a retry converts it and nothing else.
TEST(BatchFront, AMixedBatchItsSummaryAndItsRetries)
{
    TempDir dir;
    make_folder(dir / "in");
    const std::string in = dir / "in", joblog = dir / "out/quelmark-batch.joblog";
    std::string long_name;
    for (int k = 0; k < 16; ++k) long_name += "long-";
    long_name += ".bin";
    const std::vector<std::string> names = {"p 01.bin",  "p\"02\".bin", "p$(touch hacked)03.bin",
                                            "-p04.bin",  "p\\05.bin",   long_name,
                                            "p;07&.bin", "p*08?.bin",   "p 09 .bin",
                                            "p,10.bin",  "p11.bin",     "p12.bin",
                                            "p13.bin",   "p14.bin",     "p15.bin",
                                            "p16.bin",   "p17.bin",     "it's p18.bin",
                                            "p19 "};
    std::uint64_t seed = 0;
    for (const std::string& name : names) ASSERT_TRUE(qm::sample::write_product(dir / ("in/" + name), ++seed)) << name;
    ASSERT_TRUE(qm::sample::write_product(in + "/p11.bin", 11, 60000));
    write_file(in + "/p12.bin", read_file(in + "/p12.bin") + "tail\n");
    write_file(in + "/p13.bin", "");
    const std::string bad = in + "/bad product.bin";
    ASSERT_EQ(mkfifo(bad.c_str(), 0644), 0);
    write_file(in + "/notes.txt", "notes\n");
    write_file(in + "/.hidden", "hidden\n");
    std::map<std::string, std::string> expected;
    for (const std::string& name : names) expected[name] = expected_table(read_file(dir / ("in/" + name)));

    RunSetup setup;
    setup.terminal = true;
    setup.env = {{"QUELMARK_OPTIONS", "-Wl,Rq"}};
    const RunResult first = batch(dir.path(), {"--quelmark", quelmark_exe, "-j", "3", "-o", "out", "in"}, setup);
    EXPECT_EQ(first.status, 1) << first.terminal;
    const std::vector<std::string> lines = terminal_lines(first.terminal);
    bool progress_names = false;
    for (const std::string& line : lines) {
        if (!line.starts_with("quelmark-batch: ") || !has(line, " of 20 (")) continue;
        progress_names = progress_names || line.starts_with("quelmark-batch: 20 of 20 (100%) ");
        EXPECT_FALSE(has(line, "/") || has(line, ".txt")) << "a folder on the progress line: " << line;
    }
    EXPECT_TRUE(progress_names) << first.terminal;
    // 20 products on 3 slots: groups of 2, at least four for every slot.
    const std::vector<std::string> jobs = job_lines(joblog);
    EXPECT_EQ(jobs.size(), 10u) << read_file(joblog);
    for (const std::string& job : jobs) EXPECT_EQ(products_in_job(job, in), 2u) << job;

    const auto ran = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& line) { return line.starts_with("quelmark-batch: ran "); });
    ASSERT_NE(ran, lines.end()) << first.terminal;
    const std::vector<std::string> summary(ran, lines.end());
    EXPECT_EQ(summary[0], "quelmark-batch: ran 20 conversions; 19 of 20 products converted");
    EXPECT_TRUE(has_line(summary,
                         "  " + bad +
                             ": special file: exit status 8: An I/O statement cannot be executed for a "
                             "special file (unit=10)."))
        << first.terminal;
    EXPECT_TRUE(has_line(lines, "quelmark-batch: " + bad + ": Error occurs at or near line 48 of quelmark"))
        << "quelmark's report, trimmed, with the product's name\n"
        << first.terminal;
    for (std::string line : summary) {
        if (line.starts_with("  ")) line.erase(0, 2);
        EXPECT_FALSE(line.find("  ", 1) != std::string::npos || line.ends_with(" ")) << "[" << line << "]";
    }
    const std::string of = " of " + std::to_string(whole_size) + " bytes";
    const std::vector<std::string> not_whole = {"  " + in + "/p11.bin: short: 60000" + of,
                                                "  " + in + "/p12.bin: long: " + std::to_string(whole_size + 5) + of,
                                                "  " + in + "/p13.bin: empty"};
    for (const std::string& line : not_whole) EXPECT_TRUE(has_line(summary, line)) << line << "\n" << first.terminal;
    const auto short_result = result_of(joblog, in + "/p11.bin");
    ASSERT_TRUE(short_result);
    EXPECT_EQ(short_result->outcome, qmb::Outcome::converted);
    EXPECT_EQ(short_result->note, qmb::SizeNote::short_);
    EXPECT_EQ(short_result->size, 60000);
    EXPECT_EQ(short_result->report, "");
    const auto bad_result = result_of(joblog, bad);
    ASSERT_TRUE(bad_result);
    EXPECT_EQ(bad_result->outcome, qmb::Outcome::exit_status);
    EXPECT_EQ(bad_result->code, 8);
    EXPECT_EQ(bad_result->note, qmb::SizeNote::special);
    EXPECT_TRUE(bad_result->report.starts_with("An I/O statement")) << bad_result->report;
    for (const auto& [name, table] : expected) EXPECT_TRUE(read_file(dir / ("out/" + name + ".txt")) == table) << name;
    EXPECT_FALSE(file_exists(dir / "out/bad product.bin.txt"));
    for (const char* folder : {"", "in/", "out/"}) EXPECT_FALSE(file_exists(dir / (folder + std::string("hacked"))));
    EXPECT_FALSE(file_exists(dir / "out/notes.txt.txt") || file_exists(dir / "out/.hidden.txt"));
    EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});

    // Without -Wl,Rq quelmark would take the pipe for an empty product.
    RunSetup other;
    other.env = {{"FU10", "x"}, {"quelmark_options", ""}};
    const RunResult retry = batch(dir.path(), {"--no-bar", "--retry-failed", "-o", "out"}, other);
    EXPECT_EQ(retry.status, 1) << retry.out << retry.err;
    EXPECT_TRUE(has(retry.err, "quelmark-batch: the retry runs with the batch's environment: QUELMARK_OPTIONS=-Wl,Rq"))
        << retry.err;
    EXPECT_TRUE(has(retry.out, "ran 1 conversion; 19 of 20 products converted")) << retry.out;
    EXPECT_FALSE(file_exists(dir / "out/bad product.bin.txt"));
    const std::string retried = job_lines(joblog).back();
    EXPECT_EQ(products_in_job(retried, in), 1u) << retried;
    EXPECT_TRUE(has(retried, "bad")) << retried;

    // After fixing the cause.
    fs::remove(bad);
    ASSERT_TRUE(qm::sample::write_product(bad, 99));
    const auto before = table_identities(dir / "out");
    const RunResult fixed = batch(dir.path(), {"--no-bar", "--retry-failed", "-o", "out"});
    EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
    EXPECT_TRUE(has(fixed.out, "quelmark-batch: ran 1 conversion; 20 of 20 products converted")) << fixed.out;
    const std::vector<std::string> after_fix = job_lines(joblog);
    EXPECT_EQ(after_fix.size(), 12u) << "the retried job, logged";
    std::vector<std::string> fields;
    std::istringstream tabbed(after_fix.back());
    for (std::string field; std::getline(tabbed, field, '\t');) fields.push_back(field);
    EXPECT_EQ(fields.size() > 6 ? fields[6] : "", "0") << "its exit value: " << after_fix.back();
    EXPECT_TRUE(read_file(dir / "out/bad product.bin.txt") == expected_table(read_file(bad)));
    EXPECT_EQ(remade(before, table_identities(dir / "out")), std::vector<std::string>{"bad product.bin.txt"});
    EXPECT_TRUE(has(fixed.out, not_whole[0] + "\n")) << fixed.out;
}

// The variables' names count in any letter case, as quelmark reads them.
TEST(BatchFront, ARetryKeepsTheBatchsVariablesInAnyLetterCase)
{
    TempDir dir;
    make_folder(dir / "any-case");
    ASSERT_EQ(mkfifo((dir / "any-case/pipe.bin").c_str(), 0644), 0);
    RunSetup setup;
    setup.env = {{"Quelmark_Options", "-Wl,Rq"}};
    const RunResult run = batch(dir.path(), {"--quelmark", quelmark_exe, "-o", "any-case-out", "any-case"}, setup);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const RunResult retry = batch(dir.path(), {"--quelmark", quelmark_exe, "--retry-failed", "-o", "any-case-out"});
    EXPECT_TRUE(has(retry.out, "  " + dir / "any-case/pipe.bin: special file: exit status 8: ")) << retry.out;
}

// Under --strict a product that is not whole fails and gets no table; once
// it is whole a retry converts it, and says when it leaves the variables of
// its own environment out.
TEST(BatchFront, UnderStrictAProductThatIsNotWholeFailsUntilItIs)
{
    TempDir dir;
    make_folder(dir / "strict-in");
    ASSERT_TRUE(qm::sample::write_product(dir / "strict-in/whole.bin", 41));
    ASSERT_TRUE(qm::sample::write_product(dir / "strict-in/cut.bin", 42, 100));
    const RunResult run = batch(dir.path(), {"--quelmark", quelmark_exe, "--strict", "-o", "strict-out", "strict-in"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(has_line(terminal_lines(run.out),
                         "  " + dir / "strict-in/cut.bin: short: 100 of " + std::to_string(whole_size) +
                             " bytes: not converted (--strict)"))
        << run.out;
    EXPECT_FALSE(file_exists(dir / "strict-out/cut.bin.txt"));
    EXPECT_FALSE(read_file(dir / "strict-out/whole.bin.txt").empty());

    ASSERT_TRUE(qm::sample::write_product(dir / "strict-in/cut.bin", 42));
    RunSetup setup;
    setup.env = {{"fu20bf", "4"}};
    const RunResult retry =
        batch(dir.path(), {"--quelmark", quelmark_exe, "--retry-failed", "-o", "strict-out"}, setup);
    EXPECT_TRUE(has(retry.out, "ran 1 conversion; 2 of 2 products converted")) << retry.out << retry.err;
    EXPECT_TRUE(has(retry.err, "the retry runs with the batch's environment: no QUELMARK_OPTIONS or fu variables\n"))
        << retry.err;
}

// --match picks a folder's products; without it every file counts.
TEST(BatchFront, MatchPicksAFoldersProducts)
{
    TempDir dir;
    make_folder(dir / "picked");
    ASSERT_TRUE(qm::sample::write_product(dir / "picked/a.bin", 45));
    ASSERT_TRUE(qm::sample::write_product(dir / "picked/b.bin", 46));
    write_file(dir / "picked/README", "read me\n");
    const RunResult matched =
        batch(dir.path(), {"--quelmark", quelmark_exe, "--match", "*.bin", "-o", "picked-out", "picked"});
    EXPECT_TRUE(has(matched.out, "ran 2 conversions; 2 of 2 products converted")) << matched.out << matched.err;
    EXPECT_FALSE(file_exists(dir / "picked-out/README.txt"));
    const RunResult every = batch(dir.path(), {"--quelmark", quelmark_exe, "-o", "every-out", "picked"});
    EXPECT_TRUE(has(every.out, "  " + dir / "picked/README: short: 8 of " + std::to_string(whole_size) + " bytes"))
        << every.out;
}

// Products named one by one get their tables beside them, and the job log
// goes in the current folder; a folder's batch files are not taken for
// products, the second time either, when the folder also holds the batch's
// own files.
TEST(BatchFront, TablesBesideTheProductsAndTheJobLogHere)
{
    TempDir dir;
    make_folder(dir / "beside it");
    ASSERT_TRUE(qm::sample::write_product(dir / "beside it/one.bin", 31));
    ASSERT_TRUE(qm::sample::write_product(dir / "beside it/two.bin", 32));
    const RunResult run = batch(dir.path(), {"--quelmark", quelmark_exe, "beside it/one.bin", "beside it/two.bin"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(read_file(dir / "beside it/one.bin.txt") == expected_table(read_file(dir / "beside it/one.bin")));
    EXPECT_FALSE(read_file(dir / "beside it/two.bin.txt").empty());
    EXPECT_TRUE(file_exists(dir / "quelmark-batch.joblog") && file_exists(dir / "quelmark-batch.joblog.state"));
    for (const char* time : {"first", "second"}) {
        const RunResult folder = batch(dir / "beside it", {"--quelmark", quelmark_exe, "."});
        EXPECT_TRUE(has(folder.out, "quelmark-batch: ran 2 conversions; 2 of 2 products converted"))
            << time << " run: " << folder.out << folder.err;
    }
}

// --slurm-array writes the job array's script and says how to submit it,
// with -j as each task's CPUs; the array keeps the batch's environment for
// its tasks, and its batch is not retried here.
TEST(BatchFront, ASlurmArraysScriptAndItsBatch)
{
    TempDir dir;
    make_folder(dir / "array-in");
    for (int k = 1; k <= 5; ++k)
        ASSERT_TRUE(qm::sample::write_product(dir / ("array-in/a" + std::to_string(k) + ".bin"), 70 + k, 100));
    RunSetup setup = with_scontrol(dir, "MaxArraySize = 4\n", 0);
    setup.env.emplace_back("quelmark_options", "-Wl,Rq");
    const RunResult run =
        batch(dir.path(), {"--quelmark", quelmark_exe, "--slurm-array", "2", "-j", "3", "-o", "array-out", "array-in"},
              setup);
    const std::string script = dir / "array-out/quelmark-batch.joblog.sbatch";
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    struct stat st {};
    EXPECT_TRUE(::stat(script.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0) << "an executable script";
    EXPECT_TRUE(has(run.out, "submit it with: sbatch " + script + "\n")) << run.out;
    const std::string text = read_file(script);
    EXPECT_TRUE(has(text, "\n#SBATCH --array=0-1\n") && has(text, "\n#SBATCH --cpus-per-task=3\n")) << text;
    const std::vector<std::string> env = state_at(dir / "array-out/quelmark-batch.joblog").options.env;
    EXPECT_EQ(std::count(env.begin(), env.end(), "quelmark_options=-Wl,Rq"), 1) << testing::PrintToString(env);
    const RunResult retry = batch(dir.path(), {"--quelmark", quelmark_exe, "--retry-failed", "-o", "array-out"}, setup);
    EXPECT_TRUE(has(retry.out + retry.err, "submit array-out/quelmark-batch.joblog.sbatch again"))
        << retry.out << retry.err;
}

// A command line the batch cannot take: exit status 2 and a message, and
// nothing converted or written.
TEST(BatchFront, UsageErrorsConvertAndWriteNothing)
{
    TempDir dir;
    make_folder(dir / "in");
    make_folder(dir / "picked");
    write_file(dir / "in/a.bin", product_bytes(1));
    write_file(dir / "picked/a.bin", product_bytes(2));
    write_file(dir / "picked/b.bin", product_bytes(3));
    write_file(dir / "picked/README", "read me\n");
    const RunSetup max4 = with_scontrol(dir, "MaxArraySize = 4\n", 0);
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string message;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const Row rows[] = {
        {"no products", {}, "no products given", {}},
        {"a missing product", {"nowhere.bin"}, "no such product or folder: nowhere.bin", {}},
        {"retry with products", {"--retry-failed", "-o", "out", "in"}, "--retry-failed takes no products", {}},
        {"retry with other --strict",
         {"--retry-failed", "--strict", "-o", "out"},
         "--retry-failed keeps the batch's --strict",
         {}},
        {"retry without a batch", {"--retry-failed", "-o", "nothing-here"}, "no batch to retry", {}},
        {"nothing matches", {"--match", "*.dat", "picked"}, "no products found in: picked (matching *.dat)", {}},
        {"an option without its value", {"-o"}, "-o needs a value", {}},
        {"a bad job count", {"-j", "many", "in"}, "-j takes a number of jobs", {}},
        {"a bad task count", {"--slurm-array", "0", "in"}, "--slurm-array takes a number of tasks", {}},
        {"more tasks than products",
         {"--slurm-array", "3", "--match", "*.bin", "-o", "many-tasks", "picked"},
         "more tasks than the batch's 2 products",
         max4.env},
        // GNU parallel runs the groups on other hosts alone.
        {"GNU parallel missing for -S",
         {"-S", "far", "-o", "no-parallel", "in"},
         "apt-get install parallel",
         {{"PATH", "/nonexistent"}}},
    };
    const auto before = snapshot(dir.path());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = {"--quelmark", quelmark_exe};
        args.insert(args.end(), row.args.begin(), row.args.end());
        RunSetup setup;
        setup.env = row.env;
        const RunResult run = batch(dir.path(), args, setup);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_TRUE(has(run.err, row.message)) << run.err;
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// --- Small things ----------------------------------------------------------

// -h gives the short help, --help (anywhere) the full one; a command line
// that is refused is refused with -h too, with the same hint as any other.
TEST(BatchFront, ShortAndFullHelpAndTheHintOfAUsageError)
{
    TempDir dir;
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out_has;  // empty: nothing on standard output
        std::string err;
    };
    const Row rows[] = {
        {{"-h"}, 0, "\nEveryday options:\n", ""},
        {{"in", "-h", "-o", "out"}, 0, "\nEveryday options:\n", ""},
        {{"-h", "--help"}, 0, "\nExit status:\n", ""},
        {{"-h", "--fast"}, 2, "", "quelmark-batch: unknown option --fast (try --help)\n"},
        {{"-x", "in"}, 2, "", "quelmark-batch: unknown option -x (try --help)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        const RunResult run = batch(dir.path(), row.args);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.err, row.err);
        if (row.out_has.empty()) EXPECT_EQ(run.out, "");
        else EXPECT_NE(run.out.find(row.out_has), std::string::npos) << run.out;
    }
    EXPECT_FALSE(file_exists(dir / "out"));
}

TEST(BatchFront, VersionAndCountedFilesLeftOut)
{
    TempDir dir;
    for (const char* option : {"--version", "-V"}) {
        const RunResult version = batch(dir.path(), {option});
        EXPECT_EQ(version.status, 0) << option;
        EXPECT_EQ(version.out, "quelmark-batch (quelmark) " QUELMARK_VERSION "\n" + std::string(qm::licence_lines))
            << option;
    }

    make_folder(dir / "in/sub");
    for (const char* name : {"in/a.bin", "in/a.bin.txt", "in/old.joblog", "in/old.joblog.jobs", "in/.hidden"})
        write_file(dir / name, product_bytes(1));
    const RunResult run = batch(dir.path(), {"--no-bar", "-o", "out", "in", "in/a.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.err,
                    "quelmark-batch: in: 1 product; left out: 1 hidden, 1 ending in .txt, 2 job log files "
                    "(.joblog), 1 folder\n"))
        << run.err;
    EXPECT_TRUE(has(run.err, "quelmark-batch: in/a.bin: not taken: named again, converted once\n")) << run.err;
    EXPECT_TRUE(has(run.out, "ran 1 conversion; 1 of 1 product converted")) << run.out;

    const RunResult matching = batch(dir.path(), {"--no-bar", "--match", "*.txt", "-o", "out2", "in"});
    EXPECT_TRUE(has(matching.err, "quelmark-batch: in: 1 product; left out: 1 hidden, 4 not matching *.txt\n"))
        << matching.err;

    // A job log among the products, run twice: the second run leaves out the
    // batch's own files, the job log and every name after it and a dot.
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "second run" : "first run");
        std::size_t own = 0;
        for (const std::string& name : names_in(dir / "in")) own += name == "log" || name.starts_with("log.");
        EXPECT_EQ(own >= 2, again) << own;
        const RunResult own_run = batch(dir.path(), {"--no-bar", "--joblog", "in/log", "-o", "out3", "in"});
        EXPECT_EQ(own_run.status, 0) << own_run.err;
        EXPECT_TRUE(has(own_run.out, "ran 1 conversion; 1 of 1 product converted")) << own_run.out;
        const std::string own_files = again ? std::to_string(own) + " files of this batch, " : "";
        EXPECT_TRUE(has(own_run.err,
                        "quelmark-batch: in: 1 product; left out: " + own_files +
                            "1 hidden, 1 ending in .txt, 2 job log files (.joblog), 1 folder\n"))
            << own_run.err;
    }
}

// Under --strict a product refused without starting quelmark (empty, or not
// a regular file) is no conversion that ran.
TEST(BatchFront, OnlyConversionsThatRanAreCounted)
{
    TempDir dir;
    make_folder(dir / "in");
    write_file(dir / "in/a", product_bytes(1, whole_size));
    write_file(dir / "in/b", product_bytes(2, whole_size));
    for (const std::string odd : {"empty", "fifo"}) {
        SCOPED_TRACE(odd);
        const std::string path = dir / ("in/" + odd);
        if (odd == "fifo") ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        else write_file(path, "");
        const RunResult run = batch(dir.path(), {"--no-bar", "--strict", "-o", "out-" + odd, "in"});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(has(run.out, "quelmark-batch: ran 2 conversions; 2 of 3 products converted\n")) << run.out;
        EXPECT_TRUE(file_exists(dir / ("out-" + odd + "/a.txt")) && file_exists(dir / ("out-" + odd + "/b.txt")));
        fs::remove(path);
    }
}

}  // namespace
}  // namespace qmb
