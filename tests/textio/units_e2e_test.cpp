// Units tied to the standard streams, or to files when a stream is closed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_program.h"
#include "tools/sample_product.h"

namespace qm {
namespace {

using test::file_exists;
using test::parameters;
using test::read_file;
using test::run_quelmark;
using test::TempDir;

const std::string echo_p = test::echo("p") + "\n";

TEST(Units, ClosedStandardInputReadsTheFileOfFu05)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 1, 30000));
    test::write_file(dir / "params", parameters("p", "t"));
    // std::nullopt leaves standard input closed, so unit 5 reads the file named by FU05, which
    // holds the parameters for p and t.
    auto r = run_quelmark(dir.path(), {.input = std::nullopt, .env = {{"FU05", "params"}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, echo_p);
    // The table has the full clean size, the same as when the parameters come from standard input.
    EXPECT_EQ(read_file(dir / "t").size(), 54180u * 27);
}

TEST(Units, ClosedStandardInputWithoutFu05ReadsAnEmptyDefaultFile)
{
    TempDir dir;
    // With neither standard input nor FU05, unit 5 reads quelmark.unit5, made empty in the run's
    // folder, so the first read hits end of file and the run ends with status 12.
    auto r = run_quelmark(dir.path(), {.input = std::nullopt});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "An endfile record was detected in a READ statement (unit=5).");
    EXPECT_TRUE(file_exists(dir / "quelmark.unit5"));
    EXPECT_EQ(read_file(dir / "quelmark.unit5"), "");
}

TEST(Units, ClosedStandardOutputWritesTheEchoToFu06)
{
    TempDir dir;
    auto r =
        run_quelmark(dir.path(), {.input = parameters("p", "t"), .env = {{"fu06", "echo.txt"}}, .close_stdout = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "echo.txt"), echo_p);
}

TEST(Units, ClosedStandardErrorReportsToTheErrorUnitsFile)
{
    struct Row {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string report_file;
    };
    // Without a variable the report goes to quelmark.unit0; -Wl,m2 moves the error unit to number
    // 2, whose file then comes from fu02 instead of fu00.
    const Row rows[] = {
        {{}, {{"fu00", "errors.txt"}}, "errors.txt"},
        {{}, {}, "quelmark.unit0"},
        {{"-Wl,m2"}, {{"fu02", "errors.txt"}}, "errors.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.report_file);
        TempDir dir;
        // Empty input makes the first read fail, which gives a report to write while standard
        // error is closed.
        auto r = run_quelmark(dir.path(), {.input = "", .args = row.args, .env = row.env, .close_stderr = true});
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(read_file(dir / row.report_file),
                  "An endfile record was detected in a READ statement (unit=5).\n" +
                      test::at_line(line_read_product_name));
    }
}

TEST(Units, OptionsMoveTheStandardUnitsToOtherNumbers)
{
    TempDir dir;
    // -Wl,r7,m2 moves standard input to unit 7 and standard error to unit 2, as the unit number in
    // the report shows.
    auto r = run_quelmark(dir.path(), {.input = "", .args = {"-Wl,r7,m2"}, .env = {{"fu02", "errors.txt"}}});
    EXPECT_EQ(r.status, 12);
    // Unit 2 is now tied to standard error, so fu02 is not consulted.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "An endfile record was detected in a READ statement (unit=7).");
    EXPECT_FALSE(file_exists(dir / "errors.txt"));
}

TEST(Units, VariablesOfOpenStreamsAndOpenedUnitsChangeNothing)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 1, 30000));
    // This file's lines x and y are among the names checked below, so a file made under either
    // would show that fu05 was read.
    test::write_file(dir / "other", "x\ny\n1 2 3 4 5 6\n");
    auto r = run_quelmark(
        dir.path(),
        {.input = parameters("p", "t"), .env = {{"fu05", "other"}, {"fu06", "o6"}, {"fu10", "o10"}, {"fu20", "o20"}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, echo_p);
    EXPECT_EQ(read_file(dir / "t").size(), 54180u * 27);
    // No file named by the variables, and neither x nor y, may appear.
    for (const char* name : {"o6", "o10", "o20", "x", "y"}) EXPECT_FALSE(file_exists(dir / name)) << name;
}

TEST(Units, BlockSizeFromFu20bfOrOptionGivesTheSameBytes)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 4, 30000));
    ASSERT_EQ(run_quelmark(dir.path(), {.input = parameters("p", "plain")}).status, 0);
    // The block size comes once from fu20bf=1 and once from -Wl,g1, and neither may change the
    // table's bytes.
    ASSERT_EQ(run_quelmark(dir.path(), {.input = parameters("p", "bf"), .env = {{"fu20bf", "1"}}}).status, 0);
    ASSERT_EQ(run_quelmark(dir.path(), {.input = parameters("p", "g1"), .args = {"-Wl,g1"}}).status, 0);
    const std::string plain = read_file(dir / "plain");
    EXPECT_EQ(plain.size(), 54180u * 27);
    EXPECT_TRUE(read_file(dir / "bf") == plain);
    EXPECT_TRUE(read_file(dir / "g1") == plain);
}

// A unit used without an open gets its file by the rule for a new file: when
// it cannot be made, the transfer fails with report 22 naming "open".
TEST(Units, FileOfAnUnopenedUnitThatCannotBeMade)
{
    struct Row {
        const char* what;
        test::RunSetup setup;
        std::string err;
    };
    // No folder named "missing" exists, so the file for the unopened unit cannot be made and open
    // fails with ENOENT: unit 5 at the product-name read, unit 6 at the echo write.
    const Row rows[] = {
        {"standard input closed",
         {.input = std::nullopt, .env = {{"fu05", "missing/params"}}},
         "No such file or directory (open, errno=2, unit=5).\n" + test::at_line(line_read_product_name)},
        {"standard output closed",
         {.input = parameters("p", "t"), .env = {{"fu06", "missing/echo"}}, .close_stdout = true},
         "No such file or directory (open, errno=2, unit=6).\n" + test::at_line(line_write_echo)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        auto r = run_quelmark(dir.path(), row.setup);
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(r.err, row.err);
        // The run stops before making a file for the product or the table.
        EXPECT_FALSE(file_exists(dir / "p"));
        EXPECT_FALSE(file_exists(dir / "t"));
    }
}

}  // namespace
}  // namespace qm
