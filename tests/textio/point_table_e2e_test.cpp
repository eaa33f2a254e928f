// The point table file: older contents, failing writes, what stays on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// The table a run writes without any fault.
std::string clean_table(const TempDir& dir)
{
    // The run must succeed for the returned bytes to serve as the reference table; EXPECT rather
    // than ASSERT lets each caller go on to its own comparisons.
    EXPECT_EQ(run_quelmark(dir.path(), {.input = parameters("p", "clean")}).status, 0);
    return read_file(dir / "clean");
}

TEST(PointTable, OlderContentsAreReplacedOrKept)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 9, 30000));
    const std::string clean = clean_table(dir);
    // Pins the reference size, so the limits derived below from clean.size() have known values:
    // 54180 * 27 = 1,462,860 bytes.
    ASSERT_EQ(clean.size(), 54180u * 27);

    // An older file 5000 bytes longer than the clean table must be cut back to exactly the clean
    // bytes, with no stale tail left.
    test::write_file(dir / "longer", std::string(clean.size() + 5000, 'x'));
    EXPECT_EQ(run_quelmark(dir.path(), {.input = parameters("p", "longer")}).status, 0);
    EXPECT_TRUE(read_file(dir / "longer") == clean);

    // A shorter older file is replaced whole and grows to the clean size.
    test::write_file(dir / "shorter", "old\r\n");
    EXPECT_EQ(run_quelmark(dir.path(), {.input = parameters("p", "shorter")}).status, 0);
    EXPECT_TRUE(read_file(dir / "shorter") == clean);

    // No line written: the older table stays byte for byte.
    test::write_file(dir / "empty", "");
    test::write_file(dir / "kept", "older table\r\n");
    // The empty file stands as the product, and the run still exits 0.
    EXPECT_EQ(run_quelmark(dir.path(), {.input = parameters("empty", "kept")}).status, 0);
    EXPECT_EQ(read_file(dir / "kept"), "older table\r\n");
}

// A file-size limit (ulimit -f) makes a table write fail with EFBIG, though
// the program starts as from a shell, with SIGXFSZ at its default action: the
// run is reported and the table keeps exactly the bytes the limit let through,
// an older, longer table cut back to them.
TEST(PointTable, FileSizeLimitIsAReportedWriteFailure)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 9, 30000));
    const std::string product = read_file(dir / "p");
    const std::string clean = clean_table(dir);

    struct Row {
        const char* what;
        long long limit;    // file size limit in bytes
        std::size_t older;  // bytes of an older table
    };
    // Every limit lies below the clean size of 1,462,860 bytes (5000, 24576, 100000, 1,048,576 and
    // 1,462,859), so each run fails before the whole table is written.
    const Row rows[] = {
        {"limit inside the first block", 5000, 0},
        {"limit on a block boundary", 8192LL * 3, 0},
        {"limit in the middle, older longer table", 100000, clean.size() + 7},
        {"limit on a block boundary, older table beyond the limit", 1 << 20, 3000000},
        {"limit just before the end", std::int64_t(clean.size()) - 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row writes its own file, named after its limit, so the rows need distinct limits
        // and no row sees another's table.
        const std::string name = std::to_string(row.limit) + ".txt";
        // A zero older size means no file exists beforehand, so the run creates the table.
        if (row.older) test::write_file(dir / name, std::string(row.older, 'o'));
        auto r = run_quelmark(dir.path(), {.input = parameters("p", name), .file_size_limit = row.limit});
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(r.out, echo_p);
        // The close line is expected only when the limit reaches the largest multiple of 8192 not
        // above the clean size: 1,462,860 / 8192 * 8192 = 1,458,176, so limit 1,462,859 gives
        // line_close_table, while 1,048,576 and the smaller limits give line_write_point.
        const bool at_close = std::size_t(row.limit) >= clean.size() / 8192 * 8192;
        EXPECT_EQ(r.err,
                  "File too large (WriteFile, errno=27, unit=20).\n" +
                      at_line(at_close ? line_close_table : line_write_point));
        const std::string table = read_file(dir / name);
        // Whatever older length the row set, the file ends exactly at the limit: the
        // 3,000,000-byte older table of the fourth row is cut to 1,048,576 bytes.
        EXPECT_EQ(table.size(), std::size_t(row.limit));
        // The kept bytes are a prefix of the clean table, so no older byte survives inside the
        // limit.
        EXPECT_TRUE(table == clean.substr(0, std::size_t(row.limit)));
        // The product must not change under the failed write.
        EXPECT_TRUE(read_file(dir / "p") == product);
    }
}

TEST(PointTable, FullDeviceEndsTheRun)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 9, 30000));
    // /dev/full accepts the open and fails writes with ENOSPC, so the failure is reported at the
    // point-writing line rather than at the open.
    auto r = run_quelmark(dir.path(), {.input = parameters("p", "/dev/full")});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.err, "No space left on device (WriteFile, errno=28, unit=20).\n" + at_line(line_write_point));
}

