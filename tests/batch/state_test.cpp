// Table tests of the batch's state: the framing of its options, jobs and
// records, damage and planted files refused, the commit by one rename, and
// the state files of older batches read.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/limits.h"
#include "batch/state.h"
#include "batch/system.h"
#include "tests/batch/support.h"

namespace qmb {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using test::Folder;
using test::read_plain;
using test::write_plain;

using test::every_byte;

Result converted(std::uint64_t seq, std::string name)
{
    return {.seq = seq,
            .outcome = Outcome::converted,
            .note = SizeNote::whole,
            .size = whole_size,
            .name = std::move(name)};
}

// Each row of jobs must come back from encode_jobs and decode_jobs as it went in. The rows are:
// none; one job; names holding a line feed, bytes that are not UTF-8, a tab and a backslash; and a
// name of every byte but NUL.
TEST(State, JobsComeBackUnchanged)
{
    const std::vector<std::vector<Job>> rows = {
        {},
        {{"/in/a", "/out/a.txt"}},
        {{"/in/x\n", "/in/x\n.txt"}, {"/in/\xff\xfe", "/out/\xff\xfe.txt"}, {"/in/t\tb\\s", "/o/t\tb\\s.txt"}},
        {{"/" + every_byte(), "/" + every_byte() + ".txt"}},
    };
    for (const auto& jobs : rows) {
        const std::string bytes = encode_jobs(jobs);
        // The output starts with a stale job, so a decode that added to it instead of replacing it
        // would fail the comparison.
        std::vector<Job> out = {{"/old", "/old.txt"}};
        // An empty string from decode_jobs means it found no problem.
        ASSERT_EQ(decode_jobs(bytes, out), "");
        EXPECT_EQ(out, jobs);
    }
    // The framing is the product, then the table, each followed by one NUL, with nothing else
    // between jobs. A line feed inside a name is written as it is.
    EXPECT_EQ(encode_jobs({{"/a", "/a.txt"}, {"/b\n", "/o/b\n.txt"}}), "/a\0/a.txt\0/b\n\0/o/b\n.txt\0"s);
}

// Each row pairs bytes with the exact refusal they must give. Jobs are counted from 1, so in
// "/b\0/b.txt\0a\0/a.txt\0" the relative name a belongs to job 2. An odd count of names leaves a
// product without its table.
TEST(State, MalformedJobsAreErrors)
{
    const std::pair<std::string, const char*> rows[] = {
        {"/a\0"s, "a product without its table"},
        {"/a\0/a.txt"s, "the last name has no NUL at its end"},
        {"/a\0\0"s, "job 1 names nothing"},
        {"\0/a.txt\0"s, "job 1 names nothing"},
        {"/b\0/b.txt\0a\0/a.txt\0"s, "job 2 names a, not an absolute path"},
        {"/a\0a.txt\0"s, "job 1 names a.txt, not an absolute path"},
    };
    for (const auto& [bytes, why] : rows) {
        // The output is filled beforehand so the test can show that a refused decode leaves it as
        // it was.
        std::vector<Job> out = {{"/old", "/old.txt"}};
        EXPECT_EQ(decode_jobs(bytes, out), why);
        EXPECT_EQ(out, (std::vector<Job>{{"/old", "/old.txt"}}));  // untouched
    }
}

// Every field is set, so the round trip covers each entry. The environment holds a value with a
// line feed and one with a byte that is not UTF-8.
const BatchOptions full_options = {.quelmark = "/usr/bin/quelmark",
                                   .runner = "/usr/lib/quelmark/quelmark-batch-job",
                                   .strict = true,
                                   .hosts = "2/a,:,b",
                                   .shared = true,
                                   .compress = true,
                                   .jobs = "50%",
                                   .slurm_tasks = 12,
                                   .generation = "0123456789abcdef0123456789abcdef",
                                   .env = {"QUELMARK_OPTIONS=-q", "fu10=/x\ny=z", "FU11BF=\xff"}};

TEST(State, OptionsComeBackUnchanged)
{
    // Values holding '=', a line feed and a control byte come back whole, so an entry is split
    // only at the '=' after its key. "fu12=" checks that an empty value is kept.
    const BatchOptions odd = {.quelmark = "/q/\n=\x01", .runner = "run=ner", .env = {"fu12="}};
    // array_task 0 and the all-f array name check that the first task and the array's name survive
    // the round trip.
    const BatchOptions first_task = {.quelmark = "/q", .array_task = 0u, .array = "ffffffffffffffffffffffffffffffff"};
    const BatchOptions later_task = {.quelmark = "/q", .array_task = 4000000u};
    for (const BatchOptions& options : {BatchOptions{}, full_options, odd, first_task, later_task}) {
        BatchOptions out;
        // A stale value in out must be overwritten by the decode, never left behind.
        out.jobs = "stale";
        ASSERT_EQ(decode_options(encode_options(options), out), "");
        EXPECT_EQ(out, options);
    }
    // The entries are written in a fixed order, each as key=value followed by NUL. Booleans are
    // written as true or false, a zero slurm_tasks as an empty value, and then one env= entry for
    // each variable. Entries that are left empty, such as the generation, are not written at all.
    EXPECT_EQ(
        encode_options({.quelmark = "/q", .runner = "/r", .jobs = "4", .env = {"fu10=1"}}),
        "quelmark=/q\0runner=/r\0strict=false\0hosts=\0shared=false\0compress=false\0jobs=4\0slurm=\0env=fu10=1\0"s);
    // A task number is written as task=7 after slurm=. With no variables there is no env= entry.
    EXPECT_EQ(encode_options({.quelmark = "/q", .array_task = 7u}),
              "quelmark=/q\0runner=\0strict=false\0hosts=\0shared=false\0compress=false\0jobs=\0slurm=\0task=7\0"s);
}

// Options are data: only what encode_options writes is taken, and a planted
// variable is named in the refusal.
TEST(State, OptionsThatAreNotTheBatchsAreErrors)
{
    // The encoding of default options is a valid start, onto which a planted entry is appended.
    const std::string plain = encode_options({});
    // Variables are refused unless they are QUELMARK_OPTIONS, fuNN or fuNNbf, so fu1, with a
    // single digit, is refused. Numbers take no leading zero, no sign and no trailing letters, and
    // 99999999999 is refused. The last row swaps the first two entries: sizeof
    // "quelmark=\0runner=" is 18, the length of "quelmark=\0runner=\0", so the substr starts at
    // strict=.
    const std::pair<std::string, std::string> rows[] = {
        {plain + "env=LD_PRELOAD=/x.so\0"s,
         "the entry env=LD_PRELOAD=/x.so names a variable that a batch does not keep (only QUELMARK_OPTIONS, fuNN "
         "and fuNNbf)"},
        {plain + "env=fu1=x\0"s, "the entry env=fu1=x names a variable"},
        {plain + "env=NOVALUE\0"s, "the entry env=NOVALUE names a variable"},
        {plain + "colour=red\0"s, "the entry colour=red is not one of a batch's options"},
        {plain + "quelmark\0"s, "the entry quelmark has no '='"},
        {"strict=yes\0"s, "the entry strict=yes does not hold a value of its kind"},
        {"shared=\0"s, "the entry shared= does not hold"},
        {"compress=1\0"s, "the entry compress=1 does not hold"},
        {"slurm=0\0"s, "the entry slurm=0 does not hold"},
        {"slurm=01\0"s, "the entry slurm=01 does not hold"},
        {"slurm=3x\0"s, "the entry slurm=3x does not hold"},
        {"slurm=99999999999\0"s, "the entry slurm=99999999999 does not hold"},
        {"task=\0"s, "the entry task= does not hold"},
        {"task=01\0"s, "the entry task=01 does not hold"},
        {"task=-1\0"s, "the entry task=-1 does not hold"},
        {"generation=ABC\0"s, "the entry generation=ABC does not hold"},
        {"jobs=4"s, "the last entry has no NUL at its end"},
        {"\0"s, "the entry  has no '='"},
        {"quelmark=/q\0strict=true\0slurm=3\0"s, "its entries are not in their order, or one is missing or repeated"},
        {""s, "its entries are not in their order"},
        {plain + "quelmark=/q\0"s, "its entries are not in their order"},
        {"runner=\0quelmark=\0"s + plain.substr(sizeof "quelmark=\0runner="), "its entries are not in their order"},
    };
    for (const auto& [bytes, message] : rows) {
        BatchOptions out;
        // A field set beforehand must survive every refused decode.
        out.hosts = "kept";
        const std::string problem = decode_options(bytes, out);
        // Only the start of the problem, as long as the expected message, is compared, so a row
        // may give just the beginning of a longer refusal.
        EXPECT_EQ(problem.substr(0, message.size()), message) << problem;
        EXPECT_EQ(out.hosts, "kept");
    }
}

TEST(State, StateFilePaths)
{
    EXPECT_EQ(state_path("/d/log"), "/d/log.state");
    EXPECT_EQ(older_state_paths("/d/log"),
              (std::vector<std::string>{"/d/log.jobs", "/d/log.options", "/d/log.results"}));
    const std::vector<std::string> paths = state_file_paths("/d/log");
    // Membership is checked, not order. The list holds the job log, the state, the sbatch script,
    // the older files and the .new temporaries.
    for (const char* path : {"/d/log", "/d/log.state", "/d/log.sbatch", "/d/log.jobs", "/d/log.results", "/d/log.new",
                             "/d/log.state.new", "/d/log.options.new"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
    // The job log itself must come first in the list.
    EXPECT_EQ(paths[0], "/d/log");
}

// A record of job seq that ended with exit status 3, left an empty product and carries quelmark's
// report.
Result failed(std::uint64_t seq, std::string name)
{
    return {.seq = seq,
            .outcome = Outcome::exit_status,
            .code = 3,
            .note = SizeNote::empty,
            .size = 0,
            .name = std::move(name),
            .report = "quelmark: bad"};
}

// The names hold a line feed and a byte that is not UTF-8, so the records that name them must be
// framed exactly.
const std::vector<Job> three_jobs = {{"/in/a\n", "/out/a.txt"}, {"/in/\xff", "/out/b.txt"}, {"/in/c", "/out/c.txt"}};

TEST(State, StateComesBackWholeAndATornRecordIsDropped)
{
    // Job 2 has a failure followed by a later conversion. Both records must come back in the order
    // they were written.
    const State state = {
        full_options, three_jobs, {failed(2, "/in/\xff"), converted(1, "/in/a\n"), converted(2, "/in/\xff")}};
    const std::string bytes = encode_state(state);
    const std::string options = encode_options(full_options), jobs = encode_jobs(three_jobs);
    // The first line gives the format and then the byte lengths of the encoded options and jobs,
    // so the decoder can cut the two parts without searching for a separator.
    EXPECT_EQ(bytes.substr(0, bytes.find('\n') + 1),
              "quelmark-batch state 1 " + std::to_string(options.size()) + " " + std::to_string(jobs.size()) + "\n");
    const std::string torn = encode_result(converted(3, "/in/c"));
    // The record of job 3 is cut to 0 bytes, 1 byte, half its length and all but its last byte.
    // Each cut must decode to the same state, with whole equal to the length of the untorn bytes.
    for (std::size_t cut : {std::size_t(0), std::size_t(1), torn.size() / 2, torn.size() - 1}) {
        State out;
        std::size_t whole = 0;
        ASSERT_EQ(decode_state(bytes + torn.substr(0, cut), out, whole), "");
        EXPECT_EQ(out, state);
        EXPECT_EQ(whole, bytes.size());
    }
    // For each of the 3 jobs, last_results keeps the last record: job 1 its conversion, job 2 its
    // later conversion over the failure, and job 3 nothing.
    EXPECT_EQ(last_results(3, state.results), (std::vector<Result>{converted(1, "/in/a\n"), converted(2, "/in/\xff")}));
}

// Whatever is wrong is named, and nothing is taken from a damaged state: a
// record of another product is damage, never a result.
TEST(State, DamagedStatesAreErrors)
{
    const State state = {{}, three_jobs, {converted(1, "/in/a\n")}};
    const std::string good = encode_state(state), head = good.substr(0, good.find('\n') + 1);
    const std::string body = good.substr(head.size()), records = encode_result(converted(1, "/in/a\n"));
    // header_and_jobs is the good state with its single record cut off, so other records can be
    // appended in its place.
    const std::string header_and_jobs = good.substr(0, good.size() - records.size());
    // Each row's refusal is tied to its bytes. A first line with one length, or with the length
    // 05, is refused. A body 10 bytes long is shorter than the lengths say. A record naming
    // /in/a\n for job 2 is refused, and names are shown as $'...' with the bytes escaped. Job 4 is
    // out of range in a batch of 3. A bad record is placed by its byte offset, here good.size().
    // In the last row, "slurm=x\0" is exactly the 8 bytes the first line declares.
    const std::pair<std::string, std::string> rows[] = {
        {"", "its first line is not that of a state file of quelmark-batch"},
        {"quelmark-batch results 1\n", "its first line is not that of a state file"},
        {"quelmark-batch state 1 5\n" + body, "its first line does not hold the lengths of its options and jobs"},
        {"quelmark-batch state 1 05 1\n" + body, "its first line does not hold the lengths"},
        {head + body.substr(0, 10), "it is shorter than its first line says"},
        {header_and_jobs + encode_result(converted(2, "/in/a\n")),
         "record 1 names $'/in/a\\n', not the product of its job 2, $'/in/\\xFF'"},
        {good + encode_result(converted(4, "/in/d")), "record 2 is for job 4 of a batch of 3"},
        {good + "R 2 bad\n", "a malformed record at byte " + std::to_string(good.size())},
        {encode_state({{}, {}, {}}), "it holds no jobs"},
        {"quelmark-batch state 1 8 0\nslurm=x\0"s, "its options: the entry slurm=x does not hold"},
    };
    for (const auto& [bytes, message] : rows) {
        // out starts as the good state, so any change made by a refused decode would show in the
        // comparison below.
        State out = state;
        std::size_t whole = 7;
        const std::string problem = decode_state(bytes, out, whole);
        EXPECT_EQ(problem.substr(0, message.size()), message) << problem;
        EXPECT_EQ(out, state);  // untouched
    }
}

// FILE.state is replaced whole by one rename: the descriptor returned
// appends to the new state, nothing is left beside it, and the older
// batch's three files go.
TEST(State, ACommitReplacesTheStateWhole)
{
    Folder folder;
    const std::string joblog = folder / "log";
    // Planted older files and a leftover temporary show that the commit removes them.
    for (const std::string& older : older_state_paths(joblog)) write_plain(older, "older");
    write_plain(temporary_path(state_path(joblog)), "a leftover");
    const State first = {{.quelmark = "/q"}, three_jobs, {converted(3, "/in/c")}};
    std::string problem;
    // commit_state returns a descriptor that appends to the new state, or -1 with the problem set.
    // "shown" is the name used in messages, as in "shown.state".
    int fd = commit_state(joblog, "shown", first, problem);
    ASSERT_GE(fd, 0) << problem;
    // A record appended through the returned descriptor must be read back after the committed
    // results.
    ASSERT_TRUE(append_results(fd, encode_result(failed(1, "/in/a\n"))));
    ::close(fd);
    // Only log.state is left: the older files and the temporary are gone.
    EXPECT_EQ(folder.names(), std::vector<std::string>{"log.state"});
    State out;
    bool missing = true;
    ASSERT_TRUE(read_state(joblog, "shown", out, problem, missing)) << problem;
    EXPECT_FALSE(missing);
    State expected = first;
    expected.results.push_back(failed(1, "/in/a\n"));
    EXPECT_EQ(out, expected);

    // A planted link at the temporary name is replaced, never written through.
    const std::string victim = folder / "victim";
    write_plain(victim, "keep me");
    // A link at the temporary name points at victim. The commit must replace the link itself, so
    // victim keeps its bytes.
    ASSERT_EQ(::symlink(victim.c_str(), temporary_path(state_path(joblog)).c_str()), 0);
    fd = commit_state(joblog, "shown", {{}, {three_jobs[0]}, {}}, problem);
    ASSERT_GE(fd, 0) << problem;
    ::close(fd);
    EXPECT_EQ(read_plain(victim), "keep me");
    ASSERT_TRUE(read_state(joblog, "shown", out, problem, missing)) << problem;
    EXPECT_EQ(out, (State{{}, {three_jobs[0]}, {}}));
}

// A commit that fails (here a write cut by the file size limit, as a full
// disk would cut it) leaves the previous state whole and no temporary.
TEST(State, AFailedCommitLeavesThePreviousStateWhole)
{
    Folder folder;
    const std::string joblog = folder / "log";
    std::string problem;
    const State before = {{}, three_jobs, {converted(1, "/in/a\n")}};
    int fd = commit_state(joblog, "shown", before, problem);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string bytes = read_plain(state_path(joblog));
    struct rlimit limit;
    // Lowering the file size limit to 4096 bytes and ignoring SIGXFSZ makes a write past the limit
    // fail with EFBIG instead of killing the test.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const auto old_action = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // A product name of 5001 bytes makes the encoding longer than 4096 bytes, so its write is cut.
    fd = commit_state(joblog, "shown", {{}, {{"/" + std::string(5000, 'p'), "/t"}}, {}}, problem);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, old_action);
    EXPECT_EQ(fd, -1);
    // The message is "cannot write", then the shown name with .state, then the system's text for
    // the error.
    EXPECT_EQ(problem, "cannot write shown.state: File too large");
    EXPECT_EQ(read_plain(state_path(joblog)), bytes);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"log.state"});

