// Table tests of the state files: the framing of FILE.jobs and
// FILE.options, whole-file writes that leave nothing behind, and
// FILE.results read and appended to after a torn write.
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
#include "tests/batch/every_byte.h"

namespace qmb {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// A fresh folder, removed with all it holds at the end of the test.
class Folder {
public:
    Folder()
    {
        char name[] = "/tmp/qmb-state-XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp");
        path_ = name;
    }
    ~Folder() { fs::remove_all(path_); }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
    // The names in the folder, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(path_)) found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    std::string path_;
};

void write_plain(const std::string& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_plain(const std::string& path)
{
    std::string bytes;
    EXPECT_TRUE(read_whole_file(path, bytes)) << path;
    return bytes;
}

using test::every_byte;

Result converted(std::uint64_t seq, std::string name)
{
    return {.seq = seq,
            .outcome = Outcome::converted,
            .note = SizeNote::whole,
            .size = whole_size,
            .name = std::move(name)};
}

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
        std::vector<Job> out = {{"/old", "/old.txt"}};
        ASSERT_TRUE(decode_jobs(bytes, out));
        EXPECT_EQ(out, jobs);
    }
    EXPECT_EQ(encode_jobs({{"/a", "/a.txt"}, {"/b\n", "/o/b\n.txt"}}), "/a\0/a.txt\0/b\n\0/o/b\n.txt\0"s);
}

TEST(State, MalformedJobsAreErrors)
{
    const std::pair<std::string, const char*> rows[] = {
        {"/a\0"s, "a product without a table"},
        {"/a\0/a.txt"s, "no NUL at the end"},
        {"/a\0\0"s, "empty table"},
        {"\0/a.txt\0"s, "empty product"},
        {"a\0/a.txt\0"s, "relative product"},
        {"/a\0a.txt\0"s, "relative table"},
    };
    for (const auto& [bytes, why] : rows) {
        SCOPED_TRACE(why);
        std::vector<Job> out = {{"/old", "/old.txt"}};
        EXPECT_FALSE(decode_jobs(bytes, out));
        EXPECT_EQ(out, (std::vector<Job>{{"/old", "/old.txt"}}));  // untouched
    }
}

TEST(State, OptionsComeBackUnchanged)
{
    const BatchOptions full = {.quelmark = "/usr/bin/quelmark",
                               .runner = "/usr/lib/quelmark/quelmark-batch-job",
                               .strict = true,
                               .hosts = "2/a,:,b",
                               .shared = true,
                               .compress = true,
                               .jobs = "50%",
                               .slurm_tasks = 12,
                               .env = {"QUELMARK_OPTIONS=-q", "fu10=/x\ny=z", "FU11BF=\xff"}};
    const BatchOptions odd = {.quelmark = "/q/\n=\x01", .runner = "run=ner", .env = {"A="}};
    const BatchOptions first_task = {.quelmark = "/q", .array_task = 0u};
    const BatchOptions later_task = {.quelmark = "/q", .array_task = 4000000u};
    for (const BatchOptions& options : {BatchOptions{}, full, odd, first_task, later_task}) {
        BatchOptions out;
        out.jobs = "stale";
        ASSERT_TRUE(decode_options(encode_options(options), out));
        EXPECT_EQ(out, options);
    }
    EXPECT_EQ(
        encode_options({.quelmark = "/q", .runner = "/r", .jobs = "4", .env = {"fu10=1"}}),
        "quelmark=/q\0runner=/r\0strict=false\0hosts=\0shared=false\0compress=false\0jobs=4\0slurm=\0env=fu10=1\0"s);
    EXPECT_EQ(encode_options({.quelmark = "/q", .array_task = 7u}),
              "quelmark=/q\0runner=\0strict=false\0hosts=\0shared=false\0compress=false\0jobs=\0slurm=\0task=7\0"s);
}

TEST(State, OptionsMissingKeepTheirDefaults)
{
    BatchOptions out;
    ASSERT_TRUE(decode_options("quelmark=/q\0strict=true\0slurm=3\0"s, out));
    EXPECT_EQ(out, (BatchOptions{.quelmark = "/q", .strict = true, .slurm_tasks = 3}));
    ASSERT_TRUE(decode_options("", out));
    EXPECT_EQ(out, BatchOptions{});
}

