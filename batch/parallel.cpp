// Running a batch's groups with GNU parallel over -S hosts: the argument
// vector and environment, the temporary folder and its groups, the process
// and its streams, the check of tables that come back from the hosts, the
// jobs whose host could not be reached, and the clean-up here and on the
// hosts, also of batches killed outright.
#include "batch/parallel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "batch/decimal.h"
#include "batch/environment.h"
#include "batch/group.h"
#include "batch/model.h"
#include "batch/programs.h"
#include "batch/signals.h"
#include "batch/system.h"
#include "sys/file_calls.h"

namespace qmb {

namespace {

std::string last_part_of(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool has_blank(std::string_view text)
{
    return text.find_first_of(" \t\n\r\v\f") != std::string_view::npos;
}

bool write_new_file(const std::string& path, std::string_view bytes, mode_t mode, std::string& problem)
{
    const int fd = qm::open_file(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 || !qm::write_all(fd, bytes)) {
        problem = "cannot write " + shown_name(path) + ": " + std::strerror(errno);
        if (fd >= 0) qm::close_file(fd);
        return false;
    }
    if (qm::close_file(fd) != 0) {
        problem = "cannot write " + shown_name(path) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool make_folder(const std::string& path, std::string& problem)
{
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    problem = "cannot make the folder " + shown_name(path) + ": " + std::strerror(errno);
    return false;
}

// Whether a table can be made in `folder`: a file without a name made and
// gone at once, or (where the file system has none) a folder made and
// removed.
bool can_write_in(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    std::string probe = folder + "/.quelmark-batch.probe.XXXXXX";
    if (!::mkdtemp(probe.data())) return false;
    ::rmdir(probe.c_str());
    return true;
}

// Starts `argv` with `environment`, standard input from the file `input`,
// standard output and error on `out` and `err`, in a process group of its
// own, with the default action for the signals a run uses and none blocked
// (see spawn in batch/system.h). It gets SIGINT when the thread that started
// it ends, as when this program is killed outright: GNU parallel then stops
// its jobs and ends, as on Ctrl-C. So call it from the program's main thread.
// The child's pid, or -1 with errno.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> environment, const char* input, int out, int err)
{
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> env = c_strings(environment);
    const ChildSetup setup{.in = {.path = input},
                           .out = {.fd = out},
                           .err = {.fd = err},
                           .defaults = child_default_signals(),
                           .death_signal = SIGINT};
    return qmb::spawn(args[0], args.data(), env.data(), setup);
}

std::string this_host()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "nohostname";
    return name;
}

// "cannot remove FOLDER/NAME: " and the error errno holds.
std::string cannot_remove(const std::string& folder, const std::string& name)
{
    const int error = errno;
    std::string path = folder;
    path += '/';
    path += name;
    return "cannot remove " + shown_name(path) + ": " + std::strerror(error);
}

// Removes the entries of `folder` whose names start with `prefix`.
void remove_entries_starting(const std::string& folder, const std::string& prefix, std::vector<std::string>& problems)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::string> names;
    entry_names(fd, names);
    for (const std::string& name : names)
        if (name.starts_with(prefix) && !remove_tree(fd, name)) problems.push_back(cannot_remove(folder, name));
    ::close(fd);
}

// The bytes of the regular file `path` (not a link), or nothing.
std::optional<std::string> marker_bytes(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::string bytes;
    bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[4096];
    while (whole) {
        const ssize_t n = qm::read_some(fd, buffer, sizeof buffer);
        if (n < 0) whole = false;
        if (n <= 0) break;
        bytes.append(buffer, std::size_t(n));
    }
    ::close(fd);
    if (!whole) return std::nullopt;
    return bytes;
}

// Where the batch's temporary folders are made: $TMPDIR when set, and /tmp,
// each once.
std::vector<std::string> temporary_bases()
{
    std::vector<std::string> bases;
    std::set<std::string> seen;
    const char* tmpdir = std::getenv("TMPDIR");
    for (const std::string& base : {std::string(tmpdir && *tmpdir ? tmpdir : "/tmp"), std::string("/tmp")}) {
        char* real = ::realpath(base.c_str(), nullptr);
        const std::string key = real ? real : base;
        std::free(real);
        if (seen.insert(key).second) bases.push_back(base);
    }
    return bases;
}

// The parts of `bytes` that each end with a NUL.
std::vector<std::string> nul_terminated(std::string_view bytes)
{
    std::vector<std::string> parts;
    for (std::size_t nul; (nul = bytes.find('\0')) != std::string_view::npos; bytes.remove_prefix(nul + 1))
        parts.emplace_back(bytes.substr(0, nul));
    return parts;
}

// Runs GNU parallel's clean-up of the batch of `mark` on `hosts`, with
// `environment`; whether it ended well.
bool clean_hosts(const std::string& parallel, const std::vector<std::string>& hosts, const std::string& mark,
                 const std::vector<std::string>& environment)
{
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = spawn(host_clean_up_arguments(parallel, hosts, mark), environment, "/dev/null", null, null);
    if (null >= 0) ::close(null);
    int status = 0;
    return pid > 0 && wait_for(pid, status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "HOST1,HOST2" of a list of hosts.
std::string host_list(const std::vector<std::string>& hosts)
{
    std::string list;
    for (const std::string& host : hosts) list += (list.empty() ? "" : ",") + host;
    return list;
}

// The script of job_command with copies, after
// keep_batch_variables_script(): one line, no name in it. Runs its
// arguments.
constexpr const char* run_script = "exec \"$@\"";

}  // namespace

// ---------------------------------------------------------------------------

bool uses_copies(std::string_view hosts, bool shared)
{
    return !shared && !parse_hosts(hosts).others.empty();
}

std::string find_gnu_parallel(std::string_view path_variable)
{
    while (true) {
        const std::size_t colon = path_variable.find(':');
        std::string folder(path_variable.substr(0, colon));
        if (folder.empty()) folder = ".";
        std::string path = folder + "/parallel";
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) {
            // GNU parallel is a script that names itself; another parallel
            // (moreutils') is not. The first one on the PATH is the one a
            // shell would run.
            std::string head;
            if (read_whole_file(path, head) && head.find("GNU parallel") != std::string::npos) return path;
            return {};
        }
        if (colon == std::string_view::npos) return {};
        path_variable.remove_prefix(colon + 1);
    }
}

std::string batch_mark(std::string_view joblog)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fnv1a(joblog)));
    return text;
}

