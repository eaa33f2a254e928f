// Standard output and error on a terminal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/support/run_program.h"
#include "tools/sample_product.h"

namespace qm {
namespace {

using test::parameters;
using test::run_quelmark;
using test::TempDir;

// No line end here: each terminal test appends it after the echo itself.
const std::string echo_p = test::echo("p");

TEST(Terminal, EchoStartsWithACarriageReturnAndEndsAtTheEnd)
{
    TempDir dir;
    auto r = run_quelmark(dir.path(), {.input = parameters("p", "t"), .terminal = true});
    EXPECT_EQ(r.status, 0);
    // On a terminal the echo is preceded by a carriage return, and its line end comes only when
    // the run ends.
    EXPECT_EQ(r.terminal, "\r" + echo_p + "\n");
}

TEST(Terminal, PendingLineEndComesBeforeAReport)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 1, 30000));
    mkdir((dir / "folder").c_str(), 0755);
    // A directory as the table makes the run fail with status 8, and the pending line end is
    // written before the report.
    auto r = run_quelmark(dir.path(), {.input = parameters("p", "folder"), .terminal = true});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.terminal,
              "\r" + echo_p + "\n" + "An I/O statement cannot be executed for a directory (unit=20).\n" +
                  test::at_line(line_write_point));
}

TEST(Terminal, UnwritableErrorUnitReportsOnTheConsole)
{
    TempDir dir;
    // Empty input makes the first read hit end of file; with standard error on /dev/full that
    // report cannot be written, so a second report about unit 0 reaches the terminal and the
    // status is 16.
    auto r = run_quelmark(dir.path(), {.input = "", .stderr_path = "/dev/full", .terminal = true});
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.terminal,
              "An endfile record was detected in a READ statement (unit=5).\n" + test::at_line(line_read_product_name) +
                  "An error was detected in the standard error output file (unit=0).\n");
}

}  // namespace
}  // namespace qm