TEST(State, MalformedOptionsAreErrors)
{
    const std::pair<std::string, const char*> rows[] = {
        {"colour=red\0"s, "unknown key"},
        {"quelmark\0"s, "no ="},
        {"strict=yes\0"s, "strict not true or false"},
        {"shared=\0"s, "shared empty"},
        {"compress=1\0"s, "compress not true or false"},
        {"slurm=0\0"s, "slurm 0"},
        {"slurm=01\0"s, "slurm leading zero"},
        {"slurm=3x\0"s, "slurm not a number"},
        {"slurm=99999999999\0"s, "slurm too big"},
        {"task=\0"s, "task empty"},
        {"task=01\0"s, "task leading zero"},
        {"task=-1\0"s, "task negative"},
        {"task=99999999999\0"s, "task too big"},
        {"env=NOVALUE\0"s, "env without ="},
        {"jobs=4"s, "no NUL at the end"},
        {"\0"s, "empty entry"},
    };
    for (const auto& [bytes, why] : rows) {
        SCOPED_TRACE(why);
        BatchOptions out;
        out.hosts = "kept";
        EXPECT_FALSE(decode_options(bytes, out));
        EXPECT_EQ(out.hosts, "kept");
    }
}

TEST(State, StateFilePaths)
{
    EXPECT_EQ(jobs_path("/d/log"), "/d/log.jobs");
    EXPECT_EQ(options_path("/d/log"), "/d/log.options");
    EXPECT_EQ(results_path("/d/log"), "/d/log.results");
    const std::vector<std::string> paths = state_file_paths("/d/log");
    for (const char* path : {"/d/log", "/d/log.jobs", "/d/log.options", "/d/log.results", "/d/log.new",
                             "/d/log.jobs.new", "/d/log.options.new", "/d/log.results.new"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
    EXPECT_EQ(paths[0], "/d/log");
}

TEST(State, WritesAtomicallyAndLeavesNoTemporary)
{
    Folder folder;
    const std::string path = folder / "log.jobs";
    ASSERT_TRUE(write_file_atomically(path, "first\0"s));
    EXPECT_EQ(read_plain(path), "first\0"s);
    ASSERT_TRUE(write_file_atomically(path, "second"));
    EXPECT_EQ(read_plain(path), "second");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"log.jobs"});
}

// A temporary left by an earlier run, even a link to another file, is
// replaced, never written through.
TEST(State, ALeftoverTemporaryIsNotFollowed)
{
    Folder folder;
    const std::string path = folder / "log.options", victim = folder / "victim";
    write_plain(victim, "keep me");
    ASSERT_EQ(::symlink(victim.c_str(), temporary_path(path).c_str()), 0);
    ASSERT_TRUE(write_file_atomically(path, "new"));
    EXPECT_EQ(read_plain(path), "new");
    EXPECT_EQ(read_plain(victim), "keep me");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"log.options", "victim"}));
}

TEST(State, AFailedRenameLeavesTheOldStateAndNoTemporary)
{
    Folder folder;
    const std::string path = folder / "log.results";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);  // a folder in the way of the rename
    errno = 0;
    EXPECT_FALSE(write_file_atomically(path, "bytes"));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(folder.names(), std::vector<std::string>{"log.results"});
}

TEST(State, AMissingFolderFailsWithErrno)
{
    Folder folder;
    errno = 0;
    EXPECT_FALSE(write_file_atomically(folder / "gone/log", "bytes"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(folder.names().empty());
}

// A write that the system refuses halfway (here the file size limit, as a
// full disk would) keeps the old file and leaves no temporary.
TEST(State, AFailedWriteLeavesTheOldStateAndNoTemporary)
{
    Folder folder;
    const std::string path = folder / "log.jobs";
    write_plain(path, "old");
    struct rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_action = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    errno = 0;
    const bool written = write_file_atomically(path, std::string(10000, 'x'));
    const int error = errno;
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_action);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(read_plain(path), "old");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"log.jobs"});
}