std::string_view gnu_parallel_missing()
{
    return "GNU parallel is missing: install it with 'apt-get install parallel' (Debian, Ubuntu; as root) or "
           "your system's package manager";
}

std::vector<std::string> job_command(const ParallelSetup& setup)
{
    std::vector<std::string> runner{setup.runner, "--quelmark", setup.quelmark};
    if (setup.strict) runner.push_back("--strict");
    if (setup.copies) {
        runner.insert(runner.end(), {"--copied", "{1}", "{2}"});
        std::vector<std::string> words{"sh", "-c", std::string(keep_batch_variables_script()) + run_script, "sh"};
        words.insert(words.end(), runner.begin(), runner.end());
        return words;
    }
    runner.push_back("-");
    return decoding_command(keep_batch_variables_script(), runner);
}

std::vector<std::string> parallel_arguments(const ParallelSetup& setup)
{
    std::vector<std::string> argv{setup.parallel};
    if (setup.copies) {
        argv.insert(argv.end(), {"-0", "-N", "2", "-a", setup.groups});
    } else {
        argv.insert(argv.end(), {"-0", "-N", std::to_string(setup.group_size), "-a", setup.records});
    }
    argv.insert(argv.end(), {"--joblog", "+" + setup.joblog});
    if (!setup.jobs.empty()) argv.insert(argv.end(), {"-j", setup.jobs});
    const HostList hosts = parse_hosts(setup.hosts);
    if (!setup.hosts.empty()) {
        argv.insert(argv.end(), {"--sshlogin", setup.hosts});
        for (const std::string& name : setup.env_names) argv.insert(argv.end(), {"--env", name});
        argv.insert(argv.end(), {"--env", std::string(batch_names_variable)});
    }
    if (setup.copies) {
        // The group's folder goes to the host, its links followed (-L), and
        // the folder of its tables comes back with the converted tables
        // alone; then GNU parallel removes the job's fresh folder on the
        // host (~/.parallel/tmp/...) with all it holds. --ignore-times: a
        // table back from the host replaces an older one of the same size
        // and second. Compression (-z) only when asked for: on a fast
        // network it costs more CPU time than it saves.
        argv.insert(argv.end(),
                    {"--workdir", "...", "--transferfile", "{1}", "--return", "{2}", "--rsync-opts",
                     std::string(setup.compress ? "-rLDzR" : "-rLDR") + " --ignore-missing-args --ignore-times"});
    }
    // -q: every word of the command and every argument is quoted by GNU
    // parallel for the shell that runs it, here or on a host.
    argv.push_back("-q");
    for (const std::string& word : job_command(setup)) argv.push_back(word);
    return argv;
}

