// The job log's lock; the folders a new batch makes.
#include "batch/batch_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "batch/limits.h"
#include "batch/names.h"
#include "batch/programs.h"
#include "batch/system.h"
#include "sys/file_calls.h"

namespace qmb {


// Up to five rounds: each round that ends by retrying (a file made just now, one that appeared
// meanwhile, or a path that no longer names the locked file) starts over from the open, and every
// failure after a successful open releases the descriptor so no lock is left behind.
bool JoblogHold::hold(const std::string& path, const std::string& shown, std::string& problem)
{
    path_ = path;
    for (int attempt = 0; attempt < 5; ++attempt) {
        fd_ = qm::open_file(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) {
            // O_NOFOLLOW makes the open fail with ELOOP when the last part of the path is a
            // symbolic link.
            if (errno == ELOOP) {
                problem = shown_name(shown) + " is a symbolic link, not a job log of " + std::string(tool_name) +
                    ": nothing is written through it; give the batch another -o or --joblog";
                return false;
            }
            // A missing job log is made holding its header alone, so that no
            // other batch ever sees it empty.
            if (errno == ENOENT && create_whole_file(path, joblog_header)) {
                made_ = true;
                continue;
            }
            if (errno == EEXIST) continue;
            problem = system_message(errno == ENOENT ? "cannot write the job log" : "cannot open the job log", shown);
            return false;
        }
        struct stat held {
        }, now{};
        if (fstat(fd_, &held) != 0 || !S_ISREG(held.st_mode)) {
            problem = shown_name(shown) + " is not a job log of " + std::string(tool_name) +
                " (not a regular file): give the batch another -o or --joblog";
            release();
            return false;
        }
        // LOCK_NB refuses at once instead of waiting; busy_ keeps EWOULDBLOCK apart from other
        // lock failures for the caller.
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            busy_ = errno == EWOULDBLOCK;
            problem = errno == EWOULDBLOCK ? "another batch or retry is running on the job log " + shown_name(shown) +
                    ": wait for it to end, or give this batch another -o or --joblog"
                                           : system_message("cannot lock the job log", shown);
            release();
            return false;
        }
        if (!starts_with_header()) {
            problem = shown_name(shown) + " exists and is not a job log of " + std::string(tool_name) +
                ": give the batch another -o or --joblog";
            release();
            return false;
        }
        // The file locked must still be the one at the path.
        if (stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
            if (cut_torn_line()) return true;
            problem = system_message("cannot cut the torn last line of the job log", shown);
            release();
            return false;
        }
        // release also clears made_, so a file this hold made and then lost to a replacement is
        // not removed later by remove_if_made.
        release();
    }
    problem = "the job log " + shown_name(shown) + " keeps changing under this batch";
    return false;
}

// Keeps exactly the header's bytes, which hold already checked are the header.
bool JoblogHold::reset()  // NOLINT(readability-make-member-function-const): it empties the held job log
{
    return qm::truncate_file(fd_, off_t(joblog_header.size())) == 0;
}

void JoblogHold::release()
{
    // Closing the descriptor drops the flock with it.
    if (fd_ >= 0) qm::close_file(fd_);
    fd_ = -1;
    made_ = false;
}

void JoblogHold::remove_if_made()
{
    struct stat held {
    }, now{};
    // Unlinks only a file this hold made, still header-sized and still at the path, so a log that
    // gained lines or was replaced is left alone.
    if (fd_ >= 0 && made_ && qm::fstat_file(fd_, &held) == 0 && held.st_size == off_t(joblog_header.size()) &&
        stat(path_.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
        unlink(path_.c_str());
    release();
}

bool JoblogHold::starts_with_header() const
{
    std::string first(joblog_header.size(), '\0');
    // pread at offset 0 leaves the file offset unmoved; a file shorter than the header reads short
    // and fails.
    const ssize_t n = pread(fd_, first.data(), first.size(), 0);
    return n == ssize_t(first.size()) && first == joblog_header;
}

// The header ends in a line feed, so the held job log has one to cut back to.
bool JoblogHold::cut_torn_line()  // NOLINT(readability-make-member-function-const): it cuts the held job log
{
    struct stat held {};
    if (qm::fstat_file(fd_, &held) != 0) return false;
    char buffer[4096];
    // Scans back in 4096-byte chunks for the last line feed and truncates just after it. Example:
    // size 5000 with '\n' at offset 4996; the first chunk is 904..5000, the feed is found at at =
    // 4997, and truncating to 4997 drops the 3 torn bytes.
    for (off_t end = held.st_size; end > 0;) {
        const off_t start = std::max(off_t(0), end - off_t(sizeof buffer));
        const ssize_t n = pread(fd_, buffer, std::size_t(end - start), start);
        if (n != end - start) {
            // EIO gives the caller's message an errno; a failed pread keeps its own.
            if (n >= 0) errno = EIO;  // the job log shrank under the lock
            return false;
        }
        for (off_t at = end; at > start; --at)
            if (buffer[at - 1 - start] == '\n') return at == held.st_size || qm::truncate_file(fd_, at) == 0;
        end = start;
    }
    return true;
}

bool make_folders(const std::string& folder, std::vector<std::string>& made, std::string& problem)
{
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        problem = system_message("cannot make the folder", folder);
        return false;
    }
    const std::string parent = folder_part(folder);
    // Parents are made first, so `made` lists outermost first; recursion ends where folder_part
    // returns the folder itself.
    if (parent != folder && !make_folders(parent, made, problem)) return false;
    // A folder that appeared meanwhile (EEXIST) is not added to `made`, so it is never removed.
    if (mkdir(folder.c_str(), 0777) == 0) made.push_back(folder);
    else if (errno != EEXIST) {
        problem = system_message("cannot make the folder", folder);
        return false;
    }
    return true;
}

void remove_made_folders(const std::vector<std::string>& made)
{
    // rmdir fails on non-empty folders and the failure is ignored, so only empty ones go;
    // innermost first lets a parent emptied by its child go too.
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) rmdir(folder->c_str());
}

}  // namespace qmb