TEST(State, ReadsResultsAndDropsATornTail)
{
    Folder folder;
    const std::string path = folder / "log.results";
    const std::vector<Result> results = {converted(1, "/in/a\n"), converted(2, "/in/\xff")};
    const std::string records = encode_result(results[0]) + encode_result(results[1]);
    const std::string torn = encode_result(converted(3, "/in/c")).substr(0, 20);
    const std::pair<std::string, std::vector<Result>> rows[] = {
        {std::string(results_header), {}},
        {std::string(results_header) + records, results},
        {std::string(results_header) + records + torn, results},
        {"", {}},                                        // made, never written
        {std::string(results_header.substr(0, 5)), {}},  // header cut short
    };
    for (const auto& [bytes, expected] : rows) {
        write_plain(path, bytes);
        std::vector<Result> out;
        std::string problem;
        EXPECT_TRUE(read_results(path, out, problem)) << problem;
        EXPECT_EQ(out, expected);
    }
}

TEST(State, BadResultsFilesAreErrors)
{
    Folder folder;
    const std::string path = folder / "log\n.results";
    const std::string record = encode_result(converted(1, "/a"));
    const std::pair<std::string, std::string> rows[] = {
        {"Seq\tExitval\tSize\tProduct\tReport\n", "$'" + folder / "log\\n.results' is not a results file"},
        {std::string(results_header) + record + "R 2 bad\n",
         "$'" + folder / "log\\n.results': a malformed record at byte " +
             std::to_string(results_header.size() + record.size())},
    };
    for (const auto& [bytes, message] : rows) {
        write_plain(path, bytes);
        std::vector<Result> out = {converted(9, "/kept")};
        std::string problem;
        EXPECT_FALSE(read_results(path, out, problem));
        EXPECT_EQ(problem.substr(0, message.size()), message);
        EXPECT_EQ(out.size(), 1u);
        std::string append_problem;
        EXPECT_EQ(open_results_for_append(path, append_problem), -1);
        EXPECT_EQ(append_problem, problem);
        EXPECT_EQ(read_plain(path), bytes);  // untouched
    }
    std::vector<Result> out;
    std::string problem;
    EXPECT_FALSE(read_results(folder / "missing", out, problem));
    EXPECT_EQ(problem, "cannot read " + folder / "missing" + ": No such file or directory");
    ASSERT_EQ(::mkdir((folder / "dir").c_str(), 0755), 0);
    EXPECT_EQ(open_results_for_append(folder / "dir", problem), -1);
}

// Opening for appending starts a missing or empty file with its header and
// cuts a torn record, so that what follows reads back whole.
TEST(State, AppendsAfterATornTail)
{
    Folder folder;
    const std::string path = folder / "log.results";
    const Result a = converted(1, "/in/a\n"), b = converted(2, "/in/\x1b[2J"), c = converted(3, "/in/c");
    const std::pair<std::string, std::vector<Result>> rows[] = {
        {"", {}},
        {std::string(results_header.substr(0, 7)), {}},
        {std::string(results_header) + encode_result(a), {a}},
        {std::string(results_header) + encode_result(a) + encode_result(b).substr(0, 40), {a}},
        {std::string(results_header) + encode_result(a) + "R 2 conv", {a}},
    };
    for (const auto& [bytes, before] : rows) {
        write_plain(path, bytes);
        std::string problem;
        const int fd = open_results_for_append(path, problem);
        ASSERT_GE(fd, 0) << problem;
        EXPECT_TRUE(append_results(fd, encode_result(c)));
        ::close(fd);
        std::vector<Result> out;
        ASSERT_TRUE(read_results(path, out, problem)) << problem;
        std::vector<Result> expected = before;
        expected.push_back(c);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(read_plain(path).substr(0, results_header.size()), results_header);
    }
    fs::remove(path);
    std::string problem;
    const int fd = open_results_for_append(path, problem);  // missing: made
    ASSERT_GE(fd, 0) << problem;
    ::close(fd);
    EXPECT_EQ(read_plain(path), results_header);
}

}  // namespace
}  // namespace qmb
