// Which products of an --update batch are up to date: the policy, over the
// previous state and what is at the products' and tables' paths now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "batch/clash.h"
#include "batch/record.h"
#include "batch/state.h"

namespace qmb {

// stat(path), following a link as quelmark's open would; FileId{} when
// nothing is there.
FileId seen_file(const std::string& path);

// What is at a path now: seen_file, or a test's own.
using Seen = std::function<FileId(const std::string& path)>;

// seen_file for a pass over many paths, through `folders`.
Seen seen_in(FolderLookUp& folders);

// The proof that `table` was put in place by the conversion of `product`
// under `settings`.
Proof proof_of(const FileId& product, const FileId& table, std::uint64_t settings);

// Whether `proof` holds for the product and table as they are now.
bool proof_holds(const Proof& proof, const FileId& product, const FileId& table, std::uint64_t settings);

// The report of a table taken as up to date by its time alone: the batch
// had no record of its conversion.
inline constexpr std::string_view by_time_report = "up to date by its time (no record of its conversion)";

struct UpdatePlan {
    std::vector<Result> carried;         // the records of the up-to-date jobs, seq their place in `jobs`
    std::vector<std::uint64_t> to_run;   // the jobs that are not up to date, ascending
    std::size_t by_time = 0;             // of the carried, those up to date by their time alone
    std::vector<std::string> gone;       // products of the previous state that are gone, in its order
    std::vector<std::string> not_named;  // products of the previous state still there but not named now
};

// Decides, for each of `jobs` (the products named now, their product and
// table as `seen` finds them now), whether it is up to date:
// - its table exists, the previous state's last record of its product is
//   converted into the same table, with a proof that holds for the product
//   and the table now and for `settings`: carried as it is;
// - or its table exists, the previous state has no record of its product
//   (or one converted without proof), and the table is not older than the
//   product: carried as converted, with a proof made now and by_time_report;
// - else it runs.
// A product of the previous state that is not among `jobs` is gone when
// `exists` says so, else not named.
// The records carried are moved out of `previous`.
UpdatePlan plan_update(State& previous, const std::vector<Job>& jobs, const Seen& seen, std::uint64_t settings,
                       const std::function<bool(const std::string&)>& exists);

}  // namespace qmb
