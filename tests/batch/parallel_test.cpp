// Tests of the GNU parallel part of the batch tool: whether a run copies, the
// argument vector and environment, the ssh wrapper (shared logins, the
// messages of failed ones), the copied groups and their staging, the names
// of rsync's and GNU parallel's leftovers and of a batch's own (by its job
// log's mark), what a killed batch left removed for its job log alone, the
// host script that keeps the batch's environment, the job log's lines and
// commands read back, GNU parallel's own notices left out once a run stops,
// and runs of the real GNU parallel on this machine read as the run reads
// them (its records, a stop that still passes them on, a host it cannot
// reach).
#include "batch/parallel.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "batch/group.h"
#include "batch/state.h"
#include "batch/system.h"
#include "tests/batch/support.h"

namespace {

using qmb::Job;
using qmb::test::awkward_jobs;
using qmb::test::output_of;
using Strings = std::vector<std::string>;

struct TempFolder {
    std::string path;
    TempFolder()
    {
        std::string name = "/tmp/parallel_test.XXXXXX";
        path = ::mkdtemp(name.data());
    }
    ~TempFolder() { qmb::remove_tree(AT_FDCWD, path); }
};

// ---------------------------------------------------------------------------

TEST(Hosts, Copies)
{
    EXPECT_TRUE(qmb::uses_copies("far", false));
    EXPECT_TRUE(qmb::uses_copies(":,far", false));
    EXPECT_FALSE(qmb::uses_copies("far", true));
    EXPECT_FALSE(qmb::uses_copies(":", false));
    EXPECT_FALSE(qmb::uses_copies("4/:", false));
}

// ---------------------------------------------------------------------------

TEST(GnuParallel, TheFirstParallelOnThePathMustBeGnus)
{
    TempFolder folder;
    struct Program {
        std::string folder, text;
        mode_t mode;
    };
    const Program programs[] = {
        {"/gnu", "#!/usr/bin/perl\n# ...\nprint \"GNU parallel 20221122\";\n", 0755},
        {"/other", "#!/bin/sh\necho 'parallel [OPTIONS] command -- arguments'\n", 0755},
        {"/not-executable", "GNU parallel\n", 0644},
        {"/empty", "", 0},
    };
    for (const Program& program : programs) {
        const std::string path = folder.path + program.folder;
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        if (program.mode == 0) continue;
        ASSERT_TRUE(qmb::write_file_atomically(path + "/parallel", program.text));
        ASSERT_EQ(::chmod((path + "/parallel").c_str(), program.mode), 0);
    }
    const std::string& f = folder.path;
    struct Case {
        std::string path, found;
    };
    const Case cases[] = {
        {f + "/gnu", f + "/gnu/parallel"},
        {f + "/empty:" + f + "/not-executable:" + f + "/gnu", f + "/gnu/parallel"},
        {f + "/other:" + f + "/gnu", ""},  // the one a shell would run is another parallel
        {f + "/empty", ""},
        {f + "/not-executable", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(qmb::find_gnu_parallel(c.path), c.found) << c.path;
    EXPECT_NE(std::string(qmb::gnu_parallel_missing()).find("apt-get install parallel"), std::string::npos);
}

// Whether `run` comes in `words` as consecutive words.
bool has_run(const Strings& words, const Strings& run)
{
    return std::search(words.begin(), words.end(), run.begin(), run.end()) != words.end();
}

// What GNU parallel is told that no run shows. What it does with the hosts
// (--sshlogin), its input (-0 -N N -a FILE) and the copies (--transferfile,
// --return, --workdir) is checked by its effect: the runs at the end of
// this file and tests/tools/quelmark_batch_ssh_test.sh.
TEST(ParallelArguments, WhatGnuParallelIsTold)
{
    // Each case: GNU parallel's options (before -q and the job's command)
    // hold every run of `has` and no option of `lacks`, and send exactly the
    // variables `env` to the hosts (--env); the job's command, after sh -c
    // SCRIPT sh, is `runner`. Names pass as they are.
    struct Case {
        const char* what;
        qmb::ParallelSetup setup;
        std::vector<Strings> has;
        Strings lacks, env, runner;
    };
    const qmb::ParallelSetup copies{
        .parallel = "parallel", .runner = "/r", .quelmark = "quelmark", .hosts = "far", .copies = true, .joblog = "/j"};
    qmb::ParallelSetup compressed = copies;
    compressed.compress = true;
    const Strings copied_runner = {"/r", "--quelmark", "quelmark", "--copied", "{1}", "{2}"};
    const Case cases[] = {
        {"shared: the job log appended to, -j as given, nothing copied",
         {.parallel = "/usr/bin/parallel",
          .runner = "/opt/q b/quelmark-batch-job",
          .quelmark = "-q'uel\nmark",
          .strict = true,
          .hosts = "2/far,:",
          .jobs = "3",
          .joblog = "/logs/a b\xff.joblog",
          .group_size = 7,
          .env_names = {"QUELMARK_OPTIONS", "fu10"}},
         {{"--joblog", "+/logs/a b\xff.joblog"}, {"-j", "3"}},
         {"--workdir", "--transferfile", "--return", "--rsync-opts"},
         {"QUELMARK_OPTIONS", "fu10", "QUELMARK_BATCH_ENV_NAMES"},
         {"5", "/opt/q b/quelmark-batch-job", "--quelmark", "-q'uel\nmark", "--strict", "-"}},
        {"copies: rsync not compressing, no -j when none is given",
         copies,
         {{"--joblog", "+/j"}, {"--rsync-opts", "-rLDR --ignore-missing-args --ignore-times"}},
         {"-j"},
         {"QUELMARK_BATCH_ENV_NAMES"},
         copied_runner},
        {"copies: rsync compressing when asked to",
         compressed,
         {{"--rsync-opts", "-rLDzR --ignore-missing-args --ignore-times"}},
         {},
         {"QUELMARK_BATCH_ENV_NAMES"},
         copied_runner},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Strings argv = qmb::parallel_arguments(c.setup);
        const Strings command = qmb::job_command(c.setup);
        ASSERT_GT(argv.size(), command.size() + 1);
        EXPECT_EQ(argv[0], c.setup.parallel);
        // -q, then the job's command: GNU parallel quotes every word.
        const auto q = argv.end() - std::ptrdiff_t(command.size()) - 1;
        EXPECT_EQ(*q, "-q");
        EXPECT_EQ(Strings(q + 1, argv.end()), command);
        const Strings options(argv.begin() + 1, q);
        for (const Strings& run : c.has) EXPECT_TRUE(has_run(options, run)) << run[0] << " " << run.back();
        for (const std::string& option : c.lacks)
            EXPECT_EQ(std::count(options.begin(), options.end(), option), 0) << option;
        Strings env;
        for (std::size_t i = 0; i + 1 < options.size(); ++i)
            if (options[i] == "--env") env.push_back(options[i + 1]);
        EXPECT_EQ(env, c.env);
        ASSERT_GE(command.size(), 4u);
        EXPECT_EQ(Strings(command.begin(), command.begin() + 2), (Strings{"sh", "-c"}));
        EXPECT_EQ(command[3], "sh");
        EXPECT_EQ(Strings(command.begin() + 4, command.end()), c.runner);
    }
}

TEST(Environment, BatchVariablesReplaceThoseOfNow)
{
    const Strings now = {"PATH=/bin", "QUELMARK_OPTIONS=-Wl,Rq", "fu10=x",
                         "FU11BF=y",  "PARALLEL_SSH=ssh -F c",   "QUELMARK_BATCH_ENV_NAMES=fu10",
                         "HOME=/root"};
    const Strings env = {"QUELMARK_OPTIONS=new\nline", "fu12=\xff"};
    EXPECT_EQ(qmb::parallel_environment(now, env, "", false),
              (Strings{"PATH=/bin", "PARALLEL_SSH=ssh -F c", "HOME=/root", "QUELMARK_OPTIONS=new\nline", "fu12=\xff",
                       "QUELMARK_BATCH_ENV_NAMES=QUELMARK_OPTIONS fu12"}));
    EXPECT_EQ(qmb::parallel_environment(now, {}, "/tmp/s/ssh", true),
              (Strings{"PATH=/bin", "HOME=/root", "QUELMARK_BATCH_ENV_NAMES=", "PARALLEL_SSH=/tmp/s/ssh",
                       "RSYNC_OLD_ARGS=1"}));
    // A user's own RSYNC_OLD_ARGS stays as it is.
    EXPECT_EQ(qmb::parallel_environment({"RSYNC_OLD_ARGS=0"}, {}, "", true),
              (Strings{"RSYNC_OLD_ARGS=0", "QUELMARK_BATCH_ENV_NAMES="}));
}

// Runs the script `text` (written to FOLDER/ssh) with `args` and `env`:
// its exit status and standard error.
std::pair<int, std::string> run_script(const TempFolder& folder, const std::string& text, const Strings& args,
                                       const Strings& env)
{
    const std::string path = folder.path + "/ssh";
    ::unlink(path.c_str());
    if (!qmb::write_file_atomically(path, text) || ::chmod(path.c_str(), 0755) != 0) return {-1, ""};
    Strings argv = {"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1 >/dev/null; echo \"$?\"", path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = output_of(argv, env);
    const std::size_t last = out.rfind('\n', out.size() - 2);
    const std::string status = out.substr(last == std::string::npos ? 0 : last + 1);
    out.erase(last == std::string::npos ? 0 : last + 1);
    return {std::atoi(status.c_str()), out};
}

TEST(SshWrapper, SharesOneLoginAHostForAFewSeconds)
{
    EXPECT_EQ(qmb::ssh_wrapper_script("ssh -F /k/ssh_config"), "#!/bin/sh\nexec ssh -F /k/ssh_config \"$@\"\n");
    EXPECT_EQ(qmb::ssh_wrapper_script("ssh", "/tmp/s"),
              "#!/bin/sh\nexec ssh -o ControlMaster=auto -o ControlPath=/tmp/s/%C -o ControlPersist=2 \"$@\"\n");
    // A socket's path holds at most 107 bytes: the folder, "/", %C (40)
    // and ssh's temporary suffix (17).
    EXPECT_TRUE(qmb::has_room_for_sockets(std::string(49, 'x')));
    EXPECT_FALSE(qmb::has_room_for_sockets(std::string(50, 'x')));
}

TEST(SshWrapper, KeepsTheHostAndMessageOfALoginThatFailedInAJob)
{
    // A stand-in for ssh that writes its arguments and a message, and ends
    // with the status its first argument names.
    TempFolder folder;
    const std::string notes = folder.path + "/notes";
    ASSERT_EQ(::mkdir(notes.c_str(), 0700), 0);
    const std::string fake = folder.path + "/fake-ssh";
    ASSERT_TRUE(
        qmb::write_file_atomically(fake,
                                   "#!/bin/sh\nstatus=$1; shift\necho \"args: $*\" >&2\n"
                                   "echo 'ControlSocket /tmp/s/0a1b already exists, disabling multiplexing' >&2\n"
                                   "echo \"ssh: connect to host far: refused\" >&2\necho >&2\nexit \"$status\"\n"));
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::string status;
        Strings env;
        std::string note;  // the note of job 7, or none
    };
    const Case cases[] = {
        {"a job's failed login",
         "255",
         {"PARALLEL_SEQ=7", "PARALLEL_SSHLOGIN=2/far"},
         "2/far\nssh: connect to host far: refused\n"},
        {"a job's command that failed", "3", {"PARALLEL_SEQ=7", "PARALLEL_SSHLOGIN=far"}, ""},
        {"a failed login outside a job", "255", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((notes + "/unreached.7").c_str());
        Strings env = c.env;
        env.push_back("PATH=/usr/bin:/bin");
        const auto [status, err] = run_script(folder, qmb::ssh_wrapper_script(fake + " " + c.status, "/tmp/s", notes),
                                              {"far", "--", "a b"}, env);
        EXPECT_EQ(std::to_string(status), c.status);
        EXPECT_EQ(err,
                  "args: -o ControlMaster=auto -o ControlPath=/tmp/s/%C -o ControlPersist=2 far -- a b\n"
                  "ssh: connect to host far: refused\n\n")
            << "ssh's messages pass on, but for its notice of a login of its own";
        std::string note;
        const bool noted = qmb::read_whole_file(notes + "/unreached.7", note);
        EXPECT_EQ(noted ? note : "", c.note);
        std::vector<std::string> left;
        DIR* entries = ::opendir(notes.c_str());
        while (const dirent* entry = entries ? ::readdir(entries) : nullptr)
            if (entry->d_name[0] != '.') left.emplace_back(entry->d_name);
        if (entries) ::closedir(entries);
        EXPECT_EQ(left, noted ? Strings{"unreached.7"} : Strings{}) << "nothing else is left";
    }
}

// A runner that shows what it got: each argument, each entry of its
// environment and its standard input, every one NUL-terminated, after
// "arg:", "env:" and "in:".
struct ShowingRunner {
    TempFolder folder;
    std::string path = folder.path + "/runner";
    ShowingRunner()
    {
        qmb::write_file_atomically(path,
                                   "#!/bin/sh\nprintf 'arg:%s\\0' \"$@\"\n"
                                   "env -0 | sed -z 's/^/env:/'\nprintf in:; cat\n");
        ::chmod(path.c_str(), 0755);
    }
};

struct Shown {
    Strings args, env;
    std::string in;
};

Shown shown_by(const std::string& output)
{
    Shown shown;
    std::string_view rest = output;
    while (!rest.empty() && !rest.starts_with("in:")) {
        const std::size_t nul = rest.find('\0');
        const std::string_view field = rest.substr(0, nul);
        if (field.starts_with("arg:")) shown.args.emplace_back(field.substr(4));
        else if (field.starts_with("env:")) shown.env.emplace_back(field.substr(4));
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
    if (rest.starts_with("in:")) shown.in = rest.substr(3);
    return shown;
}

TEST(JobCommand, SharedGivesTheRecordsToTheRunnersInput)
{
    ShowingRunner runner;
    const qmb::ParallelSetup setup{.runner = runner.path, .quelmark = "-q u\n\xff", .strict = true};
    const std::vector<Job> jobs = awkward_jobs("/in");
    const std::vector<std::uint64_t> seqs = {1, 2, 3, 4, 5, 6, 7, 8};
    Strings argv = qmb::job_command(setup);
    // The arguments as GNU parallel adds them: one for each record.
    for (std::uint64_t seq : seqs) argv.push_back(qmb::record_argument(seq, jobs[seq - 1]));
    const Shown shown = shown_by(output_of(argv, {"PATH=/usr/bin:/bin"}));
    EXPECT_EQ(shown.args, (Strings{"--quelmark", "-q u\n\xff", "--strict", "-"}));
    EXPECT_EQ(shown.in, qmb::group_records(jobs, seqs));
}

TEST(JobCommand, CopiesRunTheRunnerWithTheGroupsFolders)
{
    ShowingRunner runner;
    const qmb::ParallelSetup setup{.runner = runner.path, .quelmark = "quelmark", .copies = true};
    Strings argv = qmb::job_command(setup);
    // GNU parallel puts the two folders in place of {1} and {2}.
    std::replace(argv.begin(), argv.end(), std::string("{1}"), std::string("/s/1/./.quelmark-batch"));
    std::replace(argv.begin(), argv.end(), std::string("{2}"), std::string("/a b/./-it's\n"));
    const Shown shown = shown_by(output_of(argv, {"PATH=/usr/bin:/bin"}));
    EXPECT_EQ(shown.args, (Strings{"--quelmark", "quelmark", "--copied", "/s/1/./.quelmark-batch", "/a b/./-it's\n"}));
    EXPECT_EQ(shown.in, "");
}

TEST(JobCommand, KeepsOnlyTheBatchsRunTimeVariables)
{
    // As on a host whose login set run-time variables of its own: those the
    // batch names stay (with the values GNU parallel brought), the others
    // go, everything else stays as it is.
    ShowingRunner runner;
    const Strings env = {"PATH=/usr/bin:/bin",
                         "QUELMARK_BATCH_ENV_NAMES=fu10 QUELMARK_OPTIONS",
                         "QUELMARK_OPTIONS=-Wl,Rq",
                         "fu10=kept",
                         "FU11=host's own",
                         "fu12bf=host's own",
                         "quelmark_options=host's own",
                         "fu1=not a run-time variable",
                         "OTHER=a\nfu13=inside a value"};
    for (bool copies : {false, true}) {
        const qmb::ParallelSetup setup{.runner = runner.path, .quelmark = "q", .copies = copies};
        Strings argv = qmb::job_command(setup);
        argv.push_back(qmb::record_argument(1, {"/p", "/p.txt"}));
        const Shown shown = shown_by(output_of(argv, env));
        std::set<std::string> got(shown.env.begin(), shown.env.end());
        std::erase_if(got, [](const std::string& entry) { return entry.starts_with("PWD="); });  // sh's own
        EXPECT_EQ(got,
                  (std::set<std::string>{"PATH=/usr/bin:/bin", "QUELMARK_OPTIONS=-Wl,Rq", "fu10=kept",
                                         "fu1=not a run-time variable", "OTHER=a\nfu13=inside a value"}))
            << (copies ? "copies" : "shared");
    }
}

// ---------------------------------------------------------------------------

TEST(Groups, CopiedGroupsKeepToOneTablesFolder)
{
    const std::vector<Job> jobs = {{"/a/1", "/t/1.txt"},   {"/a/2", "/t/2.txt"}, {"/a/3", "/t/3.txt"},
                                   {"/b/4", "/u v/4.txt"}, {"/b/5", "/t/5.txt"}, {"/6", "/6.txt"}};
    struct Case {
        std::vector<std::uint64_t> seqs;
        std::size_t size;
        std::vector<std::pair<std::string, std::vector<std::uint64_t>>> groups;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6}, 2, {{"/t", {1, 2}}, {"/t", {3}}, {"/u v", {4}}, {"/t", {5}}, {"/", {6}}}},
        {{1, 2, 3, 5}, 100, {{"/t", {1, 2, 3, 5}}}},
        {{2, 5}, 1, {{"/t", {2}}, {"/t", {5}}}},
        {{}, 3, {}},
    };
    for (const Case& c : cases) {
        const auto groups = qmb::copied_groups(jobs, c.seqs, c.size);
        ASSERT_EQ(groups.size(), c.groups.size());
        for (std::size_t i = 0; i < groups.size(); ++i) {
            EXPECT_EQ(groups[i].tables_folder, c.groups[i].first);
            EXPECT_EQ(groups[i].seqs, c.groups[i].second);
        }
    }
}

TEST(Groups, CopiedArgumentsMarkWhatGoesToTheHost)
{
    struct Case {
        std::string folder, name, group, dest;
    };
    // The group's folder carries the batch's mark.
    const Case cases[] = {
        {"/data/tables", ".quelmark-batch.M", "/s/3/./.quelmark-batch.M", "/data/./tables"},
        {"/data", ".quelmark-batch.M", "/s/3/./.quelmark-batch.M", "//./data"},
        {"/x/.quelmark-batch.M", ".quelmark-batch-group.M", "/s/3/./.quelmark-batch-group.M", "/x/./.quelmark-batch.M"},
        {"/x/.quelmark-batch", ".quelmark-batch.M", "/s/3/./.quelmark-batch.M", "/x/./.quelmark-batch"},
        {"/a b/it's\n\xff", ".quelmark-batch.M", "/s/3/./.quelmark-batch.M", "/a b/./it's\n\xff"},
        {"/-x/-y", ".quelmark-batch.M", "/s/3/./.quelmark-batch.M", "/-x/./-y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qmb::copied_group_name(c.folder, "M"), c.name) << c.folder;
        EXPECT_EQ(qmb::copied_group_argument("/s", 3, c.folder, "M"), c.group) << c.folder;
        EXPECT_EQ(qmb::copied_dest_argument(c.folder), c.dest) << c.folder;
    }
}

TEST(Groups, StagedGroupHoldsItsRecordsAndLinks)
{
    TempFolder stage;
    const std::vector<Job> jobs = awkward_jobs("/in put");
    const qmb::CopiedGroup group{.tables_folder = "/in put", .seqs = {1, 3, 4, 5, 6, 7}};
    std::string groups = "before";
    groups += '\0';
    std::string problem;
    ASSERT_TRUE(qmb::stage_copied_group(stage.path, 2, jobs, group, "M", groups, problem)) << problem;
    const std::string folder = stage.path + "/2/.quelmark-batch.M";
    std::string pairs;
    ASSERT_TRUE(qmb::read_whole_file(folder + "/pairs", pairs));
    EXPECT_EQ(pairs, qmb::group_records(jobs, group.seqs));
    for (std::uint64_t seq : group.seqs) {
        const std::string& product = jobs[seq - 1].product;
        const std::string link = folder + "/in/" + product.substr(product.rfind('/') + 1);
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        ASSERT_GT(n, 0) << link;
        EXPECT_EQ(std::string(target, std::size_t(n)), product);
    }
    std::string expected = "before";
    expected += '\0';
    expected += stage.path + "/2/./.quelmark-batch.M";
    expected += '\0';
    expected += "//./in put";
    expected += '\0';
    EXPECT_EQ(groups, expected);
    // The same group again: its folder exists, which is an error.
    EXPECT_FALSE(qmb::stage_copied_group(stage.path, 2, jobs, group, "M", groups, problem));
    EXPECT_NE(problem.find("cannot make the folder"), std::string::npos) << problem;
}

// Sets TMPDIR for its lifetime.
struct TmpdirSet {
    std::string saved;
    bool had;
    explicit TmpdirSet(const std::string& value)
    {
        const char* old = std::getenv("TMPDIR");
        had = old != nullptr;
        if (had) saved = old;
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpdirSet()
    {
        if (had) ::setenv("TMPDIR", saved.c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
};

TEST(Groups, StageFolderNeedsNoQuotingAndNamesItsJobLog)
{
    TempFolder awkward;
    const std::string tmpdir = awkward.path + "/a b";
    ASSERT_EQ(::mkdir(tmpdir.c_str(), 0700), 0);
    const std::string joblog = "/logs/a b\n\xff.joblog";
    const std::string name = "/quelmark-batch." + qmb::batch_mark(joblog) + ".";
    struct Case {
        std::string tmpdir;
        bool in_tmp;
        Strings hosts;
        std::string starts, hosts_file;
    };
    const Case cases[] = {
        {awkward.path, false, {}, awkward.path + name, ""},
        {awkward.path, false, {"far", "u@near"}, awkward.path + name, std::string("far\0u@near\0", 11)},
        {tmpdir, false, {}, "/tmp" + name, ""},  // a path that needs quoting: /tmp
        {awkward.path, true, {}, "/tmp" + name, ""},
    };
    for (const Case& c : cases) {
        TmpdirSet set(c.tmpdir);
        std::string folder, problem;
        ASSERT_TRUE(qmb::make_stage_folder(folder, joblog, c.hosts, c.in_tmp, problem)) << problem;
        EXPECT_TRUE(folder.starts_with(c.starts)) << folder;
        std::string bytes;
        EXPECT_TRUE(qmb::read_whole_file(folder + "/joblog", bytes));
        EXPECT_EQ(bytes, joblog);
        bytes.clear();
        EXPECT_EQ(qmb::read_whole_file(folder + "/hosts", bytes), !c.hosts.empty());
        EXPECT_EQ(bytes, c.hosts_file);
        EXPECT_TRUE(qmb::remove_tree(AT_FDCWD, folder));
    }
    EXPECT_EQ(::rmdir(tmpdir.c_str()), 0) << "the folder with a blank was left empty";
    // The mark is the job log's alone.
    EXPECT_EQ(qmb::batch_mark("/a/j"), qmb::batch_mark("/a/j"));
    EXPECT_NE(qmb::batch_mark("/a/j"), qmb::batch_mark("/a/j2"));
    EXPECT_EQ(qmb::batch_mark("").size(), 16u);
}

// ---------------------------------------------------------------------------

TEST(TablesBack, AFileMadeAgainIsAnotherFile)
{
    TempFolder folder;
    const std::string path = folder.path + "/t.txt", other = folder.path + "/u.txt";
    ASSERT_TRUE(qmb::write_file_atomically(path, "old"));
    const qmb::FileState before = qmb::file_state(path);
    ASSERT_TRUE(before.exists);
    EXPECT_TRUE(qmb::same_file(before, qmb::file_state(path)));
    // The file written again in place is the same file.
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    EXPECT_TRUE(qmb::same_file(before, qmb::file_state(path)));
    // Removed, and another made at once: the file system may give it the
    // same inode number; it is still another file.
    ::usleep(10000);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink("x", path.c_str()), 0);
    const qmb::FileState again = qmb::file_state(path);
    ASSERT_TRUE(again.exists);
    EXPECT_FALSE(qmb::same_file(before, again)) << "inode " << before.ino << " then " << again.ino;
    // Renamed into place over it: another file.
    ASSERT_TRUE(qmb::write_file_atomically(other, "new"));
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    EXPECT_FALSE(qmb::same_file(again, qmb::file_state(path)));
    // Nothing there.
    EXPECT_FALSE(qmb::file_state(folder.path + "/none").exists);
    EXPECT_FALSE(qmb::same_file({}, {}));
}

TEST(Leftovers, RsyncPartialFiles)
{
    const std::string long_table = std::string(300, 'x') + ".txt";
    struct Case {
        std::string entry, table;
        bool partial;
    };
    const Case cases[] = {
        {".a.bin.txt.Ab12Z9", "a.bin.txt", true},
        {".a b\n\xff.txt.000000", "a b\n\xff.txt", true},
        {".a.bin.txt.Ab12Z", "a.bin.txt", false},    // five letters
        {".a.bin.txt.Ab12Z90", "a.bin.txt", false},  // seven
        {".a.bin.txt.Ab-2Z9", "a.bin.txt", false},
        {"a.bin.txt.Ab12Z9", "a.bin.txt", false},  // not hidden
        {".a.bin.txtxAb12Z9", "a.bin.txt", false},
        {".a.bin.Ab12Z9", "a.bin.txt", false},  // a short name is never cut
        {".b.bin.txt.Ab12Z9", "a.bin.txt", false},
        {".a.bin.txt", "a.bin.txt", false},
        {"." + std::string(246, 'x') + ".qwerty", long_table, true},  // rsync's cut of a long name
        {"." + std::string(240, 'x') + ".qwerty", long_table, true},  // cut back further (multibyte)
        {"." + std::string(246, 'y') + ".qwerty", long_table, false},
        {"." + long_table + ".qwerty", long_table, true},
    };
    for (const Case& c : cases) EXPECT_EQ(qmb::is_rsync_partial(c.entry, c.table), c.partial) << c.entry;
}

TEST(Leftovers, JobFoldersOfOneRun)
{
    EXPECT_EQ(qmb::job_folder_prefix("node-1.example", 4242), "node-1.example-4242-");
    const Strings argv = qmb::host_clean_up_arguments("parallel", {"far", "ssh -p 22 near"}, "0123abcd");
    ASSERT_EQ(argv.size(), 10u);
    EXPECT_EQ(Strings(argv.begin(), argv.begin() + 6),
              (Strings{"parallel", "--nonall", "--sshlogin", "far,ssh -p 22 near", "-q", "sh"}));
    EXPECT_EQ(argv.back(), "0123abcd");  // an argument, not part of the script
    EXPECT_EQ(argv[7].find("0123abcd"), std::string::npos);
}

TEST(Leftovers, CleanUpScriptRemovesOnlyTheBatchsJobFolders)
{
    // Job folders by whatever name GNU parallel gave them: the batch's are
    // those that hold its group's folder.
    TempFolder home;
    for (const char* folder :
         {"/.parallel", "/.parallel/tmp", "/.parallel/tmp/me-7-1", "/.parallel/tmp/me-7-1/.quelmark-batch.M1",
          "/.parallel/tmp/me-7-1/.quelmark-batch.M1/in", "/.parallel/tmp/me-7-1/tables", "/.parallel/tmp/me-9-2",
          "/.parallel/tmp/me-9-2/.quelmark-batch-group.M1", "/.parallel/tmp/me-7-3",
          "/.parallel/tmp/me-7-3/.quelmark-batch.M2", "/.parallel/tmp/me-7-4", "/.parallel/tmp/me-7-4/x",
          "/.parallel/tmp/me-7-5", "/.parallel/tmp/sshlogin"})
        ASSERT_EQ(::mkdir((home.path + folder).c_str(), 0700), 0) << folder;
    const auto clean = [&home](const std::string& mark) {
        const Strings argv = qmb::host_clean_up_arguments("parallel", {"far"}, mark);
        // The command as the host runs it: the words after -q, in the home.
        Strings command(argv.begin() + 5, argv.end());
        command.insert(command.begin(), {"env", "-C", home.path});
        output_of(command, {"PATH=/usr/bin:/bin"});
    };
    const auto there = [&home](const char* folder) {
        struct stat st;
        return ::stat((home.path + folder).c_str(), &st) == 0;
    };
    clean("M1");
    EXPECT_FALSE(there("/.parallel/tmp/me-7-1"));
    EXPECT_FALSE(there("/.parallel/tmp/me-9-2"));
    EXPECT_TRUE(there("/.parallel/tmp/me-7-3")) << "another batch's folder stays";
    EXPECT_TRUE(there("/.parallel/tmp/me-7-4")) << "a folder without a group stays";
    EXPECT_FALSE(there("/.parallel/tmp/me-7-5")) << "an empty job folder goes";
    EXPECT_TRUE(there("/.parallel/tmp/sshlogin")) << "GNU parallel's own folder stays";
    // Once no job folder is left, ~/.parallel goes too.
    for (const char* folder : {"/.parallel/tmp/me-7-4/x", "/.parallel/tmp/me-7-4", "/.parallel/tmp/sshlogin"})
        ASSERT_EQ(::rmdir((home.path + folder).c_str()), 0);
    clean("M2");
    EXPECT_FALSE(there("/.parallel"));
}

TEST(Leftovers, AKilledBatchsFoldersGoWithItsJobLogAlone)
{
    TempFolder tmp;
    TmpdirSet set(tmp.path);
    const std::string joblog = "/data/out/quelmark-batch.joblog", other = "/data/other.joblog";
    const std::string mark = qmb::batch_mark(joblog);
    std::string problem, killed, unnamed, of_other, same_mark, no_hosts;
    ASSERT_TRUE(qmb::make_stage_folder(killed, joblog, {}, false, problem)) << problem;
    ASSERT_TRUE(qmb::make_stage_folder(of_other, other, {}, false, problem)) << problem;
    ASSERT_TRUE(qmb::write_file_atomically(killed + "/groups", "1"));
    // Killed before it named its job log; and one of another job log of
    // the same mark.
    unnamed = tmp.path + "/quelmark-batch." + mark + ".unnamed";
    same_mark = tmp.path + "/quelmark-batch." + mark + ".other";
    for (const std::string& folder : {unnamed, same_mark}) ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(qmb::write_file_atomically(same_mark + "/joblog", other));
    // A killed batch whose hosts cannot be reached (its ssh fails): kept
    // for a later batch, with a message.
    const char* path = std::getenv("PATH");
    const std::string parallel = qmb::find_gnu_parallel(path ? path : "");
    std::string unreached;
    if (!parallel.empty()) {
        ASSERT_TRUE(qmb::make_stage_folder(unreached, joblog, {"nowhere"}, false, problem)) << problem;
        ::setenv("PARALLEL_SSH", "false", 1);
    }
    const Strings problems = qmb::remove_killed_batch_leftovers(joblog, path ? path : "");
    ::unsetenv("PARALLEL_SSH");
    struct stat st;
    EXPECT_NE(::stat(killed.c_str(), &st), 0);
    EXPECT_NE(::stat(unnamed.c_str(), &st), 0);
    EXPECT_EQ(::stat(of_other.c_str(), &st), 0) << "another job log's folder stays";
    EXPECT_EQ(::stat(same_mark.c_str(), &st), 0) << "another job log's folder of the same mark stays";
    if (parallel.empty()) return;
    EXPECT_EQ(::stat(unreached.c_str(), &st), 0) << "a folder whose hosts were not cleaned stays";
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("cannot remove the job folders that a killed batch of this job log left on nowhere"),
              std::string::npos)
        << problems[0];
}

// ---------------------------------------------------------------------------

TEST(JobLog, LinesAndCommandsAsGnuParallelWritesThem)
{
    qmb::JoblogLine line;
    ASSERT_TRUE(qmb::parse_joblog_line("12\t2/far\t1797.1\t  0.4\t0\t0\t255\t0\tsh -c 'a\tb' x", line));
    EXPECT_EQ(line.seq, 12u);
    EXPECT_EQ(line.host, "2/far");
    EXPECT_EQ(line.exit_value, 255);
    EXPECT_EQ(line.command, "sh -c 'a\tb' x");
    ASSERT_TRUE(qmb::parse_joblog_line("3\t:\t1\t1\t0\t0\t-1\t15\tc", line));
    EXPECT_EQ(line.exit_value, -1);
    for (const char* bad : {"Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand",
                            "3\tfar\t1\t1\t0\t0\t255", "x3\tfar\t1\t1\t0\t0\t0\t0\tc", ""})
        EXPECT_FALSE(qmb::parse_joblog_line(bad, line)) << bad;

    struct Case {
        std::string command;
        bool ok;
        Strings words;
    };
    const Case cases[] = {
        {"sh -c 'a b' x", true, {"sh", "-c", "a b", "x"}},
        {"'it'\"'\"'s' \"d\\\"q\\x\" b\\ c", true, {"it's", "d\"q\\x", "b c"}},
        {std::string("'line\0feed' ''", 14), true, {"line\nfeed", ""}},
        {"  a  ", true, {"a"}},
        {"'open", false, {}},
        {"\"open", false, {}},
    };
    for (const Case& c : cases) {
        Strings words;
        EXPECT_EQ(qmb::shell_words(c.command, words), c.ok) << c.command;
        if (c.ok) { EXPECT_EQ(words, c.words) << c.command; }
    }
}

TEST(ParallelMessages, GnuParallelsOwnNoticesAreLeftOutOnceTheRunStops)
{
    struct Case {
        const char* what;
        Strings reads;
        bool stopping;
        std::string shown;
    };
    const Case cases[] = {
        {"all of it while running", {"a\npar", "allel: x\nb"}, false, "a\nparallel: x\nb"},
        {"notices when stopping", {"a\nparallel: SIGHUP received\nb\n"}, true, "a\nb\n"},
        {"a notice torn between reads", {"runner\npara", "llel: x\nnext\n"}, true, "runner\nnext\n"},
        {"a notice at the end without its line feed", {"x\nparallel: end"}, true, "x\n"},
        {"a runner's line at the end without its line feed", {"x\nlast"}, true, "x\nlast"},
        {"lines that are no notices",
         {"note parallel: x\nparallel:x\n parallel: y\n"},
         true,
         "note parallel: x\nparallel:x\n parallel: y\n"},
    };
    for (const Case& c : cases) {
        std::string pending, shown;
        for (const std::string& bytes : c.reads) {
            const std::string lines = qmb::lines_to_show(pending, bytes, false, c.stopping);
            EXPECT_TRUE(lines.empty() || lines.ends_with('\n')) << c.what << ": whole lines alone until the end";
            shown += lines;
        }
        shown += qmb::lines_to_show(pending, {}, true, c.stopping);
        EXPECT_EQ(shown, c.shown) << c.what;
        EXPECT_EQ(pending, "") << c.what;
    }
}

// ---------------------------------------------------------------------------
// A run of the real GNU parallel on this machine (-S :): a runner that
// echoes its group gives the records back as GNU parallel grouped them.

class ParallelRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* path = std::getenv("PATH");
        parallel = qmb::find_gnu_parallel(path ? path : "/usr/bin:/bin");
        if (parallel.empty()) GTEST_SKIP() << "GNU parallel is not installed";
        runner = folder.path + "/runner";
        joblog = folder.path + "/job log";
        ASSERT_TRUE(qmb::write_file_atomically(joblog, "Seq\n"));
    }

    void write_runner(const std::string& script)
    {
        ASSERT_TRUE(qmb::write_file_atomically(runner, "#!/bin/sh\n" + script));
        ASSERT_EQ(::chmod(runner.c_str(), 0755), 0);
    }

    // Reads both streams to their ends, as the run reads them.
    void read_all(qmb::ParallelRun& run)
    {
        run.read_streams({.records =
                              [this](std::string_view bytes) {
                                  records.append(bytes);
                                  return true;
                              },
                          .messages = [this](std::string_view lines, bool) { messages.append(lines); }});
    }

    // How many runners have marked their start.
    int started() const
    {
        int count = 0;
        DIR* entries = ::opendir(folder.path.c_str());
        while (const dirent* entry = entries ? ::readdir(entries) : nullptr)
            if (std::string_view(entry->d_name).ends_with(".started")) ++count;
        if (entries) ::closedir(entries);
        return count;
    }

    TempFolder folder;
    std::string parallel, runner, joblog, records, messages;
};

TEST_F(ParallelRunTest, GroupsComeBackWholeAndInOrderOfTheirNames)
{
    write_runner("echo \"runner $*\" >&2\nexec cat\n");
    const std::vector<Job> jobs = awkward_jobs("/in");
    qmb::ParallelRun run;
    qmb::ParallelRequest request{
        .jobs = &jobs, .seqs = {1, 2, 3, 4, 5, 6, 7, 8}, .joblog = joblog, .parallel = parallel, .cores = 1};
    request.options = {.quelmark = "/q u", .runner = runner, .hosts = ":", .jobs = "1"};
    std::string problem;
    ASSERT_TRUE(run.start(request, problem)) << problem;
    read_all(run);
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(run.clean_up().empty());
    // One slot: groups of two, run one after the other.
    EXPECT_EQ(records, qmb::group_records(jobs, request.seqs));
    std::size_t runs = 0;
    for (std::size_t at = 0; (at = messages.find("runner --quelmark /q u -\n", at)) != std::string::npos; ++at) ++runs;
    EXPECT_EQ(runs, 4u) << messages;
    std::string log;
    ASSERT_TRUE(qmb::read_whole_file(joblog, log));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << log;
    EXPECT_TRUE(run.refused().empty());
    // The job log's commands give each job's products back, whatever their
    // names.
    std::vector<std::uint64_t> seqs;
    for (std::string_view rest = log; !rest.empty(); rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1))) {
        qmb::JoblogLine line;
        Strings words;
        if (!qmb::parse_joblog_line(rest.substr(0, rest.find('\n')), line)) continue;
        ASSERT_TRUE(qmb::shell_words(line.command, words)) << line.command;
        const std::vector<std::uint64_t> job = qmb::shared_job_seqs(words);
        EXPECT_EQ(job.size(), 2u) << line.command;
        seqs.insert(seqs.end(), job.begin(), job.end());
    }
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs, request.seqs);
}

