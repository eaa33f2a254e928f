// The batch tool's job runner end to end: groups of products with awkward
// names, failures that keep older tables, size notes, --strict and special
// files, products that change while they are converted, waits under an
// ignored SIGCHLD, its records and exit statuses, faults of its own
// (a removed current folder, descriptors that run out, a record that cannot
// be written, a folder that cannot be made, a clean-up that fails), signals,
// and the private folders of runs that were killed or run in another PID
// namespace.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "batch/limits.h"
#include "batch/model.h"
#include "batch/private_folder.h"
#include "batch/record.h"
#include "tests/batch/support.h"
#include "tests/support/run_program.h"
#include "tools/sample_product.h"

namespace qmb {
namespace {

using qm::test::file_exists;
using qm::test::read_file;
using qm::test::RunResult;
using qm::test::TempDir;
using qm::test::write_file;
using test::expected_table;
using test::leftovers;
namespace sample = qm::sample;

const std::string older = "an older table\r\n";

struct Entry {
    std::uint64_t seq;
    std::string product, table;
};

// A group's file: SEQ NUL PRODUCT NUL TABLE NUL ...
std::string group_of(const std::vector<Entry>& entries)
{
    std::string bytes;
    for (const Entry& e : entries) bytes += std::to_string(e.seq) + '\0' + e.product + '\0' + e.table + '\0';
    return bytes;
}

// The runner with the built quelmark over `group`, given on standard input.
RunResult run_job(const std::string& dir, const std::string& group, std::vector<std::string> args = {},
                  qm::test::RunSetup setup = {})
{
    setup.input = group;
    setup.args = {"--quelmark", QUELMARK_EXE};
    setup.args.insert(setup.args.end(), args.begin(), args.end());
    setup.args.push_back("-");
    return qm::test::run_program(QUELMARK_BATCH_JOB_EXE, dir, setup);
}

// The records of a run's standard output, which must hold whole records
// alone.
std::vector<Result> records(const std::string& out)
{
    std::vector<Result> found;
    std::size_t consumed = 0;
    EXPECT_TRUE(decode_results(out, found, &consumed));
    EXPECT_EQ(consumed, out.size()) << "a torn record";
    return found;
}

// A record in one line, for comparisons that show what differs:
// "SEQ OUTCOME CODE NOTE SIZE NAME".
std::string line_of(const Result& r)
{
    return std::to_string(r.seq) + " " + std::string(outcome_word(r.outcome)) + " " + std::to_string(r.code) + " " +
        std::string(note_word(r.note)) + " " + std::to_string(r.size) + " " + r.name;
}

std::vector<std::string> lines_of(const std::vector<Result>& results)
{
    std::vector<std::string> lines;
    lines.reserve(results.size());
    for (const Result& r : results) lines.push_back(line_of(r));
    return lines;
}

void write_script(const std::string& path, const std::string& body)
{
    write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
}

// Shell lines that read quelmark's parameter lines: $p the product's name,
// $t the table's, without their apostrophes.
const std::string read_parameters = "read p; read t; p=${p#\\'}; p=${p%\\'}; t=${t#\\'}; t=${t%\\'}\n";

std::string message(const std::string& name, const std::string& text)
{
    return "quelmark-batch: " + shown_name(name) + ": " + text + "\n";
}

TEST(RunnerConversions, AwkwardNamesGiveTheTablesQuelmarkWritesAndRecordsGiveTheNamesBack)
{
    struct Row {
        std::string product;  // in the run's folder
        std::string table;
    };
    const std::string long_name = std::string(76, 'l') + ".bin";
    const std::string name72 = std::string(68, 'm') + ".bin";
    const Row rows[] = {
        {"p 01.bin", "out/p 01.bin.txt"},
        {"it's p02.bin", "out/it's p02.bin.txt"},
        {"p$(touch hacked)03.bin", "out/p$(touch hacked)03.bin.txt"},
        {"-p04.bin", "out/-p04.bin.txt"},
        {"p\\05.bin", "out/p\\05.bin.txt"},
        {long_name, "out/" + long_name + ".txt"},
        {name72, "out/" + name72 + ".txt"},
        {"p 08 ", "out/p 08 .txt"},
        {"tab\there", "out/tab\there.txt"},
        {"line\nfeed\x01", "out/line\nfeed\x01.txt"},
        {"ends in a line feed\n", "out/ends in a line feed\n.txt"},
        {"caf\xe9 latin-1", "out/caf\xe9 latin-1.txt"},
        {"\xff\xfe\xc3", "out/\xff\xfe\xc3.txt"},
        {"product", "out/product"},
        {"table.txt", "out/" + std::string(80, 't') + ".txt"},
        {"in/./dotted.bin", "out/./dotted.bin.txt"},
        {"'quoted'", "new/folder/'quoted'.txt"},
        {"lock", "out/.lock"},  // the private folder's lock file's name
    };
    TempDir dir;
    mkdir((dir / "in").c_str(), 0755);
    mkdir((dir / "out").c_str(), 0755);
    std::vector<Entry> entries;
    std::vector<std::string> expected;
    std::uint64_t seq = 40;
    for (const Row& row : rows) {
        ASSERT_TRUE(sample::write_product(dir / row.product, seq, 60000)) << row.product;
        entries.push_back({++seq, row.product, row.table});
        expected.push_back(std::to_string(seq) + " converted 0 short 60000 " + row.product);
    }
    write_file(dir / "out/p 01.bin.txt", older);

    const RunResult r = run_job(dir.path(), group_of(entries));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of(records(r.out)), expected);
    for (const Result& result : records(r.out)) EXPECT_EQ(result.report, "") << result.name;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.product);
        EXPECT_TRUE(read_file(dir / row.table) == expected_table(read_file(dir / row.product)));
    }
    EXPECT_FALSE(file_exists(dir / "hacked"));
    for (const std::string folder : {"", "out", "new/folder"})
        EXPECT_EQ(leftovers(dir / folder), std::vector<std::string>{});
}

