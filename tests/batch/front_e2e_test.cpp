// quelmark-batch end to end, on the built programs: names as bytes, clashes
// refused with nothing touched, one batch per job log, special and changing
// products, the job runner's waits and start, a killed job runner's
// leftovers, a killed front end's runners, signals that stop a batch
// cleanly, a full file system (a refused batch takes back the folders and
// job log it made, a torn job log line is cut back), a retry with the
// batch's own programs, long paths, escaped names on the progress line, many
// products listed three ways, a Slurm job array within the cluster's limit,
// its tasks and its status, and the small things (--version, counted files,
// no stray "/.").
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "batch/limits.h"
#include "tests/support/run_program.h"

namespace qmb {
namespace {

namespace fs = std::filesystem;
using qm::test::file_exists;
using qm::test::read_file;
using qm::test::RunResult;
using qm::test::RunSetup;
using qm::test::TempDir;
using qm::test::write_file;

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

// The table quelmark itself writes for a product of these bytes.
std::string table_of(const std::string& bytes)
{
    TempDir dir;
    write_file(dir / "p", bytes);
    RunSetup setup;
    setup.input = qm::test::parameters("p", "t");
    const RunResult run = qm::test::run_quelmark(dir.path(), setup);
    EXPECT_EQ(run.status, 0) << run.err;
    return read_file(dir / "t");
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

// A quelmark that converts as the real one, except a product of 777 bytes:
// for that one it writes its pid to MARKS/waiting (renamed into place, so
// that the file is never seen empty) and waits for MARKS/go.
std::string holding_quelmark(const TempDir& dir)
{
    return script(dir.path(), "holding-quelmark",
                  R"(#!/bin/bash
IFS= read -r product; IFS= read -r table; IFS= read -r numbers
name=${product#\'}; name=${name%\'}
if [[ $(stat -L -c %s "$name") == 777 ]]; then
    echo $$ > "$MARKS/waiting.$$" && mv "$MARKS/waiting.$$" "$MARKS/waiting"
    while [[ ! -e $MARKS/go ]]; do sleep 0.05; done
fi
exec )" + quelmark_exe +
                      R"( <<< "$product"$'\n'"$table"$'\n'"$numbers"
)");
}

bool wait_for_file(const std::string& path)
{
    for (int i = 0; i < 400; ++i) {
        if (file_exists(path)) return true;
        usleep(50000);
    }
    return false;
}

// Whether the run `pid` ends within 30 s (it is left to be reaped).
// Whether process `pid` catches `signal` within 10 s (its handler set).
bool catches_in_time(pid_t pid, int signal)
{
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    for (int i = 0; i < 200; ++i) {
        const std::string text = read_file(status);
        const auto at = text.find("SigCgt:\t");
        if (at != std::string::npos && (std::stoull(text.substr(at + 8, 16), nullptr, 16) >> (signal - 1) & 1) != 0)
            return true;
        usleep(50000);
    }
    return false;
}

bool ends_in_time(pid_t pid)
{
    for (int i = 0; i < 600; ++i) {
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return true;
        usleep(50000);
    }
    return false;
}

bool process_gone(pid_t pid)
{
    for (int i = 0; i < 100; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        usleep(50000);
    }
    return false;
}

// Leftovers of a run in a tables' folder: private folders and temporaries.
std::vector<std::string> leftovers(const std::string& folder)
{
    std::vector<std::string> found;
    for (const std::string& name : names_in(folder))
        if (name.starts_with(".quelmark-batch") || name.ends_with(".new") || name.ends_with(".run"))
            found.push_back(name);
    return found;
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
              (std::vector<std::string>{"q.txt", "quelmark-batch.joblog", "quelmark-batch.joblog.jobs",
                                        "quelmark-batch.joblog.options", "quelmark-batch.joblog.results", "x\n.txt",
                                        "\xff\xfe.bin.txt"}));
    EXPECT_EQ(read_file(dir / "out/x\n.txt"), table_of(b));
    EXPECT_EQ(read_file(dir / "out/q.txt"), table_of(b));
    EXPECT_EQ(read_file(dir / "out/\xff\xfe.bin.txt"), table_of(a));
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
    ASSERT_TRUE(wait_for_file(dir / "marks/waiting"));

    const auto before = snapshot(dir / "out");
    const std::string refused = "another batch or retry is running on the job log out/quelmark-batch.joblog";
    RunResult second = batch(dir.path(), {"--no-bar", "-o", "out", "other.bin"});
    EXPECT_EQ(second.status, 2);
    EXPECT_TRUE(has(second.err, refused)) << second.err;
    RunResult retry = batch(dir.path(), {"--no-bar", "--retry-failed", "-o", "out"});
    EXPECT_EQ(retry.status, 2);
    EXPECT_TRUE(has(retry.err, refused)) << retry.err;
    EXPECT_EQ(snapshot(dir / "out"), before);
    EXPECT_FALSE(file_exists(dir / "out/other.bin.txt"));
    // A batch refused so makes no folder for its tables.
    RunResult elsewhere =
        batch(dir.path(), {"--no-bar", "--joblog", "out/quelmark-batch.joblog", "-o", "new/tables", "other.bin"});
    EXPECT_EQ(elsewhere.status, 2);
    EXPECT_TRUE(has(elsewhere.err, refused)) << elsewhere.err;
    EXPECT_FALSE(fs::exists(dir / "new"));

    write_file(dir / "marks/go", "");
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
        ASSERT_TRUE(wait_for_file(dir / "marks/waiting"));
        const pid_t held = std::stoi(read_file(dir / "marks/waiting"));
        kill(c.to_group ? -running.pid : running.pid, c.signal);
        const bool ended = ends_in_time(running.pid);
        if (!ended) write_file(dir / "marks/go", "");  // lets the batch end
        EXPECT_TRUE(ended) << "the batch went on after the signal";
        const RunResult run = qm::test::finish_quelmark(running);
        const std::string out = c.to_group ? run.terminal : run.out;
        EXPECT_EQ(run.status, 128 + c.signal) << out << run.err;
        EXPECT_TRUE(has(out, "ran 2 conversions; 2 of 4 products converted")) << out;
        EXPECT_TRUE(has(out, "quelmark-batch: 2 not run:\n  " + dir / "in/c.bin: not run")) << out;
        const std::string err = c.to_group ? run.terminal : run.err;
        EXPECT_TRUE(has(err, "the running conversions were stopped; 2 products not run\n")) << err;
        EXPECT_TRUE(has(out, dir / "in/d.bin: not run")) << out;
        EXPECT_TRUE(process_gone(held));
        EXPECT_EQ(read_file(dir / "out/c.bin.txt"), "an older table\n");
        EXPECT_FALSE(file_exists(dir / "out/d.bin.txt"));
        EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});

