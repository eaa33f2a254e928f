// Faults around the run: unreadable products, unwritable standard streams,
// and what every run leaves of the files it touches.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
constexpr bool address_sanitizer = __has_feature(address_sanitizer);
#else
constexpr bool address_sanitizer = false;
#endif

// Storage requests fail beyond `bound` bytes: by an address-space limit, or,
// for a program under AddressSanitizer (whose shadow memory needs more
// address space than any such limit), by its allocator's own size bound; the
// sanitizer's notes on that go to a file in `dir`, not to standard error.
test::RunSetup with_storage_bound(test::RunSetup setup, const TempDir& dir, long long bound = 1LL << 30)
{
    setup.env.push_back({"ASAN_OPTIONS",
                         "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(bound >> 20) +
                             ":log_path=" + (dir / "sanitizer")});
    if (!address_sanitizer) setup.address_space_limit = bound;
    return setup;
}

TEST(Faults, FifoProductDoesNotBlockTheRun)
{
    for (bool report : {false, true}) {
        SCOPED_TRACE(report);
        TempDir dir;
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
        auto r = run_quelmark(dir.path(), {.input = parameters("fifo", "t"), .args = {report ? "-Wl,Rq" : ""}});
        EXPECT_EQ(r.status, report ? 8 : 0);
        EXPECT_EQ(r.err,
                  report ? "An I/O statement cannot be executed for a special file (unit=10).\n" +
                          test::at_line(line_read_record)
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
    EXPECT_EQ(read_file(dir / "quelmark.unit6"), echo_p);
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
        parameters("p", "t"),          // a whole run
        "p\nt\n1 2 3\n",               // the reads fail
        "p\nt\n0 0 0 0 0 0\n",         // run with an option warning
        "p\n'bad//t'\n0 0 0 0 0 0\n",  // the table open fails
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

// Storage runs out in the C library's allocation (the table's block, 2 GiB
// by option or by variable) or in the language's (a parameter line longer
// than the address space allows): either way the text goes straight to
// standard error, or to the terminal when standard error was closed at
// start, never to both, and the run ends with status 16.
TEST(Faults, ExhaustedStorageEndsTheRunWithItsOwnText)
{
    const std::string text = "There is not enough storage to continue the run.\n";
    const std::string params = parameters("p", "t");
    const std::string long_first_line = std::string(100 << 20, 'x') + "\nt\n0 0 0 0 0 0\n";
    struct Row {
        const char* what;
        test::RunSetup setup;
        long long bound;  // bytes of address space the run may map
        std::string out, err, terminal;
        // AddressSanitizer ends the process itself when the language's
        // allocation fails, so such a row runs only without it.
        bool language_allocation = false;
    };
    const Row rows[] = {
        {"block by option", {.input = params, .args = {"-Wl,g2097151"}}, 1LL << 30, echo_p, text, ""},
        {"block by variable", {.input = params, .env = {{"fu20bf", "2097151"}}}, 1LL << 30, echo_p, text, ""},
        {"a C++ allocation: a 100 MB first line", {.input = long_first_line}, 64LL << 20, "", text, "", true},
        {"standard error to a file, on a terminal",
         {.input = params, .args = {"-Wl,g2097151"}, .stderr_path = "err.txt", .terminal = true},
         1LL << 30,
         "",
         text,
         "\r" + echo_p},
        {"standard error closed at start, on a terminal",
         {.input = params, .args = {"-Wl,g2097151"}, .close_stderr = true, .terminal = true},
         1LL << 30,
         "",
         "",
         std::string("\r") + test::echo("p") + text + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.language_allocation && address_sanitizer) continue;
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 3, 30000));
        const std::string product = read_file(dir / "p");
        test::write_file(dir / "t", "older\r\n");
        auto r = run_quelmark(dir.path(), with_storage_bound(row.setup, dir, row.bound));
        EXPECT_EQ(r.status, 16);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(row.setup.stderr_path.empty() ? r.err : read_file(dir / row.setup.stderr_path), row.err);
        EXPECT_EQ(r.terminal, row.terminal);
        EXPECT_EQ(read_file(dir / "t"), "older\r\n");
        EXPECT_TRUE(read_file(dir / "p") == product);
    }
}

TEST(Faults, NoStorageForTheProductImageAtStart)
{
    if (address_sanitizer)
        GTEST_SKIP() << "AddressSanitizer maps its shadow memory at start: no address-space limit leaves it room";
    TempDir dir;
    auto r = run_quelmark(dir.path(), {.input = parameters("p", "t"), .address_space_limit = 10LL << 20});
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "There is not enough storage to continue the run.\n");
    EXPECT_FALSE(test::file_exists(dir / "p"));
}

