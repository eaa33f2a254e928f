// System calls on files, made again when a signal interrupts them.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace qm {

inline int open_file(const char* name, int flags, mode_t mode = 0)
{
    int fd;
    do fd = ::open(name, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A close that a signal interrupts has still released the descriptor on
// Linux; calling it again could close a file opened meanwhile, so the
// interruption counts as a completed close.
inline int close_file(int fd)
{
    return ::close(fd) == 0 || errno == EINTR ? 0 : -1;
}

inline int truncate_file(int fd, off_t length)
{
    int result;
    do result = ::ftruncate(fd, length);
    while (result != 0 && errno == EINTR);
    return result;
}

// Waits for an exclusive advisory lock on the file.
inline int lock_file(int fd)
{
    int result;
    do result = ::flock(fd, LOCK_EX);
    while (result != 0 && errno == EINTR);
    return result;
}

// Writes every byte it can, writing again after an interruption or a short
// write, and returns how many were written: fewer than all when the system
// takes no more, with errno set (a write of nothing is taken as EIO).
inline std::size_t write_until_refused(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            break;
        }
        done += std::size_t(n);
    }
    return done;
}

// Writes every byte as above; false with errno set when the system takes no
// more.
inline bool write_all(int fd, std::string_view bytes)
{
    return write_until_refused(fd, bytes) == bytes.size();
}

inline int sync_file(int fd)
{
    int result;
    do result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    return result;
}

inline ssize_t read_some(int fd, void* buffer, std::size_t count)
{
    ssize_t n;
    do n = ::read(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n;
}

inline off_t seek_file(int fd, off_t offset, int whence)
{
    off_t at;
    do at = ::lseek(fd, offset, whence);
    while (at < 0 && errno == EINTR);
    return at;
}

inline int stat_file(const char* name, struct stat* status)
{
    int result;
    do result = ::stat(name, status);
    while (result != 0 && errno == EINTR);
    return result;
}

// stat of `name` in the folder open as `folder`, following a last link.
inline int stat_at(int folder, const char* name, struct stat* status)
{
    int result;
    do result = ::fstatat(folder, name, status, 0);
    while (result != 0 && errno == EINTR);
    return result;
}

inline int fstat_file(int fd, struct stat* status)
{
    int result;
    do result = ::fstat(fd, status);
    while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace qm
