// Failing system calls on the product and the table names: what the user
// sees, and that the product and an older table keep their bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/support/run_program.h"
#include "tools/sample_product.h"

namespace qm {
namespace {

using test::at_line;
using test::parameters;
using test::read_file;
using test::run_quelmark;
using test::TempDir;

const std::string echo_p = test::echo("p") + "\n";

// Only a name that does not exist is a missing file: any other failure of the
// look-up ends the run, and nothing is created or changed.
TEST(ProductFaults, FailedLookUpIsReportedNotTakenForAMissingFile)
{
    struct Row {
        const char* what;
        std::string faults;
        std::string product, table;  // names given
        std::string err;
    };
    const Row rows[] = {
        {"product, input/output error", "stat:5:p", "p", "t",
         "Input/output error (stat, errno=5, unit=10).\n" + at_line(line_open_product)},
        {"product, access refused", "stat:13:p", "p", "t",
         "Permission denied (stat, errno=13, unit=10).\n" + at_line(line_open_product)},
        {"product, symbolic link loop", "", "loop", "t",
         "Too many levels of symbolic links (stat, errno=40, unit=10).\n" + at_line(line_open_product)},
        {"table, input/output error", "stat:5:t", "p", "t",
         "Input/output error (stat, errno=5, unit=20).\n" + at_line(line_open_table)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 3, 30000));
        ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
        test::write_file(dir / "t", "older\r\n");
        const std::string product = read_file(dir / "p");
        test::RunSetup setup{.input = parameters(row.product, row.table)};
        if (!row.faults.empty()) setup.faults = row.faults;
        auto r = run_quelmark(dir.path(), setup);
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(r.err, row.err);
        EXPECT_TRUE(read_file(dir / "p") == product);
        EXPECT_TRUE(read_file(dir / "t") == "older\r\n");
    }
}

// A product that exists but cannot be read gives a report, with or without
// the option that reports handled failures; an older table stays as it was.
TEST(ProductFaults, ReadErrorsAreReportedWithOrWithoutRq)
{
    struct Row {
        std::string faults;
        std::string err;
    };
    const Row rows[] = {
        {"read:5:p", "Input/output error (ReadFile, errno=5, unit=10).\n" + at_line(line_read_record)},
        {"lseek:5:p", "Input/output error (SetFilePointer, errno=5, unit=10).\n" + at_line(line_read_record)},
        {"open:13:p", "Permission denied (CreateFile, errno=13, unit=10).\n" + at_line(line_read_record)},
    };
    for (const Row& row : rows) {
        for (const char* option : {"", "-Wl,Rq"}) {
            SCOPED_TRACE(row.faults + " " + option);
            TempDir dir;
            ASSERT_TRUE(sample::write_product(dir / "p", 3, 30000));
            test::write_file(dir / "t", "older\r\n");
            const std::string product = read_file(dir / "p");
            auto r = run_quelmark(dir.path(), {.input = parameters("p", "t"), .args = {option}, .faults = row.faults});
            EXPECT_EQ(r.status, 12);
            EXPECT_EQ(r.out, echo_p);
            EXPECT_EQ(r.err, row.err);
            EXPECT_TRUE(read_file(dir / "p") == product);
            EXPECT_TRUE(read_file(dir / "t") == "older\r\n");
        }
    }
}

}  // namespace
}  // namespace qm