    // A folder standing at log.state makes the final rename fail, and the commit must leave that
    // folder in place.
    ASSERT_EQ(::mkdir((folder / "gone").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((folder / "gone/log.state").c_str(), 0755), 0);  // a folder in the way of the rename
    EXPECT_EQ(commit_state(folder / "gone/log", "g", before, problem), -1);
    EXPECT_EQ(problem, "cannot write g.state: Is a directory");
    EXPECT_TRUE(fs::is_directory(folder / "gone/log.state"));
}

// A state file is data: one that is a link or not a regular file is
// refused, and nothing is read through it.
TEST(State, PlantedStateFilesAreRefused)
{
    Folder folder;
    const std::string joblog = folder / "log";
    std::string problem;
    State out;
    bool missing = false;
    // Without a state file, read_state fails and sets missing, so a caller can tell an absent
    // batch from a damaged one.
    EXPECT_FALSE(read_state(joblog, "j", out, problem, missing));
    EXPECT_TRUE(missing);
    EXPECT_EQ(problem, "no batch's state: j.state is missing");

    write_plain(folder / "elsewhere", encode_state({{}, three_jobs, {}}));
    // A link to a valid state is still refused, and missing stays false because something is
    // there.
    ASSERT_EQ(::symlink((folder / "elsewhere").c_str(), state_path(joblog).c_str()), 0);
    EXPECT_FALSE(read_state(joblog, "j", out, problem, missing));
    EXPECT_FALSE(missing);
    EXPECT_EQ(problem, "j.state is a symbolic link, not a state file: nothing is read through it");
    fs::remove(state_path(joblog));
    // A FIFO is refused as not a regular file.
    ASSERT_EQ(::mkfifo(state_path(joblog).c_str(), 0644), 0);
    EXPECT_FALSE(read_state(joblog, "j", out, problem, missing));
    EXPECT_EQ(problem, "j.state is not a regular file, so not a state file");
}

// A batch written before FILE.state kept FILE.jobs, FILE.options and
// FILE.results: they are read the same way, records checked.
TEST(State, OlderStateFilesAreRead)
{
    Folder folder;
    const std::string joblog = folder / "log";
    const std::vector<std::string> older = older_state_paths(joblog);
    // older_state_paths gives the jobs, options and results files in that order.
    write_plain(older[0], encode_jobs(three_jobs));
    write_plain(older[1], encode_options({.quelmark = "/q"}));
    const std::string header = "quelmark-batch results 1\n";
    State out;
    std::string problem;
    bool missing = true;
    // An empty results file, a torn header of 5 bytes and the header alone all read as no results.
    // Only the last row adds one record.
    for (const std::string& results :
         {""s, header.substr(0, 5), header, header + encode_result(converted(2, "/in/\xff"))}) {
        write_plain(older[2], results);
        ASSERT_TRUE(read_state(joblog, "j", out, problem, missing)) << problem;
        EXPECT_EQ(out.jobs, three_jobs);
        EXPECT_EQ(out.options.quelmark, "/q");
        EXPECT_EQ(out.results.size(), results.size() > header.size() ? 1u : 0u);
    }
    // The records of the older results file are checked against the jobs, and the refusal names
    // the file.
    write_plain(older[2], header + encode_result(converted(2, "/in/other")));
    EXPECT_FALSE(read_state(joblog, "j", out, problem, missing));
    EXPECT_EQ(problem, "j.results is damaged: record 1 names /in/other, not the product of its job 2, $'/in/\\xFF'");
    write_plain(older[1], encode_options({}) + "env=LD_PRELOAD=/x.so\0"s);
    EXPECT_FALSE(read_state(joblog, "j", out, problem, missing));
    // Only the first 60 bytes are compared: the file name and the start of the planted entry.
    EXPECT_EQ(problem.substr(0, 60), "j.options holds no batch's options: the entry env=LD_PRELOAD");
}

}  // namespace
}  // namespace qmb
