// The job runner's private folders: their names, making and locking them,
// removing them, and the removal of the folders of runs that are over.
#include "batch/private_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "batch/names.h"
#include "batch/paths.h"
#include "batch/system.h"

namespace qmb {
namespace {

// This process's start time (field 22 of /proc/self/stat); 0 when it cannot
// be read: the name is for humans, the lock says whether the run is alive.
unsigned long long start_time()
{
    return process_stat_field("self", 22);
}

std::string host_part()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string host = name;
    for (char& c : host) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!plain) c = '_';
    }
    return host;
}

// .quelmark-batch.PID.START.HOST
const std::string& run_name()
{
    static const std::string name = std::string(private_folder_prefix) + std::to_string(getpid()) + "." +
        std::to_string(start_time()) + "." + host_part();
    return name;
}

// 16 hexadecimal digits, different for each call.
std::string random_part()
{
    static std::uint64_t calls = 0;
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        bits = (std::uint64_t(now.tv_sec) << 32) ^ std::uint64_t(now.tv_nsec) ^ (std::uint64_t(getpid()) << 20);
    }
    bits ^= ++calls;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

std::string temporary_name()
{
    return std::string(private_folder_prefix) + "new." + random_part();
}

// Skips the decimal digits at the start of `text`; false when there are none.
bool skip_number(std::string_view& text)
{
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    text.remove_prefix(digits);
    return digits > 0;
}

enum class Kind { other, temporary, run };

// A temporary folder's name (.quelmark-batch.new.*), a run's
// (.quelmark-batch.PID.START.*), or neither.
Kind kind_of(std::string_view name)
{
    if (!name.starts_with(private_folder_prefix)) return Kind::other;
    name.remove_prefix(private_folder_prefix.size());
    if (name.starts_with("new.") && name.size() > 4) return Kind::temporary;
    if (!skip_number(name) || !name.starts_with('.')) return Kind::other;
    name.remove_prefix(1);
    if (!skip_number(name) || !name.starts_with('.')) return Kind::other;
    return name.size() > 1 ? Kind::run : Kind::other;
}

// Makes every missing folder of `path`, its last part included; the first
// error other than EEXIST, or 0.
int make_folders(const std::string& path)
{
    int first_error = 0;
    const auto make = [&](const std::string& folder) {
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST && first_error == 0) first_error = errno;
    };
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        make(path.substr(0, slash));
    make(path);
    return first_error;
}

// Whether the run of the private folder open as `folder` is over: the lock
// of its lock file can be taken, or it has none. A run locks only the lock
// file it made in its own new folder, so once the lock could be taken no run
// takes it again, and it is let go at once.
bool run_is_over(int folder)
{
    const int lock =
        ::openat(folder, private_folder_lock.data(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (lock < 0) return errno == ENOENT;
    const bool over = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    ::close(lock);
    return over;
}

// Removes the run's folder `name` of `dirfd` when its run is over. The
// folder judged is the one emptied, through its descriptor; its name is
// then removed only if empty, which a live run's folder never is (it holds
// its lock file). False with errno when it could not be removed.
bool remove_if_over(int dirfd, const std::string& name)
{
    const int folder = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return true;  // gone meanwhile, or not to be judged
    if (!run_is_over(folder)) {
        ::close(folder);
        return true;
    }
    const bool emptied = empty_folder(folder);
    const int error = errno;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (!emptied) errno = error;
    return false;
}

}  // namespace

std::vector<std::string> remove_dead_private_folders(const std::string& folder)
{
    std::vector<std::string> problems;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) problems.push_back("cannot read " + shown_name(folder) + ": " + std::strerror(errno));
        return problems;
    }
    std::vector<std::string> names;
    if (!entry_names(fd, names)) {
        problems.push_back("cannot read " + shown_name(folder) + ": " + std::strerror(errno));
        ::close(fd);
        return problems;
    }
    std::vector<std::string> temporary, runs;
    for (std::string& name : names) {
        const Kind kind = kind_of(name);
        if (kind == Kind::other) continue;
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        (kind == Kind::temporary ? temporary : runs).push_back(std::move(name));
    }
    const auto failed = [&](const std::string& name) {
        problems.push_back("cannot remove " + shown_name(joined(folder, name)) + ": " + std::strerror(errno));
    };
    // A temporary folder is taken by renaming it: from then on no run can
    // give it its name.
    for (const std::string& name : temporary) {
        const std::string taken = temporary_name();
        if (::renameat(fd, name.c_str(), fd, taken.c_str()) != 0) {
            if (errno != ENOENT) failed(name);
        } else if (!remove_tree(fd, taken)) {
            failed(taken);
        }
    }
    for (const std::string& name : runs)
        if (!remove_if_over(fd, name)) failed(name);
    ::close(fd);
    return problems;
}