// The private folder's path is longer than the table's: a table path as
// long as the system takes is still put in place.
TEST(RunnerConversions, TablePathsUpToTheSystemLimit)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 3, 3000));
    std::string folder = dir.path();
    while (folder.size() + 101 + 1 + 100 <= path_max) {  // the table's name: 100 to 201 bytes
        folder += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    const std::string table = folder + "/" + std::string(path_max - folder.size() - 1 - 4, 't') + ".txt";
    ASSERT_EQ(table.size(), path_max);
    const RunResult r = run_job(dir.path(), group_of({{1, dir / "p", table}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(records(r.out)), std::vector<std::string>{"1 converted 0 short 3000 " + dir / "p"});
    EXPECT_TRUE(read_file(table) == expected_table(read_file(dir / "p")));
    EXPECT_EQ(leftovers(folder), std::vector<std::string>{});
}

TEST(RunnerConversions, FailuresKeepOlderTablesAndTheGroupGoesOn)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    mkdir((dir / "folder").c_str(), 0755);
    mkdir((dir / "out").c_str(), 0755);
    mkdir((dir / "out/busy.txt").c_str(), 0755);  // a folder where the table goes
    write_file(dir / "out/busy.txt/inside", "");
    write_file(dir / "blocker", "");  // a file where the table's folder goes
    ASSERT_TRUE(sample::write_product(dir / "good", 4, 60000));
    ASSERT_TRUE(sample::write_product(dir / "busy", 4, 60000));
    for (const std::string name : {"fifo", "good", "folder", "missing"})
        write_file(dir / ("out/" + name + ".txt"), older);
    const RunResult r = run_job(dir.path(),
                                group_of({{1, "fifo", "out/fifo.txt"},
                                          {2, "good", "out/good.txt"},
                                          {3, "folder", "out/folder.txt"},
                                          {4, "missing", "out/missing.txt"},
                                          {5, "busy", "out/busy.txt"},
                                          {6, "good", "blocker/good.txt"}}),
                                {}, {.env = {{"QUELMARK_OPTIONS", "-Wl,Rq"}}});
    EXPECT_EQ(r.status, 1);
    const std::vector<Result> results = records(r.out);
    EXPECT_EQ(lines_of(results),
              (std::vector<std::string>{"1 exit 8 special -1 fifo", "2 converted 0 short 60000 good",
                                        "3 exit 8 folder -1 folder", "4 refused 0 missing -1 missing",
                                        "5 error 0 short 60000 busy", "6 refused 0 short 60000 good"}));
    const std::string special = "An I/O statement cannot be executed for a special file (unit=10).";
    const std::string directory = "An I/O statement cannot be executed for a directory (unit=10).";
    if (results.size() == 6) {
        EXPECT_EQ(results[0].report, special);
        EXPECT_EQ(results[2].report, directory);
        EXPECT_EQ(results[3].report, "no such product");
        EXPECT_TRUE(results[4].report.starts_with("cannot put the table in place: ")) << results[4].report;
        EXPECT_EQ(results[5].report, "cannot make a folder in blocker: Not a directory");
    }
    for (const std::string& line :
         {message("fifo", special), message("fifo", "quelmark exit status 8"), message("folder", directory),
          message("missing", "no such product"), message("good", "cannot make a folder in blocker: Not a directory")})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    for (const std::string name : {"fifo", "folder", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(dir / ("out/" + name + ".txt")), older);
    }
    EXPECT_FALSE(file_exists(dir / "missing")) << "a missing product is never made";
    EXPECT_TRUE(read_file(dir / "out/good.txt") == expected_table(read_file(dir / "good")));
    EXPECT_TRUE(file_exists(dir / "out/busy.txt/inside"));
    EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});
}

