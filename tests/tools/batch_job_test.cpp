// The batch tool's job runner end to end: groups of products with awkward
// names, failures that keep older tables, size flags, --strict, the result
// lines and exit statuses, and a signal in the middle of a conversion.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tools/sample_product.h"

namespace qm {
namespace {

using test::file_exists;
using test::read_file;
using test::RunResult;
using test::TempDir;
using test::write_file;

// Contents that a failed or skipped conversion must leave in place.
const std::string older = "an older table\r\n";

// The table quelmark itself writes for `product`, run on a plain copy.
std::string direct_table(const std::string& product)
{
    // The product is copied to the plain name p in a fresh folder, so the reference table does not
    // depend on the product's own name or folder.
    TempDir dir;
    write_file(dir / "p", read_file(product));
    const RunResult r = test::run_quelmark(dir.path(), {.input = test::parameters("p", "t")});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir / "t");
}

RunResult run_job(const std::string& dir, std::vector<std::string> args, const test::RunSetup& more = {})
{
    // Settings passed in are kept except args, which is replaced by --quelmark with the built
    // quelmark followed by the caller's arguments; an unset input becomes empty standard input.
    test::RunSetup setup = more;
    if (!setup.input) setup.input = "";
    setup.args = {"--quelmark", QUELMARK_EXE};
    setup.args.insert(setup.args.end(), args.begin(), args.end());
    return test::run_program(QUELMARK_BATCH_JOB_EXE, dir, setup);
}

// Private folders left in `folder`.
std::vector<std::string> leftovers(const std::string& folder)
{
    // A folder that cannot be opened yields an empty list, the same as one with no leftovers.
    std::vector<std::string> found;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name).starts_with(".quelmark-batch.")) found.emplace_back(e->d_name);
        closedir(d);
    }
    return found;
}

void write_script(const std::string& path, const std::string& body)
{
    // Mode 0755 lets the batch job run the script directly.
    write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
}

TEST(BatchJob, AwkwardNamesGiveTheTablesQuelmarkWrites)
{
    struct Row {
        std::string product;  // in the run's folder
        std::string table;
        std::string listed;  // the product in the result line
    };
    // 76 'l's plus ".bin" make an 80-character name, and 68 'm's plus ".bin" a 72-character one;
    // table80's last part is 80 't's plus ".txt".
    const std::string long_name = std::string(76, 'l') + ".bin";
    const std::string name72 = std::string(68, 'm') + ".bin";
    const std::string table80 = "out/" + std::string(80, 't') + ".txt";
    // The listed column is the product as the result line shows it: a backslash doubled, and a
    // tab, a newline and byte 1 written as \t, \n and \x01; other names appear as given.
    const Row rows[] = {
        {"p 01.bin", "out/p 01.bin.txt", "p 01.bin"},
        {"it's p02.bin", "out/it's p02.bin.txt", "it's p02.bin"},
        {"p$(touch hacked)03.bin", "out/p$(touch hacked)03.bin.txt", "p$(touch hacked)03.bin"},
        {"-p04.bin", "out/-p04.bin.txt", "-p04.bin"},
        {"p\\05.bin", "out/p\\05.bin.txt", "p\\\\05.bin"},
        {long_name, "out/" + long_name + ".txt", long_name},
        {name72, "out/" + name72 + ".txt", name72},
        {"p 08 ", "out/p 08 .txt", "p 08 "},
        {"tab\there", "out/tab\there.txt", "tab\\there"},
        {"line\nfeed\x01", "out/line\nfeed\x01.txt", "line\\nfeed\\x01"},
        {"product", "out/product", "product"},
        {"table.txt", table80, "table.txt"},
        {"in/./dotted.bin", "out/./dotted.bin.txt", "in/./dotted.bin"},
        {"'quoted'", "new/folder/'quoted'.txt", "'quoted'"},
    };
    TempDir dir;
    mkdir((dir / "in").c_str(), 0755);
    mkdir((dir / "out").c_str(), 0755);
    // Arguments start with "--", ahead of pairs such as "-p04.bin" whose names begin with a dash.
    std::vector<std::string> args{"--"};
    std::string listing;
    std::uint64_t seed = 10;
    for (const Row& row : rows) {
        // Each product gets its own seed, counting up from 11.
        ASSERT_TRUE(sample::write_product(dir / row.product, ++seed, 60000)) << row.product;
        args.insert(args.end(), {row.product, row.table});
        // Every 60000-byte product is expected to convert with status 0 and the flag short.
        listing += "0\tshort\t" + row.listed + "\n";
    }
    // One table already exists, so the job must also replace an older table.
    write_file(dir / "out/p 01.bin.txt", older);

    const RunResult r = run_job(dir.path(), args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, listing);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.product);
        // Each table must equal what quelmark writes for the same product under a plain name.
        EXPECT_TRUE(read_file(dir / row.table) == direct_table(dir / row.product));
    }
    // No file "hacked" means the name holding $(...) was never run by a shell.
    EXPECT_FALSE(file_exists(dir / "hacked"));
    // The job makes the missing folders new/folder for the last pair.
    EXPECT_TRUE(file_exists(dir / "new/folder"));
    // The empty entry checks the run's own folder.
    for (const std::string folder : {"", "out", "new/folder"})
        EXPECT_EQ(leftovers(dir / folder), std::vector<std::string>{});
}