std::vector<std::string> parallel_environment(const std::vector<std::string>& now, const std::vector<std::string>& env,
                                              const std::string& ssh_wrapper, bool copies)
{
    std::vector<std::string> kept;
    bool rsync_old_args = false;
    for (const std::string& entry : now) {
        const std::string name = variable_name(entry);
        if (name == batch_names_variable || (name == "PARALLEL_SSH" && !ssh_wrapper.empty())) continue;
        if (name == "RSYNC_OLD_ARGS") rsync_old_args = true;
        kept.push_back(entry);
    }
    std::vector<std::string> out = conversion_environment(kept, env);
    out.push_back(batch_names_entry(env));
    if (!ssh_wrapper.empty()) out.push_back("PARALLEL_SSH=" + ssh_wrapper);
    if (copies && !rsync_old_args) out.push_back("RSYNC_OLD_ARGS=1");
    return out;
}

std::string ssh_wrapper_script(std::string_view ssh_command, std::string_view control_folder,
                               std::string_view notes_folder)
{
    std::string command(ssh_command);
    // One login for each host, shared by every job, copy and clean-up of
    // the batch (ssh's own ControlMaster, not GNU parallel's: a login it
    // starts has no end of its own when GNU parallel is killed).
    if (!control_folder.empty())
        command += " -o ControlMaster=auto -o ControlPath=" + std::string(control_folder) +
            "/%C -o ControlPersist=" + std::to_string(shared_login_seconds);
    if (notes_folder.empty()) return "#!/bin/sh\nexec " + command + " \"$@\"\n";
    const std::string notes(notes_folder);
    std::string script = "#!/bin/sh\n";
    script += "err=" + notes + "/ssh.$$\n";
    script += command + " \"$@\" 2>\"$err\"\n";
    script += "status=$?\n";
    // ssh's messages, but for its notice that a session logs in on its own
    // when another became the host's shared login first.
    script += "LC_ALL=C sed '/^ControlSocket .* already exists, disabling multiplexing/d' \"$err\" >&2\n";
    // A job's login that failed: the host, and ssh's last message line.
    script += "if [ \"$status\" -eq 255 ] && [ -n \"${PARALLEL_SEQ-}\" ]; then\n";
    script += "    { printf '%s\\n' \"${PARALLEL_SSHLOGIN-}\"; LC_ALL=C sed -n '/./h; ${x;p;}' \"$err\"; } "
              ">\"$err.note\" &&\n";
    script += "        mv -f \"$err.note\" " + notes + "/unreached.\"$PARALLEL_SEQ\"\n";
    script += "fi\n";
    script += "rm -f \"$err\"\n";
    script += "exit \"$status\"\n";
    return script;
}

bool has_room_for_sockets(std::string_view folder)
{
    return folder.size() + 1 + 40 + 17 < sizeof(sockaddr_un{}.sun_path);
}

// ---------------------------------------------------------------------------

std::vector<CopiedGroup> copied_groups(const std::vector<Job>& jobs, const std::vector<std::uint64_t>& seqs,
                                       std::size_t size)
{
    std::vector<CopiedGroup> groups;
    for (std::uint64_t seq : seqs) {
        const std::string folder = folder_part(jobs[seq - 1].table);
        if (groups.empty() || groups.back().tables_folder != folder || groups.back().seqs.size() >= size)
            groups.push_back({.tables_folder = folder, .seqs = {}});
        groups.back().seqs.push_back(seq);
    }
    return groups;
}

std::string copied_group_name(std::string_view tables_folder, std::string_view mark)
{
    const std::string name = ".quelmark-batch." + std::string(mark);
    return last_part_of(tables_folder) == name ? ".quelmark-batch-group." + std::string(mark) : name;
}

std::string copied_group_argument(const std::string& stage, std::size_t k, std::string_view tables_folder,
                                  std::string_view mark)
{
    return stage + "/" + std::to_string(k) + "/./" + copied_group_name(tables_folder, mark);
}

std::string copied_dest_argument(std::string_view tables_folder)
{
    // A folder at the top (/data) is given as //./data: GNU parallel takes
    // an empty part before "/./" for the current folder.
    const std::string parent = folder_part(std::string(tables_folder));
    return (parent == "/" ? std::string("/") : parent) + "/./" + last_part_of(tables_folder);
}

