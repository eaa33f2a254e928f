// Running a batch's groups with GNU parallel over -S hosts (hosts.h takes
// them apart): GNU parallel's argument vector and environment, the batch's
// temporary folder (the groups as GNU parallel reads them, copied groups
// staged for the transfer), GNU parallel started in its own process group
// with the runners' records on its standard output and their messages on
// its standard error, the run's own loop that reads both and passes stop
// signals on, the check that a table converted on another host came back,
// the products of jobs whose host could not be reached, and the clean-up
// here and on the hosts, also of batches killed outright.
//
// Two ways to reach the files:
//   shared (--shared, or this machine alone): GNU parallel reads the
//     products to run from a file, each in the group's one-argument form
//     (group.h), and hands each job a group of them; the job's command
//     (decoding_command) writes them as the runner's group, in the file
//     form, on its standard input, and the runner converts the products
//     where they are;
//   copies (other hosts without --shared): each group is a folder in the
//     temporary folder, GROUP/pairs (the group's records) and GROUP/in/ (a
//     link to each product under the last part of its name); GNU parallel
//     copies it to the host (--transferfile), runs `quelmark-batch-job
//     --copied GROUP DEST` in a fresh job folder under ~/.parallel/tmp and
//     brings the folder of the tables back (--return) into the tables'
//     folder. A group's tables all go into one folder.
// Names are bytes throughout: they reach GNU parallel in files or as
// arguments that it quotes itself (-q), never spliced into a shell line.
//
// What a batch leaves, and who removes it. Everything a batch makes outside
// its tables and state files carries its job log's mark (batch_mark): its
// temporary folder here, quelmark-batch.MARK.XXXXXX (in $TMPDIR, else /tmp;
// it holds the file `joblog`, the job log's path, and `hosts`, the other
// hosts of -S), and on the hosts the group's folder in each job folder,
// ~/.parallel/tmp/JOB/.quelmark-batch.MARK. A run removes its own at its
// end, on a signal too. A front end killed outright (SIGKILL) cannot: GNU
// parallel, tied to its life, stops its jobs and ends at once, the shared
// ssh logins end two seconds after their last session, and the next batch
// or retry on the same job log, which holds the job log's lock and so knows
// that no live batch has that mark, removes the killed batch's temporary
// folders and, on the hosts they name, its job folders
// (remove_killed_batch_leftovers). Another batch's are never touched: its
// job log, and so its mark, is another.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/collector.h"
#include "batch/hosts.h"
#include "batch/record.h"
#include "batch/state.h"

