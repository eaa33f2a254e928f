// The state files of a batch: their names, the framing of FILE.jobs and
// FILE.options, whole-file writes under a temporary name, and FILE.results
// read and appended to.
#include "batch/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "batch/limits.h"
#include "batch/model.h"
#include "textio/file_calls.h"

namespace qmb {

namespace {

// The NUL-terminated fields of `bytes`; false when the last one has no NUL.
bool split_fields(std::string_view bytes, std::vector<std::string_view>& fields)
{
    while (!bytes.empty()) {
        const std::size_t nul = bytes.find('\0');
        if (nul == std::string_view::npos) return false;
        fields.push_back(bytes.substr(0, nul));
        bytes.remove_prefix(nul + 1);
    }
    return true;
}

void add_field(std::string& bytes, std::string_view field)
{
    bytes += field;
    bytes += '\0';
}

bool parse_flag(std::string_view text, bool& flag)
{
    if (text != "true" && text != "false") return false;
    flag = text == "true";
    return true;
}

bool parse_tasks(std::string_view text, unsigned& tasks)
{
    if (text.empty()) {
        tasks = 0;
        return true;
    }
    if (text[0] < '1' || text[0] > '9') return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), tasks);
    return error == std::errc() && end == text.data() + text.size();
}

// A task id: digits, without a leading zero unless it is 0.
bool parse_task_id(std::string_view text, std::optional<unsigned>& task)
{
    unsigned id = 0;
    if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    task = id;
    return true;
}

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int sync_file(int fd)
{
    int result;
    do result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    return result;
}

// Makes a rename in `folder` last; a failure is not reported, as the file is
// in place by then.
void sync_folder(const std::string& folder)
{
    const int fd = qm::open_file(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    sync_file(fd);
    qm::close_file(fd);
}

// Reads everything from `fd`, from where it stands.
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

std::string system_problem(std::string_view what, const std::string& path)
{
    return std::string(what) + " " + shown_name(path) + ": " + std::strerror(errno);
}

// How the bytes of a results file stand.
enum class ResultsState { fine, no_header, not_results, malformed };

// Decodes `bytes` (a whole results file) into `out`; `whole` gets the length
// of the header and the whole records.
ResultsState decode_results_file(std::string_view bytes, std::vector<Result>& out, std::size_t& whole)
{
    whole = 0;
    if (bytes.size() < results_header.size())
        return results_header.substr(0, bytes.size()) == bytes ? ResultsState::no_header : ResultsState::not_results;
    if (bytes.substr(0, results_header.size()) != results_header) return ResultsState::not_results;
    std::size_t consumed = 0;
    const bool well_formed = decode_results(bytes.substr(results_header.size()), out, &consumed);
    whole = results_header.size() + consumed;
    return well_formed ? ResultsState::fine : ResultsState::malformed;
}

std::string results_problem(ResultsState state, const std::string& path, std::size_t whole)
{
    if (state == ResultsState::not_results)
        return shown_name(path) + " is not a results file of " + std::string(tool_name) + " (its first line is not " +
            std::string(results_header.substr(0, results_header.size() - 1)) + ")";
    return shown_name(path) + ": a malformed record at byte " + std::to_string(whole);
}

}  // namespace

std::string jobs_path(const std::string& joblog)
{
    return joblog + ".jobs";
}

std::string options_path(const std::string& joblog)
{
    return joblog + ".options";
}

std::string results_path(const std::string& joblog)
{
    return joblog + ".results";
}

std::vector<std::string> state_file_paths(const std::string& joblog)
{
    std::vector<std::string> paths = {joblog, jobs_path(joblog), options_path(joblog), results_path(joblog),
                                      joblog + ".sbatch"};
    const std::size_t files = paths.size();
    for (std::size_t i = 0; i < files; ++i) paths.push_back(temporary_path(paths[i]));
    return paths;
}

std::string encode_jobs(const std::vector<Job>& jobs)
{
    std::string bytes;
    for (const Job& job : jobs) {
        add_field(bytes, job.product);
        add_field(bytes, job.table);
    }
    return bytes;
}

std::string group_records(const std::vector<Job>& jobs, const std::vector<std::uint64_t>& seqs)
{
    std::string bytes;
    for (std::uint64_t seq : seqs) {
        const Job& job = jobs[seq - 1];
        add_field(bytes, std::to_string(seq));
        add_field(bytes, job.product);
        add_field(bytes, job.table);
    }
    return bytes;
}