TEST(PointTable, ReadOnlyTableIsRefusedAndKeepsItsBytes)
{
    struct Row {
        std::vector<std::string> args;
        DriverLine line;
    };
    // Without options the refused write is reported at line_write_point; with -Wl,g2048 the same
    // errno is reported at line_close_table instead.
    const Row rows[] = {{{}, line_write_point}, {{"-Wl,g2048"}, line_close_table}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 9, 30000));
        test::write_file(dir / "ro", "older bytes\n");
        // Mode 0444 removes every write permission, which the expected report shows as errno 13
        // from WriteFile.
        chmod((dir / "ro").c_str(), 0444);
        auto r = run_quelmark(dir.path(), {.input = parameters("p", "ro"), .args = row.args});
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(r.err, "Permission denied (WriteFile, errno=13, unit=20).\n" + at_line(row.line));
        EXPECT_EQ(read_file(dir / "ro"), "older bytes\n");
    }
}

TEST(PointTable, TableThatIsTheProductEndsTheRunBeforeAnyLine)
{
    // Four names for the product file: its plain name, a path through "./", a hard link and a
    // symbolic link; each must be caught as the product's own file.
    for (const std::string& table : {std::string("p"), std::string("./p"), std::string("hard"), std::string("soft")}) {
        SCOPED_TRACE(table);
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 4, 30000));
        // Both links are made before the product is read back: the hard link shares its inode, and
        // the symbolic link resolves to it.
        ASSERT_EQ(link((dir / "p").c_str(), (dir / "hard").c_str()), 0);
        ASSERT_EQ(symlink("p", (dir / "soft").c_str()), 0);
        const std::string product = read_file(dir / "p");
        auto r = run_quelmark(dir.path(), {.input = parameters("p", table)});
        // Status 8 with the report at line_open_table, after the echo, shows the run stops at the
        // table's open before writing any line.
        EXPECT_EQ(r.status, 8);
        EXPECT_EQ(r.out, echo_p);
        EXPECT_EQ(r.err,
                  "The FILE specifier in an OPEN statement names the file of unit 10 (unit=20).\n" +
                      at_line(line_open_table));
        EXPECT_TRUE(read_file(dir / "p") == product);
    }
}

// Every step of the close that fails is reported, and an older, longer table
// never keeps its tail silently.
TEST(PointTable, FailingStepsOfTheTransferAndTheCloseAreReported)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 9, 30000));
    const std::string clean = clean_table(dir);
    // The older table is 100 bytes longer than the clean one, so a missed truncation leaves a
    // visible tail of 'o' bytes.
    const std::string older(clean.size() + 100, 'o');
    struct Row {
        std::string faults;
        std::string err;
        std::string table;  // what the table holds after the run
    };
    // Each fault string names a call, an errno (5 is EIO, as the messages show) and the file. A
    // failing fstat stops the run at the first point write with the older table intact; a failing
    // ftruncate leaves the clean table followed by the older 100-byte tail; a failing close still
    // leaves the whole clean table.
    const Row rows[] = {
        {"fstat:5:t", "Input/output error (fstat, errno=5, unit=20).\n" + at_line(line_write_point), older},
        {"ftruncate:5:t", "Input/output error (ftruncate, errno=5, unit=20).\n" + at_line(line_close_table),
         clean + older.substr(clean.size())},
        {"close:5:t", "Input/output error (CloseHandle, errno=5, unit=20).\n" + at_line(line_close_table), clean},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.faults);
        // Each row starts again from the older table, since the previous row changed t.
        test::write_file(dir / "t", older);
        auto r = run_quelmark(dir.path(), {.input = parameters("p", "t"), .faults = row.faults});
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(r.err, row.err);
        EXPECT_TRUE(read_file(dir / "t") == row.table);
    }
}

// A refused read-write open falls back to reading alone; any other cause of a
// failed open is the report itself.
TEST(PointTable, OpenForWritingThatFailsReportsItsCause)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 9, 30000));
    struct Row {
        int error_number;
        std::string err;
    };
    // EROFS and EIO from the read-write open are reported as CreateFile failures; EACCES makes the
    // open fall back to reading alone, so the failure surfaces later at WriteFile with errno 13.
    const Row rows[] = {
        {EROFS, "Read-only file system (CreateFile, errno=30, unit=20).\n" + at_line(line_write_point)},
        {EIO, "Input/output error (CreateFile, errno=5, unit=20).\n" + at_line(line_write_point)},
        {EACCES, "Permission denied (WriteFile, errno=13, unit=20).\n" + at_line(line_write_point)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error_number);
        test::write_file(dir / "t", "older\r\n");
        auto r = run_quelmark(
            dir.path(),
            {.input = parameters("p", "t"), .faults = "open-write:" + std::to_string(row.error_number) + ":t"});
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(r.err, row.err);
        // In every row the older table stays, as no write reaches it.
        EXPECT_TRUE(read_file(dir / "t") == "older\r\n");
    }
}

