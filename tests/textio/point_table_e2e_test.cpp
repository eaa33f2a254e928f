// The point table file: older contents, failing writes, what stays on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

// The table a run writes without any fault.
std::string clean_table(const TempDir& dir)
{
    EXPECT_EQ(run_quelmark(dir.path(), {.input = parameters("p", "clean")}).status, 0);
    return read_file(dir / "clean");
}

TEST(PointTable, OlderContentsAreReplacedOrKept)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 9, 30000));
    const std::string clean = clean_table(dir);
    ASSERT_EQ(clean.size(), 54180u * 27);

    test::write_file(dir / "longer", std::string(clean.size() + 5000, 'x'));
    EXPECT_EQ(run_quelmark(dir.path(), {.input = parameters("p", "longer")}).status, 0);
    EXPECT_TRUE(read_file(dir / "longer") == clean);

    test::write_file(dir / "shorter", "old\r\n");
    EXPECT_EQ(run_quelmark(dir.path(), {.input = parameters("p", "shorter")}).status, 0);
    EXPECT_TRUE(read_file(dir / "shorter") == clean);

    // No line written: the older table stays byte for byte.
    test::write_file(dir / "empty", "");
    test::write_file(dir / "kept", "older table\r\n");
    EXPECT_EQ(run_quelmark(dir.path(), {.input = parameters("empty", "kept")}).status, 0);
    EXPECT_EQ(read_file(dir / "kept"), "older table\r\n");
}

TEST(PointTable, FailingWritesReportAndKeepWhatReachedTheDisk)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 9, 30000));
    const std::string clean = clean_table(dir);

    struct Row {
        const char* what;
        long long limit;          // file size limit in bytes
        std::size_t older;        // bytes of an older table
    };
    const Row rows[] = {
        {"limit inside the first block", 5000, 0},
        {"limit on a block boundary", 8192 * 3, 0},
        {"limit in the middle, older longer table", 100000, clean.size() + 7},
        {"limit just before the end", std::int64_t(clean.size()) - 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = std::to_string(row.limit) + ".txt";
        if (row.older) test::write_file(dir / name, std::string(row.older, 'o'));
        auto r = run_quelmark(dir.path(), {.input = parameters("p", name), .file_size_limit = row.limit});
        EXPECT_EQ(r.status, 12);
        const bool at_close = std::size_t(row.limit) >= clean.size() / 8192 * 8192;
        EXPECT_EQ(r.err, "File too large (WriteFile, errno=27, unit=20).\n" + at_line(at_close ? 76 : 61));
        const std::string table = read_file(dir / name);
        EXPECT_EQ(table.size(), std::size_t(row.limit));
        EXPECT_TRUE(table == clean.substr(0, std::size_t(row.limit)));
    }
}

TEST(PointTable, FullDeviceEndsTheRun)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 9, 30000));
    auto r = run_quelmark(dir.path(), {.input = parameters("p", "/dev/full")});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.err, "No space left on device (WriteFile, errno=28, unit=20).\n" + at_line(61));
}

TEST(PointTable, ReadOnlyTableIsRefusedAndKeepsItsBytes)
{
    struct Row {
        std::vector<std::string> args;
        int line;
    };
    const Row rows[] = {{{}, 61}, {{"-Wl,g2048"}, 76}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 9, 30000));
        test::write_file(dir / "ro", "older bytes\n");
        chmod((dir / "ro").c_str(), 0444);
        auto r = run_quelmark(dir.path(), {.input = parameters("p", "ro"), .args = row.args});
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(r.err, "Permission denied (WriteFile, errno=13, unit=20).\n" + at_line(row.line));
        EXPECT_EQ(read_file(dir / "ro"), "older bytes\n");
    }
}

}  // namespace
}  // namespace qm
