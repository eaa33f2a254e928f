// Children started with vfork and exec and waited for; processes as /proc
// shows them; whole-file writes under a temporary name; folders listed and
// removed.
#include "batch/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "batch/paths.h"
#include "sys/file_calls.h"

namespace qmb {

namespace {

// Puts `stream` on the descriptor `slot` of a child about to exec, open
// across the exec; false with errno.
bool place(const ChildStream& stream, int slot)
{
    // Without a path: a descriptor already in the slot only loses close-on-exec; any other one is
    // copied in with dup2, whose copy is open across exec.
    if (!stream.path) return stream.fd == slot ? ::fcntl(slot, F_SETFD, 0) == 0 : ::dup2(stream.fd, slot) == slot;
    // With a path: standard input is opened for reading, the others for writing; when open itself
    // returns the slot (it was free), nothing more is needed.
    const int fd = ::open(stream.path, slot == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (fd < 0 || fd == slot) return fd == slot;
    const bool placed = ::dup2(fd, slot) == slot;
    // errno from dup2 is kept across the close, which could change it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return placed;
}

// The child's side of spawn, between vfork and exec: system calls alone
// (nothing that allocates or takes a lock), errno left in `error`.
[[noreturn]] void exec_child(const char* program, char* const argv[], char* const envp[], const ChildSetup& setup,
                             pid_t parent, volatile int& error)
{
    // Any failing step leaves errno in `error`, which the parent reads after vfork resumes it,
    // since both share memory; _exit is used so no exit handlers run in that shared memory.
    if (::setpgid(0, 0) == 0) {
        if (setup.death_signal != 0) {
            ::prctl(PR_SET_PDEATHSIG, setup.death_signal);
            // Checking the parent after prctl covers a parent that died before the death signal
            // was set.
            if (::getppid() != parent) ::_exit(127);  // the parent is gone already
        }
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal)
            if (sigismember(&setup.defaults, signal) == 1) ::sigaction(signal, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        // spawn blocked every signal before vfork; the child clears that mask only after its
        // streams are placed, just before execve.
        if (place(setup.in, STDIN_FILENO) && place(setup.out, STDOUT_FILENO) && place(setup.err, STDERR_FILENO) &&
            ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0)
            ::execve(program, argv, envp);
    }
    error = errno;
    ::_exit(127);
}

// waitid for the end of `pid` with WNOWAIT and `options`, made again when a
// signal interrupts it: whether it has ended.
bool ended_unreaped(pid_t pid, int options)
{
    siginfo_t info{};
    int result;
    // WNOWAIT leaves the child waitable, so wait_for can still reap it and get its status; with
    // WNOHANG and no end yet waitid succeeds with si_pid 0, hence the pid check.
    do result = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | options);
    while (result != 0 && errno == EINTR);
    return result == 0 && info.si_pid == pid;
}

// Makes a rename in `folder` last; a failure is not reported, as the file is
// in place by then.
void sync_folder(const std::string& folder)
{
    const int fd = qm::open_file(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    qm::sync_file(fd);
    qm::close_file(fd);
}

}  // namespace

pid_t spawn(const char* program, char* const argv[], char* const envp[], const ChildSetup& setup)
{
    // Every signal is blocked in this thread across vfork so no handler runs in the child while it
    // shares the parent's memory; the mask is restored once the child has exec'd or exited.
    const pid_t parent = ::getpid();
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    volatile int error = 0;
    const pid_t pid = ::vfork();
    if (pid == 0) exec_child(program, argv, envp, setup, parent, error);
    // `error` stays 0 when exec succeeds, as only the failing child writes it; a vfork failure
    // uses its own errno.
    const int result = pid < 0 ? errno : error;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (result == 0) return pid;
    // A child that failed before exec is reaped here so it leaves no zombie, then errno is its
    // failure.
    if (pid > 0) {
        int status = 0;
        wait_for(pid, status);
    }
    errno = result;
    return -1;
}

pid_t wait_for(pid_t pid, int& status, int options)
{
    pid_t ended;
    // Retried on EINTR; with WNOHANG a result of 0 means the child has not ended.
    do ended = ::waitpid(pid, &status, options);
    while (ended < 0 && errno == EINTR);
    return ended;
}

bool await_end(pid_t pid)
{
    // Blocks until the process ends; has_ended only checks. Neither reaps it.
    return ended_unreaped(pid, 0);
}

bool has_ended(pid_t pid)
{
    return ended_unreaped(pid, WNOHANG);
}

// Zero on any failure, which a field holding 0 cannot be told from; only the first 1023 bytes of
// the stat line are read.
unsigned long long process_stat_field(const std::string& process, int field)
{
    const std::string path = "/proc/" + process + "/stat";
    const int fd = qm::open_file(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[1024];
    const ssize_t got = qm::read_some(fd, buffer, sizeof buffer - 1);
    qm::close_file(fd);
    if (got <= 0) return 0;
    buffer[got] = '\0';
    // The command's name (field 2) is in parentheses and may hold any byte:
    // the fields after it start after the last ')'.
    const char* at = std::strrchr(buffer, ')');
    if (!at) return 0;
    ++at;
    // After the last ')', `at` is just before field 3; each pass skips one blank run and one
    // field. For field 4 one pass skips the state letter, leaving " PPID", and strtoull skips the
    // leading blank.
    for (int skipped = 3; skipped < field; ++skipped) {
        at += std::strspn(at, " ");
        at += std::strcspn(at, " ");
    }
    return std::strtoull(at, nullptr, 10);
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    std::vector<std::string> names;
    const int proc = qm::open_file("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return children;
    // Numeric entry names only are processes; the list is a snapshot, so a process may appear or
    // vanish while it is scanned.
    entry_names(proc, names);
    qm::close_file(proc);
    for (const std::string& name : names) {
        char* end = nullptr;
        const long pid = std::strtol(name.c_str(), &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        // Field 4: the parent's pid.
        if (process_stat_field(name, 4) == static_cast<unsigned long long>(parent)) children.push_back(pid_t(pid));
    }
    return children;
}

std::string temporary_path(const std::string& path)
{
    // The temporary sits in the same folder as `path`, so rename can replace it in one step.
    return path + ".new";
}

// Writes and syncs the temporary (created anew, never through a link), then renames it over `path`
// and syncs the folder. The returned descriptor is the file now at `path`, opened with O_APPEND
// for later appends; on failure `path` keeps its previous contents, the temporary is removed and
// errno is the failing step's.
int put_in_place(const std::string& path, std::string_view bytes)
{
    const std::string temporary = temporary_path(path);
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return -1;
    const int fd =
        qm::open_file(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (qm::write_all(fd, bytes) && qm::sync_file(fd) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0) {
        sync_folder(folder_part(path));
        return fd;
    }
    const int saved = errno;
    qm::close_file(fd);
    ::unlink(temporary.c_str());
    errno = saved;
    return -1;
}

bool write_file_atomically(const std::string& path, std::string_view bytes)
{
    const int fd = put_in_place(path, bytes);
    if (fd < 0) return false;
    qm::close_file(fd);
    return true;
}

bool create_whole_file(const std::string& path, std::string_view bytes)
{
    // Unlike put_in_place, link fails with EEXIST when `path` exists, so an existing file is never
    // replaced; the temporary is removed in every case and nothing is synced.
    const std::string temporary = temporary_path(path);
    unlink(temporary.c_str());
    const int fd = qm::open_file(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool written = qm::write_all(fd, bytes);
    int saved = errno;
    qm::close_file(fd);
    bool made = false;
    if (written) {
        made = link(temporary.c_str(), path.c_str()) == 0;
        saved = errno;
    }
    unlink(temporary.c_str());
    errno = saved;
    return made;
}

// Appends from the current position to the end; on a read error `bytes` keeps what was appended
// before it.
bool read_rest(int fd, std::string& bytes)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = qm::read_some(fd, buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) return true;
        bytes.append(buffer, std::size_t(n));
    }
}

bool read_whole_file(const std::string& path, std::string& bytes)
{
    const int fd = qm::open_file(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string read;
    const bool done = read_rest(fd, read);
    const int saved = errno;
    qm::close_file(fd);
    if (!done) {
        errno = saved;
        return false;
    }
    bytes = std::move(read);
    return true;
}

// The descriptor is duplicated so closedir leaves the caller's `fd` open; names are appended, not
// replaced.
bool entry_names(int fd, std::vector<std::string>& names)
{
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    DIR* folder = ::fdopendir(own);
    if (!folder) {
        const int error = errno;
        ::close(own);
        errno = error;
        return false;
    }
    // The copy shares its position with `fd`: read from the start.
    ::rewinddir(folder);
    // readdir returns null both at the end and on error, so errno is cleared first to tell them
    // apart.
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(folder);
    errno = error;
    return error == 0;
}

// Owns `fd` and closes it on every path; it goes on removing after a failure and reports the first
// errno.
bool empty_folder(int fd)
{
    std::vector<std::string> names;
    if (!entry_names(fd, names)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    int first_error = 0;
    for (const std::string& inside : names)
        if (!remove_tree(fd, inside) && first_error == 0) first_error = errno;
    ::close(fd);
    errno = first_error;
    return first_error == 0;
}

bool remove_tree(int dirfd, const std::string& name)
{
    // A directory makes unlinkat fail with EISDIR on Linux, or EPERM elsewhere; an entry already
    // gone counts as removed.
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    const bool emptied = empty_folder(fd);
    const int error = errno;
    // When removing the folder fails after emptying it failed too, errno is set back to the
    // emptying's error, the first cause.
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (!emptied) errno = error;
    return false;
}

}  // namespace qmb
