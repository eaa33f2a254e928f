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
};

// The entry of `name`; a missing one is created as an empty regular file
// (report 22 naming "open" or "close" for `unit` when that fails).
FileEntry look_up_or_create(const std::string& name, int unit);

// A file without any write permission bit carries the read-only attribute.
bool has_read_only_attribute(const std::string& name);

}  // namespace qm
