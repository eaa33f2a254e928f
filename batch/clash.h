// The check of a batch's plan before anything runs: only tables and the
// batch's own files are ever written. It finds every table that is a product
// of the batch or one of the batch's files, every product that is one of
// the batch's files, and every table shared by two products.
//
// Two paths are the same file when both exist and have the same device and
// inode (stat, following links). A path that does not exist is known by its
// folder (device and inode, when the folder exists) and its last name, else
// by its normalised path. The batch's files are the paths of
// state_file_paths(joblog) and every name in the job log's folder that
// starts with the job log's name and a dot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/state.h"

#include "batch/paths.h"

namespace qmb {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    // What stat said besides: whether it is a regular file, and then its
    // size and modification time (nanoseconds), which --update compares.
    bool regular = false;
    std::uint64_t size = 0, mtime_ns = 0;
    bool operator==(const FileId&) const = default;
};

// Looks a path up: true with its id when it exists (following links).
using LookUp = std::function<bool(const std::string& path, FileId& id)>;

// The real look-up: stat(2).
bool stat_look_up(const std::string& path, FileId& id);

// The real look-up for a pass over many paths: fstatat(2) of each name in
// its folder, kept open from the paths before (the last few folders). The
// paths of a batch come a folder or two at a time (products, tables), and
// a name looked up in an open folder costs less than a walk of its whole
// path. For one pass: a folder replaced meanwhile is seen by the next.
class FolderLookUp {
public:
    FolderLookUp() = default;
    ~FolderLookUp();
    FolderLookUp(const FolderLookUp&) = delete;
    FolderLookUp& operator=(const FolderLookUp&) = delete;

    bool operator()(const std::string& path, FileId& id);

private:
    struct Open {
        std::string folder;
        int fd = -1;
    };
    Open open_[4];  // the folders open, the most recent first
};

// Every clash of the jobs and the job log (an absolute path), one message
// for each, naming both paths as shown_name shows them, in job order:
//   table T of product P is the product Q
//   table T of product P is the batch's file F
//   product P is the batch's file F
//   products P and Q would both write T
// A product named twice with the same table is not a clash (the listing
// drops repeats). Sorts a list of 16 bytes a path: O(n log n) in the
// number of jobs. An empty `look_up` looks the real files up.
std::vector<std::string> find_clashes(const std::vector<Job>& jobs, const std::string& joblog,
                                      const LookUp& look_up = {});

}  // namespace qmb