TEST(BatchJob, FailuresKeepOlderTablesAndTheGroupGoesOn)
{
    TempDir dir;
    // A named pipe, a folder and a missing name stand as products beside real ones.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    mkdir((dir / "folder").c_str(), 0755);
    mkdir((dir / "out").c_str(), 0755);
    mkdir((dir / "out/busy.txt").c_str(), 0755);  // a folder where the table goes
    // The file inside must still be there after the run, so the job never removes the folder in
    // the table's way.
    write_file(dir / "out/busy.txt/inside", "");
    write_file(dir / "blocker", "");  // a file where the table's folder goes
    for (const std::string name : {"good", "fifo", "folder", "missing", "busy"}) {
        // Only good and busy get real products; fifo and folder already exist, and missing stays
        // absent.
        if (name == "good" || name == "busy") { ASSERT_TRUE(sample::write_product(dir / name, name.size(), 60000)); }
        // busy gets no older table, since out/busy.txt is the folder.
        if (name != "busy") write_file(dir / ("out/" + name + ".txt"), older);
    }
    // good appears twice, the second time with its table under blocker, which is a plain file.
    const RunResult r = run_job(dir.path(),
                                {"fifo", "out/fifo.txt", "good", "out/good.txt", "folder", "out/folder.txt", "missing",
                                 "out/missing.txt", "busy", "out/busy.txt", "good", "blocker/good.txt"},
                                {.env = {{"QUELMARK_OPTIONS", "-Wl,Rq"}}});
    // Any failure makes the job exit 1, while every pair still gets its result line, in argument
    // order.
    EXPECT_EQ(r.status, 1);
    // The first column is quelmark's status or "error"; the size flag is "-" for the pipe, the
    // folder and the missing name.
    EXPECT_EQ(r.out,
              "8\t-\tfifo\n"
              "0\tshort\tgood\n"
              "8\t-\tfolder\n"
              "error\t-\tmissing\n"
              "error\tshort\tbusy\n"
              "error\tshort\tgood\n");
    for (const std::string line :
         {"quelmark-batch: fifo: An I/O statement cannot be executed for a special file (unit=10).\n",
          "quelmark-batch: fifo: quelmark exit status 8\n",
          "quelmark-batch: folder: An I/O statement cannot be executed for a directory (unit=10).\n",
          "quelmark-batch: missing: no such product\n", "quelmark-batch: busy: cannot put the table in place: ",
          "quelmark-batch: good: cannot make a folder in blocker: "}) {
        // Messages are matched as substrings, since the last two go on with a system error text.
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    }
    for (const std::string name : {"fifo", "folder", "missing"}) {
        SCOPED_TRACE(name);
        // Each failed pair keeps its older table byte for byte.
        EXPECT_EQ(read_file(dir / ("out/" + name + ".txt")), older);
    }
    EXPECT_TRUE(read_file(dir / "out/good.txt") == direct_table(dir / "good"));
    EXPECT_TRUE(file_exists(dir / "out/busy.txt/inside"));
    EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});
}