bool make_stage_folder(std::string& folder, const std::string& joblog, const std::vector<std::string>& hosts,
                       bool in_tmp, std::string& problem)
{
    const char* tmpdir = in_tmp ? nullptr : std::getenv("TMPDIR");
    const std::string name = "quelmark-batch." + batch_mark(joblog) + ".XXXXXX";
    for (const std::string& base : {std::string(tmpdir && *tmpdir ? tmpdir : "/tmp"), std::string("/tmp")}) {
        std::string path = base;
        path += '/';
        path += name;
        if (!::mkdtemp(path.data())) {
            problem = "cannot make a folder in " + shown_name(base) + ": " + std::strerror(errno);
            continue;
        }
        char* real = ::realpath(path.c_str(), nullptr);
        const std::string resolved = real ? real : "";
        std::free(real);
        // GNU parallel puts it in shell lines (the ssh wrapper's path), and
        // "/./" in it has a meaning: a path that needs no quoting.
        const bool plain = !resolved.empty() && resolved.find("/./") == std::string::npos &&
            std::all_of(resolved.begin(), resolved.end(), [](char c) {
                return std::isalnum((unsigned char)c) || c == '.' || c == '_' || c == '/' || c == '-';
            });
        if (!plain) {
            ::rmdir(path.c_str());
            problem = "cannot make a folder in /tmp";
            continue;
        }
        // What tells a later batch on this job log whose folder this is,
        // and where it sent copies: written before anything goes there.
        std::string host_bytes;
        for (const std::string& host : hosts) host_bytes += host + '\0';
        if (write_new_file(resolved + "/joblog", joblog, 0600, problem) &&
            (hosts.empty() || write_new_file(resolved + "/hosts", host_bytes, 0600, problem))) {
            folder = resolved;
            return true;
        }
        remove_tree(AT_FDCWD, resolved);
        return false;
    }
    return false;
}

bool stage_copied_group(const std::string& stage, std::size_t k, const std::vector<Job>& jobs, const CopiedGroup& group,
                        std::string_view mark, std::string& groups, std::string& problem)
{
    const std::string top = stage + "/" + std::to_string(k);
    const std::string folder = top + "/" + copied_group_name(group.tables_folder, mark);
    if (!make_folder(top, problem) || !make_folder(folder, problem) || !make_folder(folder + "/in", problem))
        return false;
    if (!write_new_file(folder + "/pairs", group_records(jobs, group.seqs), 0600, problem)) return false;
    for (std::uint64_t seq : group.seqs) {
        const std::string& product = jobs[seq - 1].product;
        const std::string link = folder + "/in/" + last_part_of(product);
        if (::symlink(product.c_str(), link.c_str()) != 0) {
            problem = "cannot make the link " + shown_name(link) + ": " + std::strerror(errno);
            return false;
        }
    }
    groups += copied_group_argument(stage, k, group.tables_folder, mark);
    groups += '\0';
    groups += copied_dest_argument(group.tables_folder);
    groups += '\0';
    return true;
}

// ---------------------------------------------------------------------------

bool is_rsync_partial(std::string_view entry, std::string_view table)
{
    // rsync keeps at most NAME_MAX - 9 bytes of a name, less when it cuts a
    // multibyte character or leaves a dot at the end.
    constexpr std::size_t kept = NAME_MAX - 9;
    if (entry.size() < 9 || entry[0] != '.' || entry[entry.size() - 7] != '.') return false;
    const std::string_view suffix = entry.substr(entry.size() - 6);
    if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum((unsigned char)c); })) return false;
    const std::string_view name = entry.substr(1, entry.size() - 8);
    if (name == table) return true;
    return table.size() > kept && name.size() <= kept && table.starts_with(name);
}

std::string job_folder_prefix(std::string_view host, pid_t pid)
{
    return std::string(host) + "-" + std::to_string(pid) + "-";
}

std::vector<std::string> host_clean_up_arguments(const std::string& parallel, const std::vector<std::string>& others,
                                                 const std::string& mark)
{
    const std::string script =
        "for group in .parallel/tmp/*/.quelmark-batch.\"$1\" .parallel/tmp/*/.quelmark-batch-group.\"$1\"; do "
        "[ -d \"$group\" ] && rm -rf -- \"${group%/*}\"; done; "
        "rmdir .parallel/tmp/*-*-* .parallel/tmp .parallel 2>/dev/null; exit 0";
    return {parallel, "--nonall", "--sshlogin", host_list(others), "-q", "sh", "-c", script, "sh", mark};
}

