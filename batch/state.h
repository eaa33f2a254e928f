// The state of a batch whose job log is FILE: one file, FILE.state, beside
// the job log (GNU parallel's format, written by the front end):
//
//   quelmark-batch state 1 OPTIONS_LENGTH JOBS_LENGTH LF
//   OPTIONS   KEY=VALUE NUL ... (see encode_options), OPTIONS_LENGTH bytes
//   JOBS      product NUL table NUL ... for every job, in order, JOBS_LENGTH bytes
//   RECORDS   result records (record.h), to the end of the file
//
// The lengths are decimal, without sign or leading zeros. A new batch or a
// retry writes the whole state (its options, its jobs and the last record
// of each job so far) under FILE.state.new, syncs it and renames it over
// FILE.state: that one rename commits it, so a reader sees the previous
// state whole until it, and the new one after it, never a mix. The run then
// appends its records, each whole; a record cut short by a kill is a torn
// tail that every reader drops. A record whose job is not in the state, or
// whose name is not its job's product, is damage, never a result.
//
// Every name starting with "FILE." counts as the batch's own (see clash.h).
// Batches written before FILE.state kept three files, FILE.jobs,
// FILE.options and FILE.results; they are read in its place when it is
// missing, and removed by the next commit.
#pragma once

#include <cstdint>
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
    std::string generation;              // for a job array: the id of this array, new with each one written
    std::string array;                   // for a task's own batch: the generation of its array
    std::vector<std::string> env;        // NAME=VALUE of the run-time option variables, in order
    bool operator==(const BatchOptions&) const = default;
};

// FNV-1a, 64 bits, of `bytes`, going on from `hash`: a digest for names
// and settings, not a defence against forgery.
inline constexpr std::uint64_t fnv1a_basis = 14695981039346656037ull;
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = fnv1a_basis);

// The digest of the settings a conversion runs under: --strict and the
// run-time option variables (NAME=VALUE, sorted). Tables made under other
// settings are not up to date.
std::uint64_t settings_digest(bool strict, const std::vector<std::string>& env);

// FILE.state, and the state files of batches written before it.
std::string state_path(const std::string& joblog);
std::vector<std::string> older_state_paths(const std::string& joblog);  // FILE.jobs, FILE.options, FILE.results
// Every file of the batch, FILE first (FILE, FILE.state, FILE.sbatch, the
// older state files), then the temporaries that are written and renamed
// over them.
std::vector<std::string> state_file_paths(const std::string& joblog);

// The jobs' bytes: product NUL table NUL ..., in order. Decoding fails (a
// message) on an odd number of fields, an unterminated last field, an empty
// or relative path; `out` is replaced only on success.
std::string encode_jobs(const std::vector<Job>&);
std::string decode_jobs(std::string_view, std::vector<Job>& out);

// The options' bytes: KEY=VALUE NUL for quelmark, runner, strict
// (true|false), hosts, shared (true|false), compress (true|false), jobs,
// slurm (empty for 0, else the number), then task=K, generation=ID and
// array=ID when set, then env=NAME=VALUE for each environment entry (a
// run-time option variable). Decoding takes exactly what encoding gives:
// it fails, with a message naming the entry, on an unknown key or one out
// of its place, an entry without '=', a bad true/false or number, a
// variable that is not a run-time option variable, or a missing final NUL.
// `out` is replaced only on success.
std::string encode_options(const BatchOptions&);
std::string decode_options(std::string_view, BatchOptions& out);

struct State {
    BatchOptions options;
    std::vector<Job> jobs;
    std::vector<Result> results;  // in the order they were written
    bool operator==(const State&) const = default;
};

inline constexpr std::string_view state_magic = "quelmark-batch state 1 ";
// The longest first line a state may have, with its LF: the magic and two
// lengths of at most 20 digits with a blank between.
inline constexpr std::size_t max_state_first_line = state_magic.size() + 43;

// The whole file's bytes.
std::string encode_state(const State&);

// Decodes a whole state file. A torn last record is dropped: `whole` gets
// the length of everything before it. On failure, a message saying what is
// wrong and where; `out` is replaced only on success. Every record is
// checked against its job (see check_records).
std::string decode_state(std::string_view bytes, State& out, std::size_t& whole);

// Whether `r` is a result of `jobs`: its seq is one of theirs and its name
// is that job's product. A reader refuses any other record as damage.
bool belongs_to(const std::vector<Job>& jobs, const Result& r);

// Whether every record belongs to its job: its seq is one of the jobs' and
// its name that job's product. A message naming the first that does not,
// else empty.
std::string check_records(const std::vector<Job>& jobs, const std::vector<Result>& results);

// The last record of every job that has one, in job order: all a new
// state needs to carry.
std::vector<Result> last_results(std::size_t job_count, const std::vector<Result>& results);

// Reads the state of the job log `joblog` (named `shown` in messages):
// FILE.state, opened without following a link and only when it is a regular
// file, else (when it is missing) the three older files. False with a
// message when it cannot be read or is damaged; `missing` tells that there
// is no state at all (the message says so too).
bool read_state(const std::string& joblog, const std::string& shown, State& out, std::string& problem, bool& missing);

// Commits `state` as the state of `joblog` (named `shown` in messages):
// written whole under FILE.state.new (never through a link), synced and
// renamed over FILE.state, the folder synced, then the older state files
// removed. Returns a descriptor of the committed file open for appending
// records (close-on-exec), or -1 with a message, the previous state left
// as it was and the temporary removed.
int commit_state(const std::string& joblog, const std::string& shown, const State& state, std::string& problem);

// Appends whole records (bytes that decode_results consumed). False with
// errno on failure.
bool append_results(int fd, std::string_view records);

// A new generation id: 32 hexadecimal digits from the system's random
// source.
std::string new_generation();

}  // namespace qmb
