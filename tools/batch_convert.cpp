/*
 * Converts one product file into a table by running quelmark as a child process in a private
 * folder. convert checks the product's size and gets the folder from a PrivateFolder kept across
 * calls. convert_in then links the product there under a name quelmark accepts, feeds it two
 * quoted names and a fixed line on standard input, passes its error report on, and renames the
 * table it wrote onto the target path. SIGTERM, SIGINT and SIGHUP are forwarded to the running
 * child through the shared caught and child values. Once the child has been reaped, a caught
 * signal makes end_by remove the folder and end the process by that same signal.
 */
#include "tools/batch_convert.h"

#include "conversion/product_image.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace qm::batch {
namespace {

// The byte length of a whole product, which size_flag and the strict check compare against.
constexpr off_t full_size = qm::image_length;
constexpr int forwarded[] = {SIGTERM, SIGINT, SIGHUP};

volatile std::sig_atomic_t caught = 0;
volatile pid_t child = 0;

// Records the last signal and sends it straight to the child if one is running. A signal that
// arrives before the spawn is sent by run_quelmark once the child exists.
void on_signal(int signal)
{
    caught = signal;
    const pid_t running = child;
    if (running > 0) kill(running, signal);
}

sigset_t forwarded_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : forwarded) sigaddset(&set, s);
    return set;
}

void say(const std::string& shown, const std::string& text)
{
    std::fprintf(stderr, "%s: %s: %s\n", tool_name, shown.c_str(), text.c_str());
}

// quelmark takes a name of up to 72 bytes, without a trailing blank, a
// backslash or a control character, as it is.
bool fits(std::string_view name)
{
    // For example, "a b " fails on its trailing blank, and a 73-byte name fails on its length.
    if (name.empty() || name.size() > 72 || name.back() == ' ') return false;
    for (unsigned char c : name)
        if (c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// A name in apostrophes, any apostrophe in it doubled.
std::string in_apostrophes(std::string_view name)
{
    std::string text = "'";
    // For example, it's becomes 'it''s'.
    for (char c : name) text += c == '\'' ? std::string("''") : std::string(1, c);
    return text + "'";
}

std::string folder_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    // A bare name lies in the work folder ".", and "/t" lies in "/". For example, "out/t.txt"
    // gives "out".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

const char* size_flag(const struct stat& st)
{
    // A file that is not regular gets "-", which the strict check in convert lets through.
    if (!S_ISREG(st.st_mode)) return "-";
    if (st.st_size == 0) return "empty";
    if (st.st_size < full_size) return "short";
    return st.st_size > full_size ? "long" : "whole";
}

// The private folder: made beside a table (or in the work folder), used
// again for the next product that would make it in the same place when the
// last conversion left it clean, and removed with what it holds at the end.
class PrivateFolder {
public:
    ~PrivateFolder() { remove(); }
    // The folder in `parent` (made, and `parent` too, when missing); empty on
    // failure, with errno set.
    const std::string& made_in(const std::string& parent)
    {
        // The folder is reused only for the same parent string and only while it has not been
        // removed. convert removes it after any failure, so a folder left by a failed conversion
        // is never reused.
        if (!path_.empty() && parent == parent_) return path_;
        remove();
        // mkdtemp replaces the six X's to make a unique hidden folder name.
        const std::string pattern = parent + "/." + tool_name + ".XXXXXX";
        std::string made = pattern;
        if (!mkdtemp(made.data())) {
            // Only a missing parent is worth creating. Any other error returns the empty path,
            // with errno set by mkdtemp.
            if (errno != ENOENT) return path_;
            std::error_code ignored;
            // Creation errors are ignored, because the second mkdtemp's errno reports any failure.
            std::filesystem::create_directories(parent, ignored);
            made = pattern;
            if (!mkdtemp(made.data())) return path_;
        }
        parent_ = parent;
        path_ = made;
        return path_;
    }
    void remove()
    {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        path_.clear();
    }

private:
    std::string parent_;
    std::string path_;
};

// One folder serves the whole process. Its destructor removes it at a normal exit, and end_by
// removes it when a signal ends the run.
PrivateFolder work;

struct Child {
    int error = 0;  // errno when quelmark could not be started
    int wait_status = 0;
    std::string report;  // what it wrote on standard error
};

void read_all(int fd, std::string& into)
{
    char buffer[4096];
    // Reads until end of file or until a failure other than an interrupted read. Data read before
    // a failure is kept.
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) into.append(buffer, std::size_t(n));
        else if (n == 0 || errno != EINTR) return;
    }
}

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // quelmark has gone: its status tells
        text.remove_prefix(std::size_t(n));
    }
}

