// The files of a batch whose job log is FILE, kept beside it:
//   FILE          the job log (GNU parallel's format; written by the front end)
//   FILE.jobs     product NUL table NUL ... for every job, in order
//   FILE.options  KEY=VALUE NUL ... (see encode_options)
//   FILE.results  results_header, then result records (record.h)
// and their temporaries FILE.*.new while they are written. Every name
// starting with "FILE." counts as the batch's own (see clash.h).
// FILE.jobs and FILE.options are written whole under a temporary name and
// renamed into place; the job log and FILE.results are appended to, a torn
// last line or record cut back when they are next taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/record.h"

namespace qmb {

// One product of the batch and its table: absolute paths, normalised (no
// "." or ".." parts, no repeated or trailing slash).
struct Job {
    std::string product, table;
    bool operator==(const Job&) const = default;
};

// The batch's options, kept for a retry.
struct BatchOptions {
    std::string quelmark, runner;  // the quelmark and job runner to run (absolute, or a name for the PATH)
    bool strict = false;
    std::string hosts;  // -S, or empty
    bool shared = false;
    bool compress = false;               // the copies to and from the hosts compressed
    std::string jobs;                    // -j as given, or empty
    unsigned slurm_tasks = 0;            // --slurm-array N, or 0
    std::optional<unsigned> array_task;  // for a task's own batch: its id in the job array
    std::vector<std::string> env;        // NAME=VALUE of the run-time option variables, in order
    bool operator==(const BatchOptions&) const = default;
};

// The state files' names for the job log `joblog`.
std::string jobs_path(const std::string& joblog);     // FILE.jobs
std::string options_path(const std::string& joblog);  // FILE.options
std::string results_path(const std::string& joblog);  // FILE.results
// Every state file of the batch, FILE first (FILE, FILE.jobs,
// FILE.options, FILE.results, FILE.sbatch), then the temporaries that
// write_file_atomically uses for them.
std::vector<std::string> state_file_paths(const std::string& joblog);

// FILE.jobs: product NUL table NUL ..., in order. Decoding fails (false) on
// an odd number of fields, an unterminated last field, an empty or relative
// path; `out` is replaced only on success.
std::string encode_jobs(const std::vector<Job>&);
bool decode_jobs(std::string_view, std::vector<Job>&);

// A group for the job runner: SEQ NUL PRODUCT NUL TABLE NUL for each of the
// `seqs` (places in `jobs`, from 1), in order.
std::string group_records(const std::vector<Job>& jobs, const std::vector<std::uint64_t>& seqs);

// FILE.options: KEY=VALUE NUL for quelmark, runner, strict (true|false),
// hosts, shared (true|false), jobs, slurm (empty for 0, else the number),
// task=K for a job array task's own batch alone, then env=NAME=VALUE for
// each environment entry. Decoding fails on an
// unknown key, an entry without '=', a bad true/false or number, or a
// missing final NUL; a missing key keeps its default. `out` is replaced
// only on success.
std::string encode_options(const BatchOptions&);
bool decode_options(std::string_view, BatchOptions&);

// The first line of FILE.results.
inline constexpr std::string_view results_header = "quelmark-batch results 1\n";

// The temporary name write_file_atomically uses for `path`.
std::string temporary_path(const std::string& path);

// Writes `bytes` to temporary_path(path) (created or truncated, never
// through a symbolic link), fsyncs it, renames it to `path` and syncs the
// folder. False with errno on failure; the temporary is removed then and
// `path` is as it was.
bool write_file_atomically(const std::string& path, std::string_view bytes);

// The whole contents of a file. False with errno on failure.
bool read_whole_file(const std::string& path, std::string& bytes);

// FILE.results: every record after the header, in order. A torn last record
// (an append cut short) is dropped. False with a message in `problem` when
// the file cannot be read, its header is not results_header, or a record is
// malformed.
bool read_results(const std::string& path, std::vector<Result>& out, std::string& problem);

// Opens FILE.results for appending (O_APPEND, close-on-exec): a missing or
// empty file gets results_header; a torn last record is cut off, so that
// the next record starts where it stood. Returns the descriptor, or -1 with
// a message in `problem` (the same checks as read_results).
int open_results_for_append(const std::string& path, std::string& problem);

// Appends whole records (bytes that decode_results consumed) with one write
// call sequence (write_all). False with errno on failure.
bool append_results(int fd, std::string_view records);

}  // namespace qmb