namespace qmb {

// ---------------------------------------------------------------------------
// GNU parallel itself.

// Whether a run over `hosts` copies the products to the hosts: another host
// than this machine, and no --shared.
bool uses_copies(std::string_view hosts, bool shared);

// GNU parallel's path on the PATH (`path_variable`, as $PATH), checked to be
// GNU parallel and not another program of that name; empty when there is
// none.
std::string find_gnu_parallel(std::string_view path_variable);

// The message for a missing GNU parallel (without "quelmark-batch: ").
std::string_view gnu_parallel_missing();

// The mark of the batch of the job log `joblog` (its absolute path): 16
// hexadecimal digits of a hash of the path's bytes (64-bit FNV-1a).
std::string batch_mark(std::string_view joblog);

// What the argument vector is built from.
struct ParallelSetup {
    std::string parallel;  // GNU parallel's path
    std::string runner, quelmark;
    bool strict = false;
    std::string hosts;  // -S as given
    bool copies = false;
    bool compress = false;               // copies: rsync compresses them
    std::string jobs;                    // -j as given, or empty
    std::string joblog;                  // the job log, an absolute path (GNU parallel appends to it)
    std::size_t group_size = 1;          // products in a group (shared)
    std::string records;                 // shared: the file of the record arguments to run
    std::string groups;                  // copies: the file of GROUP NUL DEST NUL for every group
    std::vector<std::string> env_names;  // the run-time option variables that go to every host
};

// GNU parallel's argument vector, [0] being its path. Shared: the record
// arguments from `records`, at most `group_size` a job (fewer when GNU
// parallel finds the command line too long). Copies: two arguments a job
// from `groups`. Either way the arguments are quoted by GNU parallel (-q)
// and the job's command is job_command().
std::vector<std::string> parallel_arguments(const ParallelSetup&);

// A job's command, before the arguments GNU parallel adds: sh -c with a
// fixed script, then the runner's words. The script removes from the
// environment every run-time option variable that a host's login set
// (keep_batch_variables_script: those not named in
// QUELMARK_BATCH_ENV_NAMES, which GNU parallel brings with the batch's own
// values); shared, it then hands the record arguments after the runner's
// words to the runner as its group, decoded (decoding_command), on its
// standard input ('-'); with copies it runs the runner with its arguments.
std::vector<std::string> job_command(const ParallelSetup&);

// GNU parallel's environment: the conversions' (conversion_environment)
// from `now` (NAME=VALUE entries) and the batch's `env`, then
// QUELMARK_BATCH_ENV_NAMES, their names with a blank between (batch_names_entry);
// PARALLEL_SSH set to `ssh_wrapper` when that is not empty; with copies RSYNC_OLD_ARGS=1 unless
// set (rsync would quote the names that GNU parallel quotes already).
std::vector<std::string> parallel_environment(const std::vector<std::string>& now, const std::vector<std::string>& env,
                                              const std::string& ssh_wrapper, bool copies);

// How long a host's shared ssh login outlives its last session.
inline constexpr int shared_login_seconds = 2;

// The script of one word (PARALLEL_SSH: GNU parallel takes its ssh command as
// one word) that runs `ssh_command` with its arguments. With
// `control_folder`, the sessions to a host share one login, whose socket is
// in that folder and which ends shared_login_seconds after its last session,
// so that it never outlives its batch by more, however the batch ended.
// With `notes_folder`, ssh's messages come after it ends, and when ssh fails
// (exit status 255) in a job of GNU parallel, its last message line is kept
// as NOTES/unreached.SEQ: the host (PARALLEL_SSHLOGIN), a line feed, the
// message. The folders need no quoting (make_stage_folder).
std::string ssh_wrapper_script(std::string_view ssh_command, std::string_view control_folder = {},
                               std::string_view notes_folder = {});

// Whether the shared logins' sockets can be in `folder`: FOLDER/%C (ssh's
// %C is 40 characters) with ssh's temporary suffix (17) fits a socket's path
// (107 bytes).
bool has_room_for_sockets(std::string_view folder);

// ---------------------------------------------------------------------------
// The groups in the batch's temporary folder.

// The groups of copies: consecutive products to run (in `seqs` order)
// whose tables are in the same folder, at most `size` a group.
struct CopiedGroup {
    std::string tables_folder;
    std::vector<std::uint64_t> seqs;
};
std::vector<CopiedGroup> copied_groups(const std::vector<Job>& jobs, const std::vector<std::uint64_t>& seqs,
                                       std::size_t size);

// The name of the group's folder on the host, which tells the job folder
// that holds it as the batch's: ".quelmark-batch.MARK", or
// ".quelmark-batch-group.MARK" when the tables' folder has that last part.
std::string copied_group_name(std::string_view tables_folder, std::string_view mark);

// The two arguments of copied group K in `stage`: GROUP, STAGE/K/./NAME,
// and DEST, the tables' folder with "/./" before its last part (GNU
// parallel's marks of the part that goes to the host and comes back).
std::string copied_group_argument(const std::string& stage, std::size_t k, std::string_view tables_folder,
                                  std::string_view mark);
std::string copied_dest_argument(std::string_view tables_folder);

// Makes a temporary folder of the batch of `joblog`,
// quelmark-batch.MARK.XXXXXX, under $TMPDIR (else /tmp; /tmp alone with
// `in_tmp`), by a path that needs no quoting, holding the file `joblog`
// (the job log's path) and, when `hosts` is not empty, the file `hosts`
// (each host followed by a NUL). False with a message (nothing left).
bool make_stage_folder(std::string& folder, const std::string& joblog, const std::vector<std::string>& hosts,
                       bool in_tmp, std::string& problem);

// Writes group K of copies into `stage`: STAGE/K/NAME/pairs and a link in
// STAGE/K/NAME/in/ to each product, and appends its GROUP NUL DEST NUL to
// `groups`. False with a message.
bool stage_copied_group(const std::string& stage, std::size_t k, const std::vector<Job>& jobs, const CopiedGroup& group,
                        std::string_view mark, std::string& groups, std::string& problem);

// ---------------------------------------------------------------------------
// Clean-up names.

// Whether `entry` (a name in a tables' folder) is rsync's temporary file
// for the table named `table`: "." NAME "." and six letters or digits,
// NAME being `table` or the start of it that rsync keeps of a long one.
bool is_rsync_partial(std::string_view entry, std::string_view table);

// The prefix of GNU parallel's job folders (under ~/.parallel/tmp) of the
// run of GNU parallel `pid` on this machine named `host`: "HOST-PID-".
std::string job_folder_prefix(std::string_view host, pid_t pid);

// The argument vector of the clean-up on the other hosts: removes every job
// folder of the batch of `mark` (~/.parallel/tmp/JOB holding the group's
// folder .quelmark-batch.MARK or .quelmark-batch-group.MARK), every empty job
// folder (HOST-PID-N: one whose job was killed before its group's folder
// came, or one whose copy is still to come, which rsync makes again), then
// ~/.parallel/tmp and ~/.parallel when they are empty. The mark travels as
// an argument.
std::vector<std::string> host_clean_up_arguments(const std::string& parallel, const std::vector<std::string>& others,
                                                 const std::string& mark);

// Removes what batches of the job log `joblog` (absolute) that were killed
// outright left: their temporary folders here (quelmark-batch.MARK.* in
// $TMPDIR and /tmp, of this user, whose file `joblog` names this job log or
// that have none) and their job folders on the hosts that those name, with
// GNU parallel found on `path_variable` and ssh as PARALLEL_SSH says. The
// caller holds the job log's lock: no live batch has its mark. A folder
// whose hosts could not be cleaned is kept, for a later batch to try again.
// Messages for what could not be removed.
std::vector<std::string> remove_killed_batch_leftovers(const std::string& joblog, std::string_view path_variable);

// ---------------------------------------------------------------------------
// Jobs whose host could not be reached.

// One line of GNU parallel's job log: the job's number, its host (as -S
// gives it), its exit value and its command, with GNU parallel's NULs for
// line feeds. False when `line` is not one (the header, a torn line).
struct JoblogLine {
    std::uint64_t seq = 0;
    std::string host;
    int exit_value = 0;
    std::string command;
};
bool parse_joblog_line(std::string_view line, JoblogLine& out);

// The words of a command as GNU parallel quotes them in its job log: words
// between blanks, each made of plain characters, '...' (taken as they are),
// "..." (where a backslash keeps the next of \ " $ `) and \X (X kept); a
// NUL stands for a line feed. False when a quote is not closed.
bool shell_words(std::string_view command, std::vector<std::string>& words);

// ---------------------------------------------------------------------------
// Tables that come back.

// What tells a file from a later one at the same path. A file that comes
// back from a host is new: a new inode, or one whose number was used again
// (rsync may remove the old entry first) with a later birth time, or a
// later change time where the file system keeps no birth time.
struct FileState {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool has_birth = false;
    std::int64_t birth_s = 0, change_s = 0;
    std::uint32_t birth_ns = 0, change_ns = 0;
};

// The state of the entry at `path` (a symbolic link itself, not followed).
FileState file_state(const std::string& path);

// Whether two states are of the same file.
bool same_file(const FileState&, const FileState&);

// ---------------------------------------------------------------------------
// A run.

struct ParallelRequest {
    const std::vector<Job>* jobs = nullptr;  // the batch's jobs
    std::vector<std::uint64_t> seqs;         // the products to run, ascending
    BatchOptions options;                    // runner, quelmark, strict, hosts, shared, jobs, env
    std::string joblog;                      // absolute
    std::string parallel;                    // GNU parallel's path (find_gnu_parallel)
    std::size_t cores = 1;                   // this machine's cores, for the group size
};

// Runs the groups of `request` with GNU parallel and returns when it has
// ended: the mirror of run_local. It starts GNU parallel (a message when it
// cannot, and nothing runs), records the products that cannot run, takes
// the runners' records and messages as they come (ParallelRun::read_streams;
// each result settled by the run before `collector` keeps it) and passes
// every stop signal (signals.h) on; then waits for GNU parallel, records
// the products whose host could not be reached, cleans up here and on the
// hosts, and says a stop.
void run_parallel(const ParallelRequest& request, Collector& collector);

// GNU parallel's standard error as it comes, `bytes` after `pending` (the
// torn line kept from before): the whole lines to show, and with `end` the
// rest too. Its own notices ("parallel: ...") are left out when `stopping`:
// they speak of the signals the run sent it, not of the batch.
std::string lines_to_show(std::string& pending, std::string_view bytes, bool end, bool stopping);

// What takes a run's two streams (ParallelRun::read_streams): the runners'
// records as they come, false when the stream's further bytes must not be
// taken; and their messages, whole lines, the last one with `end` (which
// may lack its line feed).
struct StreamTakers {
    std::function<bool(std::string_view bytes)> records;
    std::function<void(std::string_view lines, bool end)> messages;
};

class ParallelRun {
public:
    ParallelRun() = default;
    ParallelRun(const ParallelRun&) = delete;
    ParallelRun& operator=(const ParallelRun&) = delete;
    ~ParallelRun();  // kills and reaps a GNU parallel still running, cleans up

