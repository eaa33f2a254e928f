// The quick look of --update at its previous state, a piece at a time.
#include "batch/previous.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "batch/decimal.h"
#include "batch/record.h"
#include "batch/update.h"
#include "sys/file_calls.h"

namespace qmb {

// recorded_ is indexed by seq, which runs from 1, so slot 0 stays unused and the vector has one
// more slot than there are jobs.
UnchangedState::UnchangedState(const BatchOptions& options, const std::vector<Job>& jobs, const Seen& seen,
                               std::uint64_t settings)
    : options_(options), jobs_(jobs), seen_(seen), settings_(settings), recorded_(jobs.size() + 1, false)
{
    // With no jobs the state can never match, so finish returns false.
    if (jobs.empty()) stage_ = Stage::differs;
}

// Drops the pending bytes and returns false, so each caller can return its result; once the stage
// is differs, take reads nothing more.
bool UnchangedState::differ()
{
    stage_ = Stage::differs;
    pending_.clear();
    pending_.shrink_to_fit();
    return false;
}

bool UnchangedState::take(std::string_view bytes)
{
    while (!bytes.empty() && stage_ != Stage::differs) {
        if (stage_ == Stage::jobs) {
            bytes.remove_prefix(take_jobs(bytes));
            continue;
        }
        if (stage_ == Stage::records) {
            pending_.append(bytes);
            return take_records(false);
        }
        // The header and the options are taken whole.
        const std::size_t wanted = stage_ == Stage::header ? max_state_first_line : options_length_;
        // Takes only what completes the wanted length; the inner min stops the subtraction from
        // wrapping. For example, wanted 100 with 10 pending takes at most 90 bytes.
        const std::size_t n = std::min(bytes.size(), wanted - std::min(wanted, pending_.size()));
        pending_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (stage_ == Stage::header) {
            if (pending_.find('\n') == std::string::npos) {
                // A first line with no newline within max_state_first_line bytes is never a
                // header.
                if (pending_.size() >= max_state_first_line) return differ();
                continue;
            }
            // What follows the first line belongs to the options.
            const std::size_t after = pending_.find('\n') + 1;
            const std::string rest = pending_.substr(after);
            pending_.resize(after);
            if (!take_header()) return false;
            // The bytes after the newline go through take again, now at the options stage.
            if (!rest.empty() && !take(rest)) return false;
            continue;
        }
        // The options are decoded only once exactly options_length_ bytes are pending.
        if (pending_.size() == options_length_ && !take_options()) return false;
    }
    return stage_ != Stage::differs;
}

bool UnchangedState::take_header()
{
    // The line without its newline.
    const std::string_view line = std::string_view(pending_).substr(0, pending_.size() - 1);
    if (!line.starts_with(state_magic)) return differ();
    const std::string_view lengths = line.substr(state_magic.size());
    const std::size_t blank = lengths.find(' ');
    std::size_t jobs_length = 0;
    // After the magic the line holds the options length and the jobs length, as decimals split by
    // one blank.
    if (blank == std::string_view::npos || !parse_decimal(lengths.substr(0, blank), options_length_) ||
        !parse_decimal(lengths.substr(blank + 1), jobs_length))
        return differ();
    // The jobs' bytes are compared as they come: only their length first.
    std::size_t expected = 0;
    // Each job is its product, a NUL, its table and a NUL: product "a.q" and table "a.t" give 3 +
    // 3 + 2 = 8.
    for (const Job& job : jobs_) expected += job.product.size() + job.table.size() + 2;
    if (jobs_length != expected) return differ();
    pending_.clear();
    stage_ = Stage::options;
    // Empty options get no bytes, so they are decoded here at once.
    return options_length_ > 0 || take_options();
}

bool UnchangedState::take_options()
{
    BatchOptions before;
    // A non-empty answer from decode_options, or options other than those planned now, means the
    // state differs.
    if (!decode_options(pending_, before).empty() || before != options_) return differ();
    pending_.clear();
    pending_.shrink_to_fit();
    stage_ = Stage::jobs;
    return true;
}

std::size_t UnchangedState::take_jobs(std::string_view bytes)
{
    std::size_t taken = 0;
    while (taken < bytes.size() && stage_ == Stage::jobs) {
        // field_ 0 is the product and 1 the table; at_ equal to the field's size stands at its
        // NUL.
        const std::string& field = field_ == 0 ? jobs_[job_].product : jobs_[job_].table;
        // The field's bytes, then its NUL.
        const std::size_t n = std::min(bytes.size() - taken, field.size() + 1 - at_);
        // The part of n that falls in the field's text; anything past it must be the NUL. With
        // field "ab", at_ 1 and 5 bytes left, n is 2 and of_field is 1: "b" is compared, then the
        // NUL.
        const std::size_t of_field = std::min(n, field.size() - std::min(field.size(), at_));
        if (bytes.compare(taken, of_field, field, at_, of_field) != 0 ||
            (of_field < n && bytes[taken + of_field] != '\0')) {
            differ();
            // All the bytes count as taken, so take's loop stops.
            return bytes.size();
        }
        taken += n;
        at_ += n;
        // The piece ended inside this field; the next piece goes on from at_.
        if (at_ < field.size() + 1) break;
        at_ = 0;
        if (++field_ == 2) {
            field_ = 0;
            if (++job_ == jobs_.size()) stage_ = Stage::records;
        }
    }
    return taken;
}

bool UnchangedState::take_records(bool last)
{
    std::vector<Result> results;
    std::size_t consumed = 0;
    // pending_ may end inside a record; only the consumed bytes are checked and erased, and the
    // rest waits for the next piece.
    if (!decode_results(pending_, results, &consumed)) return differ();
    // A converted record whose bytes end with those taken so far may still
    // get its proof line from the next bytes: it waits for them.
    if (!last && consumed == pending_.size() && !results.empty() && !results.back().proof) {
        consumed -= encode_result(results.back()).size();
        results.pop_back();
    }
    for (const Result& r : results) {
        // A seq out of range, or a second record of the same job, means the state differs.
        if (r.seq < 1 || r.seq > jobs_.size() || recorded_[r.seq]) return differ();
        const std::size_t i = r.seq - 1;
        if (r.name != jobs_[i].product || r.outcome != Outcome::converted || !r.proof ||
            !proof_holds(*r.proof, seen_(jobs_[i].product), seen_(jobs_[i].table), settings_))
            return differ();
        recorded_[r.seq] = true;
        ++records_;
    }
    pending_.erase(0, consumed);
    return true;
}

bool UnchangedState::finish()
{
    // With last set, no record is held back for a proof line still to come.
    if (stage_ != Stage::records || !take_records(true)) return false;
    // Duplicates are already refused, so the count equals the number of jobs only when each job
    // has its record.
    return records_ == jobs_.size();
}

bool state_unchanged(const std::string& joblog, const BatchOptions& options, const std::vector<Job>& jobs,
                     std::uint64_t settings)
{
    const std::string path = state_path(joblog);
    // O_NOFOLLOW refuses a link; O_NONBLOCK keeps the open from waiting on a FIFO, which the
    // S_ISREG test then refuses.
    const int fd = qm::open_file(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    FolderLookUp folders;
    const Seen seen = seen_in(folders);
    UnchangedState check(options, jobs, seen, settings);
    bool going = qm::fstat_file(fd, &status) == 0 && S_ISREG(status.st_mode);
    std::string buffer(std::size_t(1) << 16, '\0');
    ssize_t n = 0;
    while (going && (n = qm::read_some(fd, buffer.data(), buffer.size())) > 0)
        going = check.take({buffer.data(), std::size_t(n)});
    qm::close_file(fd);
    // n == 0 requires the end of the file; a read error leaves n negative.
    return going && n == 0 && check.finish();
}

}  // namespace qmb