TEST_F(ParallelRunTest, GroupsTooLongForOneCommandLineStayWhole)
{
    // 40 records of 3 KB in groups of 10: GNU parallel cuts a group whose
    // command line would be too long (here at some 15 KB), never a record.
    write_runner("exec cat\n");
    std::vector<Job> jobs;
    for (int k = 0; k < 40; ++k) {
        const std::string name = "/" + std::string(1500, char('a' + k % 26)) + "\\ '" + std::to_string(k);
        jobs.push_back({name, name + ".txt"});
    }
    std::vector<std::uint64_t> seqs;
    for (std::uint64_t seq = 1; seq <= jobs.size(); ++seq) seqs.push_back(seq);
    qmb::ParallelRun run;
    qmb::ParallelRequest request{.jobs = &jobs, .seqs = seqs, .joblog = joblog, .parallel = parallel, .cores = 1};
    request.options = {.quelmark = "q", .runner = runner, .hosts = ":", .jobs = "1"};
    std::string problem;
    ASSERT_TRUE(run.start(request, problem)) << problem;
    read_all(run);
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << messages;
    EXPECT_TRUE(records == qmb::group_records(jobs, seqs)) << "got " << records.size() << " bytes";
    std::string log;
    ASSERT_TRUE(qmb::read_whole_file(joblog, log));
    EXPECT_GT(std::count(log.begin(), log.end(), '\n'), 5) << "GNU parallel cut no group of 10";
}