    // Makes the temporary folder and the groups, notes the tables as they
    // are and removes rsync's leftovers of earlier runs (copies), writes the
    // ssh that GNU parallel runs for the other hosts (ssh_wrapper_script:
    // shared logins, the messages of failed ones), and starts GNU parallel
    // in its own process group (a terminal's Ctrl-C reaches this program
    // alone, which stops the run), its standard output and error on pipes
    // (read_streams()), and SIGINT for it when this program is gone (call
    // from the main thread). False with a message when it could not start
    // (nothing ran).
    bool start(const ParallelRequest&, std::string& problem);

    // Reads GNU parallel's standard output, where the runners' records come
    // (each group's when it ends), and its standard error, where their
    // messages come, until both end (GNU parallel has ended), and hands
    // them to `takers`: the messages a line at a time, without GNU
    // parallel's own notices once the run is stopping (lines_to_show).
    // Every stop signal caught (signals.h) is passed on (stop()) as it
    // comes.
    void read_streams(const StreamTakers& takers);

    // Products that cannot run (with copies: tables' folder / or one where
    // nothing can be made): a failure each, to be recorded as it is; they
    // are not conversions that ran.
    const std::vector<Result>& refused() const { return refused_; }

    // Every result, before it is kept. With copies, a `converted` result
    // whose table did not come back from its host (missing, not a regular
    // file, or still the file that was there before) becomes an error "the
    // table did not come back from the host" (changed: the caller shows it
    // as a runner's message), unless the run is being stopped: then the
    // stop cut the copy back, and the product counts as not run (dropped:
    // not kept).
    Settled settle(Result&);

    // After wait(), unless the run was stopped: a failure for each product
    // without a result whose job failed because ssh could not reach its
    // host (exit status 255), naming the host and ssh's own message, to be
    // recorded as it is (they are not conversions that ran).
    std::vector<Result> unreached() const;

    // Stops the run: GNU parallel starts no new group, and every running
    // group's process group gets `signal`. Their records still come.
    void stop(int signal);

    // Waits for GNU parallel to end (call after read_streams());
    // its wait status, or -1 with errno.
    int wait();

    // Removes the temporary folders, rsync's partial files of the run's
    // tables, and GNU parallel's job folders here and (by the batch's mark)
    // on the other hosts (there only when the run was stopped or GNU
    // parallel did not end well: it removes them itself otherwise).
    // Messages for what could not be removed.
    std::vector<std::string> clean_up();

private:
    // Whether a job's folder may be left on the other hosts.
    bool hosts_may_hold_job_folders() const;

    // Removes rsync's temporary files of the run's tables (copies).
    void remove_partial_files(std::vector<std::string>* problems = nullptr) const;

    const std::vector<Job>* jobs_ = nullptr;
    std::vector<std::uint64_t> seqs_;
    std::string parallel_;
    std::string joblog_, mark_;
    HostList hosts_;
    bool copies_ = false;
    std::string stage_;
    std::string sockets_;                             // the shared logins' own folder, when not stage_
    std::vector<std::vector<std::uint64_t>> groups_;  // copies: the products of job K at K - 1
    std::vector<bool> recorded_;                      // by seq - 1: a result came
    off_t joblog_start_ = -1;                         // the job log's size before GNU parallel started
    std::vector<std::string> environment_;
    std::vector<Result> refused_;
    std::vector<FileState> before_;  // the tables before the run, by seq - 1 (copies)
    int output_fd_ = -1;
    int error_fd_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    std::atomic<bool> stopping_{false};
    bool reaped_ = false;
    bool cleaned_ = false;
};

}  // namespace qmb
