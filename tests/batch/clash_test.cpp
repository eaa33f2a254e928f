// Table tests of the clash check: tables against products and the batch's
// own files, products against the batch's files, and tables shared by two
// products, with files found by a faked look-up (device and inode) or by
// their folder and name, and once on real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "batch/clash.h"

namespace qmb {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// A file system of paths and their inodes: a path not listed does not
// exist; two paths with one inode are one file (a link).
LookUp fake_files(const std::map<std::string, ino_t>& files)
{
    // The look-up owns its own copy of the map, so it stays valid after `files` goes away. A path
    // found fills `id` and returns true; a path not found leaves `id` untouched.
    return [files](const std::string& path, FileId& id) {
        const auto at = files.find(path);
        if (at == files.end()) return false;
        // Every path gets device 1, so two paths are one file exactly when their inodes match. For
        // example, /in and /link both give {1, 3}.
        id = {1, at->second};
        return true;
    };
}

// The folders every case has: /, /in, /out, and /link, a link to /in.
std::map<std::string, ino_t> with_folders(std::map<std::string, ino_t> files)
{
    // std::map::insert leaves keys already present alone, so a row that lists "/", "/in", "/out"
    // or "/link" itself keeps its own inode. Because /link shares inode 3 with /in, a missing
    // /link/x.txt and a missing /in/x.txt are compared through one folder.
    files.insert({{"/", 2}, {"/in", 3}, {"/out", 4}, {"/link", 3}});
    return files;
}

// Each row runs on its own fake file system and its own job log path. Its expected messages must
// come out in the listed order.
TEST(Clash, FindsEveryClash)
{
    const std::string log = "/out/quelmark-batch.joblog";
    // `why` names the row in failures, `files` maps each existing path to its inode, and `clashes`
    // is the whole expected output of find_clashes.
    const struct {
        const char* why;
        std::vector<Job> jobs;
        std::map<std::string, ino_t> files;
        std::string joblog;
        std::vector<std::string> clashes;
    } rows[] = {
        {"none", {{"/in/a", "/out/a.txt"}, {"/in/b", "/out/b.txt"}}, {{"/in/a", 10}, {"/in/b", 11}}, log, {}},
        {"old tables are no clash",
         {{"/in/a", "/in/a.txt"}},
         {{"/in/a", 10}, {"/in/a.txt", 11}},
         "/in/quelmark-batch.joblog",
         {}},
        {"a table that is a product",
         {{"/in/a", "/in/a.txt"}, {"/in/a.txt", "/in/a.txt.txt"}},
         {{"/in/a", 10}, {"/in/a.txt", 11}},
         log,
         {"table /in/a.txt of product /in/a is the product /in/a.txt"}},
        {"a table that is a product not yet there",
         {{"/in/a", "/in/a.txt"}, {"/in/a.txt", "/in/a.txt.txt"}},
         {{"/in/a", 10}},
         log,
         {"table /in/a.txt of product /in/a is the product /in/a.txt"}},
        {"a table that is a product by a linked folder",
         {{"/in/a", "/link/a.txt"}, {"/in/a.txt", "/out/a.txt.txt"}},
         {{"/in/a", 10}, {"/in/a.txt", 11}, {"/link/a.txt", 11}},
         log,
         {"table /link/a.txt of product /in/a is the product /in/a.txt"}},
        {"a table that is its own product's link",
         {{"/in/a", "/out/a.txt"}},
         {{"/in/a", 10}, {"/out/a.txt", 10}},
         log,
         {"table /out/a.txt of product /in/a is the product /in/a"}},
        {"a table that is the job log or its files",
         {{"/out/quelmark-batch", "/out/quelmark-batch.joblog"},
          {"/in/quelmark-batch.joblog", "/out/quelmark-batch.joblog.txt"},
          {"/in/c", "/out/quelmark-batch.joblog.jobs"}},
         {{"/out/quelmark-batch", 10}, {"/in/quelmark-batch.joblog", 11}, {"/in/c", 12}, {log, 20}},
         log,
         {"table /out/quelmark-batch.joblog of product /out/quelmark-batch is the batch's file "
          "/out/quelmark-batch.joblog",
          "table /out/quelmark-batch.joblog.txt of product /in/quelmark-batch.joblog is the batch's file "
          "/out/quelmark-batch.joblog.txt",
          "table /out/quelmark-batch.joblog.jobs of product /in/c is the batch's file "
          "/out/quelmark-batch.joblog.jobs"}},
        {"a table that is a link to the batch's results",
         {{"/in/a", "/in/a.txt"}},
         {{"/in/a", 10}, {"/in/a.txt", 21}, {log + ".results", 21}},
         log,
         {"table /in/a.txt of product /in/a is the batch's file /out/quelmark-batch.joblog.results"}},
        {"a job log that is a product (--joblog in/a.bin in/b.bin)",
         {{"/in/a.bin", "/in/a.bin.txt"}, {"/in/b.bin", "/in/b.bin.txt"}},
         {{"/in/a.bin", 10}, {"/in/b.bin", 11}},
         "/in/a.bin",
         {"product /in/a.bin is the batch's file /in/a.bin",
          "table /in/a.bin.txt of product /in/a.bin is the batch's file /in/a.bin.txt"}},
        {"a product that is the job log by a link, or one of its files",
         {{"/in/a", "/in/a.txt"}, {"/out/quelmark-batch.joblog.options", "/in/o.txt"}},
         {{"/in/a", 20}, {log, 20}, {log + ".options", 22}},
         log,
         {"product /in/a is the batch's file /out/quelmark-batch.joblog",
          "product /out/quelmark-batch.joblog.options is the batch's file /out/quelmark-batch.joblog.options"}},
        {"a job log beside its products, seen through a linked folder",
         {{"/link/log.jobs", "/out/log.jobs.txt"}},
         {{"/link/log.jobs", 10}},
         "/in/log",
         {"product /link/log.jobs is the batch's file /in/log.jobs"}},
        {"names that only start like the job log",
         {{"/out/quelmark-batch.joblogs", "/out/quelmark-batch.joblog-x.txt"}},
         {{"/out/quelmark-batch.joblogs", 10}},
         log,
         {}},
        {"two products, one table",
         {{"/in/x", "/out/x.txt"}, {"/other/x", "/out/x.txt"}, {"/third/x", "/out/x.txt"}},
         {{"/in/x", 10}, {"/other/x", 11}, {"/third/x", 12}},
         log,
         {"products /in/x and /other/x would both write /out/x.txt",
          "products /in/x and /third/x would both write /out/x.txt"}},
        {"two products, one table not yet there, by a linked folder",
         {{"/a/x", "/in/x.txt"}, {"/b/x", "/link/x.txt"}},
         {{"/a/x", 10}, {"/b/x", 11}},
         log,
         {"products /a/x and /b/x would both write /link/x.txt"}},
        {"one product named twice, or by a linked folder, is no clash",
         {{"/in/x", "/out/x.txt"}, {"/in/x", "/out/x.txt"}, {"/link/x", "/out/x.txt"}},
         {{"/in/x", 10}, {"/link/x", 10}},
         log,
         {}},
        {"every byte in a name",
         {{"/in/x\n", "/out/x\n.txt"}, {"/in/\xff\x1b[2J", "/out/x\n.txt"}},
         {{"/in/x\n", 10}, {"/in/\xff\x1b[2J", 11}},
         log,
         {"products $'/in/x\\n' and $'/in/\\xFF\\e[2J' would both write $'/out/x\\n.txt'"}},
        {"folders that do not exist, compared by their paths",
         {{"/in/a", "/new/x.txt"}, {"/in/b", "/new/x.txt"}, {"/in/c", "/new/sub/x.txt"}},
         {{"/in/a", 10}, {"/in/b", 11}, {"/in/c", 12}},
         "/new/log",
         {"products /in/a and /in/b would both write /new/x.txt"}},
    };
    // SCOPED_TRACE adds the row's `why` to any failure inside this loop body, so a failure shows
    // which row broke.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // The rows list only the files they care about; with_folders adds the four folders that
        // every path here lies under.
        EXPECT_EQ(find_clashes(row.jobs, row.joblog, fake_files(with_folders(row.files))), row.clashes);
    }
}

