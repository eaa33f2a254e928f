// System calls on files, made again when a signal interrupts them.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace qm
