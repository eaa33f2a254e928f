// The listing of a batch's products: names taken as bytes, folders read
// once with their entries' types, and every entry left out reported.
#include "batch/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "batch/clash.h"
#include "batch/limits.h"
#include "batch/names.h"
#include "batch/paths.h"
#include "batch/signals.h"
#include "sys/file_calls.h"

namespace qmb {

namespace {

// Why a folder's entry is not a product (or not one more product).
enum Reason { own_file, hidden, table, job_log, not_matching, subfolder, taken_already, reason_count };

// Callers skip zero counts, so only "1 product" or "3 products" forms appear.
std::string counted(std::size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The length test comes first, so memcmp never reads before `name`.
bool ends_with(const char* name, std::size_t length, std::string_view suffix)
{
    return length >= suffix.size() && std::memcmp(name + length - suffix.size(), suffix.data(), suffix.size()) == 0;
}

// Lister is built once per request and take() is called once; it moves the listing out. folders_
// caches resolved folders, products_ holds the products already added, and folders_listed_ holds
// the real paths of folders already read.
class Lister {
public:
    explicit Lister(const ListingRequest& request) : request_(request)
    {
        std::string last;
        split_path(request.joblog, joblog_folder_, last);
        // Files in the job log's folder named as the job log, or starting with its name and a dot
        // (a log "run.log" and "run.log.1"), count as this batch's own.
        own_prefix_ = last + ".";
        joblog_name_ = last;
    }

    Listing take()
    {
        // A stop is noticed between names as well as between a folder's entries; everything taken
        // until then stays in the listing.
        for (const std::string& name : request_.names) {
            if (stopped()) break;
            take_name(name);
        }
        return std::move(listing_);
    }

private:
    const ListingRequest& request_;
    Listing listing_;
    std::string joblog_folder_, joblog_name_, own_prefix_;
    // A folder as named (the part of a name before its last slash) and its
    // absolute path, or empty when it cannot be resolved.
    std::unordered_map<std::string, std::string> folders_;
    std::unordered_set<std::string> products_;
    std::unordered_set<std::string> folders_listed_;
    std::size_t since_check_ = 0;

    // stop_signal is asked only on every 1024th call. This keeps its cost off each entry, and a
    // stop is seen within 1024 entries or names.
    bool stopped()
    {
        if (++since_check_ >= 1024) {
            since_check_ = 0;
            listing_.stopped_by = stop_signal();
        }
        return listing_.stopped_by != 0;
    }

    // The absolute path of the folder named `folder`, once per folder.
    const std::string* resolved(const std::string& folder, std::string& error)
    {
        // Failures are cached too, as an empty path. Only the first attempt sets errno's text, so
        // later names in the same folder get the generic "cannot be resolved".
        auto [at, added] = folders_.try_emplace(folder);
        if (added) {
            if (char* real = realpath(folder.c_str(), nullptr)) {
                at->second = real;
                std::free(real);
            } else {
                error = std::strerror(errno);
            }
        }
        if (at->second.empty()) {
            if (error.empty()) error = "cannot be resolved";
            return nullptr;
        }
        return &at->second;
    }

    // A named entry that the batch does not take, and why.
    void not_taken(const std::string& as_named, const std::string& why)
    {
        listing_.notes.push_back(shown_name(as_named) + ": not taken: " + why);
    }

    // Adds the product `file` of `folder`; false when the batch has it
    // already.
    bool add(const std::string& folder, const std::string& file)
    {
        std::string product = joined(folder, file);
        // One name cannot give a product twice: a folder's entries are
        // distinct.
        if (request_.names.size() > 1 && !products_.insert(product).second) return false;
        // The table goes beside the product, or into tables_folder when one is given, with ".txt"
        // added: "x.bin" gives "x.bin.txt".
        std::string table = joined(request_.tables_folder.empty() ? folder : request_.tables_folder, file + ".txt");
        listing_.jobs.push_back(Job{std::move(product), std::move(table)});
        return true;
    }

    void take_name(const std::string& name)
    {
        if (name.empty()) {
            listing_.problems.push_back("no such product or folder: an empty name");
            return;
        }
        struct stat st {};
        if (lstat(name.c_str(), &st) != 0) {
            // ENOENT and ENOTDIR mean the name does not exist. Other errors, such as EACCES, are
            // reported with their text.
            if (errno == ENOENT || errno == ENOTDIR)
                listing_.problems.push_back("no such product or folder: " + shown_name(name));
            else listing_.problems.push_back("cannot look at " + shown_name(name) + ": " + std::strerror(errno));
            return;
        }
        // lstat comes first, so a symlink to a folder is read as a folder. A symlink to anything
        // else, even a dangling one, goes on as a named product under its own name.
        if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            take_folder(name);
            return;
        }
        std::string folder, last, error;
        split_path(name, folder, last);
        // Only the folder part is resolved, so the product keeps its last part as named and a
        // symlinked product is not replaced by its target.
        if (const std::string* real = resolved(folder, error)) {
            if (!add(*real, last)) not_taken(name, "named again, converted once");
        } else {
            listing_.problems.push_back("cannot find the folder of " + shown_name(name) + ": " + error);
        }
    }

    // Whether `name` in `folder` is one of this batch's own files.
    bool own_file_name(const std::string& folder, const char* name) const
    {
        return folder == joblog_folder_ && (name == joblog_name_ || std::string_view(name).starts_with(own_prefix_));
    }

    // Why entry `name` of `folder` is left out by its name alone, or
    // reason_count when it is not.
    Reason reason_by_name(const std::string& folder, const char* name) const
    {
        const std::size_t length = std::strlen(name);
        if (own_file_name(folder, name)) return own_file;
        if (request_.match_given) {
            // When a pattern is given, it replaces the .txt and .joblog rules. fnmatch with flags
            // 0 lets '*' match a leading dot, so dot-names are refused by hand unless the pattern
            // itself starts with '.'.
            if (name[0] == '.' && request_.match[0] != '.') return hidden;
            return fnmatch(request_.match.c_str(), name, 0) == 0 ? reason_count : not_matching;
        }
        // The order of the tests picks the one reason counted: an own file that also ends in .txt
        // counts as an own file.
        if (name[0] == '.') return hidden;
        if (ends_with(name, length, ".txt")) return table;
        if (ends_with(name, length, ".joblog") || std::strstr(name, ".joblog.")) return job_log;
        return reason_count;
    }

    void take_folder(const std::string& name)
    {
        std::string error;
        std::string real;
        if (char* resolved_path = realpath(name.c_str(), nullptr)) {
            real = resolved_path;
            std::free(resolved_path);
        } else {
            listing_.problems.push_back("cannot find the folder " + shown_name(name) + ": " + std::strerror(errno));
            return;
        }
        // Folders are de-duplicated by real path, so "d", "./d" and a link to d are read once.
        if (!folders_listed_.insert(real).second) {
            not_taken(name, "folder named again, its products taken once");
            return;
        }
        DIR* dir = opendir(real.c_str());
        if (!dir) {
            listing_.problems.push_back("cannot read the folder " + shown_name(name) + ": " + std::strerror(errno));
            return;
        }
        std::size_t left_out[reason_count] = {};
        std::vector<std::string> names;
        // errno is reset before each readdir, so a null return with errno set is a read error and
        // a null return with 0 is the end of the folder.
        errno = 0;
        while (const dirent* entry = readdir(dir)) {
            if (stopped()) break;
            const char* entry_name = entry->d_name;
            if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0) continue;
            Reason reason = reason_by_name(real, entry_name);
            // The entry's type is looked up only for names the rules keep, since it may cost an
            // fstatat. Subfolders are never descended into.
            if (reason == reason_count && is_folder(dirfd(dir), *entry)) reason = subfolder;
            if (reason == reason_count) names.emplace_back(entry_name);
            else ++left_out[reason];
            errno = 0;
        }
        const int read_error = errno;
        closedir(dir);
        if (read_error) {
            listing_.problems.push_back("cannot read the folder " + shown_name(name) + ": " +
                                        std::strerror(read_error));
            return;
        }
        // std::string compares bytes, so the products come in byte order, whatever the locale or
        // readdir's order.
        std::sort(names.begin(), names.end());
        std::vector<Job>& jobs = listing_.jobs;
        // Growing to at least twice the capacity keeps many folders from each forcing a
        // reallocation to an exact size.
        if (jobs.size() + names.size() > jobs.capacity())
            jobs.reserve(std::max(jobs.size() + names.size(), 2 * jobs.capacity()));
        std::size_t taken = 0;
        for (const std::string& product : names) {
            if (add(real, product)) ++taken;
            else ++left_out[taken_already];
        }
        note_folder(name, taken, left_out);
    }