TEST(PointTable, InterruptedCallsAreRepeated)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 9, 30000));
    const std::string clean = clean_table(dir);
    // Errno 4 is EINTR. The faults hit the table's open, ftruncate and close and the product's
    // close; each interrupted call must be repeated, so the run ends with status 0 and no report.
    for (const char* faults : {"open:4:t:1", "ftruncate:4:t:1", "close:4:t:1", "close:4:p:1"}) {
        SCOPED_TRACE(faults);
        // The longer older table checks that a repeated ftruncate still cuts the tail.
        test::write_file(dir / "t", std::string(clean.size() + 100, 'o'));
        auto r = run_quelmark(dir.path(), {.input = parameters("p", "t"), .faults = faults});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(dir / "t") == clean);
    }
}

// Lock holders and waiters of a file, as /proc/locks lists them.
std::string locks_of(const std::string& path)
{
    struct stat st;
    // A file that cannot be stat'ed has no lock lines, so the result is empty.
    if (stat(path.c_str(), &st) != 0) return "";
    char inode[64];
    // /proc/locks names each lock's file as major:minor:inode, so ":<inode> ", with its leading
    // colon and trailing space, matches the inode field whole and not a longer number containing
    // it.
    std::snprintf(inode, sizeof inode, ":%lu ", static_cast<unsigned long>(st.st_ino));
    std::string lines, all = read_file("/proc/locks");
    // Splits the listing into lines; a last line without a newline ends at the string's end.
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(at, end - at);
        // Waiter lines, which /proc/locks marks with "->", carry the same inode field and are kept
        // too.
        if (line.find(inode) != std::string::npos) lines += line + "\n";
        at = end + 1;
    }
    return lines;
}

// Whether the process has ended; it stays to be collected.
bool exited(int pid)
{
    // WNOHANG returns at once with si_pid left 0 while the child still runs, hence the zeroed info
    // and the pid check; WNOWAIT leaves an exited child unreaped, so finish_quelmark can still
    // collect it.
    siginfo_t info = {};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Two runs on one table while another process holds it: both wait, then each
// writes its whole table in turn, so the table is one run's whole table.
TEST(PointTable, RunsTakeTheTableInTurn)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "a", 1, 30000));
    ASSERT_TRUE(sample::write_product(dir / "b", 2, 30000));
    ASSERT_EQ(run_quelmark(dir.path(), {.input = parameters("a", "clean_a")}).status, 0);
    ASSERT_EQ(run_quelmark(dir.path(), {.input = parameters("b", "clean_b")}).status, 0);
    const std::string table_a = read_file(dir / "clean_a"), table_b = read_file(dir / "clean_b");
    ASSERT_NE(table_a, table_b);

    test::write_file(dir / "t", "held\r\n");
    // O_CLOEXEC keeps the locked descriptor out of the quelmark processes started next; an
    // inherited descriptor would share the flock lock instead of waiting for it.
    const int holder = open((dir / "t").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // Both runs start while the exclusive lock is held, so neither can write until it is released.
    test::Running run_a = test::start_quelmark(dir.path(), {.input = parameters("a", "t")});
    test::Running run_b = test::start_quelmark(dir.path(), {.input = parameters("b", "t")});
    int waiting = 0;
    // Polls at most 1000 rounds of 10 ms, stopping once two waiters show or either run has ended,
    // since an ended run can no longer wait.
    for (int i = 0; i < 1000 && waiting < 2 && !exited(run_a.pid) && !exited(run_b.pid); ++i) {
        const std::string locks = locks_of(dir / "t");
        waiting = 0;
        // Each blocked flock request shows in /proc/locks as a "-> FLOCK" line, so counting them
        // gives the number of waiting runs.
        for (std::size_t at = 0; (at = locks.find("-> FLOCK", at)) != std::string::npos; ++at) ++waiting;
        if (waiting < 2) usleep(10000);
    }
    EXPECT_EQ(waiting, 2) << "both runs should wait for the lock";
    EXPECT_TRUE(read_file(dir / "t") == "held\r\n");
    // Closing the only descriptor releases the lock and lets the runs proceed one at a time.
    close(holder);
    auto a = test::finish_quelmark(run_a);
    auto b = test::finish_quelmark(run_b);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    const std::string table = read_file(dir / "t");
    // The table equals one run's whole table and never a mix, whichever run wrote last.
    EXPECT_TRUE(table == table_a || table == table_b);
}

}  // namespace
}  // namespace qm