// Runs quelmark in `folder` with `input` on standard input, standard output
// on /dev/null and standard error collected.
Child run_quelmark(const Settings& settings, const std::string& folder, std::string_view input)
{
    Child result;
    int in[2], err[2];
    // Close-on-exec keeps the original pipe ends out of quelmark. The copies that dup2 places on
    // descriptors 0 and 2 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        result.error = errno;
        close(in[0]);
        close(in[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child changes to the private folder before exec, so the relative names it is given refer
    // to the link and table there.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    const sigset_t forward = forwarded_set();
    sigset_t before;
    // Forwarded signals are blocked across the spawn and the setting of child. Otherwise one could
    // arrive between them and be missed both by the handler's kill and by the check below.
    sigprocmask(SIG_BLOCK, &forward, &before);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored SIGPIPE would be inherited across exec, so the child gets the default action
    // back, along with the signal mask from before the block.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &before);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char* argv[] = {const_cast<char*>(settings.quelmark.c_str()), nullptr};
    pid_t pid = 0;
    result.error = posix_spawn(&pid, settings.quelmark.c_str(), &actions, &attributes, argv, environ);
    if (result.error == 0) {
        child = pid;
        // A signal caught before the child existed is sent to it now.
        if (caught) kill(pid, caught);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(err[1]);
    if (result.error == 0) {
        write_all(in[1], input);
        // Closing the write end gives quelmark end of file on its standard input.
        close(in[1]);
        // The report is read until every holder of the error pipe's write end closes it, normally
        // when quelmark exits. waitpid then reaps the child, retrying when interrupted.
        read_all(err[0], result.report);
        while (waitpid(pid, &result.wait_status, 0) < 0 && errno == EINTR) {}
        // Clearing child stops the handler from signalling a process id that has already been
        // reaped.
        child = 0;
    } else {
        close(in[1]);
    }
    close(err[0]);
    return result;
}

// quelmark pads its report lines with blanks: they are passed on trimmed,
// and blank lines not at all.
void pass_on(const std::string& shown, const std::string& report)
{
    std::size_t start = 0;
    while (start < report.size()) {
        std::size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        const std::size_t first = report.find_first_not_of(' ', start);
        // For example, "  bad name   \n\n" passes on "bad name". The empty second line fails first
        // < end and is skipped.
        if (first < end) say(shown, report.substr(first, report.find_last_not_of(' ', end - 1) + 1 - first));
        start = end + 1;
    }
}

const std::string& current_folder()
{
    // Taken once, at the first call, so every relative product path resolves against the same
    // folder.
    static const std::string folder = std::filesystem::current_path().string();
    return folder;
}

// Converts `product` in the private `folder`; returns the status of its
// result line. Only a conversion that succeeds leaves the folder empty.
std::string convert_in(const std::string& folder, const std::string& product, const std::string& table,
                       const std::string& shown, const Settings& settings)
{
    std::string table_name = name_of(table);
    // A table name quelmark would not take becomes table.txt inside the folder. The rename at the
    // end still uses the full table path.
    if (!fits(table_name)) table_name = "table.txt";
    std::string link = name_of(product);
    // The link must differ from the table name so the table quelmark writes does not replace it.
    // For example, a product and a table both named data.txt give the link product; a table named
    // product gives product.bin.
    if (!fits(link) || link == table_name) link = table_name == "product" ? "product.bin" : "product";
    // A relative product path is made absolute from the starting folder, since the link lies in
    // another folder.
    const std::string target = product.starts_with('/') ? product : current_folder() + "/" + product;
    const std::string linked = folder + "/" + link;
    if (symlink(target.c_str(), linked.c_str()) != 0) {
        say(shown, "cannot link the product in " + folder + ": " + std::strerror(errno));
        return "error";
    }

    // The link's name, then the table name, each in apostrophes, then a line of six zeros.
    const Child run =
        run_quelmark(settings, folder, in_apostrophes(link) + "\n" + in_apostrophes(table_name) + "\n0 0 0 0 0 0\n");
    if (run.error != 0) {
        say(shown, "cannot run " + settings.quelmark + ": " + std::strerror(run.error));
        return "error";
    }
    pass_on(shown, run.report);
    // The report is passed on first, so it is not lost when a caught signal ends the run here.
    if (caught) end_by(caught);
    if (WIFSIGNALED(run.wait_status)) {
        const int signal = WTERMSIG(run.wait_status);
        say(shown, "quelmark killed by signal " + std::to_string(signal));
        return "signal:" + std::to_string(signal);
    }
    if (const int status = WEXITSTATUS(run.wait_status); status != 0) {
        say(shown, "quelmark exit status " + std::to_string(status));
        // A nonzero exit status becomes the status text itself, for example "3".
        return std::to_string(status);
    }
    const std::string written = folder + "/" + table_name;
    struct stat made;
    // lstat is used so that a symbolic link at the table name is not taken as a table.
    if (lstat(written.c_str(), &made) != 0 || !S_ISREG(made.st_mode)) {
        say(shown, "quelmark wrote no table");
        return "error";
    }
    // rename replaces an existing table in one step but cannot cross file systems. The default
    // folder beside the table keeps both on one file system.
    if (rename(written.c_str(), table.c_str()) != 0) {
        say(shown, std::string("cannot put the table in place: ") + std::strerror(errno));
        return "error";
    }
    // Removing the link leaves the folder empty, the state in which made_in reuses it.
    unlink(linked.c_str());
    return "0";
}

}  // namespace

Outcome convert(const std::string& product, const std::string& table, const std::string& shown,
                const Settings& settings)
{
    // status starts as error, so every early return reports error.
    Outcome outcome{.status = "error"};
    struct stat st;
    if (stat(product.c_str(), &st) != 0) {
        say(shown, errno == ENOENT ? std::string("no such product") : std::strerror(errno));
        return outcome;
    }
    outcome.flag = size_flag(st);
    // With strict set, a regular product that is empty, short or long is not converted, while
    // files that are not regular pass.
    if (settings.strict && std::strcmp(outcome.flag, "whole") != 0 && std::strcmp(outcome.flag, "-") != 0) {
        say(shown,
            std::string("not converted: the product is ") + outcome.flag + " (" + std::to_string(st.st_size) +
                " bytes, a whole one has " + std::to_string(full_size) + ")");
        outcome.status = "not-whole";
        return outcome;
    }

    const std::string work_folder = settings.work_folder.empty() ? folder_of(table) : settings.work_folder;
    const std::string folder = work.made_in(work_folder);
    if (folder.empty()) {
        say(shown, "cannot make a folder in " + work_folder + ": " + std::strerror(errno));
        return outcome;
    }
    outcome.status = convert_in(folder, product, table, shown, settings);
    // Any failure removes the folder and whatever is left in it. A success keeps the folder for
    // the next product with the same work folder.
    if (outcome.status != "0") work.remove();
    return outcome;
}

void catch_signals()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : forwarded) sigaction(s, &action, nullptr);
    // SIGPIPE is ignored so that writing to a child that has gone fails with EPIPE instead of
    // ending this process.
    signal(SIGPIPE, SIG_IGN);
}

int caught_signal()
{
    return caught;
}

void end_by(int signal)
{
    // The folder is removed first, because the default action raised below ends the process
    // without running destructors.
    work.remove();
    std::fflush(stdout);
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // The signal is unblocked so that raise delivers it with its default action at once. _exit is
    // reached only if the process survives, and gives 128 plus the signal number, for example 130
    // for SIGINT.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

std::string name_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    // For example, "a/b/c.bin" gives "c.bin" and "dir/" gives "".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string escaped(std::string_view name, bool double_backslash)
{
    std::string text;
    for (unsigned char c : name) {
        if (c == '\\' && double_backslash) {
            text += "\\\\";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            // For example, byte 0x01 becomes \x01. A backslash is doubled only when
            // double_backslash asks for it.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        } else {
            text += char(c);
        }
    }
    return text;
}

}  // namespace qm::batch
