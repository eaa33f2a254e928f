// quelmark-batch-job: the job runner of quelmark-batch. It converts a group
// of products one after the other (one runner per group, not per product).
//
//   quelmark-batch-job [--quelmark PATH] [--strict] [--] GROUPFILE
//   quelmark-batch-job [--quelmark PATH] [--strict] --copied GROUP DEST
//
// GROUPFILE (`-`: standard input, read to its end before the first
// conversion) holds the group:  SEQ NUL PRODUCT NUL TABLE NUL ...
//   SEQ      the product's place in the batch's jobs, in decimal, from 1
//   PRODUCT  the product's path (any bytes but NUL)
//   TABLE    where its table goes; its folder is made when missing
// A group that is not that is a usage error: no product is tried.
//
// With --copied, GNU parallel has copied the folder GROUP to the host that
// runs the job and brings the folder DEST back after it, each as the part of
// its path after "/./" in the job's folder. GROUP holds
//   pairs    the group's entries, as in GROUPFILE; the tables all go in DEST
//   in/      a copy of each product, named as the last part of its PRODUCT
// On another host (PARALLEL_SSHLOGIN set and not ':') the copy in/NAME is
// converted into DEST/TABLENAME (the last part of its TABLE), with the
// private folder made in GROUP, and removed when its conversion ends, so
// that DEST brings back the converted tables alone; DEST is made even when
// no table is. On this machine GROUP/pairs is read where it is (the path
// without its "/.") and the products are converted into their tables. The
// records name PRODUCT either way.
//
// Each product is opened once, with O_PATH (no FIFO's writer is let go, no
// device sees an open), and handed to quelmark as /dev/fd/3, so that
// quelmark reads the file found and can create nothing at the product's
// path; quelmark runs in the run's private folder beside the table,
// .quelmark-batch.PID.START.HOST, locked for the run's life (see
// batch/private_folder.h), with the parameter lines '/dev/fd/3' 'TABLENAME'
// "0 0 0 0 0 0" (a table name longer than quelmark takes, with a trailing
// blank, a backslash or a control character, or `.lock`, as `table.txt`).
// The table is renamed into place only when waitpid proves an exit status 0,
// quelmark wrote the table, and the product is still the file found: same
// device and inode at its path, same size and modification time. Otherwise
// the temporary table is removed and an older table stays as it was. No
// shell and no other program is run.
//
//   --quelmark PATH  the quelmark to run (default: quelmark on the PATH)
//   --strict         only whole regular files are converted: a regular file
//                    that is not whole gives not-whole, any other file is
//                    refused
//
// Standard output: one result record per product (batch/record.h), in the
// group's order, written as soon as its conversion ends. A product that is
// a folder has the note `folder`, any other that is not a regular file the
// note `special` (both converted without --strict).
// Standard error: quelmark's report lines and the runner's messages, as
// "quelmark-batch: NAME: text" (NAME as the summary shows it); the first
// report line, or else the runner's message, is the record's report.
//
// Exit status: 0 when every product is converted; 1 when any is not (each
// has its record); 2 for a usage error or no quelmark to run (no product
// tried), a record that could not be written (the runner stops at once;
// products after it have no record), or a private folder that could not be
// removed (a message says which). SIGINT, SIGTERM and SIGHUP stop the run:
// the running quelmark gets the signal, its temporary table and the private
// folder are removed, it gets no record, and the runner ends by the signal
// (a quelmark that had already exited 0 has its table put in place and its
// record written first). The runner gets SIGTERM when the process that
// started it ends (a front end killed outright).
// SIGCHLD is set to its default action at the start, whatever the parent
// left, so that every wait is real.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/group.h"
#include "batch/programs.h"
#include "batch/runner.h"
#include "sys/file_calls.h"