TEST(Clash, NormalisedPath)
{
    // The rows expect purely textual folding. ".." climbs no higher than the root ("/.." gives
    // "/"), but a relative path keeps a ".." it cannot cancel ("a/../../b" gives "../b"). The
    // empty path gives ".", and "..." or "..x" are plain names.
    const std::pair<std::string, std::string> rows[] = {
        {"/a/b", "/a/b"},
        {"/a/./b//c/", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/..", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/a/..", "/"},
        {"a/../../b", "../b"},
        {"../..", "../.."},
        {"", "."},
        {"./", "."},
        {"a/./b/", "a/b"},
        {"/in/x\n/", "/in/x\n"},
        {"/in/.../..x", "/in/.../..x"},
    };
    // On failure the input path is printed, because the expected text alone may not show which row
    // failed.
    for (const auto& [path, normal] : rows) EXPECT_EQ(normalised_path(path), normal) << path;
}

// The same checks with stat on real files: a hard link, a symbolic link to
// a folder, and a job log given by another path.
TEST(Clash, RealFiles)
{
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. It returns
    // null when no folder could be made, which fails the test at once.
    char name[] = "/tmp/qmb-clash-XXXXXX";
    ASSERT_TRUE(::mkdtemp(name));
    const std::string dir = name;
    fs::create_directory(dir + "/in");
    fs::create_directory(dir + "/out");
    // Each temporary ofstream writes "x" and closes at the end of its statement. /in/c is never
    // made, so that job's product does not exist.
    for (const char* file : {"/in/a", "/in/a.txt", "/in/b"}) std::ofstream(dir + file) << "x";
    // /out/log becomes a hard link to /in/b, so the job log and product /in/b share one inode and
    // are one file.
    fs::create_hard_link(dir + "/in/b", dir + "/out/log");
    // /link is a second path to the /in folder, so the look-up meets a folder reachable by two
    // names.
    fs::create_directory_symlink(dir + "/in", dir + "/link");
    const std::vector<Job> jobs = {
        {dir + "/in/a", dir + "/in/a.txt"},    {dir + "/in/a.txt", dir + "/out/a.txt.txt"},
        {dir + "/in/b", dir + "/out/b.txt"},   {dir + "/in/c", dir + "/out/c.txt"},
        {dir + "/link/d", dir + "/out/c.txt"},
    };
    // No look-up is passed, so find_clashes uses its default look-up on the real files.
    const std::vector<std::string> clashes = find_clashes(jobs, dir + "/out/log");
    // The results are copied out before the folder is removed, so the temporary folder goes away
    // even when the expectation below fails.
    fs::remove_all(dir);
    EXPECT_EQ(clashes,
              (std::vector<std::string>{
                  "table " + dir + "/in/a.txt of product " + dir + "/in/a is the product " + dir + "/in/a.txt",
                  "product " + dir + "/in/b is the batch's file " + dir + "/out/log",
                  "products " + dir + "/in/c and " + dir + "/link/d would both write " + dir + "/out/c.txt",
              }));
}

