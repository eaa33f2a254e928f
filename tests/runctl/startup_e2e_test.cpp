// Run-time options as a user passes them: command line and environment.
#include <gtest/gtest.h>

#include <string>

#include "runctl/run_options.h"
#include "tests/support/run_program.h"
#include "tools/sample_product.h"

namespace qm {
namespace {

using test::parameters;
using test::read_file;
using test::run_quelmark;
using test::TempDir;

// options_variable as a std::string, so it can be paired with a value in setup.env.
const std::string options_variable_name(options_variable);

// An invalid group only warns. The report carries its identifier, the status is 4, and the table
// is still written in full: 54180 lines of 27 bytes.
TEST(Startup, InvalidOptionsWarnAndTheRunGoesOn)
{
    for (const char* group : {"-Wl,z", "-Wl,lz"}) {
        SCOPED_TRACE(group);
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 1, 30000));
        auto r = run_quelmark(dir.path(), {.input = parameters("p", "t"), .args = {group}});
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, "qlm0909i-w An invalid run-time option was detected.\n");
        EXPECT_EQ(read_file(dir / "t").size(), 54180u * 27);
    }
}

// The warning is reported first, but the later end-of-file failure at level 12 decides the exit
// status.
TEST(Startup, WarningThenFailureGivesTheHigherStatus)
{
    TempDir dir;
    auto r = run_quelmark(dir.path(), {.input = "", .args = {"-Wl,z"}});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "qlm0909i-w An invalid run-time option was detected.");
}

// Unit 20 is the table, so b and b20 end its lines with LF only (26 bytes), while b10 touches only
// unit 10 and leaves CR LF (27 bytes). The command line is read after the environment, so its
// group wins.
TEST(Startup, LineEndOption)
{
    struct Row {
        std::vector<std::string> args;
        std::string environment;
        std::size_t line_length;
    };
    const Row rows[] = {
        {{}, "", 27},
        {{"-Wl,b"}, "", 26},
        {{"/Wl,b"}, "", 26},
        {{"-Wl,b20"}, "", 26},
        {{"-Wl,b10"}, "", 27},
        {{}, "-Wl,b", 26},
        {{"-Wl,b10"}, "-Wl,b", 27},  // the command line overrides the environment
        {{"-Wl,b20"}, "-Wl,b10", 26},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE((row.args.empty() ? "" : row.args[0]) + " env " + row.environment);
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 2, 30000));
        test::RunSetup setup{.input = parameters("p", "t"), .args = row.args};
        if (!row.environment.empty()) setup.env.push_back({options_variable_name, row.environment});
        auto r = run_quelmark(dir.path(), setup);
        EXPECT_EQ(r.status, 0);
        const std::string table = read_file(dir / "t");
        // ASSERT, so the substr below stays inside the text when the size is wrong.
        ASSERT_EQ(table.size(), 54180 * row.line_length);
        // The end of the first line: CR LF at 27 bytes, or its final 0 and LF at 26.
        EXPECT_EQ(table.substr(row.line_length - 2, 2), row.line_length == 27 ? "\r\n" : "0\n");
    }
}

// With Rq, a directory or special file as product is reported with status 8 and the record-read
// location. An empty or missing product ends quietly with status 0. In every case the table is
// left empty.
TEST(Startup, ReportHandledFailuresOfTheProductRead)
{
    struct Row {
        const char* product;
        int status;
        std::string err;
    };
    const std::string at48 = test::at_line(line_read_record);
    const Row rows[] = {
        {"folder", 8, "An I/O statement cannot be executed for a directory (unit=10).\n" + at48},
        {"/dev/null", 8, "An I/O statement cannot be executed for a special file (unit=10).\n" + at48},
        {"empty", 0, ""},
        {"missing", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.product);
        TempDir dir;
        test::write_file(dir / "empty", "");
        mkdir((dir / "folder").c_str(), 0755);
        auto r = run_quelmark(dir.path(), {.input = parameters(row.product, "t"), .args = {"-Wl,Rq"}});
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(read_file(dir / "t"), "");
    }
}

// ls hides lower reports: the level-12 end-of-file report still appears, the level-8 directory
// report does not, yet the status stays 8.
TEST(Startup, MessageLevelHidesLowerReportsButNotTheStatus)
{
    TempDir dir;
    auto r = run_quelmark(dir.path(), {.input = "", .args = {"-Wl,ls"}});
    EXPECT_EQ(r.status, 12);
    EXPECT_NE(r.err, "");
    mkdir((dir / "folder").c_str(), 0755);
    r = run_quelmark(dir.path(), {.input = parameters("folder", "t"), .args = {"-Wl,Rq,ls"}});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace qm