TEST_F(ParallelRunTest, StopPassesOnWhatTheStoppedGroupsWrote)
{
    // Each group writes its records and a mark that it started, then waits
    // to be stopped; later groups must not start.
    write_runner("cat\necho started >&2\n: > \"$0.$$.started\"\nexec sleep 60\n");
    const std::vector<Job> jobs = awkward_jobs("/in");
    qmb::ParallelRun run;
    qmb::ParallelRequest request{
        .jobs = &jobs, .seqs = {1, 2, 3, 4, 5, 6, 7, 8}, .joblog = joblog, .parallel = parallel, .cores = 1};
    request.options = {.quelmark = "quelmark", .runner = runner, .hosts = "2/:"};
    std::string problem;
    ASSERT_TRUE(run.start(request, problem)) << problem;
    // Two slots: groups of one; GNU parallel passes a group's output when it
    // ends, so nothing comes until the stop.
    std::thread stopper([&run, this] {
        for (int tries = 0; tries < 1200 && started() < 2; ++tries) ::usleep(50000);
        run.stop(SIGTERM);
    });
    read_all(run);
    stopper.join();
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    // The two stopped groups end together, so their output comes in either order.
    const std::string first = qmb::group_records(jobs, {1});
    const std::string second = qmb::group_records(jobs, {2});
    EXPECT_TRUE(records == first + second || records == second + first) << "got " << records.size();
    EXPECT_EQ(messages, "started\nstarted\n") << "GNU parallel's own notices are left out";
    EXPECT_TRUE(run.clean_up().empty());
}

