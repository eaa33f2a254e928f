// Faults around the run: unreadable products, unwritable standard streams,
// and what every run leaves of the files it touches.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/support/run_program.h"
#include "tools/sample_product.h"

namespace qm {
namespace {

using test::parameters;
using test::read_file;
using test::run_quelmark;
using test::TempDir;

TEST(Faults, FifoProductDoesNotBlockTheRun)
{
    for (bool report : {false, true}) {
        SCOPED_TRACE(report);
        TempDir dir;
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
        auto r = run_quelmark(dir.path(), {.input = parameters("fifo", "t"), .args = {report ? "-Wl,Rq" : ""}});
        EXPECT_EQ(r.status, report ? 8 : 0);
        EXPECT_EQ(r.err, report ? "An I/O statement cannot be executed for a special file (unit=10).\n" + test::at_line(48)
                                : "");
        EXPECT_EQ(read_file(dir / "t"), "");
    }
}

TEST(Faults, UnwritableStandardOutput)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 3, 30000));
    auto r = run_quelmark(dir.path(), {.input = parameters("p", "t"), .stdout_path = "/dev/full"});
    EXPECT_EQ(r.status, 12);
    // The flush fails at the end of the run, so no location line follows.
    EXPECT_EQ(r.err, "An I/O error was detected (C library=fflush, unit=6).\n");
    EXPECT_EQ(read_file(dir / "t").size(), 54180u * 27);
}

TEST(Faults, ClosedStandardOutputGoesToTheDefaultFile)
{
    TempDir dir;
    auto r = run_quelmark(dir.path(), {.input = parameters("p", "t"), .close_stdout = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "quelmark.unit6"), "QUELMARK p" + std::string(71, ' ') + "\n");
}

TEST(Faults, ProductIsNeverWrittenAndOlderTablesSurviveEarlyFailures)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 3));
    const std::string product = read_file(dir / "p");
    struct stat before;
    ASSERT_EQ(stat((dir / "p").c_str(), &before), 0);
    const std::string older = "older table\r\n";
    const std::string inputs[] = {
        parameters("p", "t"),            // a whole run
        "p\nt\n1 2 3\n",                 // the reads fail
        "p\nt\n0 0 0 0 0 0\n",           // run with an option warning
        "p\n'bad//t'\n0 0 0 0 0 0\n",    // the table open fails
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        test::write_file(dir / "t", older);
        auto r = run_quelmark(dir.path(), {.input = input, .args = {"-Wl,z"}});
        if (r.status == 4) {
            EXPECT_EQ(read_file(dir / "t").size(), 54180u * 27);
        } else {
            EXPECT_EQ(read_file(dir / "t"), older);
        }
        struct stat after;
        ASSERT_EQ(stat((dir / "p").c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_TRUE(read_file(dir / "p") == product);
    }
}

}  // namespace
}  // namespace qm
