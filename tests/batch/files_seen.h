// A faked file system for the tests of --update: what is at the jobs'
// paths.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "batch/update.h"

namespace qmb::test {

// products[i] at jobs[i].product, tables[i] at jobs[i].table, nothing
// anywhere else.
inline Seen files_seen(const std::vector<Job>& jobs, const std::vector<FileId>& products,
                       const std::vector<FileId>& tables)
{
    std::map<std::string, FileId> files;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (i < products.size()) files[jobs[i].product] = products[i];
        if (i < tables.size()) files[jobs[i].table] = tables[i];
    }
    return [files = std::move(files)](const std::string& path) {
        const auto at = files.find(path);
        return at == files.end() ? FileId{} : at->second;
    };
}

}  // namespace qmb::test