TEST(RunnerConversions, TableIsPutInPlaceOnlyWhenQuelmarkSucceeds)
{
    struct Row {
        std::string script;  // stands in for quelmark
        std::string record;
        std::string message;  // the runner's, and the record's report
    };
    const std::string write_table = read_parameters + "echo partial > \"$t\"\n";
    const Row rows[] = {
        {write_table + "exit 5", "1 exit 5 short 100 p", "quelmark exit status 5"},
        {write_table + "kill -KILL $$", "1 signal 9 short 100 p", "quelmark killed by signal 9"},
        {"exit 0", "1 error 0 short 100 p", "quelmark wrote no table"},
        {read_parameters + "mkdir \"$t\"", "1 error 0 short 100 p", "quelmark wrote no table"},
        {write_table + "exit 0", "1 converted 0 short 100 p", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        TempDir dir;
        write_script(dir / "fake", row.script);
        ASSERT_TRUE(sample::write_product(dir / "p", 1, 100));
        write_file(dir / "p.txt", older);
        const RunResult r =
            qm::test::run_program(QUELMARK_BATCH_JOB_EXE, dir.path(),
                                  {.input = group_of({{1, "p", "p.txt"}}), .args = {"--quelmark", "./fake", "-"}});
        const std::vector<Result> results = records(r.out);
        EXPECT_EQ(lines_of(results), std::vector<std::string>{row.record});
        if (!results.empty()) { EXPECT_EQ(results[0].report, row.message); }
        EXPECT_EQ(r.status, row.message.empty() ? 0 : 1);
        EXPECT_EQ(r.err, row.message.empty() ? "" : message("p", row.message));
        EXPECT_EQ(read_file(dir / "p.txt"), row.message.empty() ? "partial\n" : older);
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

TEST(RunnerConversions, AFailedConversionLeavesNothingForTheNextProduct)
{
    // Both tables are too long a name for quelmark, so both are written as
    // table.txt in the private folder: the first conversion writes one and
    // fails, the second ends well without writing one.
    TempDir dir;
    write_script(dir / "fake",
                 read_parameters +
                     "case $t in table.txt) ;; *) exit 9 ;; esac\n"
                     "if [ -e \"$MARK\" ]; then exit 0; fi\n"
                     "touch \"$MARK\"; echo partial > \"$t\"; exit 5");
    ASSERT_TRUE(sample::write_product(dir / "p", 1, 100));
    const std::string table1 = std::string(80, '1') + ".txt", table2 = std::string(80, '2') + ".txt";
    const RunResult r = qm::test::run_program(QUELMARK_BATCH_JOB_EXE, dir.path(),
                                              {.input = group_of({{1, "p", table1}, {2, "p", table2}}),
                                               .args = {"--quelmark", "./fake", "-"},
                                               .env = {{"MARK", dir / "mark"}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(records(r.out)), (std::vector<std::string>{"1 exit 5 short 100 p", "2 error 0 short 100 p"}));
    EXPECT_EQ(r.err, message("p", "quelmark exit status 5") + message("p", "quelmark wrote no table"));
    EXPECT_FALSE(file_exists(dir / table1));
    EXPECT_FALSE(file_exists(dir / table2));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(RunnerConversions, QuelmarksReportIsPassedOnAndItsFirstLineIsTheRecordsReport)
{
    TempDir dir;
    write_script(dir / "fake",
                 read_parameters +
                     "printf '   \\n  first line   \\n second\\n' >&2\n"
                     "echo ignored; echo table > \"$t\"; exit ${FAKE_STATUS}");
    const std::string name = "tab\tand \xff";
    ASSERT_TRUE(sample::write_product(dir / name, 1, 100));
    for (const std::string status : {"3", "0"}) {
        SCOPED_TRACE(status);
        const RunResult r = qm::test::run_program(QUELMARK_BATCH_JOB_EXE, dir.path(),
                                                  {.input = group_of({{7, name, "t.txt"}}),
                                                   .args = {"--quelmark", "./fake", "-"},
                                                   .env = {{"FAKE_STATUS", status}}});
        const std::vector<Result> results = records(r.out);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].report, "first line");
        EXPECT_EQ(results[0].name, name);
        std::string err = message(name, "first line") + message(name, "second");
        if (status != "0") err += message(name, "quelmark exit status 3");
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.status, status == "0" ? 0 : 1);
    }
}

// quelmark gets the product on descriptor 3, and no other descriptor of the
// runner or of the runner's parent.
TEST(RunnerConversions, QuelmarkGetsTheProductOnDescriptor3AndNothingElse)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 1, 100));
    write_script(dir / "fake",
                 read_parameters +
                     "[ \"$p\" = /dev/fd/3 ] || exit 3\n"
                     "cmp -s /dev/fd/3 \"$PRODUCT\" || exit 4\n"
                     "[ -e /proc/$$/fd/7 ] && exit 7\n"
                     "echo table > \"$t\"");
    const int leaked = open((dir / "p").c_str(), O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(dup2(leaked, 7), 7);
    const RunResult r = qm::test::run_program(QUELMARK_BATCH_JOB_EXE, dir.path(),
                                              {.input = group_of({{1, "p", "p.txt"}}),
                                               .args = {"--quelmark", "./fake", "-"},
                                               .env = {{"PRODUCT", dir / "p"}}});
    close(7);
    close(leaked);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(records(r.out)), std::vector<std::string>{"1 converted 0 short 100 p"});
    EXPECT_EQ(read_file(dir / "p.txt"), "table\n");
}

// Without --strict every product is converted as it is, and its record
// notes what it was; under --strict only whole regular files are.
TEST(RunnerConversions, SizeNotesStrictAndSpecialFiles)
{
    struct Row {
        std::string name;
        std::string note;
        long long size;  // -1: not a regular file
    };
    const long long full = sample::full_size;
    const Row rows[] = {
        {"empty", "empty", 0},      {"short", "short", full - 1}, {"whole", "whole", full},
        {"long", "long", full + 1}, {"fifo", "special", -1},      {"null", "special", -1},  // a link to /dev/null
        {"zero", "special", -1},                                                            // a link to /dev/zero
        {"folder", "folder", -1},   {"one", "short", 1},
    };
    TempDir dir;
    std::vector<Entry> entries;
    for (const Row& row : rows) {
        if (row.size >= 0) { ASSERT_TRUE(sample::write_product(dir / row.name, 7, std::size_t(row.size))); }
        entries.push_back({entries.size() + 1, row.name, row.name + ".txt"});
    }
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/null", (dir / "null").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "zero").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        for (const Row& row : rows) write_file(dir / (row.name + ".txt"), older);
        const RunResult r = run_job(dir.path(), group_of(entries),
                                    strict ? std::vector<std::string>{"--strict"} : std::vector<std::string>{});
        EXPECT_EQ(r.status, strict ? 1 : 0) << r.err;
        std::vector<std::string> expected;
        std::string err;
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            const Row& row = rows[i];
            SCOPED_TRACE(row.name);
            const bool regular = row.size >= 0;
            const bool converted = !strict || row.note == "whole";
            const std::string outcome = converted ? "converted" : regular ? "not-whole" : "refused";
            expected.push_back(std::to_string(i + 1) + " " + outcome + " 0 " + row.note + " " +
                               std::to_string(row.size) + " " + row.name);
            const std::string table = read_file(dir / (row.name + ".txt"));
            if (converted && regular) {
                EXPECT_TRUE(table == expected_table(read_file(dir / row.name)));
            } else if (converted) {
                EXPECT_EQ(table, "") << "quelmark reads nothing from a special file";
            } else {
                EXPECT_EQ(table, older);
            }
            if (converted) continue;
            err +=
                message(row.name,
                        regular ? "not converted: the product is " + row.note + " (" + std::to_string(row.size) +
                                (row.size == 1 ? " byte" : " bytes") + ", a whole one has " + std::to_string(full) + ")"
                            : row.note == "folder" ? "not converted: the product is a folder"
                                                   : "not converted: the product is not a regular file");
        }
        EXPECT_EQ(lines_of(records(r.out)), expected);
        EXPECT_EQ(r.err, err);
    }
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// Waits (boundedly) for the process `pid` to be in the system call `call`.
bool wait_until_in_call(pid_t pid, long call)
{
    for (int polls = 0; polls < 1000; ++polls) {
        std::istringstream text(read_file("/proc/" + std::to_string(pid) + "/syscall"));
        long now = -1;
        if (text >> now && now == call) return true;
        usleep(10000);
    }
    return false;
}