TEST(BatchJob, TableIsPutInPlaceOnlyWhenQuelmarkSucceeds)
{
    struct Row {
        std::string script;  // stands in for quelmark
        std::string status;
        std::string message;
    };
    // The table's name is the second parameter line, in apostrophes.
    const std::string write_table = "read p; read t; t=${t#\\'}; t=${t%\\'}; echo partial > \"$t\"; ";
    // exit 5 shows as status 5, a SIGKILL as "signal:9", and success without a table file as
    // "error"; only the last row, success with a table, puts "partial" in place.
    const Row rows[] = {
        {write_table + "exit 5", "5", "quelmark exit status 5"},
        {write_table + "kill -KILL $$", "signal:9", "quelmark killed by signal 9"},
        {"exit 0", "error", "quelmark wrote no table"},
        {write_table + "exit 0", "0", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        TempDir dir;
        write_script(dir / "fake", row.script);
        // A 100-byte product is flagged short in every row.
        ASSERT_TRUE(sample::write_product(dir / "p", 1, 100));
        write_file(dir / "p.txt", older);
        // The program is run directly rather than through run_job, so ./fake takes quelmark's
        // place.
        RunResult r = test::run_program(QUELMARK_BATCH_JOB_EXE, dir.path(),
                                        {.input = "", .args = {"--quelmark", "./fake", "p", "p.txt"}});
        EXPECT_EQ(r.out, row.status + "\tshort\tp\n");
        EXPECT_EQ(r.status, row.status == "0" ? 0 : 1);
        EXPECT_EQ(r.err, row.message.empty() ? "" : "quelmark-batch: p: " + row.message + "\n");
        // The older table survives every failure; only a successful run's file replaces it.
        EXPECT_EQ(read_file(dir / "p.txt"), row.status == "0" ? "partial\n" : older);
        // The private folder is gone in every row, including after the kill.
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

TEST(BatchJob, AFailedConversionLeavesNothingForTheNextProduct)
{
    // Both tables are too long a name for quelmark, so both are written as
    // table.txt in the private folder: the first conversion writes one and
    // fails, the second ends well without writing one.
    TempDir dir;
    write_script(dir / "fake",
                 "read p; read t; t=${t#\\'}; t=${t%\\'}; "
                 "case $p in *first*) echo partial > \"$t\"; exit 5 ;; esac; exit 0");
    ASSERT_TRUE(sample::write_product(dir / "first", 1, 100));
    ASSERT_TRUE(sample::write_product(dir / "second", 1, 100));
    const std::string table1 = std::string(80, '1') + ".txt", table2 = std::string(80, '2') + ".txt";
    const RunResult r =
        test::run_program(QUELMARK_BATCH_JOB_EXE, dir.path(),
                          {.input = "", .args = {"--quelmark", "./fake", "first", table1, "second", table2}});
    EXPECT_EQ(r.status, 1);
    // The second run's "wrote no table" shows that the first run's partial table.txt was not left
    // in the private folder for it to inherit.
    EXPECT_EQ(r.out, "5\tshort\tfirst\nerror\tshort\tsecond\n");
    EXPECT_EQ(r.err,
              "quelmark-batch: first: quelmark exit status 5\nquelmark-batch: second: quelmark wrote no table\n");
    // Neither table appears: the first run failed, and the second had nothing to put in place.
    EXPECT_FALSE(file_exists(dir / table1));
    EXPECT_FALSE(file_exists(dir / table2));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(BatchJob, SizeFlagsAndStrict)
{
    struct Row {
        std::string name;
        std::size_t size;
        std::string flag;
    };
    // Sizes of zero, one below, exactly and one above sample::full_size give the four size flags.
    const Row rows[] = {
        {"empty", 0, "empty"},
        {"short", sample::full_size - 1, "short"},
        {"whole", sample::full_size, "whole"},
        {"long", sample::full_size + 1, "long"},
    };
    TempDir dir;
    std::vector<std::string> args;
    for (const Row& row : rows) {
        ASSERT_TRUE(sample::write_product(dir / row.name, 7, row.size));
        args.insert(args.end(), {row.name, row.name + ".txt"});
    }
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        // Older tables are restored before each pass, so the strict pass does not see the first
        // pass's tables.
        for (const Row& row : rows) write_file(dir / (row.name + ".txt"), older);
        std::vector<std::string> run_args = args;
        if (strict) run_args.insert(run_args.begin(), "--strict");
        const RunResult r = run_job(dir.path(), run_args);
        // A product refused under --strict counts as a failure for the exit status.
        EXPECT_EQ(r.status, strict ? 1 : 0);
        std::string listing;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // Without --strict every product is converted whatever its flag; with it only the
            // whole one is, and the rest get "not-whole" and keep their older tables.
            const bool converted = !strict || row.flag == "whole";
            listing += (converted ? "0\t" : "not-whole\t") + row.flag + "\t" + row.name + "\n";
            const std::string table = read_file(dir / (row.name + ".txt"));
            if (converted) EXPECT_TRUE(table == direct_table(dir / row.name));
            else EXPECT_EQ(table, older);
        }
        EXPECT_EQ(r.out, listing);
        // Each refusal gives the product's byte count and the whole size.
        EXPECT_EQ(
            r.err,
            strict
                ? "quelmark-batch: empty: not converted: the product is empty (0 bytes, a whole one has 6769253)\n"
                  "quelmark-batch: short: not converted: the product is short (6769252 bytes, a whole one has "
                  "6769253)\n"
                  "quelmark-batch: long: not converted: the product is long (6769254 bytes, a whole one has 6769253)\n"
                : "");
    }
}

TEST(BatchJob, PairsFromStandardInputAndQuelmarkFromThePath)
{
    TempDir dir;
    const std::string quelmark = QUELMARK_EXE;
    for (const std::string name : {"a", "b\nc", "d"}) ASSERT_TRUE(sample::write_product(dir / name, name.size(), 3000));
    // The literal holds NULs, so its length is given explicitly: 4 + 6 + 2 + 6 = 18 bytes for
    // "b\nc", "b.txt", "d" and "d.txt", each with its terminator.
    const std::string pairs = std::string("b\nc\0b.txt\0d\0d.txt\0", 18);
    // No --quelmark is given, so quelmark must be found through PATH, set to the folder of
    // QUELMARK_EXE.
    const RunResult r = test::run_program(QUELMARK_BATCH_JOB_EXE, dir.path(),
                                          {.input = pairs,
                                           .args = {"--from", "-", "a", "a.txt"},
                                           .env = {{"PATH", quelmark.substr(0, quelmark.rfind('/'))}}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The command-line pair a comes before the pairs from standard input, and the newline in
    // "b\nc" is listed as \n.
    EXPECT_EQ(r.out, "0\tshort\ta\n0\tshort\tb\\nc\n0\tshort\td\n");
    for (const std::string name : {"a", "b", "d"}) {
        SCOPED_TRACE(name);
        // The product "b\nc" has its table at "b.txt".
        EXPECT_TRUE(read_file(dir / (name + ".txt")) == direct_table(dir / (name == "b" ? "b\nc" : name)));
    }
}

TEST(BatchJob, WhereTablesGo)
{
    struct Row {
        std::string login;  // PARALLEL_SSHLOGIN; empty: not set
        std::vector<std::string> args;
        std::string table;  // where the table goes
    };
    // A "./" marks where the kept part of a path starts: with --tables out, in/./p goes to
    // out/p.txt, and --beside puts it next to the product as in/p.txt. An explicit "out/./p.txt"
    // gives out/p.txt whether or not PARALLEL_SSHLOGIN is set.
    const Row rows[] = {
        {"", {"in/./p", "out/./p.txt"}, "out/p.txt"},
        {"4/ssh host", {"in/./p", "out/./p.txt"}, "out/p.txt"},
        {"", {"--tables", "out", "in/./p"}, "out/p.txt"},
        {"", {"--beside", "in/./p"}, "in/p.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.login + " " + row.args[0]);
        TempDir dir;
        mkdir((dir / "in").c_str(), 0755);
        mkdir((dir / "out").c_str(), 0755);
        ASSERT_TRUE(sample::write_product(dir / "in/p", 1, 3000));
        test::RunSetup setup;
        if (!row.login.empty()) setup.env = {{"PARALLEL_SSHLOGIN", row.login}};
        const RunResult r = run_job(dir.path(), row.args, setup);
        EXPECT_EQ(r.status, 0) << r.err;
        // The result line keeps the product as given, "./" included.
        EXPECT_EQ(r.out, "0\tshort\tin/./p\n");
        for (const std::string table : {"out/p.txt", "in/p.txt"})
            EXPECT_EQ(file_exists(dir / table), table == row.table) << table;
        EXPECT_TRUE(read_file(dir / row.table) == direct_table(dir / "in/p"));
    }
}

// A group copied to a host as one folder: the copies are converted into the
// folder that comes back, which then holds the converted tables alone; on
// this machine the products are converted where they are.
TEST(BatchJob, GroupCopiedToAHost)
{
    struct Row {
        std::string login;  // PARALLEL_SSHLOGIN; empty: not set
        bool remote;
    };
    // "far" and "qmbatch@far" mark a remote host; ":" and an unset variable mean this machine.
    const Row rows[] = {{"far", true}, {"qmbatch@far", true}, {":", false}, {"", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE("PARALLEL_SSHLOGIN=" + row.login);
        TempDir dir;
        // The batch's side: products, an older table, the group's folder.
        for (const char* folder : {"data", "data/in", "data/out", "stage", "stage/1", "stage/1/g", "stage/1/g/in"})
            mkdir((dir / folder).c_str(), 0755);
        ASSERT_TRUE(sample::write_product(dir / "data/in/p 1", 1, 3000));
        ASSERT_TRUE(sample::write_product(dir / "data/in/bad", 2, 3000));
        write_file(dir / "data/out/bad.txt", older);
        // The pairs hold absolute paths with "./" markers, as the group file on the batch's side
        // lists them.
        const std::string products[] = {dir / "data/in/./p 1", dir / "data/in/./bad"};
        const std::string tables[] = {dir / "data/./out/p 1.txt", dir / "data/./out/bad.txt"};
        write_file(dir / "stage/1/g/pairs",
                   products[0] + '\0' + tables[0] + '\0' + products[1] + '\0' + tables[1] + '\0');
        // The host's side: the job's folder, as GNU parallel makes it, with
        // the copies, one of them different from its product and one a pipe,
        // which fails under Rq.
        const std::string job = dir / ".parallel/tmp/far-1-1";
        for (const char* folder : {".parallel", ".parallel/tmp", ".parallel/tmp/far-1-1"})
            mkdir((dir / folder).c_str(), 0755);
        mkdir((job + "/g").c_str(), 0755);
        mkdir((job + "/g/in").c_str(), 0755);
        write_file(job + "/g/pairs", read_file(dir / "stage/1/g/pairs"));
        // The copy of "p 1" uses a different seed from the original, so the table shows which of
        // the two was converted.
        ASSERT_TRUE(sample::write_product(job + "/g/in/p 1", 7, 3000));
        ASSERT_EQ(mkfifo((job + "/g/in/bad").c_str(), 0644), 0);
        // On this machine bad is replaced by a pipe too, so in both cases bad fails with status 8.
        if (!row.remote) {
            ASSERT_EQ(unlink((dir / "data/in/bad").c_str()), 0);
            ASSERT_EQ(mkfifo((dir / "data/in/bad").c_str(), 0644), 0);
        }

        const std::string copy_table = direct_table(job + "/g/in/p 1");

        test::RunSetup setup{.env = {{"QUELMARK_OPTIONS", "-Wl,Rq"}}};
        if (!row.login.empty()) setup.env.emplace_back("PARALLEL_SSHLOGIN", row.login);
        // The job runs in the host's job folder, with the group and the destination each given
        // with a "./" marker.
        const RunResult r = run_job(job, {"--copied", dir / "stage/1/./g", dir / "data/./out"}, setup);
        EXPECT_EQ(r.status, 1) << r.err;
        // Result lines name the products as the pairs file has them, "./" included, in both cases.
        EXPECT_EQ(r.out, "0\tshort\t" + products[0] + "\n8\t-\t" + products[1] + "\n");
        // The report gives the path with its "./" removed.
        EXPECT_NE(r.err.find("quelmark-batch: " + dir.path() + "/data/in/bad: quelmark exit status 8"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(dir / "data/out/bad.txt"), older);
        if (row.remote) {
            // On a host the table goes under the job folder's out, named from the part of DEST
            // after "./", and equals the copy's table.
            EXPECT_TRUE(read_file(job + "/out/p 1.txt") == copy_table);
            EXPECT_FALSE(file_exists(dir / "data/out/p 1.txt"));
            EXPECT_FALSE(file_exists(job + "/out/bad.txt"));
            // Copies are removed after conversion, so the folder that goes back holds tables
            // alone.
            EXPECT_FALSE(file_exists(job + "/g/in/p 1")) << "the copy is removed";
            EXPECT_FALSE(file_exists(job + "/g/in/bad")) << "the copy is removed";
            EXPECT_EQ(leftovers(job + "/out"), std::vector<std::string>{});
            EXPECT_EQ(leftovers(job + "/g"), std::vector<std::string>{});
        } else {
            // On this machine the original product is converted into its real destination.
            EXPECT_TRUE(read_file(dir / "data/out/p 1.txt") == direct_table(dir / "data/in/p 1"));
            EXPECT_FALSE(file_exists(job + "/out"));
            EXPECT_TRUE(file_exists(job + "/g/in/p 1")) << "nothing on the host's side is touched";
        }
    }
}

// A host's job whose batch sent no table back still has the tables' folder
// to return, so that rsync finds it.
TEST(BatchJob, CopiedGroupReturnsItsTablesFolderEvenEmpty)
{
    TempDir dir;
    mkdir((dir / "g").c_str(), 0755);
    mkdir((dir / "g/in").c_str(), 0755);
    // A single pair whose product does not exist anywhere.
    write_file(dir / "g/pairs", std::string("/data/./gone") + '\0' + "/data/./out/gone.txt" + '\0');
    const RunResult r =
        run_job(dir.path(), {"--copied", "/stage/1/./g", "/data/./out"}, {.env = {{"PARALLEL_SSHLOGIN", "far"}}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "error\t-\t/data/./gone\n");
    EXPECT_NE(r.err.find("quelmark-batch: /data/gone: no such product"), std::string::npos) << r.err;
    struct stat st;
    // The out folder, named from DEST's part after "./", exists even though no table was written.
    EXPECT_TRUE(stat((dir / "out").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

TEST(BatchJob, UsageErrorsTryNoProduct)
{
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // Each row is a usage error: a product without its table, an unknown option, a quelmark that
    // cannot be run, an unreadable --from or pairs file, an option missing its value, or --copied
    // with too few or too many arguments.
    const Row rows[] = {
        {{"--quelmark", QUELMARK_EXE, "p", "t", "p"}, "a PRODUCT without its TABLE"},
        {{"--quelmark", QUELMARK_EXE, "--fast", "p", "t"}, "unknown option --fast"},
        {{"--quelmark", "/nowhere/quelmark", "p", "t"}, "cannot run quelmark as '/nowhere/quelmark'"},
        {{"--quelmark", QUELMARK_EXE, "--from", "nothing", "p", "t"}, "cannot read nothing: No such file or directory"},
        {{"p", "t"}, "cannot run quelmark as 'quelmark'"},
        {{"--quelmark"}, "--quelmark needs a value"},
        {{"--quelmark", QUELMARK_EXE, "--copied", "g/./x"}, "--copied needs GROUP and DEST"},
        {{"--quelmark", QUELMARK_EXE, "--copied", "g/./x", "d/./t", "p"}, "--copied takes no other products"},
        {{"--quelmark", QUELMARK_EXE, "--copied", "nothing/./x", "d/./t"},
         "cannot read nothing/x/pairs: No such file or directory"},
        {{"--quelmark", QUELMARK_EXE, "--tables"}, "--tables needs a value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 1, 3000));
        const RunResult r = test::run_program(QUELMARK_BATCH_JOB_EXE, dir.path(),
                                              {.input = "", .args = row.args, .env = {{"PATH", "/nowhere"}}});
        // Usage errors exit 2 with nothing on standard output.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The prefix here is "quelmark-batch-job:", and the usage text follows the message.
        EXPECT_TRUE(r.err.starts_with("quelmark-batch-job: " + row.message + "\nusage: ")) << r.err;
        // The job stops before trying any product, so no table is written.
        EXPECT_FALSE(file_exists(dir / "t"));
    }
}

TEST(BatchJob, TerminationIsPassedOnAndTheFolderRemoved)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 1, 3000));
    write_file(dir / "p.txt", older);
    // The script writes its pid under a temporary name and renames it, so the pid file appears
    // only when complete; exec then gives the sleeping process that same pid.
    write_script(dir / "slow", "echo $$ > \"$SLOW_PID.new\" && mv \"$SLOW_PID.new\" \"$SLOW_PID\"\nexec sleep 60");
    const std::string pid_file = dir / "slow.pid", out_file = dir / "out";
    // The job runs in a forked child, so the test can send it SIGTERM and read its wait status.
    const pid_t runner = fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        setenv("SLOW_PID", pid_file.c_str(), 1);
        // A failed chdir or stdout redirection exits with 125, and a failed exec with 127, so the
        // child never goes on into the test's own code.
        if (chdir(dir.path().c_str()) != 0 || !freopen(out_file.c_str(), "w", stdout)) _exit(125);
        // Two pairs: the first blocks in the slow script, so the second must never start.
        execl(QUELMARK_BATCH_JOB_EXE, "quelmark-batch-job", "--quelmark", "./slow", "p", "p.txt", "p", "q.txt",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Bounded waits: a runner that hangs is killed and the test fails.
    int polls = 0;
    while (!file_exists(pid_file) && ++polls < 2000) usleep(10000);
    ASSERT_TRUE(file_exists(pid_file));
    // The file is read only once it exists, and the rename means it holds a whole pid.
    const pid_t slow = std::stoi(read_file(pid_file));
    kill(runner, SIGTERM);
    int wstatus = 0;
    polls = 0;
    while (waitpid(runner, &wstatus, WNOHANG) == 0 && ++polls < 2000) usleep(10000);
    if (polls >= 2000) {
        // The runner and the script are both killed, so nothing outlives the failed test.
        kill(runner, SIGKILL);
        kill(slow, SIGKILL);
        waitpid(runner, &wstatus, 0);
        FAIL() << "the runner did not end on SIGTERM";
    }
    // The runner itself must end by SIGTERM, not with an exit status.
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << wstatus;
    EXPECT_EQ(kill(slow, 0), -1);  // ended and waited for
    EXPECT_EQ(errno, ESRCH);
    // No result line is printed for the interrupted pair.
    EXPECT_EQ(read_file(out_file), "");
    // The older table stays, the second pair's table never appears, and no private folder is left.
    EXPECT_EQ(read_file(dir / "p.txt"), older);
    EXPECT_FALSE(file_exists(dir / "q.txt"));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm
