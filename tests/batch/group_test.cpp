// Table tests of the group's two forms: the file form carries names as
// bytes; a product's one argument holds no NUL, the shell's decoder gives
// the file form back from such arguments for names that printf's %b or a
// shell could misread, and a job's command gives its products' seqs back.
#include "batch/group.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/batch/support.h"

namespace {

using qmb::Job;
using qmb::test::awkward_jobs;
using qmb::test::output_of;
using Strings = std::vector<std::string>;

std::vector<std::string_view> fields(std::string_view bytes)
{
    std::vector<std::string_view> out;
    while (!bytes.empty()) {
        const std::size_t nul = bytes.find('\0');
        out.push_back(bytes.substr(0, nul));
        if (nul == std::string_view::npos) break;
        bytes.remove_prefix(nul + 1);
    }
    return out;
}

TEST(Group, RecordsCarryNamesAsBytes)
{
    const std::vector<Job> jobs = awkward_jobs("/in");
    const std::string bytes = qmb::group_records(jobs, {2, 4, 5, 6});
    const auto got = fields(bytes);
    ASSERT_EQ(got.size(), 12u);  // three fields each
    EXPECT_EQ(bytes.back(), '\0');
    const std::uint64_t seqs[] = {2, 4, 5, 6};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[3 * i], std::to_string(seqs[i]));
        EXPECT_EQ(got[3 * i + 1], jobs[seqs[i] - 1].product);
        EXPECT_EQ(got[3 * i + 2], jobs[seqs[i] - 1].table);
    }
}

TEST(Group, ARecordIsOneArgument)
{
    struct Case {
        std::uint64_t seq;
        Job job;
        std::string argument;
    };
    const Case cases[] = {
        {1, {"/a", "/a.txt"}, "1\\0000/a\\0000/a.txt\\0000"},
        {20, {"/b\\c", "/t/b\\c.txt"}, "20\\0000/b\\\\c\\0000/t/b\\\\c.txt\\0000"},
        {3, {"/\\0000\\c%b\n\xff", "/x"}, "3\\0000/\\\\0000\\\\c%b\n\xff\\0000/x\\0000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qmb::record_argument(c.seq, c.job), c.argument) << c.job.product;
        EXPECT_EQ(c.argument.find('\0'), std::string::npos);
    }
    const std::vector<Job> jobs = {cases[0].job, cases[1].job, cases[2].job};
    EXPECT_EQ(qmb::record_arguments(jobs, {1, 3}),
              qmb::record_argument(1, jobs[0]) + '\0' + qmb::record_argument(3, jobs[2]) + '\0');
}

TEST(Group, AJobsCommandGivesItsSeqsBack)
{
    const std::vector<Job> jobs = awkward_jobs("/in");
    Strings words = {"sh", "-c", "script", "sh", "2", "runner", "-"};
    for (std::uint64_t seq : {3, 4, 9}) words.push_back(qmb::record_argument(seq, jobs[seq - 1]));
    EXPECT_EQ(qmb::shared_job_seqs(words), (std::vector<std::uint64_t>{3, 4, 9}));
    words[4] = "9";
    EXPECT_EQ(qmb::shared_job_seqs(words), (std::vector<std::uint64_t>{})) << "not that many words";
    EXPECT_EQ(qmb::shared_job_seqs({"sh", "-c", "s", "sh", "0", "no record"}), (std::vector<std::uint64_t>{}));
}

TEST(Group, TheShellDecoderGivesTheFileFormBack)
{
    // Names that printf's %b could misread (backslashes, \0000 and \c
    // inside a name, a trailing backslash, %), line feeds, bytes that are not
    // UTF-8, and every byte.
    std::vector<Job> jobs = awkward_jobs("/in");
    for (const std::string& name : {std::string("\\0000"), std::string("\\c"), std::string("a\\"), std::string("%"),
                                    std::string("%b %s \\n"), std::string("\\\\0000\n"), qmb::test::every_byte()})
        jobs.push_back({"/in/" + name, "/out/" + name + ".txt"});
    std::vector<std::uint64_t> every_job;
    for (std::uint64_t seq = 1; seq <= jobs.size(); ++seq) every_job.push_back(seq);
    // The command shows its words, each followed by a NUL, then what came on
    // its standard input: its words alone, never a record.
    const Strings command = {"sh", "-c", "printf '%s\\0' \"$@\"; exec cat", "show", "a b", "\xff\n-"};
    const std::string shown_words = std::string("a b") + '\0' + "\xff\n-" + '\0';
    struct Case {
        const char* what;
        std::string prelude, first;  // shell text run first, and what it writes
        std::vector<std::uint64_t> seqs;
    };
    const Case cases[] = {
        {"every name", "", "", every_job},
        {"a few, in their order", "", "", {12, 2, 15}},
        {"no record", "", "", {}},
        {"after a prelude", "printf 'first|'; ", "first|", {1, 16}},
    };
    for (const Case& c : cases) {
        Strings argv = qmb::decoding_command(c.prelude, command);
        for (std::uint64_t seq : c.seqs) argv.push_back(qmb::record_argument(seq, jobs[seq - 1]));
        EXPECT_EQ(output_of(argv, {"PATH=/usr/bin:/bin"}), c.first + shown_words + qmb::group_records(jobs, c.seqs))
            << c.what;
    }
}

}  // namespace
