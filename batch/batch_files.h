// A batch's job log FILE, held open under an exclusive lock for a batch's
// whole run (a torn last line cut back when it is taken; never opened
// through a symbolic link), and the folders a new batch makes, taken back
// when it is refused.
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
    // with its header alone when missing; a last line without its line feed
    // (an append cut short) is cut off. False with a message when it cannot
    // be made, opened or cut, is not a regular file that starts with the
    // header, or is held by another batch or retry (refused at once).
    bool hold(const std::string& path, const std::string& shown, std::string& problem);

    // Cuts the job log back to its header, for a new batch.
    bool reset();

    // The open job log (no O_APPEND: write at its end after a seek).
    int fd() const { return fd_; }

    void release();

    // For a refused new batch: removes the job log when this hold made it
    // and it still holds its header alone, then releases it.
    void remove_if_made();

    // Whether this hold made the job log.
    bool made() const { return made_; }

    // Whether the last hold failed because another batch or retry holds it.
    bool busy() const { return busy_; }

private:
    int fd_ = -1;
    std::string path_;
    bool made_ = false;  // this hold made the job log
    bool busy_ = false;

    bool starts_with_header() const;
    bool cut_torn_line();
};

// Makes `folder` (absolute) and its parents when missing, adding those it
// made to `made`, outermost first. False with a message.
bool make_folders(const std::string& folder, std::vector<std::string>& made, std::string& problem);

// Removes the folders of `made` (as make_folders left them) that are still
// empty, innermost first.
void remove_made_folders(const std::vector<std::string>& made);

}  // namespace qmb