// Under --strict a FIFO is not converted, and not opened either: a writer
// waiting for a reader is not let go (to die of SIGPIPE).
TEST(RunnerConversions, UnderStrictASpecialFileIsNeverOpened)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    qm::test::Running writer = qm::test::start_program("/bin/sh", dir.path(), {.args = {"-c", "echo waiting > fifo"}});
    const bool waiting = wait_until_in_call(writer.pid, SYS_openat);
    if (!waiting) kill(writer.pid, SIGKILL);
    ASSERT_TRUE(waiting) << "the writer waits in its open";
    const RunResult r = run_job(dir.path(), group_of({{1, "fifo", "fifo.txt"}}), {"--strict"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(records(r.out)), std::vector<std::string>{"1 refused 0 special -1 fifo"});
    EXPECT_EQ(r.err, message("fifo", "not converted: the product is not a regular file"));
    // A writer still waiting is let go by this open, and writes; one let go
    // before has gone, and the read finds nothing.
    const int fd = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, 0);
    std::string got;
    char buffer[64];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, std::size_t(n));
    close(fd);
    EXPECT_EQ(got, "waiting\n");
    EXPECT_EQ(qm::test::finish_quelmark(writer).status, 0);
    EXPECT_FALSE(file_exists(dir / "fifo.txt"));
}

// quelmark reads the file the runner opened; a product that is removed,
// replaced or changed meanwhile is never recorded converted, its table is
// not put in place, and nothing is made at its path.
TEST(RunnerConversions, AProductChangedDuringItsConversionIsNeverConverted)
{
    struct Row {
        std::string action;  // shell lines run before quelmark, $PRODUCT the product's path
        std::string outcome;
        std::string message;
    };
    const Row rows[] = {
        {":", "converted", ""},
        {"rm \"$PRODUCT\"", "error", "the product was removed during its conversion; no table put in place"},
        {"mv \"$PRODUCT.other\" \"$PRODUCT\"", "error",
         "the product was replaced during its conversion; no table put in place"},
        {"printf x >> \"$PRODUCT\"", "error", "the product changed during its conversion; no table put in place"},
        {"touch -d @1000000000 \"$PRODUCT\"", "error",
         "the product changed during its conversion; no table put in place"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.action);
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 5, 60000));
        ASSERT_TRUE(sample::write_product(dir / "p.other", 6, 60000));
        const std::string table = expected_table(read_file(dir / "p"));
        const std::string other = read_file(dir / "p.other");
        write_file(dir / "p.txt", older);
        write_script(dir / "fake", row.action + "\nexec \"$REAL_QUELMARK\"");
        const RunResult r = qm::test::run_program(QUELMARK_BATCH_JOB_EXE, dir.path(),
                                                  {.input = group_of({{3, dir / "p", dir / "p.txt"}}),
                                                   .args = {"--quelmark", dir / "fake", "-"},
                                                   .env = {{"PRODUCT", dir / "p"}, {"REAL_QUELMARK", QUELMARK_EXE}}});
        const std::vector<Result> results = records(r.out);
        EXPECT_EQ(lines_of(results), std::vector<std::string>{"3 " + row.outcome + " 0 short 60000 " + dir / "p"});
        if (!results.empty()) { EXPECT_EQ(results[0].report, row.message); }
        EXPECT_EQ(r.err, row.message.empty() ? "" : message(dir / "p", row.message));
        EXPECT_EQ(r.status, row.message.empty() ? 0 : 1);
        EXPECT_TRUE(read_file(dir / "p.txt") == (row.message.empty() ? table : older));
        if (row.action.starts_with("rm")) { EXPECT_FALSE(file_exists(dir / "p")) << "made again at its path"; }
        if (row.action.starts_with("mv")) { EXPECT_TRUE(read_file(dir / "p") == other); }
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