namespace {

constexpr const char* program_name = "quelmark-batch-job";

int usage(const std::string& problem)
{
    const std::string text = std::string(program_name) + ": " + problem +
        "\nusage: quelmark-batch-job [--quelmark PATH] [--strict] [--] GROUPFILE\n"
        "       quelmark-batch-job [--quelmark PATH] [--strict] --copied GROUP DEST\n";
    qm::write_all(2, text);
    return qmb::runner_failed;
}

bool read_input(const std::string& path, std::string& bytes)
{
    const int fd = path == "-" ? 0 : qm::open_file(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    ssize_t n;
    while ((n = qm::read_some(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, std::size_t(n));
    const int error = errno;
    if (fd != 0) qm::close_file(fd);
    errno = error;
    return n == 0;
}

std::string after_dot_folder(const std::string& path)
{
    const auto at = path.find("/./");
    return at == std::string::npos ? path : path.substr(at + 3);
}

std::string without_dot_folder(std::string path)
{
    if (const auto at = path.find("/./"); at != std::string::npos) path.erase(at, 2);
    return path;
}

// A group that GNU parallel copied as one folder (see above).
struct CopiedGroup {
    std::string folder;   // GROUP, as given
    std::string dest;     // DEST, as given
    bool remote = false;  // the job runs on another host, in its own folder
};

std::string pairs_file(const CopiedGroup& group)
{
    return (group.remote ? after_dot_folder(group.folder) : without_dot_folder(group.folder)) + "/pairs";
}

std::vector<qmb::Task> tasks_of(const std::vector<qmb::GroupEntry>& entries, const std::optional<CopiedGroup>& copied)
{
    std::vector<qmb::Task> tasks;
    tasks.reserve(entries.size());
    for (const qmb::GroupEntry& entry : entries) {
        qmb::Task task{.seq = entry.seq, .name = entry.product, .source = entry.product, .table = entry.table};
        if (copied && copied->remote) {
            task.source = after_dot_folder(copied->folder) + "/in/" + qmb::name_part(entry.product);
            task.table = after_dot_folder(copied->dest) + "/" + qmb::name_part(entry.table);
            task.remove_source = true;
        }
        tasks.push_back(std::move(task));
    }
    return tasks;
}

// Standard input and error that are closed get /dev/null, so that no pipe
// to quelmark takes their place; a closed standard output has nowhere for
// the records: false.
bool open_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        if (fd == 1) return false;
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
    }
    return true;
}

int run(int argc, char** argv)
{
    qmb::RunnerSettings settings;
    std::string quelmark = "quelmark";
    std::optional<CopiedGroup> copied;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quelmark") {
            if (i + 1 >= argc) return usage(arg + " needs a value");
            quelmark = argv[++i];
        } else if (arg == "--strict") {
            settings.strict = true;
        } else if (arg == "--copied") {
            if (i + 2 >= argc) return usage(arg + " needs GROUP and DEST");
            copied = CopiedGroup{.folder = argv[i + 1], .dest = argv[i + 2]};
            i += 2;
        } else if (arg == "--") {
            ++i;
            break;
        } else if (arg.starts_with("-") && arg != "-") {
            return usage("unknown option " + arg);
        } else {
            break;
        }
    }
    const std::vector<std::string> operands(argv + i, argv + argc);
    std::string group_file;
    if (copied) {
        if (!operands.empty()) return usage("--copied takes no GROUPFILE");
        const char* login = std::getenv("PARALLEL_SSHLOGIN");
        copied->remote = login && std::strcmp(login, ":") != 0;
        group_file = pairs_file(*copied);
    } else {
        if (operands.size() != 1) return usage(operands.empty() ? "no GROUPFILE" : "more than one GROUPFILE");
        group_file = operands[0];
    }
    std::string bytes;
    if (!read_input(group_file, bytes)) return usage("cannot read " + group_file + ": " + std::strerror(errno));
    std::vector<qmb::GroupEntry> entries;
    if (std::string problem; !qmb::parse_group(bytes, entries, problem)) return usage(group_file + ": " + problem);
    settings.quelmark = qmb::found_program(quelmark);
    if (settings.quelmark.empty()) return usage("cannot run quelmark as '" + quelmark + "'");

    if (copied && copied->remote) {
        // The tables' folder comes back even when no table was made.
        const std::string dest = after_dot_folder(copied->dest);
        if (mkdir(dest.c_str(), 0777) != 0 && errno != EEXIST)
            return usage("cannot make " + dest + ": " + std::strerror(errno));
        settings.work_folder = after_dot_folder(copied->folder);
    }
    return qmb::run_group(tasks_of(entries, copied), settings);
}

}  // namespace

int main(int argc, char** argv)
{
    qmb::reset_inherited_signals();
    // A runner ends with the process that started it (the front end, or
    // GNU parallel's job), as on a stop: killed outright, that one cannot
    // pass a stop on.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) raise(SIGTERM);
    if (!open_standard_streams()) {
        qm::write_all(2, std::string(program_name) + ": no standard output for the records\n");
        return qmb::runner_failed;
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        qm::write_all(2, std::string(program_name) + ": stopped: " + e.what() + "\n");
    } catch (...) {
        qm::write_all(2, std::string(program_name) + ": stopped by an unknown exception\n");
    }
    return qmb::runner_failed;
}