OpenFolder::~OpenFolder()
{
    close();
}

bool OpenFolder::open(const std::string& path)
{
    if (fd_ >= 0 && path == path_) return true;
    close();
    // O_PATH: a folder that may be written but not listed serves as well.
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        const int make_error = make_folders(path);
        fd = ::open(path.c_str(), flags);
        if (fd < 0 && make_error != 0) errno = make_error;
    }
    if (fd < 0) return false;
    fd_ = fd;
    path_ = path;
    return true;
}

void OpenFolder::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
}

PrivateFolder::~PrivateFolder()
{
    close();
}

void PrivateFolder::close()
{
    // The lock goes first: on NFS a lock file still open could not be removed.
    if (lock_ >= 0) ::close(lock_);
    if (fd_ >= 0) ::close(fd_);
    lock_ = fd_ = -1;
}

bool PrivateFolder::enter(const std::string& parent, std::string& problem)
{
    if (fd_ >= 0) return parent == parent_.path();
    const auto failed = [&](const std::string& why) {
        problem = "cannot make a folder in " + shown_name(parent) + ": " + why;
        parent_.close();
        return false;
    };
    if (!parent_.open(parent)) return failed(std::strerror(errno));
    // A later batch may take a temporary folder before it has its name;
    // another is made then.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string temporary = temporary_name();
        if (::mkdirat(parent_.fd(), temporary.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return failed(std::strerror(errno));
        }
        if (lock_and_name(temporary)) return true;
        if (errno != ENOENT) return failed(std::strerror(errno));
    }
    return failed("its temporary folders were taken by other batches");
}

// Makes the lock file in the new folder `temporary`, locks it and gives the
// folder its name. False with errno on failure, the temporary folder
// removed; ENOENT when another batch took it.
bool PrivateFolder::lock_and_name(const std::string& temporary)
{
    const int parent = parent_.fd();
    fd_ = ::openat(parent, temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0)
        lock_ = ::openat(fd_, private_folder_lock.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool named = lock_ >= 0 && (::flock(lock_, LOCK_EX | LOCK_NB) == 0 || errno == ENOLCK || errno == EOPNOTSUPP);
    if (named) {
        // A folder of the run's name may be there: one whose removal failed,
        // or one of a namesake run in another PID namespace.
        for (int n = 0; n < 100; ++n) {
            name_ = n == 0 ? run_name() : run_name() + "." + std::to_string(n);
            named = ::renameat(parent, temporary.c_str(), parent, name_.c_str()) == 0;
            if (named || (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR)) break;
        }
    }
    if (named) return true;
    const int error = errno;
    close();
    if (error != ENOENT) remove_tree(parent, temporary);
    errno = error;
    return false;
}

bool PrivateFolder::in(const std::string& parent) const
{
    return fd_ >= 0 && parent == parent_.path();
}

std::string PrivateFolder::path() const
{
    return joined(parent_.path(), name_);
}

bool PrivateFolder::remove(std::string& problem)
{
    if (fd_ < 0) return true;
    close();
    const bool removed = remove_tree(parent_.fd(), name_);
    if (!removed) problem = "cannot remove " + shown_name(path()) + ": " + std::strerror(errno);
    parent_.close();
    return removed;
}

}  // namespace qmb