// A parent that ignores SIGCHLD passes that on across exec; the runner's
// waits must still see quelmark's real exit status.
TEST(RunnerConversions, AFailureUnderAnIgnoredSigchldIsNotConverted)
{
    const std::string python = "/usr/bin/python3";
    if (!file_exists(python)) GTEST_SKIP() << "no " << python;
    TempDir dir;
    mkdir((dir / "folder").c_str(), 0755);
    write_file(dir / "folder.txt", older);
    const char* const ignore_sigchld_and_exec = "import os, signal, sys\n"
                                                "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                                                "os.execv(sys.argv[1], sys.argv[1:])";
    const RunResult r = qm::test::run_program(
        python, dir.path(),
        {.input = group_of({{1, "folder", "folder.txt"}}),
         .args = {"-c", ignore_sigchld_and_exec, QUELMARK_BATCH_JOB_EXE, "--quelmark", QUELMARK_EXE, "-"},
         .env = {{"QUELMARK_OPTIONS", "-Wl,Rq"}}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines_of(records(r.out)), std::vector<std::string>{"1 exit 8 folder -1 folder"});
    EXPECT_EQ(read_file(dir / "folder.txt"), older);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(RunnerConversions, GroupFromAFileOrStandardInputAndQuelmarkFromThePath)
{
    const std::string quelmark = QUELMARK_EXE;
    for (const std::string from : {"group", "-"}) {
        SCOPED_TRACE(from);
        TempDir dir;
        for (const std::string name : {"a", "b\nc"}) ASSERT_TRUE(sample::write_product(dir / name, name.size(), 3000));
        const std::string group = group_of({{2, "b\nc", "b.txt"}, {9, "a", "a.txt"}});
        write_file(dir / "group", group);
        const RunResult r = qm::test::run_program(QUELMARK_BATCH_JOB_EXE, dir.path(),
                                                  {.input = from == "-" ? group : "",
                                                   .args = {"--", from},
                                                   .env = {{"PATH", quelmark.substr(0, quelmark.rfind('/'))}}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_of(records(r.out)),
                  (std::vector<std::string>{"2 converted 0 short 3000 b\nc", "9 converted 0 short 3000 a"}));
        EXPECT_TRUE(read_file(dir / "b.txt") == expected_table(read_file(dir / "b\nc")));
        EXPECT_TRUE(read_file(dir / "a.txt") == expected_table(read_file(dir / "a")));
    }
}

// A group copied to a host as one folder: the copies are converted into the
// folder that comes back, which then holds the converted tables alone; on
// this machine the products are converted where they are.
TEST(RunnerConversions, GroupCopiedToAHost)
{
    struct Row {
        std::string login;  // PARALLEL_SSHLOGIN; empty: not set
        bool remote;
    };
    const Row rows[] = {{"far", true}, {"qmbatch@far", true}, {":", false}, {"", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE("PARALLEL_SSHLOGIN=" + row.login);
        TempDir dir;
        // The batch's side: products, an older table, the group's folder.
        for (const char* folder : {"data", "data/in", "data/out", "stage", "stage/1", "stage/1/g", "stage/1/g/in"})
            mkdir((dir / folder).c_str(), 0755);
        ASSERT_TRUE(sample::write_product(dir / "data/in/p 1", 1, 3000));
        ASSERT_TRUE(sample::write_product(dir / "data/in/bad", 2, 3000));
        write_file(dir / "data/out/bad.txt", older);
        const std::string products[] = {dir / "data/in/p 1", dir / "data/in/bad"};
        const std::string tables[] = {dir / "data/out/p 1.txt", dir / "data/out/bad.txt"};
        write_file(dir / "stage/1/g/pairs", group_of({{4, products[0], tables[0]}, {5, products[1], tables[1]}}));
        // The host's side: the job's folder, as GNU parallel makes it, with
        // the copies, one of them different from its product and one a pipe,
        // which fails under Rq.
        const std::string job = dir / ".parallel/tmp/far-1-1";
        for (const char* folder : {".parallel", ".parallel/tmp", ".parallel/tmp/far-1-1"})
            mkdir((dir / folder).c_str(), 0755);
        mkdir((job + "/g").c_str(), 0755);
        mkdir((job + "/g/in").c_str(), 0755);
        write_file(job + "/g/pairs", read_file(dir / "stage/1/g/pairs"));
        ASSERT_TRUE(sample::write_product(job + "/g/in/p 1", 7, 3000));
        ASSERT_EQ(mkfifo((job + "/g/in/bad").c_str(), 0644), 0);
        if (!row.remote) {
            ASSERT_EQ(unlink((dir / "data/in/bad").c_str()), 0);
            ASSERT_EQ(mkfifo((dir / "data/in/bad").c_str(), 0644), 0);
        }
        const std::string copy_table = expected_table(read_file(job + "/g/in/p 1"));

        qm::test::RunSetup setup{
            .args = {"--quelmark", QUELMARK_EXE, "--copied", dir / "stage/1/./g", dir / "data/./out"},
            .env = {{"QUELMARK_OPTIONS", "-Wl,Rq"}}};
        if (!row.login.empty()) setup.env.emplace_back("PARALLEL_SSHLOGIN", row.login);
        const RunResult r = qm::test::run_program(QUELMARK_BATCH_JOB_EXE, job, setup);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(lines_of(records(r.out)),
                  (std::vector<std::string>{"4 converted 0 short 3000 " + products[0],
                                            "5 exit 8 special -1 " + products[1]}));
        EXPECT_NE(r.err.find(message(products[1], "quelmark exit status 8")), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir / "data/out/bad.txt"), older);
        if (row.remote) {
            EXPECT_TRUE(read_file(job + "/out/p 1.txt") == copy_table);
            EXPECT_FALSE(file_exists(dir / "data/out/p 1.txt"));
            EXPECT_FALSE(file_exists(job + "/out/bad.txt"));
            EXPECT_FALSE(file_exists(job + "/g/in/p 1")) << "the copy is removed";
            EXPECT_FALSE(file_exists(job + "/g/in/bad")) << "the copy is removed";
            EXPECT_EQ(leftovers(job + "/out"), std::vector<std::string>{});
            EXPECT_EQ(leftovers(job + "/g"), std::vector<std::string>{});
        } else {
            EXPECT_TRUE(read_file(dir / "data/out/p 1.txt") == expected_table(read_file(dir / "data/in/p 1")));
            EXPECT_FALSE(file_exists(job + "/out"));
            EXPECT_TRUE(file_exists(job + "/g/in/p 1")) << "nothing on the host's side is touched";
            EXPECT_EQ(leftovers(dir / "data/out"), std::vector<std::string>{});
        }
    }
}

// A host's job whose batch sent no table back still has the tables' folder
// to return, so that rsync finds it.
TEST(RunnerConversions, CopiedGroupReturnsItsTablesFolderEvenEmpty)
{
    TempDir dir;
    mkdir((dir / "g").c_str(), 0755);
    mkdir((dir / "g/in").c_str(), 0755);
    write_file(dir / "g/pairs", group_of({{1, "/data/gone", "/data/out/gone.txt"}}));
    const RunResult r =
        qm::test::run_program(QUELMARK_BATCH_JOB_EXE, dir.path(),
                              {.args = {"--quelmark", QUELMARK_EXE, "--copied", "/stage/1/./g", "/data/./out"},
                               .env = {{"PARALLEL_SSHLOGIN", "far"}}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lines_of(records(r.out)), std::vector<std::string>{"1 refused 0 missing -1 /data/gone"});
    EXPECT_EQ(r.err, message("/data/gone", "no such product"));
    struct stat st;
    EXPECT_TRUE(stat((dir / "out").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// Started in a folder that has since been removed, with absolute paths.
TEST(RunnerFaults, AStartInARemovedFolderWorks)
{
    TempDir dir;
    mkdir((dir / "gone").c_str(), 0755);
    ASSERT_TRUE(sample::write_product(dir / "p", 2, 3000));
    const RunResult r = qm::test::run_program("/bin/sh", dir / "gone",
                                              {.input = group_of({{1, dir / "p", dir / "out/p.txt"}}),
                                               .args = {"-c", "rmdir \"$PWD\" && exec \"$0\" \"$@\"",
                                                        QUELMARK_BATCH_JOB_EXE, "--quelmark", QUELMARK_EXE, "-"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of(records(r.out)), std::vector<std::string>{"1 converted 0 short 3000 " + dir / "p"});
    EXPECT_TRUE(read_file(dir / "out/p.txt") == expected_table(read_file(dir / "p")));
    EXPECT_FALSE(file_exists(dir / "gone"));
}

// A runner that runs out of descriptors partway through a group (here its
// first quelmark leaves it one free, where the next conversion's pipes need
// two) records every product after that as failed, puts no table in place
// for them and keeps their older tables.
TEST(RunnerFaults, RunningOutOfDescriptorsFailsTheRestOfTheGroup)
{
    const std::string prlimit = "/usr/bin/prlimit";
    if (!file_exists(prlimit)) GTEST_SKIP() << "no " << prlimit;
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 1, 100));
    for (const char* table : {"q.txt", "r.txt"}) write_file(dir / table, older);
    // While quelmark runs, the runner holds two descriptors more than
    // between conversions: the product and its end of the report's pipe.
    write_script(dir / "fake",
                 read_parameters + "echo table > \"$t\"\nheld=$(ls /proc/$PPID/fd | wc -l)\n" + prlimit +
                     " --pid $PPID --nofile=$((held - 1))");
    const RunResult r =
        qm::test::run_program(QUELMARK_BATCH_JOB_EXE, dir.path(),
                              {.input = group_of({{1, "p", "p.txt"}, {2, "p", "q.txt"}, {3, "p", "r.txt"}}),
                               .args = {"--quelmark", dir / "fake", "-"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(
        lines_of(records(r.out)),
        (std::vector<std::string>{"1 converted 0 short 100 p", "2 refused 0 short 100 p", "3 refused 0 short 100 p"}));
    const std::string why = message("p", "cannot run " + dir / "fake" + ": Too many open files");
    EXPECT_EQ(r.err, why + why);
    EXPECT_EQ(read_file(dir / "p.txt"), "table\n");
    for (const char* table : {"q.txt", "r.txt"}) EXPECT_EQ(read_file(dir / table), older);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// A record that cannot be written stops the run with a message; a product
// converted and not recorded counts as not run, and is converted again by
// the batch's next run.
TEST(RunnerFaults, ARecordThatCannotBeWrittenStopsTheRunWithAMessage)
{
    struct Row {
        qm::test::RunSetup setup;
        std::string error;
    };
    const Row rows[] = {
        {{.stdout_path = "/dev/full"}, "No space left on device"},
        {{.stdout_reader_gone = true}, "Broken pipe"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 2, 3000));
        const RunResult r = run_job(dir.path(), group_of({{1, "p", "p.txt"}, {2, "p", "q.txt"}}), {}, row.setup);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "quelmark-batch: cannot write the record of p: " + row.error + "\n");
        EXPECT_FALSE(file_exists(dir / "q.txt")) << "the run goes on";
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

const std::string unshare = "/usr/bin/unshare";

// Whether `unshare` with `options` runs here (as root).
bool unshare_works(const std::vector<std::string>& options)
{
    TempDir probe;
    std::vector<std::string> args = options;
    args.push_back("true");
    return file_exists(unshare) && qm::test::run_program(unshare, probe.path(), {.args = args}).status == 0;
}

// A tables' folder that cannot be made is named with the first error met
// (here a read-only file system, in a mount namespace of the run's own).
TEST(RunnerFaults, AFolderThatCannotBeMadeGivesItsCause)
{
    if (!unshare_works({"-m", "--propagation", "private"})) GTEST_SKIP() << "no mount namespace to be had";
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 2, 3000));
    mkdir((dir / "ro").c_str(), 0755);
    const RunResult r = qm::test::run_program(
        unshare, dir.path(),
        {.input = group_of({{1, "p", "ro/new/p.txt"}}),
         .args = {"-m", "--propagation", "private", "/bin/sh", "-c", "mount -t tmpfs -o ro none ro && exec \"$@\"",
                  "sh", QUELMARK_BATCH_JOB_EXE, "--quelmark", QUELMARK_EXE, "-"}});
    EXPECT_EQ(r.status, 1);
    const std::string why = "cannot make a folder in ro/new: Read-only file system";
    const std::vector<Result> results = records(r.out);
    EXPECT_EQ(lines_of(results), std::vector<std::string>{"1 refused 0 short 3000 p"});
    if (!results.empty()) { EXPECT_EQ(results[0].report, why); }
    EXPECT_EQ(r.err, message("p", why));
}

// The private folder cannot be removed while a file system is mounted in
// it (in a mount namespace of the run's own).
TEST(RunnerFaults, AFailedCleanUpIsAMessageAndAFailure)
{
    if (!unshare_works({"-m", "--propagation", "private"})) GTEST_SKIP() << "no mount namespace to be had";
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 2, 3000));
    write_script(dir / "fake", read_parameters + "echo table > \"$t\"; mkdir busy && mount -t tmpfs none busy");
    const RunResult r = qm::test::run_program(
        unshare, dir.path(),
        {.input = group_of({{1, "p", "out/p.txt"}}),
         .args = {"-m", "--propagation", "private", QUELMARK_BATCH_JOB_EXE, "--quelmark", dir / "fake", "-"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines_of(records(r.out)), std::vector<std::string>{"1 converted 0 short 3000 p"});
    EXPECT_EQ(read_file(dir / "out/p.txt"), "table\n");
    const std::vector<std::string> left = leftovers(dir / "out");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(r.err, "quelmark-batch: cannot remove out/" + left[0] + ": Device or resource busy\n");
}

TEST(RunnerFaults, UsageErrorsTryNoProduct)
{
    struct Row {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const std::string q = QUELMARK_EXE;
    const std::string good = group_of({{1, "p", "t"}});
    const Row rows[] = {
        {{"--quelmark", q}, good, "no GROUPFILE"},
        {{"--quelmark", q, "-", "-"}, good, "more than one GROUPFILE"},
        {{"--quelmark", q, "--fast", "-"}, good, "unknown option --fast"},
        {{"--quelmark", "/nowhere/quelmark", "-"}, good, "cannot run quelmark as '/nowhere/quelmark'"},
        {{"-"}, good, "cannot run quelmark as 'quelmark'"},
        {{"--quelmark"}, good, "--quelmark needs a value"},
        {{"--quelmark", q, "nothing"}, good, "cannot read nothing: No such file or directory"},
        {{"--quelmark", q, "--copied", "g/./x"}, good, "--copied needs GROUP and DEST"},
        {{"--quelmark", q, "--copied", "g/./x", "d/./t", "-"}, good, "--copied takes no GROUPFILE"},
        {{"--quelmark", q, "--copied", "nothing/./x", "d/./t"},
         good,
         "cannot read nothing/x/pairs: No such file or directory"},
        {{"--quelmark", q, "-"},
         good + "2" + '\0' + "p" + '\0',
         "-: the group's fields do not come in threes (SEQ PRODUCT TABLE)"},
        {{"--quelmark", q, "-"},
         good + "2" + '\0' + "p" + '\0' + "u",
         "-: the group's last field has no NUL at its end"},
        {{"--quelmark", q, "-"}, good + group_of({{0, "p", "u"}}), "-: entry 2 of the group: no sequence number"},
        {{"--quelmark", q, "-"}, std::string("01\0p\0t\0", 7), "-: entry 1 of the group: no sequence number"},
        {{"--quelmark", q, "-"}, std::string("x\0p\0t\0", 6), "-: entry 1 of the group: no sequence number"},
        {{"--quelmark", q, "-"},
         std::string("99999999999999999999\0p\0t\0", 25),
         "-: entry 1 of the group: no sequence number"},
        {{"--quelmark", q, "-"},
         good + group_of({{2, "", "u"}}),
         "-: entry 2 of the group: an empty product or table name"},
        {{"--quelmark", q, "-"},
         good + group_of({{2, "p", "out/"}}),
         "-: entry 2 of the group: an empty product or table name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 1, 3000));
        const RunResult r = qm::test::run_program(
            QUELMARK_BATCH_JOB_EXE, dir.path(), {.input = row.input, .args = row.args, .env = {{"PATH", "/nowhere"}}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("quelmark-batch-job: " + row.message + "\nusage: ")) << r.err;
        EXPECT_FALSE(file_exists(dir / "t"));
    }
    TempDir dir;
    const RunResult closed = qm::test::run_program(
        QUELMARK_BATCH_JOB_EXE, dir.path(), {.input = good, .args = {"--quelmark", q, "-"}, .close_stdout = true});
    EXPECT_EQ(closed.status, 2);
    EXPECT_EQ(closed.err, "quelmark-batch-job: no standard output for the records\n");
}

// A fake quelmark that converts at once, except for tables named slow*:
// those it starts, then it writes its pid to $SLOW_PID and sleeps.
void write_slow_script(const std::string& path)
{
    write_script(path,
                 read_parameters +
                     "case $t in slow*)\n"
                     "  echo partial > \"$t\"\n"
                     "  echo $$ > \"$SLOW_PID.new\" && mv \"$SLOW_PID.new\" \"$SLOW_PID\"\n"
                     "  exec sleep 60 ;;\n"
                     "esac\n"
                     "echo table > \"$t\"");
}

// Waits (boundedly) for the slow conversion to start; its pid, or 0.
pid_t wait_for_slow(const std::string& pid_file)
{
    for (int polls = 0; polls < 2000 && !file_exists(pid_file); ++polls) usleep(10000);
    return file_exists(pid_file) ? std::stoi(read_file(pid_file)) : 0;
}

TEST(RunnerSignals, AStopSignalEndsTheRunCleanly)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 1, 3000));
        mkdir((dir / "out").c_str(), 0755);
        write_file(dir / "out/slow.txt", older);
        write_slow_script(dir / "fake");
        const std::string pid_file = dir / "slow.pid";
        qm::test::Running running = qm::test::start_program(
            QUELMARK_BATCH_JOB_EXE, dir.path(),
            {.input = group_of({{1, "p", "out/first.txt"}, {2, "p", "out/slow.txt"}, {3, "p", "out/last.txt"}}),
             .args = {"--quelmark", "./fake", "-"},
             .env = {{"SLOW_PID", pid_file}}});
        const pid_t slow = wait_for_slow(pid_file);
        if (slow == 0) kill(running.pid, SIGKILL);
        ASSERT_NE(slow, 0) << "the slow conversion did not start";
        kill(running.pid, signal);
        const RunResult r = qm::test::finish_quelmark(running);
        EXPECT_EQ(r.status, 128 + signal);
        EXPECT_EQ(kill(slow, 0), -1) << "quelmark is stopped and waited for";
        EXPECT_EQ(errno, ESRCH);
        EXPECT_EQ(lines_of(records(r.out)), std::vector<std::string>{"1 converted 0 short 3000 p"});
        EXPECT_EQ(read_file(dir / "out/first.txt"), "table\n");
        EXPECT_EQ(read_file(dir / "out/slow.txt"), older);
        EXPECT_FALSE(file_exists(dir / "out/last.txt"));
        EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});
    }
}

// A stop signal that comes after quelmark exited 0: that conversion is
// finished and recorded, then the run stops.
TEST(RunnerSignals, AStopSignalAfterASuccessfulEndKeepsThatConversion)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 1, 3000));
    write_file(dir / "first.txt", older);
    // The fake ignores the signal that the runner passes on to it.
    write_script(dir / "fake", "trap '' TERM\n" + read_parameters + "echo table > \"$t\"; kill -TERM $PPID; exit 0");
    const RunResult r = qm::test::run_program(
        QUELMARK_BATCH_JOB_EXE, dir.path(),
        {.input = group_of({{1, "p", "first.txt"}, {2, "p", "second.txt"}}), .args = {"--quelmark", "./fake", "-"}});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of(records(r.out)), std::vector<std::string>{"1 converted 0 short 3000 p"});
    EXPECT_EQ(read_file(dir / "first.txt"), "table\n");
    EXPECT_FALSE(file_exists(dir / "second.txt"));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// The start time of process `pid`: field 22 of /proc/PID/stat, the fields
// counted after the command name's closing parenthesis.
std::string start_time_of(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {}
    return field;
}

// A runner killed by SIGKILL leaves its private folder, named after its pid
// and start time; a later batch removes it once the run is no longer alive,
// and never that of a live run.
TEST(RunnerPrivateFolders, AKilledRunsFolderIsRemovedAndALiveOnesKept)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 1, 3000));
    write_slow_script(dir / "fake");
    const std::string pid_file = dir / "slow.pid";
    qm::test::Running running = qm::test::start_program(QUELMARK_BATCH_JOB_EXE, dir.path(),
                                                        {.input = group_of({{1, "p", "out/slow.txt"}}),
                                                         .args = {"--quelmark", "./fake", "-"},
                                                         .env = {{"SLOW_PID", pid_file}}});
    const pid_t slow = wait_for_slow(pid_file);
    if (slow == 0) kill(running.pid, SIGKILL);
    ASSERT_NE(slow, 0) << "the slow conversion did not start";
    const std::vector<std::string> left = leftovers(dir / "out");
    ASSERT_EQ(left.size(), 1u);
    const std::string prefix =
        std::string(private_folder_prefix) + std::to_string(running.pid) + "." + start_time_of(running.pid) + ".";
    EXPECT_TRUE(left[0].starts_with(prefix)) << left[0] << " " << prefix;
    EXPECT_EQ(read_file(dir / "out/" + left[0] + "/slow.txt"), "partial\n");

    EXPECT_EQ(remove_dead_private_folders(dir / "out"), std::vector<std::string>{});
    EXPECT_EQ(leftovers(dir / "out"), left) << "the folder of a live run is kept";

    kill(running.pid, SIGKILL);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, id_t(running.pid), &info, WEXITED | WNOWAIT), 0);  // a zombie, not yet waited for
    EXPECT_EQ(remove_dead_private_folders(dir / "out"), std::vector<std::string>{});
    EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});
    kill(slow, SIGKILL);
    EXPECT_EQ(qm::test::finish_quelmark(running).status, 128 + SIGKILL);
}

