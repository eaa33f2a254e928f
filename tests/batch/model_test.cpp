// Table tests of the batch model: retry selection, group size, names as
// shown and as shell words (read back by bash), the summary's wording and
// the progress line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "batch/limits.h"
#include "batch/model.h"
#include "tests/batch/support.h"

namespace qmb {
namespace {

using namespace std::string_literals;

using test::every_byte;
using test::result;

// What bash makes of `word` in `printf %s WORD`.
std::string bash_reads(const std::string& word)
{
    // bash reads the word from a script file, not through -c, so the word goes to bash unchanged
    // and no outer shell reads it first.
    char script[] = "/tmp/qmb-word-XXXXXX";
    const int fd = ::mkstemp(script);
    // "(no script)" cannot equal a name beginning with /in/ or a shell word under test, so a setup
    // failure shows up as a mismatch.
    if (fd < 0) return "(no script)";
    const std::string text = "printf %s " + word + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    std::string out;
    // bash is only started when the whole script was written; otherwise out stays empty and the
    // comparison fails.
    if (FILE* pipe = written ? ::popen(("bash " + std::string(script)).c_str(), "r") : nullptr) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    ::unlink(script);
    // printf %s adds no line feed, so out is exactly what bash made of the word, trailing line
    // feeds included.
    return out;
}

// Whether `text` holds only printable characters: no C0 control, no DEL,
// no C1 control, no byte that is not valid UTF-8 (checked loosely: every
// byte of 0x80 or more belongs to a sequence that starts with 0xC3..0xF4).
bool printable(std::string_view text)
{
    // Only three things are rejected: bytes below 0x20, 0x7F, and a 0xC2 lead byte followed by a
    // byte below 0xA0 (the two-byte forms of the C1 controls).
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = text[i];
        if (c < 0x20 || c == 0x7f) return false;
        // The bound check keeps a lone 0xC2 at the end from reading past the text. Such a byte is
        // accepted here.
        if (c == 0xc2 && i + 1 < text.size() && (unsigned char)text[i + 1] < 0xa0) return false;
    }
    return true;
}

TEST(Model, ProductsToRunAreThoseWhoseLastResultIsNotConverted)
{
    using Seqs = std::vector<std::uint64_t>;
    // ok gives a converted result and bad an exit status of 2; both are about the product named
    // /n.
    const auto ok = [](std::uint64_t seq) { return result(seq, Outcome::converted, "/n"); };
    const auto bad = [](std::uint64_t seq) { return result(seq, Outcome::exit_status, "/n", 2); };
    // run lists the sequence numbers from 1 to jobs whose latest result, in vector order, is not
    // converted, in ascending order.
    const struct {
        std::size_t jobs;
        std::vector<Result> results;
        Seqs run;
    } rows[] = {
        {0, {}, {}},
        {3, {}, {1, 2, 3}},
        {3, {ok(1), ok(2), ok(3)}, {}},
        {3, {ok(2)}, {1, 3}},
        {3, {ok(1), bad(1)}, {1, 2, 3}},           // the last result counts
        {3, {bad(1), ok(1), bad(3), ok(3)}, {2}},  // a retry that converted
        {2, {ok(3), ok(0), ok(1)}, {2}},           // outside the jobs: ignored
        {2, {result(1, Outcome::signal, "/n", 9), result(2, Outcome::not_whole, "/n", 0, SizeNote::empty, 0)}, {1, 2}},
    };
    // In the seventh row, sequence numbers 0 and 3 fall outside 1..2 and are dropped. 1 is
    // converted, so only 2 runs.
    for (const auto& row : rows) EXPECT_EQ(products_to_run(row.jobs, row.results), row.run);
}

TEST(Model, BelongsTo)
{
    // A result's sequence number is a 1-based index into jobs, and its name must equal that job's
    // first field byte for byte.
    const std::vector<Job> jobs = {{"/in/a", "/in/a.txt"}, {"/in/b\n", "/in/b\n.txt"}};
    const auto named = [](std::uint64_t seq, std::string name) {
        return result(seq, Outcome::converted, std::move(name));
    };
    EXPECT_TRUE(belongs_to(jobs, named(1, "/in/a")));
    EXPECT_TRUE(belongs_to(jobs, named(2, "/in/b\n")));
    EXPECT_FALSE(belongs_to(jobs, named(2, "/in/b")));    // the line feed counts
    EXPECT_FALSE(belongs_to(jobs, named(1, "/in/b\n")));  // another job's product
    // Sequence 0 and a sequence one past the last job both fall outside the jobs, whatever the
    // name.
    EXPECT_FALSE(belongs_to(jobs, named(0, "/in/a")));
    EXPECT_FALSE(belongs_to(jobs, named(3, "/in/a")));
}

TEST(Model, GroupSize)
{
    // The rows agree with the product count divided by four times the slots, rounded up and kept
    // between 1 and 100, with 0 slots taken as 1. For example 401 over 2 slots gives 401/8 = 50.1,
    // so 51. 6335 over 16 gives 98.98, so 99. 10 over 0 slots gives 10/4 = 2.5, so 3. 801 over 2
    // would be 101, capped to 100.
    const struct {
        std::size_t products, slots, size;
    } rows[] = {
        {0, 1, 1},     {1, 1, 1},        {4, 1, 1},  {5, 1, 2},  {400, 2, 50},    {401, 2, 51},    {800, 2, 100},
        {801, 2, 100}, {100000, 2, 100}, {10, 0, 3}, {7, 16, 1}, {6400, 16, 100}, {6399, 16, 100}, {6335, 16, 99},
    };
    for (const auto& row : rows)
        EXPECT_EQ(group_size(row.products, row.slots), row.size) << row.products << " over " << row.slots;
}

TEST(Model, ShownName)
{
    // A name of printable, valid UTF-8 is shown as it is, even with quotes, spaces or backslashes.
    // Any other name is shown as a $'...' word: known controls get their letter escapes, and other
    // bad bytes become \x with two uppercase hex digits.
    const std::pair<std::string, std::string> rows[] = {
        {"/in/plain name.bin", "/in/plain name.bin"},
        {"/in/it's \"quoted\" *", "/in/it's \"quoted\" *"},
        {"/in/back\\slash", "/in/back\\slash"},
        {"/in/\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", "/in/\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"},  // ü € 😀
        {"/in/x\n", "$'/in/x\\n'"},
        {"/in/a\tb", "$'/in/a\\tb'"},
        {"\a\b\v\f\r", "$'\\a\\b\\v\\f\\r'"},
        {"/in/\x1b[31mred", "$'/in/\\e[31mred'"},
        {"/in/\x01\x1f\x7f", "$'/in/\\x01\\x1F\\x7F'"},
        {"/in/\xff\xfe", "$'/in/\\xFF\\xFE'"},
        {"/in/\xc2\x9b"
         "2J",
         "$'/in/\\xC2\\x9B2J'"},                                  // C1 CSI
        {"/in/\xc0\xaf", "$'/in/\\xC0\\xAF'"},                    // overlong
        {"/in/\xed\xa0\x80", "$'/in/\\xED\\xA0\\x80'"},           // surrogate
        {"/in/\xe2\x82", "$'/in/\\xE2\\x82'"},                    // cut short
        {"/in/\xf4\x90\x80\x80", "$'/in/\\xF4\\x90\\x80\\x80'"},  // over U+10FFFF
        {"/in/it's\\\n", "$'/in/it\\'s\\\\\\n'"},
        {"/in/\xc3\xbc\n", "$'/in/\xc3\xbc\\n'"},  // valid UTF-8 stays raw inside
    };
    // Rows compare exactly, so the escape letters and the case of the hex digits are part of the
    // form.
    for (const auto& [name, shown] : rows) EXPECT_EQ(shown_name(name), shown);
}

// Whatever the name, what is shown holds nothing raw for a terminal, and
// bash gives the name back from it.
TEST(Model, ShownNamesGiveTheNameBack)
{
    // Besides the names from every_byte, each name here is a hard case for the check below: a
    // control at the end, a lone bad byte, a terminal sequence, quote and backslash, and a
    // two-byte C1 control.
    const std::string names[] = {
        "/in/" + every_byte(),
        "/in/x\n",
        "/in/\xff",
        "/in/\x1b]0;title\x07",
        "/in/a'b\\c\n",
        "/in/\xc2\x85",
        // a digit after an escape
        std::string("/in/\x01") + "2",
    };
    // Each shown form must pass the printable check and, once bash reads it in printf %s, must
    // give back the exact name.
    for (const std::string& name : names) {
        const std::string shown = shown_name(name);
        EXPECT_TRUE(printable(shown)) << shown;
        EXPECT_EQ(bash_reads(shown), name) << shown;
    }
}

TEST(Model, ShellWord)
{
    // Words made only of letters, digits and _ . / : = @ % + , - stay bare. Others are put in
    // single quotes, with each ' written as '\'', and words holding a control or a bad byte use
    // $'...'. An empty word becomes '', so it stays an argument.
    const std::pair<std::string, std::string> rows[] = {
        {"/usr/bin/quelmark-batch", "/usr/bin/quelmark-batch"},
        {"a_b.c/d:e=f@g%h+i,j-k", "a_b.c/d:e=f@g%h+i,j-k"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"~user", "'~user'"},
        {"$HOME*", "'$HOME*'"},
        {"\xc3\xbc", "'\xc3\xbc'"},
        {"x\n", "$'x\\n'"},
        {"\xff", "$'\\xFF'"},
    };
    for (const auto& [word, quoted] : rows) EXPECT_EQ(shell_word(word), quoted);
    // -n, ~ and * must reach printf as they are: the quoting keeps them from being read as an
    // option, a home folder or a glob.
    for (const std::string& word : {"/in/" + every_byte(), "it's a \"name\" $x `y` \\z !"s, "-n"s, "~"s, "*"s})
        EXPECT_EQ(bash_reads(shell_word(word)), word) << shell_word(word);
}

TEST(Model, ShownReport)
{
    // Each control becomes one space, the two-byte C1 control too. A byte that is not valid UTF-8
    // becomes a literal \x escape, and valid UTF-8 is kept raw. Unlike shown_name, a report is
    // never quoted.
    const std::pair<std::string, std::string> rows[] = {
        {"quelmark: /dev/fd/3: too short", "quelmark: /dev/fd/3: too short"},
        {"a\tb\nc\x1b[2Jd\x7f", "a b c [2Jd "},
        {"\xc2\x9b"
         "2J",
         " 2J"},
        {"bad \xff byte", "bad \\xFF byte"},
        {"\xc3\xbc", "\xc3\xbc"},
        {"nul\0in"s, "nul in"},
    };
    // The last row's literal uses the s suffix, so the NUL is part of the report, not its end.
    for (const auto& [report, shown] : rows) EXPECT_EQ(shown_report(report), shown);
}

TEST(Model, ResultText)
{
    // A short or long size is written with the whole size it falls short of or over, e.g. "short:
    // 60000 of N bytes" where N is whole_size.
    const std::string of = " of " + std::to_string(whole_size) + " bytes";
    // The text is put together from the size note, then the outcome, then the report, joined by ":
    // ". A converted result with a whole or missing size gives "". A signal drops its report. A
    // refused or error result with neither report nor telling note gives "not converted".
    const std::pair<Result, std::string> rows[] = {
        {result(1, Outcome::converted, "/n"), ""},
        {result(1, Outcome::converted, "/n", 0, SizeNote::missing, -1), ""},
        {result(1, Outcome::converted, "/n", 0, SizeNote::short_, 60000), "short: 60000" + of},
        {result(1, Outcome::converted, "/n", 0, SizeNote::long_, whole_size + 5),
         "long: " + std::to_string(whole_size + 5) + of},
        {result(1, Outcome::converted, "/n", 0, SizeNote::empty, 0), "empty"},
        {result(1, Outcome::converted, "/n", 0, SizeNote::special, -1), "special file"},
        {result(1, Outcome::exit_status, "/n", 3, SizeNote::whole, whole_size, "quelmark: bad\x1b"),
         "exit status 3: quelmark: bad "},
        {result(1, Outcome::exit_status, "/n", 1), "exit status 1"},
        {result(1, Outcome::exit_status, "/n", 4, SizeNote::short_, 7, "cut"),
         "short: 7" + of + ": exit status 4: cut"},
        {result(1, Outcome::signal, "/n", 9, SizeNote::whole, whole_size, "ignored"), "killed by signal 9"},
        {result(1, Outcome::not_whole, "/n", 0, SizeNote::empty, 0, "the product is empty"),
         "empty: not converted (--strict)"},
        {result(1, Outcome::error, "/n", 0, SizeNote::missing, -1, "the product changed while it was converted"),
         "the product changed while it was converted"},
        {result(1, Outcome::refused, "/n", 0, SizeNote::special, -1,
                "not converted: the product is not a regular file"),
         "special file: not converted: the product is not a regular file"},
        {result(1, Outcome::refused, "/n", 0, SizeNote::folder, -1, "not converted: the product is a folder"),
         "folder: not converted: the product is a folder"},
        {result(1, Outcome::exit_status, "/n", 8, SizeNote::folder, -1), "folder: exit status 8"},
        {result(1, Outcome::error, "/n", 0, SizeNote::missing, -1), "not converted"},
        {result(1, Outcome::refused, "/n", 0, SizeNote::missing, -1), "not converted"},
    };
    // The report in the seventh row ends in an escape character; it is shown as the trailing space
    // of "bad ".
    for (const auto& [r, text] : rows) EXPECT_EQ(result_text(r), text);
}

// Only a result for which quelmark was started is a conversion that ran.
TEST(Model, QuelmarkStarted)
{
    // Converted, exit status, signal and error mean quelmark ran. Not whole (held back by
    // --strict) and refused mean it never did, whatever the size note or report says.
    const std::pair<Result, bool> rows[] = {
        {result(1, Outcome::converted, "/n"), true},
        {result(1, Outcome::converted, "/n", 0, SizeNote::empty, 0), true},
        {result(1, Outcome::exit_status, "/n", 8, SizeNote::special, -1), true},
        {result(1, Outcome::signal, "/n", 9), true},
        {result(1, Outcome::error, "/n", 0, SizeNote::whole, whole_size, "quelmark wrote no table"), true},
        {result(1, Outcome::not_whole, "/n", 0, SizeNote::empty, 0), false},
        {result(1, Outcome::refused, "/n", 0, SizeNote::special, -1), false},
        {result(1, Outcome::refused, "/n", 0, SizeNote::missing, -1, "no such product"), false},
        {result(1, Outcome::refused, "/n", 0, SizeNote::whole, whole_size, "cannot run quelmark"), false},
    };
    for (const auto& [r, started] : rows) EXPECT_EQ(quelmark_started(r), started) << result_text(r);
}

TEST(Model, SummaryTakesTheLastResultOfEveryJob)
{
    const std::vector<Job> jobs = {
        {"/in/a", "/in/a.txt"}, {"/in/b\n", "/in/b\n.txt"}, {"/in/\xff", "/in/\xff.txt"},
        {"/in/d", "/in/d.txt"}, {"/in/e", "/in/e.txt"},     {"/in/f", "/in/f.txt"},
    };
    // Job 1 fails, then converts. Job 2 converts short, and job 5 converts as a special file; both
    // are not whole. Job 3 exits with 3, and job 4's latest result is a signal. Job 6 has no
    // result, and sequence 9 is not a job.
    const std::vector<Result> results = {
        result(1, Outcome::exit_status, "/n", 2, SizeNote::whole, whole_size, "first try"),
        result(1, Outcome::converted, "/n"),
        result(2, Outcome::converted, "/n", 0, SizeNote::short_, 60000),
        result(3, Outcome::exit_status, "/n", 3, SizeNote::whole, whole_size, "quelmark: no table"),
        result(4, Outcome::converted, "/n"),
        result(4, Outcome::signal, "/n", 15),
        result(5, Outcome::converted, "/n", 0, SizeNote::special, -1),
        result(9, Outcome::converted, "/n"),  // not a job: ignored
    };
    // Seven results fall within the jobs, yet ran comes out as 4, the count passed as the third
    // argument.
    const Summary summary = summarize(jobs, results, 4);
    EXPECT_EQ(summary.ran, 4u);
    // Converted counts jobs 1, 2 and 5: the not-whole conversions count as converted.
    EXPECT_EQ(summary.converted, 3u);
    EXPECT_EQ(summary.total, 6u);
    EXPECT_EQ(summary.not_run, 1u);
    EXPECT_EQ(summary.not_run_names, std::vector<std::string>{"/in/f"});
    const std::string of = " of " + std::to_string(whole_size) + " bytes";
    // The lists hold each name as shown_name gives it, then ": ", then its result_text, in job
    // order.
    EXPECT_EQ(summary.not_whole, (std::vector<std::string>{"$'/in/b\\n': short: 60000" + of, "/in/e: special file"}));
    EXPECT_EQ(
        summary.failed,
        (std::vector<std::string>{"$'/in/\\xFF': exit status 3: quelmark: no table", "/in/d: killed by signal 15"}));
    // The closing line names both the unfinished jobs and the failed ones, because this summary
    // has both. The text passed in is appended unchanged as the command to run.
    EXPECT_EQ(summary_text(summary, "quelmark-batch --retry-failed --joblog /out/quelmark-batch.joblog"),
              "quelmark-batch: ran 4 conversions; 3 of 6 products converted\n"
              "quelmark-batch: 2 not whole, converted as they are (--strict counts them as failed):\n"
              "  $'/in/b\\n': short: 60000" +
                  of +
                  "\n"
                  "  /in/e: special file\n"
                  "quelmark-batch: 2 failed:\n"
                  "  $'/in/\\xFF': exit status 3: quelmark: no table\n"
                  "  /in/d: killed by signal 15\n"
                  "quelmark-batch: 1 not run: /in/f\n"
                  "quelmark-batch: finish the batch, and convert again what failed once its cause is fixed, with: "
                  "quelmark-batch --retry-failed --joblog /out/quelmark-batch.joblog\n");
}

TEST(Model, SummaryText)
{
    // Counts of one take the singular, and counts from a thousand up get comma separators. Only
    // the first ten names not run are listed, followed by "and N more". With update set, the first
    // line switches to counts of converted, up to date, failed and gone. The closing advice
    // depends on which of not run and failed are present.
    const std::pair<Summary, std::string> rows[] = {
        {{.ran = 1, .converted = 1, .total = 1}, "quelmark-batch: ran 1 conversion; 1 of 1 product converted\n"},
        {{.ran = 0, .converted = 2, .total = 2}, "quelmark-batch: ran 0 conversions; 2 of 2 products converted\n"},
        {{.ran = 2, .converted = 2, .total = 2, .not_whole = {"/a: empty"}},
         "quelmark-batch: ran 2 conversions; 2 of 2 products converted\n"
         "quelmark-batch: 1 not whole, converted as it is (--strict counts it as failed):\n"
         "  /a: empty\n"},
        {{.ran = 0, .converted = 0, .total = 1, .not_run = 1, .not_run_names = {"/a"}},
         "quelmark-batch: ran 0 conversions; 0 of 1 product converted\n"
         "quelmark-batch: 1 not run: /a\n"
         "quelmark-batch: finish the batch with: RETRY\n"},
        // A stopped batch names the first ten not run, then counts the rest.
        {{.ran = 3,
          .converted = 3,
          .total = 1503,
          .not_run = 1500,
          .not_run_names = {"/p1", "/p2", "/p3", "/p4", "/p5", "/p6", "/p7", "/p8", "/p9", "/p10"}},
         "quelmark-batch: ran 3 conversions; 3 of 1503 products converted\n"
         "quelmark-batch: 1500 not run: /p1, /p2, /p3, /p4, /p5, /p6, /p7, /p8, /p9, /p10 and 1,490 more\n"
         "quelmark-batch: finish the batch with: RETRY\n"},
        // --update: what was converted, what was up to date, and what is gone.
        {{.ran = 0, .converted = 3000, .total = 3000, .update = true, .up_to_date = 3000},
         "quelmark-batch: 0 conversions; 3,000 products up to date\n"},
        {{.ran = 1,
          .converted = 3,
          .total = 4,
          .failed = {"/d: exit status 3"},
          .update = true,
          .up_to_date = 2,
          .by_time = 1,
          .gone = {"/g1", "/g2"}},
         "quelmark-batch: 1 conversion; 1 product converted, 2 up to date (1 by their time alone: the batch had no "
         "record of them), 1 failed, 2 gone\n"
         "quelmark-batch: 2 products gone since the last batch, their records dropped and their tables kept: /g1, "
         "/g2\n"
         "quelmark-batch: 1 failed:\n"
         "  /d: exit status 3\n"
         "quelmark-batch: after fixing the cause, convert only these with: RETRY\n"},
        {{.ran = 1, .converted = 0, .total = 1, .failed = {"/a: exit status 8"}},
         "quelmark-batch: ran 1 conversion; 0 of 1 product converted\n"
         "quelmark-batch: 1 failed:\n"
         "  /a: exit status 8\n"
         "quelmark-batch: after fixing the cause, convert only these with: RETRY\n"},
    };
    for (const auto& [summary, text] : rows) EXPECT_EQ(summary_text(summary, "RETRY"), text);
}

// The line is the prefix, done of runs, the percentage rounded down, and the product's last path
// part as shown_name would show it. 2 of 3 gives 66%, and 0 runs give 0%. Columns of 0 means no
// width limit. Otherwise the line is cut to columns minus one: at 20 it keeps 19 characters,
// "quelmark-batch: 1 o".
TEST(Model, ProgressText)
{
    const struct {
        std::size_t done, runs;
        std::string product;
        std::size_t columns;
        std::string text;
    } rows[] = {
        {1, 4, "/in/a.bin", 0, "quelmark-batch: 1 of 4 (25%) a.bin"},
        {3, 3, "/in/a.bin", 80, "quelmark-batch: 3 of 3 (100%) a.bin"},
        {2, 3, "/in/x\n", 0, "quelmark-batch: 2 of 3 (66%) $'x\\n'"},
        {1, 1, "/in/\x1b[2J\xff", 0, "quelmark-batch: 1 of 1 (100%) $'\\e[2J\\xFF'"},
        {0, 0, "/in/a", 0, "quelmark-batch: 0 of 0 (0%) a"},
        {1, 4, "/in/a.bin", 20, "quelmark-batch: 1 o"},
        {1, 4, "/in/\xc3\xbc\xc3\xbc\xc3\xbc", 33, "quelmark-batch: 1 of 4 (25%) \xc3\xbc\xc3\xbc\xc3\xbc"},
        {1, 4, "/in/\xc3\xbc\xc3\xbc\xc3\xbc", 32, "quelmark-batch: 1 of 4 (25%) \xc3\xbc\xc3\xbc"},
        // Wide characters take two columns, combining marks none.
        {1, 4, "/in/\xe6\x97\xa5\xe6\x9c\xac", 34, "quelmark-batch: 1 of 4 (25%) \xe6\x97\xa5\xe6\x9c\xac"},
        {1, 4, "/in/\xe6\x97\xa5\xe6\x9c\xac", 33, "quelmark-batch: 1 of 4 (25%) \xe6\x97\xa5"},
        {1, 4, "/in/\xe6\x97\xa5\xe6\x9c\xac", 32, "quelmark-batch: 1 of 4 (25%) \xe6\x97\xa5"},
        {1, 4, "/in/\xf0\x9f\x98\x80", 31, "quelmark-batch: 1 of 4 (25%) "},
        {1, 4, "/in/\xf0\x9f\x9a\x80\xf0\x9f\x9a\x80", 32, "quelmark-batch: 1 of 4 (25%) \xf0\x9f\x9a\x80"},
        {1, 4, "/in/u\xcc\x88x", 32, "quelmark-batch: 1 of 4 (25%) u\xcc\x88x"},
    };
    // The cut never splits a multibyte character, and a combining mark adds no width: u, its mark
    // and x take 3 columns within the 31 allowed at 32.
    for (const auto& row : rows)
        EXPECT_EQ(progress_text(row.done, row.runs, row.product, row.columns), row.text) << row.columns;
}

}  // namespace
}  // namespace qmb
