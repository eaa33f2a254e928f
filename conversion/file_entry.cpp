/*
 * Looks up a file's kind and size with stat, creating the file empty when stat fails, and tells
 * whether a file has no write permission bit set.
 */
#include "conversion/file_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runctl/report.h"

namespace qm {

FileEntry look_up_or_create(const std::string& name, int unit)
{
    FileEntry entry;
    struct stat st;
    if (stat(name.c_str(), &st) == 0) {
        entry.kind = S_ISREG(st.st_mode) ? EntryKind::regular : S_ISDIR(st.st_mode) ? EntryKind::directory : EntryKind::other;
        entry.size = st.st_size;
        return entry;
    }
    // A created file is returned as the default entry, with no kind or size filled.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT, new_file_mode);
    if (fd < 0) report_system_failure(unit, "open", errno);
    if (close(fd) != 0) report_system_failure(unit, "close", errno);
    return entry;
}

bool has_read_only_attribute(const std::string& name)
{
    struct stat st;
    // A file that cannot be stat'ed counts as not read-only.
    return stat(name.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace qm