// A run in a PID namespace of its own has a pid that means something else
// outside it: its folder is still kept while it runs, and its conversion
// ends well.
TEST(RunnerPrivateFolders, ALiveRunInAnotherPidNamespaceKeepsItsFolder)
{
    if (!unshare_works({"-p", "-f", "--mount-proc"})) GTEST_SKIP() << "no PID namespace to be had";
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 1, 3000));
    // The fake starts the table, says so, and ends it once $GO is there.
    write_script(dir / "fake",
                 read_parameters +
                     "echo partial > \"$t\"\n"
                     "echo $$ > \"$SLOW_PID.new\" && mv \"$SLOW_PID.new\" \"$SLOW_PID\"\n"
                     "i=0; while [ ! -e \"$GO\" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n"
                     "echo table > \"$t\"");
    const std::string pid_file = dir / "slow.pid";
    qm::test::Running running = qm::test::start_program(
        unshare, dir.path(),
        {.input = group_of({{1, "p", "out/p.txt"}}),
         .args = {"-p", "--kill-child", "--mount-proc", QUELMARK_BATCH_JOB_EXE, "--quelmark", "./fake", "-"},
         .env = {{"SLOW_PID", pid_file}, {"GO", dir / "go"}}});
    const bool started = wait_for_slow(pid_file) != 0;
    const std::vector<std::string> left = leftovers(dir / "out");
    EXPECT_EQ(remove_dead_private_folders(dir / "out"), std::vector<std::string>{});
    EXPECT_EQ(leftovers(dir / "out"), left) << "the folder of a live run is kept";
    write_file(dir / "go", "");
    const RunResult r = qm::test::finish_quelmark(running);
    ASSERT_TRUE(started) << "the slow conversion did not start";
    EXPECT_EQ(left.size(), 1u);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(records(r.out)), std::vector<std::string>{"1 converted 0 short 3000 p"});
    EXPECT_EQ(read_file(dir / "out/p.txt"), "table\n");
    EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});
}