TEST_F(ParallelRunTest, ProductsOfAHostThatCannotBeReachedNameItAndSshsMessage)
{
    // An ssh that reaches no host, as ssh says it (its lines end in CR LF).
    const std::string ssh = folder.path + "/no-ssh";
    ASSERT_TRUE(qmb::write_file_atomically(
        ssh, "#!/bin/sh\nprintf 'ssh: connect to host 10.0.0.1 port 22: Connection refused\\r\\n' >&2\nexit 255\n"));
    ASSERT_EQ(::chmod(ssh.c_str(), 0755), 0);
    write_runner("exit 3\n");
    const std::vector<Job> jobs = awkward_jobs(folder.path);
    ::setenv("PARALLEL_SSH", ssh.c_str(), 1);
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "copies");
        qmb::ParallelRun run;
        qmb::ParallelRequest request{.jobs = &jobs, .seqs = {2, 3, 5, 8}, .joblog = joblog, .parallel = parallel};
        request.options = {.quelmark = "q", .runner = runner, .hosts = "nowhere", .shared = shared, .jobs = "1"};
        std::string problem;
        ASSERT_TRUE(run.start(request, problem)) << problem;
        read_all(run);
        run.wait();
        const std::vector<qmb::Result> unreached = run.unreached();
        std::vector<std::uint64_t> seqs;
        for (const qmb::Result& result : unreached) {
            seqs.push_back(result.seq);
            EXPECT_EQ(result.outcome, qmb::Outcome::refused);
            EXPECT_EQ(result.name, jobs[result.seq - 1].product);
            EXPECT_EQ(result.report,
                      "ssh to the host nowhere failed (exit status 255): ssh: connect to host 10.0.0.1 port 22: "
                      "Connection refused");
        }
        EXPECT_EQ(seqs, request.seqs) << messages;
        run.clean_up();
    }
    ::unsetenv("PARALLEL_SSH");
}

TEST_F(ParallelRunTest, NothingToRunEndsAtOnce)
{
    write_runner("exit 3\n");
    const std::vector<Job> jobs = awkward_jobs("/in");
    qmb::ParallelRun run;
    qmb::ParallelRequest request{.jobs = &jobs, .joblog = joblog, .parallel = parallel};
    request.options = {.runner = runner, .hosts = ":"};
    std::string problem;
    ASSERT_TRUE(run.start(request, problem)) << problem;
    read_all(run);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(records, "");
}

}  // namespace
