// The batch model: which products a run takes, the size of the groups, the
// summary at the end and the progress line. How names are shown is
// names.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/names.h"
#include "batch/record.h"
#include "batch/state.h"

namespace qmb {

// The seq (1..job_count, ascending) of every job whose last result is not
// `converted` (or that has none). Results with a seq outside 1..job_count
// are ignored.
std::vector<std::uint64_t> products_to_run(std::size_t job_count, const std::vector<Result>& results);

// Whether quelmark was started for the result `r`: a conversion that ran,
// whatever its end (a product refused, or not whole under --strict, is
// none).
bool quelmark_started(const Result& r);


// Products per group for `products` products over `slots` job slots:
// ceil(products / (groups_per_slot * slots)), between 1 and max_group_size
// (limits.h). No slots counts as one.
std::size_t group_size(std::size_t products, std::size_t slots);

// A result in words, after the product's name: the size note when the
// product is not whole ("empty", "short: 60000 of 6769253 bytes",
// "long: ...", "special file"), then for a failure what happened
// ("exit status 3", "killed by signal 9", "not converted (--strict)", or the
// runner's message) and the report: "short: 60000 of 6769253 bytes: exit
// status 3: quelmark: ...". Empty for a whole product converted.
std::string result_text(const Result&);

struct Summary {
    std::size_t ran = 0;        // conversions that ran in this run (quelmark started)
    std::size_t converted = 0;  // jobs whose last result is converted
    std::size_t total = 0;      // jobs of the batch
    // "NAME: NOTE" of every product converted but not whole, in job order
    std::vector<std::string> not_whole;
    // "NAME: WHAT" of every product that failed, in job order
    std::vector<std::string> failed;
    std::size_t not_run = 0;  // the products with no result
    // the names of the first of them (at most max_names_listed), as shown
    std::vector<std::string> not_run_names;
    // An --update batch: the products found up to date before the run (of
    // them by their time alone), and those of the previous state that are
    // gone or were not named.
    bool update = false;
    std::size_t up_to_date = 0, by_time = 0, not_named = 0;
    std::vector<std::string> gone;
};

// The most names a summary lists where it gives a count of products not
// run or gone.
inline constexpr std::size_t max_names_listed = 10;

// What the last record of every job says: each job is converted, failed
// or not run (no record). The lines are "NAME: WHAT" (result_text), in job
// order; results with a seq outside the jobs are ignored. The summary and
// --status both sum up from it.
struct Tally {
    std::size_t converted = 0;
    std::vector<std::string> not_whole;  // of the converted, those not whole: "NAME: NOTE"
    std::vector<std::string> failed;     // "NAME: WHAT"
    std::vector<std::size_t> not_run;    // places in the jobs, from 0
};
Tally tally(const std::vector<Job>&, const std::vector<Result>&);

// The block of the products not whole, each line ending in LF (empty when
// there is none):
//   quelmark-batch: N not whole, converted as they are (--strict counts them as failed):
//     LINE
std::string not_whole_block(const std::vector<std::string>& lines);

// The summary from the last result of every job (results with a seq
// outside the jobs are ignored); `ran` is counted by the caller.
Summary summarize(const std::vector<Job>&, const std::vector<Result>&, std::size_t ran);

// The summary's lines, each ending in LF:
//   quelmark-batch: ran R conversion(s); C of T products converted
//     (--update: quelmark-batch: R conversion(s); C product(s) converted,
//      U up to date (B by their time alone), F failed, N not run, G gone;
//      or quelmark-batch: 0 conversions; U products up to date)
//   quelmark-batch: G product(s) gone, their records dropped and their tables kept: NAME, ... and K more
//   quelmark-batch: N not whole, converted as they are (--strict counts them as failed):
//     NAME: NOTE
//   quelmark-batch: F failed:
//     NAME: WHAT
//   quelmark-batch: N not run: NAME, NAME, ... and K more
//   quelmark-batch: after fixing the cause, convert only these with: RETRY_COMMAND
//     (with products not run: "finish the batch with: RETRY_COMMAND", or
//      "finish the batch, and convert again what failed once its cause is
//      fixed, with: RETRY_COMMAND")
// (the blocks only when not empty, at most the first 10 names where "and K
// more" stands; the last line only when something is not converted).
std::string summary_text(const Summary&, std::string_view retry_command);

// The summary's line on the products gone, their names as shown (empty when none):
//   quelmark-batch: G products gone since the last batch, their records dropped and their tables kept: NAME, ...
std::string gone_text(const std::vector<std::string>& gone);

// The progress line, without "\r" or the erase to the end of the line:
// "quelmark-batch: K of N (P%) NAME", NAME the last part of `product` as
// shown_name shows it; at most `columns` - 1 characters when `columns` is
// not 0.
std::string progress_text(std::size_t done, std::size_t runs, std::string_view product, std::size_t columns);

}  // namespace qmb
