// A batch's files beside its job log FILE: the job log, held open under an
// exclusive lock for a batch's whole run, and the state files of a new
// batch (FILE.jobs, FILE.options, FILE.results), written whole under
// temporary names and renamed into place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "batch/state.h"

namespace qmb {

// The first line of a job log, as GNU parallel writes it.
inline constexpr std::string_view joblog_header =
    "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n";

// The job log, open and held with an exclusive lock (flock) until released.
class JoblogHold {
public:
    JoblogHold() = default;
    JoblogHold(const JoblogHold&) = delete;
    JoblogHold& operator=(const JoblogHold&) = delete;
    ~JoblogHold() { release(); }

    // Opens and locks the job log `path` (named `shown` in messages), made
    // with its header alone when missing. False with a message when it
    // cannot be made or opened, is not a regular file that starts with the
    // header, or is held by another batch or retry (refused at once).
    bool hold(const std::string& path, const std::string& shown, std::string& problem);

    // Cuts the job log back to its header, for a new batch.
    bool reset();

    // The open job log (no O_APPEND: write at its end after a seek).
    int fd() const { return fd_; }

    void release();

private:
    int fd_ = -1;

    bool starts_with_header() const;
};

// Writes a new batch's state files beside the held job log `joblog` (named
// `shown` in messages): its jobs, its options and results without a record,
// each whole under its temporary name before any is renamed into place, so
// that a failure leaves the previous batch's files as they were; then cuts
// the job log back to its header. False with a message (no temporary left).
bool write_new_batch(const std::string& joblog, const std::string& shown, JoblogHold& hold,
                     const std::vector<Job>& jobs, const BatchOptions& options, std::string& problem);

// Makes `folder` (absolute) and its parents when missing. False with a
// message.
bool make_folders(const std::string& folder, std::string& problem);

}  // namespace qmb
