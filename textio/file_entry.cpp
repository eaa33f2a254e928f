/*
 * Turns stat results into FileEntry values and answers three questions about a name: which entry
 * it denotes (an empty regular file is created when it is missing), whether two entries are one
 * regular file, and whether a file lacks every write bit. Failures other than a missing name go to
 * fail_system_call with the unit.
 */
#include "textio/file_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runctl/report.h"
#include "sys/file_calls.h"

namespace qm {
namespace {

FileEntry entry_of(const struct stat& st)
{
    FileEntry entry;
    entry.kind = S_ISREG(st.st_mode) ? EntryKind::regular
        : S_ISDIR(st.st_mode)        ? EntryKind::directory
                                     : EntryKind::other;
    entry.size = st.st_size;
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
    return entry;
}

}  // namespace

FileEntry look_up_or_create(const std::string& name, int unit)
{
    struct stat st;
    if (stat_file(name.c_str(), &st) == 0) return entry_of(st);
    if (errno != ENOENT) fail_system_call(unit, "stat", errno);
    // Without O_TRUNC, a file created by someone else since the stat keeps its contents.
    const int fd = open_file(name.c_str(), O_WRONLY | O_CREAT, new_file_mode);
    if (fd < 0) fail_system_call(unit, "open", errno);
    const int status_result = fstat_file(fd, &st);
    // Saved because close may overwrite errno; the descriptor is closed before an fstat failure is
    // reported.
    const int status_error = errno;
    if (close_file(fd) != 0) fail_system_call(unit, "close", errno);
    if (status_result != 0) fail_system_call(unit, "fstat", status_error);
    return entry_of(st);
}

bool same_regular_file(const FileEntry& a, const FileEntry& b)
{
    // Kinds other than regular never match, even with equal device and inode.
    return a.kind == EntryKind::regular && b.kind == EntryKind::regular && a.device == b.device && a.inode == b.inode;
}

bool has_read_only_attribute(const std::string& name, int unit)
{
    struct stat st;
    if (stat_file(name.c_str(), &st) != 0) {
        if (errno != ENOENT) fail_system_call(unit, "stat", errno);
        return false;  // vanished: the open makes it again
    }
    // Mode 0444 gives true; 0644 gives false.
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace qm
