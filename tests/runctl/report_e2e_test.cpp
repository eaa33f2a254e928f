// Whole failure reports as the user sees them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/support/run_program.h"
#include "tools/sample_product.h"

namespace qm {
namespace {

using test::at_line;
using test::file_exists;
using test::parameters;
using test::run_quelmark;
using test::TempDir;

// The line the program writes on standard output for product p: QUELMARK and the name, padded with
// blanks by test::echo; the rows add the newline.
const std::string echo_p = test::echo("p");

TEST(Reports, WholeReportsByteForByte)
{
    struct Row {
        const char* what;
        std::string input;
        int status;
        std::string out, err;
    };
    // Each row runs in a fresh folder holding a directory named folder and a product p from
    // write_product. End-of-file reads and failed opens end with status 12, invalid names and a
    // directory table with 8. The product name is echoed only once it has been read.
    const Row rows[] = {
        {"empty standard input", "", 12, "",
         "An endfile record was detected in a READ statement (unit=5).\n" + at_line(line_read_product_name)},
        {"only the product name", "p\n", 12, "",
         "An endfile record was detected in a READ statement (unit=5).\n" + at_line(line_read_table_name)},
        {"fewer than six numbers", "p\nt\n1 2 3\n", 12, "",
         "An endfile record was detected in a READ statement (unit=5).\n" + at_line(line_read_reals)},
        {"invalid table name", "p\n'a /b'\n0 0 0 0 0 0\n", 8, echo_p + "\n",
         "The value of the FILE specifier in an OPEN statement is invalid (unit=20).\n" + at_line(line_open_table)},
        {"invalid product name", "'a//b'\nt\n0 0 0 0 0 0\n", 8, test::echo("a//b") + "\n",
         "The value of the FILE specifier in an OPEN statement is invalid (unit=10).\n" + at_line(line_open_product)},
        {"product in a missing folder", "'no/p'\nt\n0 0 0 0 0 0\n", 12, test::echo("no/p") + "\n",
         "No such file or directory (open, errno=2, unit=10).\n" + at_line(line_open_product)},
        {"table in a missing folder", "p\n'no/t'\n0 0 0 0 0 0\n", 12, echo_p + "\n",
         "No such file or directory (open, errno=2, unit=20).\n" + at_line(line_open_table)},
        {"table is a folder", "p\nfolder\n0 0 0 0 0 0\n", 8, echo_p + "\n",
         "An I/O statement cannot be executed for a directory (unit=20).\n" + at_line(line_write_point)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        mkdir((dir / "folder").c_str(), 0755);
        ASSERT_TRUE(sample::write_product(dir / "p", 1, 20000));
        auto r = run_quelmark(dir.path(), {.input = row.input});
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
}

// The input stops before the six numbers, so the run ends with status 12 before it opens either
// file.
TEST(Reports, NothingIsCreatedWhenTheReadsFail)
{
    TempDir dir;
    auto r = run_quelmark(dir.path(), {.input = "p\nt\n"});
    EXPECT_EQ(r.status, 12);
    EXPECT_FALSE(file_exists(dir / "p"));
    EXPECT_FALSE(file_exists(dir / "t"));
}

TEST(Reports, InvalidTableNameStillCreatesTheProduct)
{
    TempDir dir;
    auto r = run_quelmark(dir.path(), {.input = "new.bin\n'x//y'\n0 0 0 0 0 0\n"});
    EXPECT_EQ(r.status, 8);
    EXPECT_TRUE(file_exists(dir / "new.bin"));
}

// With no product file there are no lines to write, so the directory given as table is never
// written to; the directory row above fails only at the first write.
TEST(Reports, FolderAsTableWithoutLinesIsNoFailure)
{
    TempDir dir;
    mkdir((dir / "folder").c_str(), 0755);
    auto r = run_quelmark(dir.path(), {.input = parameters("empty.bin", "folder")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// Standard error goes to /dev/full and the child has no controlling terminal, so the report cannot
// be written anywhere and the run ends with status 16.
TEST(Reports, UnwritableErrorStreamWithoutConsoleEndsWithStatus16)
{
    TempDir dir;
    auto r = run_quelmark(dir.path(), {.input = "", .stderr_path = "/dev/full", .no_console = true});
    EXPECT_EQ(r.status, 16);
}

}  // namespace
}  // namespace qm