// The look-up through open folders finds what stat finds, for paths that
// move between more folders than it keeps open, through links, and where
// nothing is.
TEST(Clash, FolderLookUpFindsWhatStatFinds)
{
    char name[] = "/tmp/qmb-look-XXXXXX";
    ASSERT_TRUE(::mkdtemp(name));
    const std::string dir = name;
    // These paths cover the root, "." and ".." forms, a trailing slash, and a missing folder. They
    // also include a path through the symbolic link, a path under a regular file (where stat fails
    // because a part of the path is not a folder), and a relative path.
    std::vector<std::string> paths = {"/",
                                      "/.",
                                      "/tmp",
                                      dir,
                                      dir + "/",
                                      dir + "/.",
                                      dir + "/..",
                                      dir + "/none/x",
                                      dir + "/link/f0",
                                      dir + "/file/x",
                                      "relative-missing"};
    // Six folders, d0 to d5, are made. In each round a folder's own file, d0/f0 and a missing name
    // are added, so the look-up keeps moving between the newest folder and d0. The whole sequence
    // repeats twice.
    for (int k = 0; k < 6; ++k) {
        const std::string folder = dir + "/d" + std::to_string(k);
        fs::create_directory(folder);
        // File fk holds k bytes, so f0 is empty and every file differs in size.
        std::ofstream(folder + "/f" + std::to_string(k)) << std::string(k, 'x');
        for (int round = 0; round < 2; ++round) {
            paths.push_back(folder + "/f" + std::to_string(k));
            paths.push_back(dir + "/d0/f0");
            paths.push_back(folder + "/missing");
        }
    }
    // The link and "file" are made after their paths were listed, but before any look-up runs, so
    // those paths resolve against them.
    fs::create_directory_symlink(dir + "/d0", dir + "/link");
    std::ofstream(dir + "/file") << "x";
    // A single FolderLookUp serves every path in order, so whatever it keeps from one path carries
    // over to the next.
    FolderLookUp folders;
    for (const std::string& path : paths) {
        FileId by_stat, by_folder;
        const bool found = stat_look_up(path, by_stat);
        EXPECT_EQ(folders(path, by_folder), found) << path;
        // The ids are compared only when stat found the path, because an id that was not found is
        // left unfilled by both look-ups.
        if (found) { EXPECT_EQ(by_folder, by_stat) << path; }
    }
    fs::remove_all(dir);
}

// A large batch: one clash among 100,000 jobs is found, and only it (the
// time it takes shows in the test's time; it is not asserted).
TEST(Clash, ManyJobs)
{
    std::vector<Job> jobs;
    std::map<std::string, ino_t> files;
    // Job i gets product /in/pi.bin with inode 100 + i and table /out/pi.bin.txt. No two of these
    // jobs share a table or a file.
    for (int i = 0; i < 100000; ++i) {
        const std::string product = "/in/p" + std::to_string(i) + ".bin";
        jobs.push_back({product, "/out/p" + std::to_string(i) + ".bin.txt"});
        files[product] = ino_t(100) + ino_t(i);
    }
    // /in/q has inode 7, below every pi's inode, so it is its own file. Its table is p5's, which
    // gives the single clash.
    jobs.push_back({"/in/q", "/out/p5.bin.txt"});
    files["/in/q"] = 7;
    const std::vector<std::string> clashes =
        find_clashes(jobs, "/out/quelmark-batch.joblog", fake_files(with_folders(files)));
    // p5's job comes before q's in the list, and the message names the products in that order.
    EXPECT_EQ(clashes, std::vector<std::string>{"products /in/p5.bin and /in/q would both write /out/p5.bin.txt"});
}

}  // namespace
}  // namespace qmb