// Which private folders a later batch removes: a run's folder (by its name's
// form, whatever the pid, start time and host) whose lock can be taken or
// that has no lock file, and a temporary one; never a run's folder whose
// lock is held, nor anything else.
TEST(RunnerPrivateFolders, OnlyFoldersOfRunsThatAreOverAreRemoved)
{
    enum Lock { no_lock_file, free_lock, held_lock, not_a_folder };
    struct Row {
        std::string name;  // after the prefix
        Lock lock;
        bool removed;
    };
    const Row rows[] = {
        {"12.34.host", held_lock, false},
        {"1.2.h.1", held_lock, false},
        {"12.34.host.1", free_lock, true},
        {"12.35.another-host", free_lock, true},
        {"12.36.host", no_lock_file, true},
        {"new.0123456789abcdef", no_lock_file, true},  // a temporary folder, whatever its lock
        {"new.fedcba9876543210", held_lock, true},
        {"Xy12Ab", free_lock, false},  // not a run's name
        {"12.34.", free_lock, false},
        {"12.host", free_lock, false},
        {"new.", free_lock, false},
        {"12.37.host", not_a_folder, false},
    };
    TempDir dir;
    std::vector<int> held;
    for (const Row& row : rows) {
        const std::string folder = dir / (std::string(private_folder_prefix) + row.name);
        if (row.lock == not_a_folder) {
            write_file(folder, "a file\n");
            continue;
        }
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << row.name;
        ASSERT_EQ(mkdir((folder + "/inner").c_str(), 0755), 0);
        write_file(folder + "/inner/table.txt", "partial\n");
        ASSERT_EQ(symlink(dir.path().c_str(), (folder + "/inner/up").c_str()), 0);
        if (row.lock == no_lock_file) continue;
        write_file(folder + "/" + std::string(private_folder_lock), "");
        if (row.lock == held_lock) {
            held.push_back(open((folder + "/" + std::string(private_folder_lock)).c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_EQ(flock(held.back(), LOCK_EX | LOCK_NB), 0);
        }
    }
    write_file(dir / "table.txt", older);
    EXPECT_EQ(remove_dead_private_folders(dir.path()), std::vector<std::string>{});
    for (const Row& row : rows)
        EXPECT_EQ(file_exists(dir / (std::string(private_folder_prefix) + row.name)), !row.removed) << row.name;
    EXPECT_EQ(read_file(dir / "table.txt"), older) << "nothing is followed out of a folder removed";
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.path().c_str())) {
        while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names.size(), 2 + 1 + 7u) << "nothing taken is left behind";
    for (int fd : held) close(fd);
    EXPECT_EQ(remove_dead_private_folders(dir / "missing"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qmb
