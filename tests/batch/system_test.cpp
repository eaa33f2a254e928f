// Tests of the batch's system layer: a child's streams, process group,
// signals and death signal as spawn sets them up, children that cannot
// start, and waits that a signal does not end or that leave the child
// unreaped; children and their fields as /proc shows them; whole-file
// writes that leave nothing behind; folders listed and removed.
#include "batch/system.h"
#include "tests/batch/support.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "batch/programs.h"

namespace qmb {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
using test::Folder;
using test::read_plain;
using test::write_plain;

// A pipe whose ends are closed at the end of the test.
struct Pipe {
    int read = -1, write = -1;
    Pipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        read = ends[0];
        write = ends[1];
    }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    void close_read()
    {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write()
    {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// Everything that comes from `fd` until its end.
std::string read_to_end(int fd)
{
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, std::size_t(n));
    return bytes;
}

sigset_t signal_set(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    return set;
}

// Starts `args` (the program's path first) with an empty environment.
pid_t start(std::vector<std::string> args, const ChildSetup& setup)
{
    std::vector<char*> argv = c_strings(args);
    char* envp[] = {nullptr};
    return spawn(argv[0], argv.data(), envp, setup);
}

// The exit status of `pid` once it has ended, or -1 when it did not exit.
int exit_status_of(pid_t pid)
{
    int status = 0;
    if (wait_for(pid, status) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(Spawn, StreamsAreDescriptorsOrFiles)
{
    Folder folder;
    const std::string input = folder / "input", errors = folder / "errors";
    write_plain(input, "from a file\n");
    write_plain(errors, "");
    struct Case {
        const char* what;
        bool input_by_name, errors_by_name;
        const char* out;
    } cases[] = {
        {"input from a file, errors to a pipe", true, false, "from a file\n"},
        {"input from a pipe, errors to a file", false, true, "from a pipe\n"},
    };
    for (const Case& c : cases) {
        Pipe in, out, err;
        ASSERT_EQ(::write(in.write, "from a pipe\n", 12), 12);
        in.close_write();
        const ChildSetup setup{.in = c.input_by_name ? ChildStream{.path = input.c_str()} : ChildStream{.fd = in.read},
                               .out = {.fd = out.write},
                               .err = c.errors_by_name ? ChildStream{.path = errors.c_str()}
                                                       : ChildStream{.fd = err.write}};
        const pid_t pid = start({"/bin/sh", "-c", "cat; echo to errors >&2"}, setup);
        ASSERT_GT(pid, 0) << c.what << ": " << std::strerror(errno);
        out.close_write();
        err.close_write();
        EXPECT_EQ(read_to_end(out.read), c.out) << c.what;
        EXPECT_EQ(read_to_end(err.read), c.errors_by_name ? "" : "to errors\n") << c.what;
        EXPECT_EQ(exit_status_of(pid), 0) << c.what;
        EXPECT_EQ(read_plain(errors), c.errors_by_name ? "to errors\n" : "") << c.what;
    }
}

// A descriptor that is already in its place (here a pipe on this process's
// standard input, close-on-exec) is left open across the exec.
TEST(Spawn, ADescriptorAlreadyInItsPlaceStaysOpen)
{
    Pipe in, out;
    ASSERT_EQ(::write(in.write, "in its place\n", 13), 13);
    in.close_write();
    const int saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup3(in.read, STDIN_FILENO, O_CLOEXEC), STDIN_FILENO);
    const pid_t pid = start({"/bin/cat"}, {.in = {.fd = STDIN_FILENO}, .out = {.fd = out.write}, .err = {.fd = 2}});
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_GT(pid, 0) << std::strerror(errno);
    out.close_write();
    EXPECT_EQ(read_to_end(out.read), "in its place\n");
    EXPECT_EQ(exit_status_of(pid), 0);
}

// The child is in a process group of its own, the signals of `defaults` are
// at their default actions and the others as they were (an ignored one
// ignored), and none is blocked: as cat finds itself in /proc/self/status.
TEST(Spawn, TheChildStartsAloneWithItsSignalsSetUp)
{
    struct sigaction ignore {
    }, old_quit{}, old_usr1{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGQUIT, &ignore, &old_quit), 0);
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
    const sigset_t blocked = signal_set({SIGUSR2});
    sigset_t old_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

    Pipe in, out;
    const pid_t pid =
        start({"/bin/cat", "/proc/self/status", "-"},
              {.in = {.fd = in.read}, .out = {.fd = out.write}, .err = {.fd = 2}, .defaults = signal_set({SIGQUIT})});
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    ::sigaction(SIGUSR1, &old_usr1, nullptr);
    ASSERT_GT(pid, 0) << std::strerror(error);
    // cat waits for its input's end: it is still there to be asked.
    EXPECT_EQ(::getpgid(pid), pid);
    in.close_write();
    out.close_write();
    const std::string status = read_to_end(out.read);
    EXPECT_EQ(exit_status_of(pid), 0);

    const auto mask = [&](const std::string& field) {
        const std::size_t at = status.find("\n" + field + ":\t");
        return at == std::string::npos ? ~0ULL : std::strtoull(status.c_str() + at + field.size() + 3, nullptr, 16);
    };
    const auto bit = [](int signal) { return 1ULL << (signal - 1); };
    EXPECT_EQ(mask("SigBlk"), 0u) << status;
    EXPECT_EQ(mask("SigIgn") & bit(SIGQUIT), 0u) << status;
    EXPECT_NE(mask("SigIgn") & bit(SIGUSR1), 0u) << status;
}

// The death signal comes when the thread that started the child ends. The
// starter here is a process of its own, so that its end can be waited for;
// this process takes its orphans. By the time its end is seen, the death
// signal has been sent; a SIGTERM sent after it comes too late to be what
// the child dies of, and is what a child without a death signal dies of.
TEST(Spawn, TheDeathSignalComesWhenTheStarterEnds)
{
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int death_signal : {SIGINT, 0}) {
        Pipe keep, report;
        const pid_t starter = ::fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            const pid_t pid = start({"/bin/cat"},
                                    {.in = {.fd = keep.read},
                                     .out = {.path = "/dev/null"},
                                     .err = {.path = "/dev/null"},
                                     .defaults = signal_set({SIGINT, SIGTERM}),
                                     .death_signal = death_signal});
            _exit(::write(report.write, &pid, sizeof pid) == sizeof pid ? 0 : 1);
        }
        report.close_write();
        pid_t pid = 0;
        ASSERT_EQ(::read(report.read, &pid, sizeof pid), ssize_t(sizeof pid));
        ASSERT_GT(pid, 0);
        EXPECT_EQ(exit_status_of(starter), 0);
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        int status = 0;
        ASSERT_EQ(wait_for(pid, status), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), death_signal != 0 ? death_signal : SIGTERM);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A child that cannot start is reported with errno, and has been waited
// for: no child of this process is left.
TEST(Spawn, AChildThatCannotStartIsReportedAndWaitedFor)
{
    Folder folder;
    const std::string plain = folder / "plain";
    write_plain(plain, "not a program\n");
    struct Case {
        const char* what;
        std::string program;
        const char* input;
        int error;
    } cases[] = {
        {"no such program", folder / "missing", "/dev/null", ENOENT},
        {"not a program", plain, "/dev/null", EACCES},
        {"no such input", "/bin/cat", "/nonexistent/input", ENOENT},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(start({c.program}, {.in = {.path = c.input}, .out = {.fd = 1}, .err = {.fd = 2}}), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.what;
        EXPECT_EQ(errno, ECHILD) << c.what;
    }
}

std::atomic<int> interruptions{0};

void count_interruption(int)
{
    interruptions.fetch_add(1);
}

// The first number of /proc/self/task/TID/syscall: the system call the
// thread is blocked in; -1 when it is running, -2 when the file cannot be
// read.
long blocked_in(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(file >> first)) return -2;
    return first == "running" ? -1 : std::strtol(first.c_str(), nullptr, 10);
}

// A signal whose handler does not restart system calls interrupts the
// waitpid of wait_for, which waits on for the child's end.
TEST(Wait, ASignalDoesNotEndTheWait)
{
    struct sigaction action {
    }, old{};
    action.sa_handler = count_interruption;  // no SA_RESTART: waitpid fails with EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    Pipe keep;
    const pid_t pid = start({"/bin/cat"}, {.in = {.fd = keep.read}, .out = {.path = "/dev/null"}, .err = {.fd = 2}});
    ASSERT_GT(pid, 0) << std::strerror(errno);
    std::atomic<pid_t> waiter{0};
    pid_t ended = 0;
    int status = 0;
    std::thread thread([&] {
        waiter = ::gettid();
        ended = wait_for(pid, status);
    });
    while (waiter == 0) ::sched_yield();
    long call;
    while ((call = blocked_in(waiter)) != SYS_wait4 && call != -2) ::sched_yield();
    if (call == SYS_wait4) {
        ::pthread_kill(thread.native_handle(), SIGUSR1);
        while (interruptions == 0) ::sched_yield();
    }
    keep.close_write();  // cat ends
    thread.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    if (call != SYS_wait4) GTEST_SKIP() << "no /proc/self/task/TID/syscall to see the wait in";
    EXPECT_EQ(interruptions, 1);
    EXPECT_EQ(ended, pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// await_end and has_ended see the end of a child and leave it to be reaped:
// its pid stays taken until wait_for reaps it.
TEST(Wait, AnEndIsSeenWithoutReaping)
{
    Pipe keep;
    const pid_t pid = start({"/bin/cat"}, {.in = {.fd = keep.read}, .out = {.path = "/dev/null"}, .err = {.fd = 2}});
    ASSERT_GT(pid, 0) << std::strerror(errno);
    EXPECT_FALSE(has_ended(pid));  // cat waits for its input's end
    keep.close_write();
    EXPECT_TRUE(await_end(pid));
    EXPECT_TRUE(has_ended(pid));
    EXPECT_EQ(::kill(pid, 0), 0);  // not reaped: its pid is still its own
    EXPECT_EQ(exit_status_of(pid), 0);
    EXPECT_FALSE(has_ended(pid));
    errno = 0;
    EXPECT_FALSE(await_end(pid));
    EXPECT_EQ(errno, ECHILD);
}

// Children as /proc shows them: each names this process as its parent
// (field 4), also one whose command's name looks like fields, which only
// the last ')' tells apart from them; the start time (field 22) is this
// process's, and a later child's is not earlier.
TEST(Processes, ChildrenAndTheirFieldsAsProcShowsThem)
{
    Folder folder;
    const std::string odd = folder / ") 1 2 (x) 3 4";
    ASSERT_EQ(::symlink("/bin/cat", odd.c_str()), 0);
    Pipe keep_plain, keep_odd;
    const pid_t plain =
        start({"/bin/cat"}, {.in = {.fd = keep_plain.read}, .out = {.path = "/dev/null"}, .err = {.fd = 2}});
    const pid_t named = start({odd}, {.in = {.fd = keep_odd.read}, .out = {.path = "/dev/null"}, .err = {.fd = 2}});
    ASSERT_GT(plain, 0) << std::strerror(errno);
    ASSERT_GT(named, 0) << std::strerror(errno);
    const std::vector<pid_t> children = children_of(::getpid());
    for (const pid_t child : {plain, named}) {
        EXPECT_EQ(std::count(children.begin(), children.end(), child), 1) << child;
        EXPECT_EQ(process_stat_field(std::to_string(child), 4), static_cast<unsigned long long>(::getpid())) << child;
    }
    EXPECT_TRUE(children_of(plain).empty());
    const unsigned long long started = process_stat_field("self", 22);
    EXPECT_GT(started, 0u);
    EXPECT_GE(process_stat_field(std::to_string(plain), 22), started);
    EXPECT_EQ(process_stat_field("no-such-process", 4), 0u);
    keep_plain.close_write();
    keep_odd.close_write();
    EXPECT_EQ(exit_status_of(plain), 0);
    EXPECT_EQ(exit_status_of(named), 0);
}

TEST(WholeFile, WritesAtomicallyAndLeavesNoTemporary)
{
    Folder folder;
    const std::string path = folder / "log.sbatch";
    ASSERT_TRUE(write_file_atomically(path, "first\0"s));
    EXPECT_EQ(read_plain(path), "first\0"s);
    ASSERT_TRUE(write_file_atomically(path, "second"));
    EXPECT_EQ(read_plain(path), "second");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"log.sbatch"});
}

// A temporary left by an earlier run, even a link to another file, is
// replaced, never written through.
TEST(WholeFile, ALeftoverTemporaryIsNotFollowed)
{
    Folder folder;
    const std::string path = folder / "log.sbatch", victim = folder / "victim";
    write_plain(victim, "keep me");
    ASSERT_EQ(::symlink(victim.c_str(), temporary_path(path).c_str()), 0);
    ASSERT_TRUE(write_file_atomically(path, "new"));
    EXPECT_EQ(read_plain(path), "new");
    EXPECT_EQ(read_plain(victim), "keep me");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"log.sbatch", "victim"}));
}

