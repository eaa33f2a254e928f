// The state of a batch: its one file's framing, read and checked, and
// committed by one rename.
#include "batch/state.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "batch/decimal.h"
#include "batch/environment.h"
#include "batch/fields.h"
#include "batch/limits.h"
#include "batch/names.h"
#include "batch/paths.h"
#include "batch/system.h"
#include "sys/file_calls.h"

namespace qmb {

namespace {

// Accepts only the exact words encode_options writes; anything else is rejected, not read as
// false.
bool parse_flag(std::string_view text, bool& flag)
{
    if (text != "true" && text != "false") return false;
    flag = text == "true";
    return true;
}

bool parse_tasks(std::string_view text, unsigned& tasks)
{
    // Empty text means no job array, stored as 0. Otherwise the value must be a positive number,
    // because encode_options writes nothing after "slurm=" for 0, so "slurm=0" could not encode
    // back the same.
    tasks = 0;
    return text.empty() || (parse_decimal(text, tasks) && tasks > 0);
}

// Any decimal id is accepted, 0 included; `task` is set only on success.
bool parse_task_id(std::string_view text, std::optional<unsigned>& task)
{
    unsigned id = 0;
    if (!parse_decimal(text, id)) return false;
    task = id;
    return true;
}

// Exactly 32 lowercase hexadecimal characters, the form new_generation writes; upper case is
// rejected.
bool is_generation(std::string_view text)
{
    return text.size() == 32 &&
        std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads the state file `path` without following a link; false with errno
// (EINVAL: not a regular file).
bool read_state_file(const std::string& path, std::string& bytes)
{
    // With O_NOFOLLOW a symbolic link fails with ELOOP. O_NONBLOCK keeps the open of a FIFO from
    // waiting for a writer before the regular-file check below refuses it.
    const int fd = qm::open_file(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    bool done = qm::fstat_file(fd, &status) == 0;
    if (done && !S_ISREG(status.st_mode)) {
        done = false;
        errno = EINVAL;
    }
    done = done && read_rest(fd, bytes);
    // close may change errno, so errno is saved and restored for the caller and unreadable().
    const int saved = errno;
    qm::close_file(fd);
    errno = saved;
    return done;
}

// Why the state file `path` (named `shown`) cannot be read, from errno.
std::string unreadable(const std::string& shown)
{
    // Reads errno, so it must be called straight after the read_state_file that failed.
    if (errno == ELOOP) return shown_name(shown) + " is a symbolic link, not a state file: nothing is read through it";
    if (errno == EINVAL) return shown_name(shown) + " is not a regular file, so not a state file";
    return system_message("cannot read", shown);
}

// The state a batch kept in three files before FILE.state. The results file
// began with its own header line.
constexpr std::string_view older_results_header = "quelmark-batch results 1\n";

// The records of an older results file: its header (or a part of it, a
// write cut short), then records, a torn last one dropped.
bool older_results(std::string_view bytes, std::vector<Result>& out)
{
    // A file no longer than the header is accepted only when it is a prefix of it, the empty file
    // included; such a cut-short header holds no records.
    if (bytes.size() <= older_results_header.size()) return older_results_header.starts_with(bytes);
    std::size_t consumed = 0;
    return bytes.starts_with(older_results_header) &&
        decode_results(bytes.substr(older_results_header.size()), out, &consumed);
}

bool read_older_state(const std::string& joblog, const std::string& shown, State& out, std::string& problem,
                      bool& missing)
{
    // The same three paths are built from both the real and the shown job log, so that messages
    // name the files as the user gave them.
    const std::vector<std::string> paths = older_state_paths(joblog), names = older_state_paths(shown);
    std::string jobs, options, results;
    // The jobs and options files are both required. `missing` is true only when the file that
    // failed is absent.
    if (!read_state_file(paths[0], jobs) || !read_state_file(paths[1], options)) {
        missing = errno == ENOENT;
        problem = missing ? "no batch's state: " + shown_name(state_path(shown)) + " is missing"
                          : unreadable(access(paths[0].c_str(), F_OK) != 0 ? names[0] : names[1]);
        return false;
    }
    State state;
    // A jobs list that decodes but is empty is refused too, since a batch has at least one job.
    if (std::string why = decode_jobs(jobs, state.jobs); !why.empty() || state.jobs.empty()) {
        problem = shown_name(names[0]) + " holds no batch's jobs" + (why.empty() ? "" : ": " + why);
        return false;
    }
    if (std::string why = decode_options(options, state.options); !why.empty()) {
        problem = shown_name(names[1]) + " holds no batch's options: " + why;
        return false;
    }
    // An absent results file means no record yet; any other read error fails.
    if (!read_state_file(paths[2], results)) {
        if (errno != ENOENT) {
            problem = unreadable(names[2]);
            return false;
        }
    } else if (!older_results(results, state.results)) {
        problem = shown_name(names[2]) + " holds no batch's results";
        return false;
    }
    // Every record must name a job of this batch by both seq and product, checked against the jobs
    // just read.
    if (std::string why = check_records(state.jobs, state.results); !why.empty()) {
        problem = shown_name(names[2]) + " is damaged: " + why;
        return false;
    }
    // `out` is replaced only once every part has passed, so a failure leaves it unchanged.
    out = std::move(state);
    return true;
}

}  // namespace

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash)
{
    // Each byte is XORed into the hash, which is then multiplied, wrapping modulo 2^64. Passing an
    // earlier result as `hash` continues one hash over several pieces.
    for (char c : bytes) hash = (hash ^ (unsigned char)c) * 1099511628211ull;
    return hash;
}

std::uint64_t settings_digest(bool strict, const std::vector<std::string>& env)
{
    // "strict=B" NUL, then each entry NUL.
    std::uint64_t hash = fnv1a_basis;
    // Each field is followed by one NUL byte, so the boundaries count: env {"ab", "c"} and {"a",
    // "bc"} hash differently. The order of `env` counts as well.
    const auto add = [&hash](std::string_view field) { hash = fnv1a(std::string_view("\0", 1), fnv1a(field, hash)); };
    add(strict ? "strict=true" : "strict=false");
    for (const std::string& entry : env) add(entry);
    return hash;
}

std::string state_path(const std::string& joblog)
{
    return joblog + ".state";
}

std::vector<std::string> older_state_paths(const std::string& joblog)
{
    return {joblog + ".jobs", joblog + ".options", joblog + ".results"};
}

std::vector<std::string> state_file_paths(const std::string& joblog)
{
    // Six files of the batch: the job log, its state, its script and the three older state files.
    std::vector<std::string> paths = {joblog, state_path(joblog), joblog + ".sbatch"};
    for (std::string& older : older_state_paths(joblog)) paths.push_back(std::move(older));
    // The count is taken first because the loop grows `paths`. The loop adds each file's temporary
    // path, which makes twelve in all.
    const std::size_t files = paths.size();
    for (std::size_t i = 0; i < files; ++i) paths.push_back(temporary_path(paths[i]));
    return paths;
}

std::string encode_jobs(const std::vector<Job>& jobs)
{
    std::string bytes;
    // Two fields per job, product then table, the pairing decode_jobs expects.
    for (const Job& job : jobs) {
        add_field(bytes, job.product);
        add_field(bytes, job.table);
    }
    return bytes;
}

std::string decode_jobs(std::string_view bytes, std::vector<Job>& out)
{
    std::vector<std::string_view> fields;
    if (!split_fields(bytes, fields)) return "the last name has no NUL at its end";
    // An odd count means the last product has no table.
    if (fields.size() % 2 != 0) return "a product without its table";
    std::vector<Job> jobs;
    jobs.reserve(fields.size() / 2);
    for (std::size_t i = 0; i < fields.size(); i += 2) {
        // Both paths must be absolute. Messages number jobs from 1, so the fields at i = 2 and 3
        // belong to job 2.
        for (std::string_view path : {fields[i], fields[i + 1]})
            if (path.empty() || path[0] != '/')
                return "job " + std::to_string(i / 2 + 1) + " names " +
                    (path.empty() ? std::string("nothing") : shown_name(path) + ", not an absolute path");
        jobs.push_back({std::string(fields[i]), std::string(fields[i + 1])});
    }
    // `out` changes only on success.
    out = std::move(jobs);
    return {};
}

std::string encode_options(const BatchOptions& options)
{
    std::string bytes;
    // The order is fixed, and decode_options checks it by encoding again. slurm= is always
    // written, empty for 0; task, generation and array are written only when set; env entries come
    // last, one field each, in their order.
    add_field(bytes, "quelmark=" + options.quelmark);
    add_field(bytes, "runner=" + options.runner);
    add_field(bytes, options.strict ? "strict=true" : "strict=false");
    add_field(bytes, "hosts=" + options.hosts);
    add_field(bytes, options.shared ? "shared=true" : "shared=false");
    add_field(bytes, options.compress ? "compress=true" : "compress=false");
    add_field(bytes, "jobs=" + options.jobs);
    add_field(bytes, "slurm=" + (options.slurm_tasks ? std::to_string(options.slurm_tasks) : std::string()));
    if (options.array_task) add_field(bytes, "task=" + std::to_string(*options.array_task));
    if (!options.generation.empty()) add_field(bytes, "generation=" + options.generation);
    if (!options.array.empty()) add_field(bytes, "array=" + options.array);
    for (const std::string& entry : options.env) add_field(bytes, "env=" + entry);
    return bytes;
}

std::string decode_options(std::string_view bytes, BatchOptions& out)
{
    std::vector<std::string_view> fields;
    if (!split_fields(bytes, fields)) return "the last entry has no NUL at its end";
    BatchOptions options;
    for (std::string_view field : fields) {
        const std::string entry = "the entry " + shown_name(field);
        // The key ends at the first '=', so a value may itself hold '='.
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) return entry + " has no '='";
        const std::string_view key = field.substr(0, equals), value = field.substr(equals + 1);
        bool known = true;
        // Each key sets its field. Flags, the task count and the task id go through their parsers,
        // and generation and array are stored only when is_generation holds. A repeated key simply
        // overwrites here.
        if (key == "quelmark") options.quelmark = value;
        else if (key == "runner") options.runner = value;
        else if (key == "strict") known = parse_flag(value, options.strict);
        else if (key == "hosts") options.hosts = value;
        else if (key == "shared") known = parse_flag(value, options.shared);
        else if (key == "compress") known = parse_flag(value, options.compress);
        else if (key == "jobs") options.jobs = value;
        else if (key == "slurm") known = parse_tasks(value, options.slurm_tasks);
        else if (key == "task") known = parse_task_id(value, options.array_task);
        else if (key == "generation") known = is_generation(value) && (options.generation = value, true);
        else if (key == "array") known = is_generation(value) && (options.array = value, true);
        else if (key == "env") {
            const std::size_t name_end = value.find('=');
            // An env value must be NAME=VALUE with a NAME that is_run_time_variable accepts.
            if (name_end == std::string_view::npos || !is_run_time_variable(value.substr(0, name_end)))
                return entry + " names a variable that a batch does not keep (only QUELMARK_OPTIONS, fuNN and fuNNbf)";
            options.env.emplace_back(value);
        } else return entry + " is not one of a batch's options";
        if (!known) return entry + " does not hold a value of its kind";
    }
    // Every key once, in its place: exactly what encode_options writes.
    if (encode_options(options) != bytes) return "its entries are not in their order, or one is missing or repeated";
    out = std::move(options);
    return {};
}

std::string encode_state(const State& state)
{
    const std::string options = encode_options(state.options), jobs = encode_jobs(state.jobs);
    // The first line is state_magic followed by the byte lengths of the options and the jobs;
    // options of 120 bytes and jobs of 300 give "120 300". The records follow with no framing of
    // their own.
    std::string bytes = std::string(state_magic) + std::to_string(options.size()) + " " + std::to_string(jobs.size()) +
        "\n" + options + jobs;
    for (const Result& r : state.results) bytes += encode_result(r);
    return bytes;
}

std::string decode_state(std::string_view bytes, State& out, std::size_t& whole)
{
    // `whole` stays 0 on any failure.
    whole = 0;
    if (!bytes.starts_with(state_magic))
        return "its first line is not that of a state file of " + std::string(tool_name);
    const std::size_t line_end = bytes.find('\n');
    // Bounding the first line by max_state_first_line refuses a file that has no newline near its
    // start.
    if (line_end == std::string_view::npos || line_end >= max_state_first_line)
        return "its first line is not that of a state file of " + std::string(tool_name);
    const std::string_view lengths = bytes.substr(state_magic.size(), line_end - state_magic.size());
    const std::size_t blank = lengths.find(' ');
    std::size_t options_length = 0, jobs_length = 0;
    if (blank == std::string_view::npos || !parse_decimal(lengths.substr(0, blank), options_length) ||
        !parse_decimal(lengths.substr(blank + 1), jobs_length))
        return "its first line does not hold the lengths of its options and jobs";
    std::string_view rest = bytes.substr(line_end + 1);
    // The jobs length is compared only after options_length is known to fit, so the subtraction
    // cannot wrap.
    if (options_length > rest.size() || jobs_length > rest.size() - options_length)
        return "it is shorter than its first line says";
    State state;
    if (std::string why = decode_options(rest.substr(0, options_length), state.options); !why.empty())
        return "its options: " + why;
    if (std::string why = decode_jobs(rest.substr(options_length, jobs_length), state.jobs); !why.empty())
        return "its jobs: " + why;
    if (state.jobs.empty()) return "it holds no jobs";
    // Offset of the first record from the start of the file: a first line ending at byte 20, with
    // 120 option bytes and 300 job bytes, puts it at 441.
    const std::size_t records_at = line_end + 1 + options_length + jobs_length;
    std::size_t consumed = 0;
    state.results.reserve(state.jobs.size());
    // decode_results reports how far it got, and the error names that byte of the file.
    if (!decode_results(bytes.substr(records_at), state.results, &consumed))
        return "a malformed record at byte " + std::to_string(records_at + consumed);
    if (std::string why = check_records(state.jobs, state.results); !why.empty()) return why;
    // `whole` covers the bytes up to where decode_results stopped consuming, which may be short of
    // the file's end.
    whole = records_at + consumed;
    out = std::move(state);
    return {};
}

bool belongs_to(const std::vector<Job>& jobs, const Result& r)
{
    // seq counts jobs from 1, and the record must also name that job's product.
    return r.seq >= 1 && r.seq <= jobs.size() && jobs[r.seq - 1].product == r.name;
}

std::string check_records(const std::vector<Job>& jobs, const std::vector<Result>& results)
{
    // Reports only the first bad record, numbered from 1, and tells a seq out of range apart from
    // a wrong product.
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        if (belongs_to(jobs, r)) continue;
        const std::string record = "record " + std::to_string(i + 1);
        if (r.seq < 1 || r.seq > jobs.size())
            return record + " is for job " + std::to_string(r.seq) + " of a batch of " + std::to_string(jobs.size());
        return record + " names " + shown_name(r.name) + ", not the product of its job " + std::to_string(r.seq) +
            ", " + shown_name(jobs[r.seq - 1].product);
    }
    return {};
}