std::vector<std::string> remove_killed_batch_leftovers(const std::string& joblog, std::string_view path_variable)
{
    std::vector<std::string> problems;
    const std::string mark = batch_mark(joblog);
    const std::string prefix = "quelmark-batch." + mark + ".";
    std::string parallel;
    for (const std::string& base : temporary_bases()) {
        const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        std::vector<std::string> names;
        entry_names(fd, names);
        for (const std::string& name : names) {
            struct stat st;
            if (!name.starts_with(prefix) || ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
                continue;
            std::string folder = base;
            folder += '/';
            folder += name;
            // Another job log of the same mark: not this batch's.
            const std::optional<std::string> owner = marker_bytes(folder + "/joblog");
            if (owner && *owner != joblog) continue;
            const std::vector<std::string> hosts = nul_terminated(marker_bytes(folder + "/hosts").value_or(""));
            if (!hosts.empty()) {
                if (parallel.empty()) parallel = find_gnu_parallel(path_variable);
                // ssh as this batch's environment says, the killed batch's
                // shared logins being over.
                std::vector<std::string> environment = environment_now();
                const char* ssh = std::getenv("PARALLEL_SSH");
                const std::string wrapper = folder + "/ssh-clean-up";
                std::string problem;
                if (ssh && has_blank(ssh) && (::unlink(wrapper.c_str()) == 0 || errno == ENOENT) &&
                    write_new_file(wrapper, ssh_wrapper_script(ssh), 0700, problem))
                    environment = parallel_environment(environment, {}, wrapper, false);
                if (parallel.empty() || !clean_hosts(parallel, hosts, mark, environment)) {
                    problems.push_back("cannot remove the job folders that a killed batch of this job log left on " +
                                       shown_name(host_list(hosts)) + " (~/.parallel/tmp/*/.quelmark-batch." + mark +
                                       "); " + shown_name(folder) + " is kept for the next batch to try again" +
                                       (parallel.empty() ? ": " + std::string(gnu_parallel_missing()) : ""));
                    continue;
                }
            }
            if (!remove_tree(fd, name)) problems.push_back(cannot_remove(base, name));
        }
        ::close(fd);
    }
    return problems;
}

// ---------------------------------------------------------------------------

bool parse_joblog_line(std::string_view line, JoblogLine& out)
{
    std::string_view fields[8];
    for (std::string_view& field : fields) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return false;
        field = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    std::uint64_t exit_value = 0;
    const bool negative = fields[6].starts_with('-');
    if (!parse_decimal(fields[0], out.seq) || out.seq == 0 ||
        !parse_decimal(negative ? fields[6].substr(1) : fields[6], exit_value) || exit_value > 1000)
        return false;
    out.exit_value = negative ? -int(exit_value) : int(exit_value);
    out.host = fields[1];
    out.command = line;
    return true;
}

bool shell_words(std::string_view command, std::vector<std::string>& words)
{
    words.clear();
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            const std::size_t end = command.find('\'', i + 1);
            if (end == std::string_view::npos) return false;
            word.append(command.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            for (++i; i < command.size() && command[i] != '"'; ++i) {
                if (command[i] == '\\' && i + 1 < command.size() &&
                    std::string_view("\\\"$`").find(command[i + 1]) != std::string_view::npos)
                    ++i;
                word += command[i];
            }
            if (i >= command.size()) return false;
        } else if (c == '\\') {
            if (++i >= command.size()) return false;
            word += command[i];
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(std::move(word));
    for (std::string& each : words) std::replace(each.begin(), each.end(), '\0', '\n');
    return true;
}

// ---------------------------------------------------------------------------

FileState file_state(const std::string& path)
{
    struct statx st;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME | STATX_CTIME, &st) != 0)
        return {};
    return {.exists = true,
            .dev = makedev(st.stx_dev_major, st.stx_dev_minor),
            .ino = st.stx_ino,
            .has_birth = (st.stx_mask & STATX_BTIME) != 0,
            .birth_s = st.stx_btime.tv_sec,
            .change_s = st.stx_ctime.tv_sec,
            .birth_ns = st.stx_btime.tv_nsec,
            .change_ns = st.stx_ctime.tv_nsec};
}

bool same_file(const FileState& a, const FileState& b)
{
    if (!a.exists || !b.exists || a.dev != b.dev || a.ino != b.ino) return false;
    if (a.has_birth && b.has_birth) return a.birth_s == b.birth_s && a.birth_ns == b.birth_ns;
    return a.change_s == b.change_s && a.change_ns == b.change_ns;
}

// ---------------------------------------------------------------------------

std::string lines_to_show(std::string& pending, std::string_view bytes, bool end, bool stopping)
{
    pending.append(bytes);
    const auto shown = [stopping](std::string_view line) { return !(stopping && line.starts_with("parallel: ")); };
    std::string out;
    std::size_t start = 0;
    for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos; start = feed + 1) {
        const std::string_view line(pending.data() + start, feed + 1 - start);
        if (shown(line)) out.append(line);
    }
    pending.erase(0, start);
    if (end) {
        if (shown(pending)) out += pending;
        pending.clear();
    }
    return out;
}