    // d_type is believed when the file system fills it in. A link or DT_UNKNOWN is checked with
    // fstatat, which follows links, so a link to a folder counts as a subfolder.
    static bool is_folder(int dir_fd, const dirent& entry)
    {
        if (entry.d_type == DT_DIR) return true;
        if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
        struct stat st {};
        return fstatat(dir_fd, entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }

    // Reasons appear in a fixed order and zero counts are dropped. With 3 taken, 2 hidden and 1
    // subfolder, the note is "d: 3 products; left out: 2 hidden, 1 folder". A folder that gave
    // products and left nothing out gets no note.
    void note_folder(const std::string& name, std::size_t taken, const std::size_t (&left_out)[reason_count])
    {
        std::string reasons;
        const auto add_reason = [&](Reason reason, const std::string& text) {
            if (left_out[reason] == 0) return;
            reasons += (reasons.empty() ? "" : ", ") + text;
        };
        add_reason(own_file, counted(left_out[own_file], "file of this batch", "files of this batch"));
        add_reason(hidden, counted(left_out[hidden], "hidden", "hidden"));
        add_reason(table, counted(left_out[table], "ending in .txt", "ending in .txt"));
        add_reason(job_log, counted(left_out[job_log], "job log file (.joblog)", "job log files (.joblog)"));
        add_reason(not_matching,
                   counted(left_out[not_matching], "not matching ", "not matching ") + shown_name(request_.match));
        add_reason(subfolder, counted(left_out[subfolder], "folder", "folders"));
        add_reason(taken_already, counted(left_out[taken_already], "already in the batch", "already in the batch"));
        if (taken == 0)
            not_taken(name, "a folder without products to add" + (reasons.empty() ? "" : "; left out: " + reasons));
        else if (!reasons.empty())
            listing_.notes.push_back(shown_name(name) + ": " + counted(taken, "product", "products") +
                                     "; left out: " + reasons);
    }
};

}  // namespace

Listing list_products(const ListingRequest& request)
{
    Lister lister(request);
    return lister.take();
}

// Names are appended to `names`, which is not cleared. "a\0b" gives "a" and "b", since a last name
// needs no NUL, and "a\0\0" also gives an empty name, which take_name reports. Empty input gives
// no names and succeeds.
bool read_name_list(const std::string& path, std::vector<std::string>& names, std::string& error)
{
    const bool from_stdin = path == "-";
    const int fd = from_stdin ? STDIN_FILENO : qm::open_file(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read the list " + shown_name(path) + ": " + std::strerror(errno);
        return false;
    }
    std::string bytes;
    char buffer[65536];
    // A pipe or a terminal may take its time, and a non-blocking standard
    // input (left so by another program) is waited for like any other.
    ssize_t n = 0;
    // EAGAIN and EWOULDBLOCK lead back to the wait. The loop ends at end of file, on another read
    // error, or when readable_unless_stopped returns false.
    while (readable_unless_stopped(fd)) {
        n = qm::read_some(fd, buffer, sizeof buffer);
        if (n > 0) bytes.append(buffer, std::size_t(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    // errno is kept before close_file can change it.
    const int read_error = errno;
    if (!from_stdin) qm::close_file(fd);
    const std::string shown = from_stdin ? std::string("standard input") : shown_name(path);
    // A stop is reported before any read error, since a read cut short by it is not a failure of
    // the list.
    if (stop_signal() != 0) {
        error = "stopped while reading the list " + shown;
        return false;
    }
    if (n < 0) {
        error = "cannot read the list " + shown + ": " + std::strerror(read_error);
        return false;
    }
    // Non-empty input without any NUL is refused, which catches a newline-separated list that
    // would otherwise read as one long name.
    if (!bytes.empty() && bytes.find('\0') == std::string::npos) {
        error = "the list " + shown + " holds no NUL byte: --files-from takes names each ended by a NUL byte " +
            "(as find -print0 writes them)";
        return false;
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t nul = bytes.find('\0', at);
        if (nul == std::string::npos) nul = bytes.size();
        names.emplace_back(bytes, at, nul - at);
        at = nul + 1;
    }
    return true;
}

}  // namespace qmb