std::vector<Result> last_results(std::size_t job_count, const std::vector<Result>& results)
{
    // Indexed by seq, with slot 0 unused; a later record for a job replaces an earlier one.
    // Example: records for seq 2, 1, 2 keep the one for 1, then the second one for 2, in seq
    // order.
    std::vector<const Result*> last(job_count + 1, nullptr);
    for (const Result& r : results)
        if (r.seq >= 1 && r.seq <= job_count) last[r.seq] = &r;
    std::vector<Result> kept;
    for (const Result* r : last)
        if (r) kept.push_back(*r);
    return kept;
}

bool read_state(const std::string& joblog, const std::string& shown, State& out, std::string& problem, bool& missing)
{
    missing = false;
    std::string bytes;
    // Only a missing .state falls back to the older three-file layout; any other error is reported
    // against .state.
    if (!read_state_file(state_path(joblog), bytes)) {
        if (errno == ENOENT) return read_older_state(joblog, shown, out, problem, missing);
        problem = unreadable(state_path(shown));
        return false;
    }
    // The count of whole bytes is not needed here.
    std::size_t whole = 0;
    if (std::string why = decode_state(bytes, out, whole); !why.empty()) {
        problem = shown_name(state_path(shown)) + " is damaged: " + why;
        return false;
    }
    return true;
}