void run_parallel(const ParallelRequest& request, Collector& collector)
{
    ParallelRun run;
    collector.settle_with([&run](Result& result) { return run.settle(result); });
    std::string problem;
    if (run.start(request, problem)) {
        for (const Result& refused : run.refused()) collector.record_refused(refused);
        std::string records, messages;  // each stream's torn tail
        run.read_streams(
            {.records = [&](std::string_view bytes) { return collector.take_records(records, bytes); },
             .messages = [&](std::string_view lines, bool end) { collector.take_messages(messages, lines, end); }});
        const int status = run.wait();
        if (status < 0) collector.say("cannot wait for GNU parallel: " + std::string(std::strerror(errno)));
        else if (!stop_signal() && WIFEXITED(status) && WEXITSTATUS(status) == 255)
            collector.say("GNU parallel failed (exit status 255)");
        for (const Result& unreached : run.unreached()) collector.record_refused(unreached);
        for (const std::string& left : run.clean_up()) collector.say(left);
        if (stop_signal()) collector.say_stopped(stop_signal());
    } else {
        collector.say(problem);
    }
    collector.settle_with({});
}

ParallelRun::~ParallelRun()
{
    if (output_fd_ >= 0) ::close(output_fd_);
    if (error_fd_ >= 0) ::close(error_fd_);
    output_fd_ = error_fd_ = -1;
    if (pid_ > 0 && !reaped_) stop(SIGTERM);
    wait();
    if (!cleaned_) clean_up();
}

bool ParallelRun::start(const ParallelRequest& request, std::string& problem)
{
    jobs_ = request.jobs;
    seqs_ = request.seqs;
    parallel_ = request.parallel;
    joblog_ = request.joblog;
    mark_ = batch_mark(joblog_);
    hosts_ = parse_hosts(request.options.hosts);
    copies_ = uses_copies(request.options.hosts, request.options.shared);
    if (jobs_) recorded_.assign(jobs_->size(), false);
    if (!make_stage_folder(stage_, joblog_, copies_ ? hosts_.others : std::vector<std::string>{}, false, problem))
        return false;

    // ssh for the other hosts: their shared logins, with sockets in the
    // temporary folder or, when its path leaves no room for their names, in
    // one of their own in /tmp (none when neither can hold them), and the
    // messages of the logins that failed.
    std::string wrapper;
    if (!hosts_.others.empty()) {
        std::string control = stage_;
        if (!has_room_for_sockets(control)) {
            std::string ignored;
            control.clear();
            if (make_stage_folder(sockets_, joblog_, {}, true, ignored) && has_room_for_sockets(sockets_))
                control = sockets_;
        }
        const char* ssh = std::getenv("PARALLEL_SSH");
        wrapper = stage_ + "/ssh";
        if (!write_new_file(wrapper, ssh_wrapper_script(ssh && *ssh ? ssh : "ssh", control, stage_), 0700, problem))
            return false;
    }
    environment_ = parallel_environment(environment_now(), request.options.env, wrapper, copies_);

    ParallelSetup setup{.parallel = parallel_,
                        .runner = request.options.runner,
                        .quelmark = request.options.quelmark,
                        .strict = request.options.strict,
                        .hosts = request.options.hosts,
                        .copies = copies_,
                        .compress = request.options.compress,
                        .jobs = request.options.jobs,
                        .joblog = request.joblog};
    for (const std::string& entry : request.options.env) setup.env_names.push_back(variable_name(entry));
    const std::size_t size =
        group_size(seqs_.size(), host_slots(request.options.hosts, request.options.jobs, request.cores));
    setup.group_size = size;

    bool anything = !seqs_.empty();
    if (copies_) {
        const std::vector<Job>& jobs = *jobs_;
        before_.assign(jobs.size(), FileState{});
        for (std::uint64_t seq : seqs_) before_[seq - 1] = file_state(jobs[seq - 1].table);
        // The products whose tables' folder cannot take tables do not run.
        std::map<std::string, bool> usable;
        std::vector<std::uint64_t> runnable;
        for (std::uint64_t seq : seqs_) {
            const std::string folder = folder_part(jobs[seq - 1].table);
            auto [at, fresh] = usable.try_emplace(folder, false);
            if (fresh) at->second = folder != "/" && can_write_in(folder);
            if (at->second) {
                runnable.push_back(seq);
                continue;
            }
            refused_.push_back(Result{.seq = seq,
                                      .outcome = Outcome::refused,
                                      .name = jobs[seq - 1].product,
                                      .report = folder == "/"
                                          ? "with copies, tables cannot go into /"
                                          : "cannot write in the tables' folder " + shown_name(folder)});
        }
        seqs_ = runnable;
        remove_partial_files();
        std::string groups;
        std::size_t k = 0;
        for (const CopiedGroup& group : copied_groups(jobs, seqs_, size)) {
            if (!stage_copied_group(stage_, ++k, jobs, group, mark_, groups, problem)) return false;
            groups_.push_back(group.seqs);
        }
        setup.groups = stage_ + "/groups";
        if (!write_new_file(setup.groups, groups, 0600, problem)) return false;
        anything = !seqs_.empty();
    } else {
        setup.records = stage_ + "/records";
        if (!write_new_file(setup.records, record_arguments(*jobs_, seqs_), 0600, problem)) return false;
    }

    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        problem = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }
    output_fd_ = out[0];
    error_fd_ = err[0];
    struct stat joblog_state;
    if (::stat(joblog_.c_str(), &joblog_state) == 0) joblog_start_ = joblog_state.st_size;
    if (anything) {
        pid_ = spawn(parallel_arguments(setup), environment_, "/dev/null", out[1], err[1]);
        if (pid_ < 0) problem = "cannot run " + shown_name(parallel_) + ": " + std::strerror(errno);
    }
    ::close(out[1]);
    ::close(err[1]);
    return !anything || pid_ > 0;
}

