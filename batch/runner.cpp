// The job runner's work: each product opened once (O_PATH: opening it has no
// effect on a FIFO or a device) and handed to quelmark as /dev/fd/3, quelmark
// started with vfork and exec (no shell) in the private folder, its report read
// through a pipe, its end proved by a wait, the product checked again, the
// table renamed into place, the record written.
#include "batch/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "batch/limits.h"
#include "batch/names.h"
#include "batch/paths.h"
#include "batch/private_folder.h"
#include "batch/signals.h"
#include "batch/system.h"
#include "sys/file_calls.h"

namespace qmb {
namespace {

volatile std::sig_atomic_t caught = 0;
volatile pid_t running_child = 0;

void on_stopping_signal(int signal)
{
    const int saved = errno;
    if (caught == 0) caught = signal;
    const pid_t child = running_child;
    if (child > 1) kill(child, signal);  // never kill(1), kill(0) or kill(-1)
    errno = saved;
}

sigset_t signal_set(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    return set;
}

void catch_stopping_signals()
{
    struct sigaction action {};
    action.sa_handler = on_stopping_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : stop_signals) sigaction(s, &action, nullptr);
    // A reader that has gone makes a record's write fail, with a message.
    std::signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] void end_by(int signal)
{
    std::signal(signal, SIG_DFL);
    const sigset_t set = signal_set({signal});
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void write_line(std::string line)
{
    line += '\n';
    qm::write_all(2, line);  // nowhere to say that standard error failed
}

void say(std::string_view text)
{
    write_line(std::string(tool_name) + ": " + std::string(text));
}

void say_about(std::string_view name, std::string_view text)
{
    write_line(std::string(tool_name) + ": " + shown_name(name) + ": " + std::string(text));
}

// quelmark takes a name of up to its field's length, without a trailing
// blank, a backslash or a control character, as it is.
bool fits_quelmark(std::string_view name)
{
    if (name.empty() || name.size() > quelmark_name_field || name.back() == ' ') return false;
    for (unsigned char c : name)
        if (c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// A name in apostrophes, any apostrophe in it doubled.
std::string in_apostrophes(std::string_view name)
{
    std::string text = "'";
    for (char c : name) text += c == '\'' ? std::string("''") : std::string(1, c);
    return text + "'";
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_contents(const struct stat& a, const struct stat& b)
{
    return same_file(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
        a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// What quelmark wrote on standard error: each line passed on as it comes,
// padded blanks trimmed and blank lines dropped; the first is kept.
class ReportLines {
public:
    explicit ReportLines(const std::string& name) : name_(name) {}
    void take(std::string_view bytes)
    {
        pending_.append(bytes);
        std::size_t start = 0;
        for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
            line(std::string_view(pending_).substr(start, end - start));
        pending_.erase(0, start);
        if (pending_.size() > longest_line) finish();
    }
    void finish()
    {
        line(pending_);
        pending_.clear();
    }
    const std::string& first() const { return first_; }

private:
    static constexpr std::size_t longest_line = 65536;
    void line(std::string_view text)
    {
        const auto begin = text.find_first_not_of(' ');
        if (begin == std::string_view::npos) return;
        text = text.substr(begin, text.find_last_not_of(' ') + 1 - begin);
        if (first_.empty()) first_ = text;
        say_about(name_, text);
    }
    const std::string& name_;
    std::string pending_;
    std::string first_;
};

struct QuelmarkRun {
    int spawn_error = 0;  // errno when quelmark could not be started
    int wait_error = 0;   // errno when its end could not be waited for
    int wait_status = 0;  // from a successful waitpid
    std::string report;   // its first report line
};

struct Pipe {
    int read = -1, write = -1;
    bool open()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return false;
        read = ends[0];
        write = ends[1];
        return true;
    }
    void close_read() { read = close_fd(read); }
    void close_write() { write = close_fd(write); }
    ~Pipe()
    {
        close_read();
        close_write();
    }

private:
    static int close_fd(int fd)
    {
        if (fd >= 0) qm::close_file(fd);
        return -1;
    }
};

// Where quelmark finds the product: /dev/fd/3.
constexpr int product_slot = 3;

// Puts `fd` on the descriptor `slot` of a child about to exec, open across
// the exec; false with errno.
bool place_for_exec(int fd, int slot)
{
    if (fd == slot) return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(fd, slot) == slot;
}

// The child's side of spawn_quelmark, between vfork and exec: system calls
// alone (nothing that allocates or takes a lock), errno left in `error`.
[[noreturn]] void exec_quelmark(const char* quelmark, int folder_fd, int product_fd, int in, int err,
                                const sigset_t& mask, volatile int& error)
{
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int s : {SIGPIPE, SIGCHLD}) sigaction(s, &defaults, nullptr);
    for (int s : stop_signals) sigaction(s, &defaults, nullptr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    char* argv[] = {const_cast<char*>(quelmark), nullptr};
    if (null >= 0 && fchdir(folder_fd) == 0 && place_for_exec(in, 0) && place_for_exec(null, 1) &&
        place_for_exec(err, 2) && place_for_exec(product_fd, product_slot) &&
        close_range(product_slot + 1, ~0U, 0) == 0 && sigprocmask(SIG_SETMASK, &mask, nullptr) == 0)
        execve(quelmark, argv, environ);
    error = errno;
    _exit(127);
}

// Starts quelmark in the folder `folder_fd` with standard input from `in`,
// standard output on /dev/null, standard error on `err` and the product on
// descriptor 3; no other descriptor of the runner (nor of its parent) is
// passed on. vfork: the runner starts a process per product, and vfork
// spares it the copy of a stack and of the signal actions that posix_spawn
// makes each time. Every signal is blocked from before the vfork until the
// child's handlers are back to their defaults, so that none of the runner's
// handlers runs in the child; the stopping signals stay blocked in the
// runner until the child's pid is known. Not spawn (batch/system.h), which
// starts a child of the front end: quelmark stays in the runner's process
// group, starts in the private folder with the runner's signal mask and the
// product on descriptor 3, and its pid is handed to the signal handler before
// the stopping signals are let through. 0, or errno.
int spawn_quelmark(const std::string& quelmark, int folder_fd, int product_fd, Pipe& in, Pipe& err, pid_t& pid)
{
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    volatile int error = 0;
    pid = vfork();
    if (pid == 0) exec_quelmark(quelmark.c_str(), folder_fd, product_fd, in.read, err.write, before, error);
    int result = pid < 0 ? errno : error;
    if (pid > 0 && result != 0) {
        int status;
        wait_for(pid, status);
    }
    if (result == 0) {
        running_child = pid;
        if (caught) kill(pid, caught);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return result;
}

// A started quelmark until it has been waited for; one left early (by an
// exception) is killed and waited for.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status;
        wait(status);
    }
    // Waits for its end: `status` from waitpid, or false with errno. The
    // child is waited for without being reaped first, and forgotten by the
    // signal handler before it is reaped, so that the handler never signals
    // a pid that may have been reused.
    bool wait(int& status)
    {
        const int error = await_end(pid_) ? 0 : errno;
        running_child = 0;
        const pid_t reaped = wait_for(pid_, status);
        const int reap_error = reaped < 0 ? errno : ECHILD;
        const bool ok = error == 0 && reaped == pid_;
        pid_ = 0;
        if (!ok) errno = error != 0 ? error : reap_error;
        return ok;
    }

private:
    pid_t pid_;
};

QuelmarkRun run_quelmark(const std::string& quelmark, int folder_fd, int product_fd, std::string_view input,
                         const std::string& name)
{
    QuelmarkRun run;
    Pipe in, err;
    if (!in.open() || !err.open()) {
        run.spawn_error = errno;
        return run;
    }
    // The parameter lines are far shorter than a pipe holds: written before
    // the start, they never wait for quelmark.
    if (!qm::write_all(in.write, input)) {
        run.spawn_error = errno;
        return run;
    }
    in.close_write();
    pid_t pid = 0;
    run.spawn_error = spawn_quelmark(quelmark, folder_fd, product_fd, in, err, pid);
    in.close_read();
    err.close_write();
    if (run.spawn_error != 0) return run;
    Child child(pid);

    ReportLines lines(name);
    char buffer[4096];
    for (ssize_t n; (n = qm::read_some(err.read, buffer, sizeof buffer)) > 0;)
        lines.take(std::string_view(buffer, std::size_t(n)));
    lines.finish();
    run.report = lines.first();

    if (!child.wait(run.wait_status)) run.wait_error = errno;
    return run;
}

// A product opened for its conversion and how it was found.
class OpenProduct {
public:
    OpenProduct() = default;
    OpenProduct(const OpenProduct&) = delete;
    OpenProduct& operator=(const OpenProduct&) = delete;
    ~OpenProduct()
    {
        if (fd_ >= 0) qm::close_file(fd_);
    }
    // Finds `path` with O_PATH: no FIFO's writer is let go, no device sees
    // an open, whatever the product is; quelmark opens it again through
    // /dev/fd/3. Not close-on-exec: it may be descriptor 3 itself, which the
    // dup onto 3 leaves as it is. errno when it fails.
    bool open(const std::string& path)
    {
        fd_ = qm::open_file(path.c_str(), O_PATH);
        if (fd_ < 0) return false;
        if (qm::fstat_file(fd_, &found_) == 0) return true;
        const int error = errno;
        qm::close_file(fd_);
        fd_ = -1;
        errno = error;
        return false;
    }
    int fd() const { return fd_; }
    const struct stat& found() const { return found_; }
    // Why the product is no longer the file found (same file at the path,
    // same size and modification time), or empty when it still is.
    std::string change(const std::string& path) const
    {
        struct stat now;
        if (qm::fstat_file(fd_, &now) != 0 || !same_contents(now, found_))
            return "the product changed during its conversion";
        if (qm::stat_file(path.c_str(), &now) != 0) {
            if (errno == ENOENT) return "the product was removed during its conversion";
            return std::string("the product cannot be found again: ") + std::strerror(errno);
        }
        if (!same_file(now, found_)) return "the product was replaced during its conversion";
        return {};
    }

private:
    int fd_ = -1;
    struct stat found_ {};
};

class Runner {
public:
    explicit Runner(const RunnerSettings& settings) : settings_(settings) {}

    Result convert(const Task& task)
    {
        Result result{.seq = task.seq, .name = task.name};
        OpenProduct product;
        if (!product.open(task.source)) {
            return failed(result,
                          errno == ENOENT ? std::string("no such product")
                                          : std::string("cannot open the product: ") + std::strerror(errno),
                          Outcome::refused);
        }
        note_size(result, product.found());
        if (settings_.strict) {
            if (result.note == SizeNote::special)
                return failed(result, "not converted: the product is not a regular file", Outcome::refused);
            if (result.note == SizeNote::folder)
                return failed(result, "not converted: the product is a folder", Outcome::refused);
            if (result.note != SizeNote::whole) {
                return failed(result,
                              std::string("not converted: the product is ") + std::string(note_word(result.note)) +
                                  " (" + plural(static_cast<std::size_t>(result.size), "byte") + ", a whole one has " +
                                  std::to_string(whole_size) + ")",
                              Outcome::not_whole);
            }
        }
        const std::string tables_folder = folder_part(task.table);
        const std::string work_folder = settings_.work_folder.empty() ? tables_folder : settings_.work_folder;
        std::string problem;
        if (!enter_private_folder(work_folder, problem)) return failed(result, problem, Outcome::refused);
        if (!tables_.open(tables_folder))
            return failed(result, "cannot make a folder in " + shown_name(tables_folder) + ": " + std::strerror(errno),
                          Outcome::refused);

        const std::string table_name = name_part(task.table);
        const std::string written =
            fits_quelmark(table_name) && table_name != private_folder_lock ? table_name : "table.txt";
        const std::string input = in_apostrophes("/dev/fd/" + std::to_string(product_slot)) + "\n" +
            in_apostrophes(written) + "\n0 0 0 0 0 0\n";
        const QuelmarkRun run = run_quelmark(settings_.quelmark, private_.fd(), product.fd(), input, task.name);
        const std::string why = outcome_of(run, result);
        // A stop signal after quelmark ended well stops the run after this
        // product's table and record.
        if (caught && result.outcome != Outcome::converted) stop(caught);
        if (result.outcome == Outcome::converted) {
            struct stat made;
            if (::fstatat(private_.fd(), written.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(made.st_mode)) {
                failed(result, "quelmark wrote no table");
            } else if (const std::string change = product.change(task.source); !change.empty()) {
                failed(result, change + "; no table put in place");
            } else if (::renameat(private_.fd(), written.c_str(), tables_.fd(), table_name.c_str()) != 0) {
                failed(result, std::string("cannot put the table in place: ") + std::strerror(errno));
            }
        } else {
            say_about(task.name, why);
            result.report = run.report.empty() ? why : run.report;
        }
        // What a failed conversion wrote goes; a private folder where it
        // could not is not used again.
        if (result.outcome != Outcome::converted && !remove_tree(private_.fd(), written)) remove_private_folder();
        if (task.remove_source && ::unlink(task.source.c_str()) != 0 && errno != ENOENT)
            cleanup_failed("cannot remove the copy " + shown_name(task.source) + ": " + std::strerror(errno));
        return result;
    }

    // Removes the private folder at the end; false when it could not be
    // removed, or any earlier clean-up failed.
    bool finish()
    {
        remove_private_folder();
        return !cleanup_failed_;
    }

    // Stops the run on a caught signal: no record for the product being
    // converted, its temporary table and the private folder removed.
    [[noreturn]] void stop(int signal)
    {
        remove_private_folder();
        end_by(signal);
    }

private:
    // Fills in `result` from quelmark's end; returns the message of a
    // failure (the report takes quelmark's own first line when it has one).
    std::string outcome_of(const QuelmarkRun& run, Result& result) const
    {
        result.report = run.report;
        if (run.spawn_error != 0) {
            result.outcome = Outcome::refused;
            return "cannot run " + shown_name(settings_.quelmark) + ": " + std::strerror(run.spawn_error);
        }
        if (run.wait_error != 0) {
            result.outcome = Outcome::error;
            return std::string("cannot wait for quelmark to end: ") + std::strerror(run.wait_error);
        }
        if (WIFSIGNALED(run.wait_status)) {
            result.outcome = Outcome::signal;
            result.code = WTERMSIG(run.wait_status);
            return "quelmark killed by signal " + std::to_string(result.code);
        }
        if (!WIFEXITED(run.wait_status)) {
            result.outcome = Outcome::error;
            return "quelmark ended in an unknown way (wait status " + std::to_string(run.wait_status) + ")";
        }
        if (const int status = WEXITSTATUS(run.wait_status); status != 0) {
            result.outcome = Outcome::exit_status;
            result.code = status;
            return "quelmark exit status " + std::to_string(status);
        }
        result.outcome = Outcome::converted;
        return {};
    }

    static void note_size(Result& result, const struct stat& found)
    {
        if (S_ISREG(found.st_mode)) {
            result.size = found.st_size;
            result.note = size_note(found.st_size);
        } else {
            result.size = -1;
            result.note = S_ISDIR(found.st_mode) ? SizeNote::folder : SizeNote::special;
        }
    }

    // A product not converted for a reason the runner gives: said, and the
    // record's report.
    static Result& failed(Result& result, const std::string& message, Outcome outcome = Outcome::error)
    {
        say_about(result.name, message);
        result.outcome = outcome;
        result.code = 0;
        result.report = message;
        return result;
    }

    bool enter_private_folder(const std::string& folder, std::string& problem)
    {
        if (private_.in(folder)) return true;
        remove_private_folder();
        return private_.enter(folder, problem);
    }

    void remove_private_folder()
    {
        if (std::string problem; !private_.remove(problem)) cleanup_failed(problem);
    }

    void cleanup_failed(const std::string& message)
    {
        say(message);
        cleanup_failed_ = true;
    }

    RunnerSettings settings_;
    OpenFolder tables_;
    PrivateFolder private_;
    bool cleanup_failed_ = false;
};

}  // namespace

void reset_inherited_signals()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
    sigset_t set = signal_set({SIGCHLD});
    for (int s : stop_signals) sigaddset(&set, s);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int run_group(const std::vector<Task>& tasks, const RunnerSettings& settings)
{
    catch_stopping_signals();
    Runner runner(settings);
    bool all_converted = true;
    for (const Task& task : tasks) {
        if (caught) runner.stop(caught);
        Result result;
        try {
            result = runner.convert(task);
        } catch (...) {
            runner.finish();  // quelmark, if it ran, has been killed and waited for
            throw;
        }
        if (!qm::write_all(1, encode_result(result))) {
            say("cannot write the record of " + shown_name(task.name) + ": " + std::strerror(errno));
            runner.finish();
            return runner_failed;
        }
        all_converted = all_converted && result.outcome == Outcome::converted;
    }
    if (caught) runner.stop(caught);
    if (!runner.finish()) return runner_failed;
    return all_converted ? runner_all_converted : runner_some_not_converted;
}

}  // namespace qmb