// Streams closed at start: the files of the run never take their descriptors,
// so nothing meant for a standard stream reaches them.
TEST(Faults, ClosedStandardStreamsLendNoDescriptor)
{
    {
        SCOPED_TRACE("prompt with standard output closed");
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 3, 30000));
        auto r = run_quelmark(
            dir.path(), {.input = "p\n''\n0 0 0 0 0 0\nt\n", .env = {{"fu06", "echo.txt"}}, .close_stdout = true});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir / "echo.txt"), echo_p);
        EXPECT_EQ(read_file(dir / "t").size(), 54180u * 27);
    }
    {
        SCOPED_TRACE("exhausted storage with every stream closed");
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 3, 30000));
        const std::string product = read_file(dir / "p");
        test::write_file(dir / "params", parameters("p", "t"));
        const test::RunSetup setup{.input = std::nullopt,
                                   .args = {"-Wl,g2097151"},
                                   .env = {{"fu05", "params"}, {"fu06", "echo.txt"}},
                                   .close_stdout = true,
                                   .close_stderr = true};
        auto r = run_quelmark(dir.path(), with_storage_bound(setup, dir));
        EXPECT_EQ(r.status, 16);
        EXPECT_TRUE(read_file(dir / "p") == product);
        EXPECT_EQ(read_file(dir / "echo.txt"), echo_p);
        EXPECT_EQ(read_file(dir / "t"), "");
    }
}

TEST(Faults, PipesWhoseReaderHasGone)
{
    {
        SCOPED_TRACE("standard output");
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 3, 30000));
        auto r = run_quelmark(dir.path(), {.input = parameters("p", "t"), .stdout_reader_gone = true});
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(r.err, "An I/O error was detected (C library=fflush, unit=6).\n");
        EXPECT_EQ(read_file(dir / "t").size(), 54180u * 27);
    }
    {
        SCOPED_TRACE("file-name prompt");
        TempDir dir;
        auto r = run_quelmark(dir.path(), {.input = "''\nt\n0 0 0 0 0 0\n", .stdout_reader_gone = true});
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(r.err, "An I/O error was detected (C library=fflush, unit=10).\n" + at_line(line_open_product));
    }
    {
        SCOPED_TRACE("error stream");
        TempDir dir;
        auto r = run_quelmark(dir.path(), {.input = "", .terminal = true, .stderr_reader_gone = true});
        EXPECT_EQ(r.status, 16);
        EXPECT_EQ(r.terminal,
                  "An endfile record was detected in a READ statement (unit=5).\n" + at_line(line_read_product_name) +
                      "An error was detected in the standard error output file (unit=0).\n");
    }
}

// The start-up warning cannot be written: it goes to the console with 901,
// and the run ends there.
TEST(Faults, UnwritableErrorStreamAtStartUpEndsTheRun)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 3, 30000));
    auto r = run_quelmark(
        dir.path(), {.input = parameters("p", "t"), .args = {"-Wl,z"}, .stderr_path = "/dev/full", .terminal = true});
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.terminal,
              "qlm0909i-w An invalid run-time option was detected.\n"
              "qlm0901i-u An error was detected in the standard error output file (unit=0).\n");
    EXPECT_FALSE(test::file_exists(dir / "t"));
}

// The names in a folder, in order.
std::vector<std::string> names_in(const TempDir& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A table write fails (a file-size limit) while neither the error stream
// (/dev/full) nor a console can take the report: the run ends with status 16
// and writes nothing, yet the table is closed as usual and cut back to this
// run's bytes; a step of that close that fails changes nothing.
TEST(Faults, UnreportableFailureStillCutsTheTableBack)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 3, 30000));
    const std::string product = read_file(dir / "p");
    ASSERT_EQ(run_quelmark(dir.path(), {.input = parameters("p", "clean")}).status, 0);
    const std::string written = read_file(dir / "clean").substr(0, 8192);
    struct Row {
        const char* what;
        std::optional<std::string> faults;
    };
    const Row rows[] = {{"the table's close succeeds", std::nullopt}, {"the table's close fails", "close:5:t"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test::write_file(dir / "t", std::string(20000, 'o'));
        auto r = run_quelmark(dir.path(),
                              {.input = parameters("p", "t"),
                               .stderr_path = "/dev/full",
                               .file_size_limit = 8192,
                               .no_console = true,
                               .faults = row.faults});
        EXPECT_EQ(r.status, 16);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"clean", "p", "t"}));
        EXPECT_TRUE(read_file(dir / "t") == written);
        EXPECT_TRUE(read_file(dir / "p") == product);
    }
}

}  // namespace
}  // namespace qm
