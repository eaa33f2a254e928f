// The file system entry behind a name given to an open: looked up once,
// created empty when missing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qm {

// Permission bits of a file the program creates, before the creation mask.
inline constexpr mode_t new_file_mode = 0664;

enum class EntryKind { regular, directory, other };

struct FileEntry {
    EntryKind kind = EntryKind::regular;
    std::int64_t size = 0;
    dev_t device = 0;  // with the inode, which file the name denotes
    ino_t inode = 0;
};

// The entry of `name`. Only a name that does not exist is missing: it is
// created as an empty regular file (report 22 naming "open" or "close" for
// `unit` when that fails). Any other failure of the look-up is report 22
// naming "stat".
FileEntry look_up_or_create(const std::string& name, int unit);

// Whether two entries are one regular file.
bool same_regular_file(const FileEntry& a, const FileEntry& b);

// A file without any write permission bit carries the read-only attribute.
// A failed look-up is report 22 naming "stat" for `unit`; a file that has
// vanished has none (the open for transfer makes it again).
bool has_read_only_attribute(const std::string& name, int unit);

}  // namespace qm