        const RunResult retry =
            batch(dir.path(), {"--no-bar", "--retry-failed", "--quelmark", quelmark_exe, "-o", "out"});
        EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
        EXPECT_TRUE(has(retry.out, "ran 2 conversions; 4 of 4 products converted")) << retry.out;
        EXPECT_EQ(read_file(dir / "out/c.bin.txt"), table_of(product_bytes(3, 777)));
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
    EXPECT_EQ(names_in(dir / "out").size(), 5u) << "one table and the four batch files";

    // A product removed while quelmark runs: not converted, not made again.
    write_file(dir / "in/gone.bin", product_bytes(2));
    const std::string removing_quelmark =
        script(dir.path(), "removing-quelmark", "#!/bin/bash\nrm -f \"$GONE\"\nexec " + quelmark_exe + "\n");
    RunSetup setup;
    setup.env = {{"GONE", dir / "in/gone.bin"}};
    const RunResult gone =
        batch(dir.path(), {"--no-bar", "--quelmark", removing_quelmark, "-o", "out2", "in/gone.bin"}, setup);
    EXPECT_EQ(gone.status, 1) << gone.out << gone.err;
    EXPECT_TRUE(has(gone.out, "0 of 1 products converted")) << gone.out;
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
    EXPECT_TRUE(has(ignored.out, "0 of 1 products converted")) << ignored.out;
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
    EXPECT_EQ(read_file(dir / "out3/a.bin.txt"), table_of(product_bytes(1)));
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
    EXPECT_TRUE(has(killed.out, "quelmark-batch: 2 not run:\n")) << killed.out;
    EXPECT_EQ(leftovers(dir / "out").size(), 1u) << "the killed runner's private folder";
    const RunResult retry = batch(dir.path(), {"--no-bar", "--retry-failed", "-o", "out"}, setup);
    EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
    EXPECT_EQ(read_file(dir / "out/p01.bin.txt"), table_of(product_bytes(1)));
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
    ASSERT_TRUE(wait_for_file(dir / "marks/waiting"));
    const pid_t held = std::stoi(read_file(dir / "marks/waiting"));
    kill(running.pid, SIGKILL);
    const bool gone = process_gone(held);
    if (!gone) write_file(dir / "marks/go", "");  // lets it end
    EXPECT_TRUE(gone) << "quelmark ran on after its front end was killed";
    qm::test::finish_quelmark(running);
    EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});
    const RunResult retry = batch(dir.path(), {"--no-bar", "--retry-failed", "--quelmark", quelmark_exe, "-o", "out"});
    EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
    EXPECT_EQ(read_file(dir / "out/b.bin.txt"), table_of(product_bytes(2, 777)));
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
    EXPECT_EQ(run.out,
              "status 2\nstate kept\na.bin.txt quelmark-batch.joblog quelmark-batch.joblog.jobs "
              "quelmark-batch.joblog.options quelmark-batch.joblog.results ")
        << run.err;
    EXPECT_EQ(run.err, "quelmark-batch: cannot write full/out/quelmark-batch.joblog.jobs: No space left on device\n");
}