TEST(WholeFile, AMissingFolderFailsWithErrno)
{
    Folder folder;
    errno = 0;
    EXPECT_FALSE(write_file_atomically(folder / "gone/log", "bytes"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(folder.names().empty());
}


// A file made unless it exists: made whole, or left as it is (EEXIST); no
// temporary is left either way.
TEST(WholeFile, ACreatedFileIsMadeOnceAndWhole)
{
    Folder folder;
    const std::string path = folder / "log";
    ASSERT_TRUE(create_whole_file(path, "header\n"));
    EXPECT_EQ(read_plain(path), "header\n");
    errno = 0;
    EXPECT_FALSE(create_whole_file(path, "another\n"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_plain(path), "header\n");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"log"});
}

// A tree goes with all it holds; a link in it goes, and what it names stays.
TEST(Folders, ATreeGoesWithoutFollowingLinks)
{
    Folder folder;
    ASSERT_EQ(::mkdir((folder / "kept").c_str(), 0755), 0);
    write_plain(folder / "kept/file", "keep me");
    ASSERT_EQ(::mkdir((folder / "tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((folder / "tree/inner").c_str(), 0755), 0);
    write_plain(folder / "tree/inner/file", "bytes");
    ASSERT_EQ(::symlink((folder / "kept").c_str(), (folder / "tree/inner/link").c_str()), 0);
    EXPECT_TRUE(remove_tree(AT_FDCWD, folder / "tree"));
    EXPECT_EQ(folder.names(), std::vector<std::string>{"kept"});
    EXPECT_EQ(read_plain(folder / "kept/file"), "keep me");
    EXPECT_TRUE(remove_tree(AT_FDCWD, folder / "tree"));  // a missing entry counts as removed
}

// The names come from the folder's start whatever was read through the
// descriptor before, and the descriptor stays open for the next reading.
TEST(Folders, EntryNamesLeaveTheFolderOpen)
{
    Folder folder;
    for (const char* name : {"a", "b", "c"}) write_plain(folder / name, "");
    const int fd = ::open((folder / "").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int reading = 0; reading < 2; ++reading) {
        std::vector<std::string> names;
        ASSERT_TRUE(entry_names(fd, names)) << std::strerror(errno);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"})) << reading;
    }
    ::close(fd);
}

}  // namespace
}  // namespace qmb