void ParallelRun::read_streams(const StreamTakers& takers)
{
    enum { signals, records, messages };
    pollfd fds[] = {{signal_fd(), POLLIN, 0}, {output_fd_, POLLIN, 0}, {error_fd_, POLLIN, 0}};
    std::string pending;  // a torn message line
    bool taking = true;   // the records are still taken
    unsigned signals_passed = 0;
    char buffer[65536];
    while (fds[records].fd >= 0 || fds[messages].fd >= 0) {
        drain_signal_fd();
        if (stop_signal_count() != signals_passed) {
            signals_passed = stop_signal_count();
            stop(stop_signal());
        }
        if (::poll(fds, 3, -1) < 0) continue;  // EINTR: a signal, seen above
        if (fds[records].revents) {
            const ssize_t n = qm::read_some(fds[records].fd, buffer, sizeof buffer);
            if (n <= 0) fds[records].fd = -1;
            else if (taking) taking = takers.records({buffer, std::size_t(n)});
        }
        if (fds[messages].revents) {
            const ssize_t n = qm::read_some(fds[messages].fd, buffer, sizeof buffer);
            const bool end = n <= 0;
            const std::string lines = lines_to_show(pending, {buffer, end ? 0 : std::size_t(n)}, end, stopping_);
            if (!lines.empty() || end) takers.messages(lines, end);
            if (end) fds[messages].fd = -1;
        }
    }
}