TEST(BatchFront, ANewBatchThatCannotWriteItsFilesLeavesNothingBehind)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs: needs root";
    TempDir dir;
    make_folder(dir / "in");
    for (int k = 0; k < 300; ++k) write_file(dir / ("in/product-with-a-long-name-" + std::to_string(k)), "");
    // One page is left free: the job log's header fits, its jobs do not.
    // Then two: a job array's job log and its first task's fit, the task's
    // jobs do not.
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
              "quelmark-batch: cannot write full/logs/j.joblog.jobs: No space left on device\n"
              "quelmark-batch: cannot write full/kept/j.joblog.jobs: No space left on device\n"
              "quelmark-batch: cannot write full/array/j.joblog.task0.jobs: No space left on device\n");
}

// A job log whose last line an append cut short (a full disk, a stop) is
// cut back to its whole lines before a retry appends to it.
TEST(BatchFront, ATornJobLogLineIsCutBackByTheNextRetry)
{
    TempDir dir;
    make_folder(dir / "in");
    write_file(dir / "in/a.bin", product_bytes(1));
    const RunResult first = batch(dir.path(), {"--no-bar", "-o", "out", "in"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string joblog = dir / "out/quelmark-batch.joblog";
    const std::string whole = read_file(joblog);
    ASSERT_TRUE(whole.ends_with("\n")) << whole;
    write_file(joblog, whole + "2\t:\t1700000000.000\t     0.5");
    const RunResult retry = batch(dir.path(), {"--no-bar", "--retry-failed", "-o", "out"});
    EXPECT_EQ(retry.status, 0) << retry.err;
    EXPECT_EQ(read_file(joblog), whole);
}

// A record that cannot be appended to the results file (its file system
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
    EXPECT_TRUE(has(run.err, "cannot record results in full/j.results: No space left on device")) << run.err;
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
    EXPECT_EQ(read_file(dir / "out/a.bin.txt"), table_of(product_bytes(1)));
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
    const std::string options = read_file(dir / "quelmark-batch.joblog.options");
    EXPECT_TRUE(has(options, std::string("quelmark=") + dir.path() + "/tools/my-quelmark" + '\0')) << options;
    EXPECT_TRUE(has(options, std::string("runner=") + dir.path() + "/tools/my-runner" + '\0')) << options;

    const RunResult array = batch(dir.path(),
                                  {"--quelmark", "tools/my-quelmark", "--job-runner", "tools/my-runner",
                                   "--slurm-array", "2", "-o", "array", "in/a.bin", "in/b.bin"},
                                  setup);
    EXPECT_EQ(array.status, 0) << array.err;
    for (const char* task :
         {"array/quelmark-batch.joblog.task0.options", "array/quelmark-batch.joblog.task1.options"}) {
        const std::string task_options = read_file(dir / task);
        EXPECT_TRUE(has(task_options, std::string("quelmark=") + dir.path() + "/tools/my-quelmark" + '\0'));
        EXPECT_TRUE(has(task_options, std::string("runner=") + dir.path() + "/tools/my-runner" + '\0'));
    }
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
         "at most 1001 array tasks on this cluster (Slurm's default MaxArraySize, 1001, as scontrol show config "
         "ended with exit status 1)",
         "0-2"},
        {"NoSuchLine = 1\n", 0, {"--slurm-array", "2"}, 0, "as scontrol show config gave no MaxArraySize", "0-1"},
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
                                         "array/quelmark-batch.joblog.task" + std::to_string(k)};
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
    EXPECT_TRUE(done.out.starts_with("quelmark-batch: ran 0 conversions; 1 of 1 products converted\n")) << done.out;
    fs::remove(dir / "array/b.bin.txt");
    EXPECT_EQ(run_task(1).status, 0);
    const RunResult all = batch(dir.path(), {"--status", "array/quelmark-batch.joblog"}, setup);
    EXPECT_EQ(all.status, 0) << all.out;
    EXPECT_TRUE(has(all.out, "2 of 2 products converted, 0 failed, 0 not run yet\n")) << all.out;
    EXPECT_EQ(batch(dir.path(), {"--status", "array/none.joblog"}, setup).status, 2);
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
    EXPECT_EQ(read_file(product + ".txt"), table_of(product_bytes(1)));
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
        std::string jobs;
        for (const std::string& name : names)
            jobs += dir.path() + "/" + name + '\0' + dir.path() + "/out/" + name.substr(3) + ".txt" + '\0';
        EXPECT_EQ(read_file(dir / "out/quelmark-batch.joblog.jobs"), jobs);
        EXPECT_EQ(names_in(dir / "out").size(), std::size_t(count) + 4);
    }
    write_file(dir / "empty list", "");
    const RunResult none = batch(dir.path(), {"--no-bar", "--files-from", "/dev/null", "--files-from", "empty list"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "quelmark-batch: no products named in --files-from /dev/null --files-from empty list\n");
}

// --- Small things ----------------------------------------------------------

TEST(BatchFront, VersionAndCountedFilesLeftOut)
{
    TempDir dir;
    const RunResult version = batch(dir.path(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quelmark-batch (quelmark) " QUELMARK_VERSION "\n");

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
    EXPECT_TRUE(has(run.out, "ran 1 conversion; 1 of 1 products converted")) << run.out;

    const RunResult matching = batch(dir.path(), {"--no-bar", "--match", "*.txt", "-o", "out2", "in"});
    EXPECT_TRUE(has(matching.err, "quelmark-batch: in: 1 product; left out: 1 hidden, 4 not matching *.txt\n"))
        << matching.err;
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