bool decode_jobs(std::string_view bytes, std::vector<Job>& out)
{
    std::vector<std::string_view> fields;
    if (!split_fields(bytes, fields) || fields.size() % 2 != 0) return false;
    std::vector<Job> jobs;
    jobs.reserve(fields.size() / 2);
    for (std::size_t i = 0; i < fields.size(); i += 2) {
        for (std::string_view path : {fields[i], fields[i + 1]})
            if (path.empty() || path[0] != '/') return false;
        jobs.push_back({std::string(fields[i]), std::string(fields[i + 1])});
    }
    out = std::move(jobs);
    return true;
}

std::string encode_options(const BatchOptions& options)
{
    std::string bytes;
    add_field(bytes, "quelmark=" + options.quelmark);
    add_field(bytes, "runner=" + options.runner);
    add_field(bytes, options.strict ? "strict=true" : "strict=false");
    add_field(bytes, "hosts=" + options.hosts);
    add_field(bytes, options.shared ? "shared=true" : "shared=false");
    add_field(bytes, options.compress ? "compress=true" : "compress=false");
    add_field(bytes, "jobs=" + options.jobs);
    add_field(bytes, "slurm=" + (options.slurm_tasks ? std::to_string(options.slurm_tasks) : std::string()));
    if (options.array_task) add_field(bytes, "task=" + std::to_string(*options.array_task));
    for (const std::string& entry : options.env) add_field(bytes, "env=" + entry);
    return bytes;
}

bool decode_options(std::string_view bytes, BatchOptions& out)
{
    std::vector<std::string_view> fields;
    if (!split_fields(bytes, fields)) return false;
    BatchOptions options;
    for (std::string_view field : fields) {
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) return false;
        const std::string_view key = field.substr(0, equals), value = field.substr(equals + 1);
        bool known = true;
        if (key == "quelmark") options.quelmark = value;
        else if (key == "runner") options.runner = value;
        else if (key == "strict") known = parse_flag(value, options.strict);
        else if (key == "hosts") options.hosts = value;
        else if (key == "shared") known = parse_flag(value, options.shared);
        else if (key == "compress") known = parse_flag(value, options.compress);
        else if (key == "jobs") options.jobs = value;
        else if (key == "slurm") known = parse_tasks(value, options.slurm_tasks);
        else if (key == "task") known = parse_task_id(value, options.array_task);
        else if (key == "env") {
            known = value.find('=') != std::string_view::npos;
            if (known) options.env.emplace_back(value);
        } else known = false;
        if (!known) return false;
    }
    out = std::move(options);
    return true;
}

std::string temporary_path(const std::string& path)
{
    return path + ".new";
}

bool write_file_atomically(const std::string& path, std::string_view bytes)
{
    const std::string temporary = temporary_path(path);
    // A leftover of an earlier run goes first, whatever it is, so that the
    // write never follows a link.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return false;
    const int fd = qm::open_file(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool written = qm::write_all(fd, bytes) && sync_file(fd) == 0;
    int saved = errno;
    if (qm::close_file(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) == 0) {
        sync_folder(folder_of(path));
        return true;
    }
    if (written) saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    return false;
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

bool read_results(const std::string& path, std::vector<Result>& out, std::string& problem)
{
    std::string bytes;
    if (!read_whole_file(path, bytes)) {
        problem = system_problem("cannot read", path);
        return false;
    }
    std::vector<Result> results;
    std::size_t whole;
    const ResultsState state = decode_results_file(bytes, results, whole);
    if (state == ResultsState::not_results || state == ResultsState::malformed) {
        problem = results_problem(state, path, whole);
        return false;
    }
    out = std::move(results);
    return true;
}

int open_results_for_append(const std::string& path, std::string& problem)
{
    const int fd = qm::open_file(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        problem = system_problem("cannot open", path);
        return -1;
    }
    const auto fail = [&](std::string text) {
        problem = std::move(text);
        qm::close_file(fd);
        return -1;
    };
    struct stat status;
    if (qm::fstat_file(fd, &status) != 0) return fail(system_problem("cannot read", path));
    if (!S_ISREG(status.st_mode)) return fail(shown_name(path) + " is not a regular file");
    std::string bytes;
    if (!read_rest(fd, bytes)) return fail(system_problem("cannot read", path));
    std::vector<Result> results;
    std::size_t whole;
    const ResultsState state = decode_results_file(bytes, results, whole);
    if (state == ResultsState::not_results || state == ResultsState::malformed)
        return fail(results_problem(state, path, whole));
    if (whole < bytes.size() && qm::truncate_file(fd, off_t(whole)) != 0)
        return fail(system_problem("cannot cut the torn last record of", path));
    if (state == ResultsState::no_header && !qm::write_all(fd, results_header))
        return fail(system_problem("cannot write", path));
    return fd;
}

bool append_results(int fd, std::string_view records)
{
    return qm::write_all(fd, records);
}

}  // namespace qmb