Settled ParallelRun::settle(Result& result)
{
    if (result.seq >= 1 && result.seq <= recorded_.size()) recorded_[result.seq - 1] = true;
    if (!copies_ || result.outcome != Outcome::converted || result.seq < 1 || result.seq > before_.size())
        return Settled::kept;
    // A table that came back is a regular file renamed into place: not the
    // file that was there, and never a symbolic link.
    const std::string& table = (*jobs_)[result.seq - 1].table;
    struct stat st;
    if (::lstat(table.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        !same_file(before_[result.seq - 1], file_state(table)))
        return Settled::kept;
    if (stopping_) return Settled::dropped;
    result.outcome = Outcome::error;
    result.code = 0;
    result.report = "the table did not come back from the host";
    return Settled::changed;
}

std::vector<Result> ParallelRun::unreached() const
{
    std::vector<Result> out;
    if (stopping_ || hosts_.others.empty() || joblog_start_ < 0 || !jobs_) return out;
    // GNU parallel's lines of this run in the job log.
    const int fd = ::open(joblog_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::string lines;
    char buffer[65536];
    if (::lseek(fd, joblog_start_, SEEK_SET) == joblog_start_)
        for (ssize_t n; (n = qm::read_some(fd, buffer, sizeof buffer)) > 0;) lines.append(buffer, std::size_t(n));
    ::close(fd);
    std::vector<bool> in_run(jobs_->size(), false), said(jobs_->size(), false);
    for (std::uint64_t seq : seqs_) in_run[seq - 1] = true;
    std::string_view rest = lines;
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
        JoblogLine line;
        if (!parse_joblog_line(rest.substr(0, end), line) || line.exit_value != 255 || line.host == ":") continue;
        std::vector<std::uint64_t> seqs;
        std::vector<std::string> words;
        if (copies_ && line.seq <= groups_.size()) seqs = groups_[line.seq - 1];
        else if (!copies_ && shell_words(line.command, words)) seqs = shared_job_seqs(words);
        // The host and ssh's last message, as the ssh wrapper kept them.
        std::string host = line.host, message;
        if (const std::optional<std::string> note = marker_bytes(stage_ + "/unreached." + std::to_string(line.seq))) {
            const std::size_t feed = note->find('\n');
            if (feed != std::string::npos && feed > 0) host = note->substr(0, feed);
            if (feed != std::string::npos) message = note->substr(feed + 1);
            // ssh ends its lines with CR LF.
            while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
        }
        const std::string report = "ssh to the host " + shown_name(host) + " failed (exit status 255)" +
            (message.empty() ? std::string() : ": " + message);
        for (std::uint64_t seq : seqs) {
            if (seq < 1 || seq > jobs_->size() || !in_run[seq - 1] || recorded_[seq - 1] || said[seq - 1]) continue;
            said[seq - 1] = true;
            out.push_back(
                Result{.seq = seq, .outcome = Outcome::refused, .name = (*jobs_)[seq - 1].product, .report = report});
        }
    }
    std::sort(out.begin(), out.end(), [](const Result& a, const Result& b) { return a.seq < b.seq; });
    return out;
}

void ParallelRun::stop(int signal)
{
    stopping_ = true;
    if (pid_ <= 1 || reaped_) return;
    // GNU parallel is held still while its running jobs get the signal, so
    // that it starts none in between; then SIGHUP tells it to start no new
    // job and to wait for the running ones, whose output it passes on.
    if (::kill(pid_, SIGSTOP) != 0) return;
    int status = 0;
    const pid_t ended = wait_for(pid_, status, WUNTRACED);
    if (ended == pid_ && !WIFSTOPPED(status)) {
        reaped_ = true;
        status_ = status;
        return;
    }
    for (pid_t child : children_of(pid_))
        if (!signal_group(child, signal)) signal_child(child, signal);
    ::kill(pid_, SIGHUP);
    ::kill(pid_, SIGCONT);
}

int ParallelRun::wait()
{
    if (pid_ > 0 && !reaped_) {
        int status = 0;
        if (wait_for(pid_, status, 0) < 0) return -1;
        reaped_ = true;
        status_ = status;
    }
    return status_;
}

void ParallelRun::remove_partial_files(std::vector<std::string>* problems) const
{
    // The run's tables by folder: rsync's temporary files for them are
    // hidden files beside them.
    std::map<std::string, std::set<std::string>> tables;
    for (std::uint64_t seq : seqs_) {
        const std::string& table = (*jobs_)[seq - 1].table;
        tables[folder_part(std::string(table))].insert(last_part_of(table));
    }
    for (const auto& [folder, names] : tables) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        std::vector<std::string> entries;
        entry_names(fd, entries);
        for (const std::string& name : entries) {
            if (name.size() < 9 || name[0] != '.') continue;
            const std::string stem = name.substr(1, name.size() - 8);
            bool match = names.contains(stem) && is_rsync_partial(name, stem);
            for (auto at = names.lower_bound(stem); !match && at != names.end() && at->starts_with(stem); ++at)
                match = is_rsync_partial(name, *at);
            struct stat st;
            if (match && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                ::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT && problems)
                problems->push_back(cannot_remove(folder, name));
        }
        ::close(fd);
    }
}

bool ParallelRun::hosts_may_hold_job_folders() const
{
    // GNU parallel removes a job's folder on its host when the job ends,
    // failed or not; a stop, or GNU parallel's own failure (255) or death,
    // may leave some. Only then does the clean-up on the hosts run: it
    // takes another GNU parallel and an ssh login for each host.
    return stopping_ || !reaped_ || !WIFEXITED(status_) || WEXITSTATUS(status_) == 255;
}

std::vector<std::string> ParallelRun::clean_up()
{
    std::vector<std::string> problems;
    if (cleaned_) return problems;
    cleaned_ = true;
    if (copies_ && jobs_) remove_partial_files(&problems);
    if (copies_ && pid_ > 0) {
        if (hosts_.this_machine)
            if (const char* home = std::getenv("HOME"); home && *home)
                remove_entries_starting(std::string(home) + "/.parallel/tmp", job_folder_prefix(this_host(), pid_),
                                        problems);
        if (!hosts_.others.empty() && hosts_may_hold_job_folders() &&
            !clean_hosts(parallel_, hosts_.others, mark_, environment_))
            problems.push_back("cannot remove GNU parallel's job folders of the batch (~/.parallel/tmp/*/" +
                               copied_group_name("", mark_) + ") on every host");
    }
    for (const std::string& folder : {sockets_, stage_})
        if (!folder.empty() && !remove_tree(AT_FDCWD, folder))
            problems.push_back("cannot remove " + shown_name(folder) + ": " + std::strerror(errno));
    return problems;
}

}  // namespace qmb