int commit_state(const std::string& joblog, const std::string& shown, const State& state, std::string& problem)
{
    // The older files are removed only after the new state is in place, so a failed write leaves
    // them readable. unlink errors, such as a file that is already gone, are ignored, and the
    // descriptor is returned to the caller.
    const int fd = put_in_place(state_path(joblog), encode_state(state));
    if (fd < 0) {
        problem = system_message("cannot write", state_path(shown));
        return -1;
    }
    for (const std::string& older : older_state_paths(joblog)) ::unlink(older.c_str());
    return fd;
}

bool append_results(int fd, std::string_view records)
{
    return qm::write_all(fd, records);
}

std::string new_generation()
{
    unsigned char random[16];
    std::size_t got = 0;
    // Loops until all 16 bytes are filled; a call that returns 0 or fails is simply tried again.
    while (got < sizeof random) {
        const ssize_t n = getrandom(random + got, sizeof random - got, 0);
        if (n > 0) got += std::size_t(n);
    }
    std::string id;
    // High nibble first, two lowercase hex characters per byte, which makes the 32 characters that
    // is_generation accepts.
    for (unsigned char byte : random) {
        id += "0123456789abcdef"[byte >> 4];
        id += "0123456789abcdef"[byte & 15];
    }
    return id;
}

}  // namespace qmb
