// The batch model: retry selection, group size, the summary and the
// progress line.
#include "batch/model.h"

#include <algorithm>

#include "batch/limits.h"

namespace qmb {

namespace {

// The size note in words; empty for a whole product or none known.
std::string note_text(const Result& r)
{
    // Built once because the short and long cases share it: a size of 100 gives "short: 100 of N
    // bytes", N being whole_size.
    const std::string of = " of " + std::to_string(whole_size) + " bytes";
    switch (r.note) {
    case SizeNote::empty: return "empty";
    case SizeNote::short_: return "short: " + std::to_string(r.size) + of;
    case SizeNote::long_: return "long: " + std::to_string(r.size) + of;
    case SizeNote::special: return "special file";
    case SizeNote::folder: return "folder";
    // A whole or missing size yields no text, which result_text and tally read as nothing to say
    // about the size.
    case SizeNote::whole:
    case SizeNote::missing: break;
    }
    return {};
}

// What happened, for a result that is not converted.
std::string failure_text(const Result& r)
{
    const std::string report = shown_report(r.report);
    // Only an exit status carries the report after its code; a signal shows just its number, and
    // error or refused fall back to "not converted" when the report is empty.
    switch (r.outcome) {
    case Outcome::exit_status: return "exit status " + std::to_string(r.code) + (report.empty() ? "" : ": " + report);
    case Outcome::signal: return "killed by signal " + std::to_string(r.code);
    case Outcome::not_whole: return "not converted (--strict)";
    case Outcome::error:
    case Outcome::refused: return report.empty() ? "not converted" : report;
    case Outcome::converted: break;
    }
    return {};
}

std::string_view last_part(std::string_view path)
{
    // "dir/sub/name" gives "name"; a path without a slash comes back whole, and one ending in a
    // slash gives an empty part.
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::uint64_t> products_to_run(std::size_t job_count, const std::vector<Result>& results)
{
    // Indexed by seq, which starts at 1, so slot 0 stays unused; results with a seq outside
    // 1..job_count are skipped.
    std::vector<bool> converted(job_count + 1, false);
    // A later result for the same seq overwrites an earlier one, so a product converted once and
    // then failed is run again. With job_count 3 and only seq 2 converted, the result is {1, 3}.
    for (const Result& r : results)
        if (r.seq >= 1 && r.seq <= job_count) converted[r.seq] = r.outcome == Outcome::converted;
    std::vector<std::uint64_t> seqs;
    for (std::size_t seq = 1; seq <= job_count; ++seq)
        if (!converted[seq]) seqs.push_back(seq);
    return seqs;
}

bool quelmark_started(const Result& r)
{
    return r.outcome != Outcome::refused && r.outcome != Outcome::not_whole;
}

std::size_t group_size(std::size_t products, std::size_t slots)
{
    // A slot count of 0 counts as 1. The division rounds up: with 16 groups and 1000 products,
    // (1000 + 15) / 16 gives 63. No products still gives 1, and max_group_size caps the size.
    const std::size_t groups = groups_per_slot * std::max<std::size_t>(slots, 1);
    return std::clamp<std::size_t>((products + groups - 1) / groups, 1, max_group_size);
}

std::string result_text(const Result& r)
{
    std::string text = note_text(r);
    // A converted product with no size note yields an empty text, which tally takes to mean whole.
    if (r.outcome == Outcome::converted) return text;
    const std::string failure = failure_text(r);
    // Both parts joined look like "short: 100 of N bytes: exit status 2".
    return text.empty() ? failure : text + ": " + failure;
}

Tally tally(const std::vector<Job>& jobs, const std::vector<Result>& results)
{
    std::vector<const Result*> last(jobs.size(), nullptr);
    // Only the last result per product counts, stored at seq - 1 so that it lines up with jobs.
    for (const Result& r : results)
        if (r.seq >= 1 && r.seq <= jobs.size()) last[r.seq - 1] = &r;
    Tally t;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Result* r = last[i];
        if (!r) {
            // Holds indexes into jobs, not seqs; summarize maps them back to product names.
            t.not_run.push_back(i);
            continue;
        }
        const std::string text = result_text(*r);
        if (r->outcome != Outcome::converted) {
            t.failed.push_back(shown_name(jobs[i].product) + ": " + text);
        } else {
            ++t.converted;
            // A conversion with a size note still counts as converted, but it is also listed as
            // not whole.
            if (!text.empty()) t.not_whole.push_back(shown_name(jobs[i].product) + ": " + text);
        }
    }
    return t;
}

std::string not_whole_block(const std::vector<std::string>& lines)
{
    if (lines.empty()) return {};
    std::string text = std::string(tool_name) + ": " + std::to_string(lines.size()) +
        (lines.size() == 1 ? " not whole, converted as it is (--strict counts it as failed):\n"
                           : " not whole, converted as they are (--strict counts them as failed):\n");
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

Summary summarize(const std::vector<Job>& jobs, const std::vector<Result>& results, std::size_t ran)
{
    Tally t = tally(jobs, results);
    // The update fields (update, up_to_date, by_time, gone, not_named) keep their defaults here
    // for the caller to fill in.
    Summary summary{.ran = ran,
                    .converted = t.converted,
                    .total = jobs.size(),
                    .not_whole = std::move(t.not_whole),
                    .failed = std::move(t.failed),
                    .not_run = t.not_run.size()};
    // Only the first max_names_listed names are kept; names_listed reports the rest as a count.
    for (std::size_t i = 0; i < t.not_run.size() && i < max_names_listed; ++i)
        summary.not_run_names.push_back(shown_name(jobs[t.not_run[i]].product));
    return summary;
}

namespace {

// "NAME, NAME, ... and K more": the first names of `count`.
std::string names_listed(const std::vector<std::string>& names, std::size_t count)
{
    std::string text;
    // With names a, b, c, max_names_listed 2 and a count of 5, this gives "a, b and 3 more"; count
    // may exceed names.size().
    for (std::size_t i = 0; i < names.size() && i < max_names_listed; ++i) text += (i ? ", " : "") + names[i];
    if (count > max_names_listed) text += " and " + with_thousands(count - max_names_listed) + " more";
    return text;
}

// The first line of an --update batch's summary.
std::string update_counts(const Summary& summary)
{
    const std::size_t failed = summary.failed.size();
    // Up-to-date products are part of converted, so they are taken out here; std::min keeps the
    // subtraction from wrapping.
    const std::size_t converted = summary.converted - std::min(summary.converted, summary.up_to_date);
    std::vector<std::string> parts;
    const auto add = [&parts](std::size_t count, std::string_view what) {
        if (count == 0) return;
        // Only the first part added says "product" or "products"; converted 3, up to date 1 and
        // failed 2 give "3 products converted, 1 up to date, 2 failed".
        parts.push_back(with_thousands(count) + (parts.empty() ? (count == 1 ? " product " : " products ") : " ") +
                        std::string(what));
    };
    add(converted, "converted");
    add(summary.up_to_date, "up to date");
    // The note goes onto whichever part was added last so far.
    if (summary.by_time > 0)
        parts.back() +=
            " (" + with_thousands(summary.by_time) + " by their time alone: the batch had no record of them)";
    add(failed, "failed");
    add(summary.not_run, "not run");
    add(summary.gone.size(), "gone");
    std::string text = with_thousands(summary.ran) + (summary.ran == 1 ? " conversion" : " conversions");
    // The first part follows a semicolon and the rest follow commas, e.g. "5 conversions; 3
    // products converted, 2 failed".
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "; ") + parts[i];
    return text;
}

}  // namespace

std::string gone_text(const std::vector<std::string>& gone)
{
    // Empty when nothing is gone, so summary_text can append it without a check.
    if (gone.empty()) return {};
    const bool one = gone.size() == 1;
    return std::string(tool_name) + ": " + with_thousands(gone.size()) +
        (one ? " product gone since the last batch, its record dropped and its table kept: "
             : " products gone since the last batch, their records dropped and their tables kept: ") +
        names_listed(gone, gone.size()) + "\n";
}

std::string summary_text(const Summary& summary, std::string_view retry_command)
{
    const std::string prog = std::string(tool_name) + ": ";
    std::string text = prog +
        (summary.update ? update_counts(summary)
                        : "ran " + plural(summary.ran, "conversion") + "; " + std::to_string(summary.converted) +
                 " of " + plural(summary.total, "product") + " converted") +
        "\n";
    text += gone_text(summary.gone);
    if (summary.not_named > 0)
        text += prog + plural(summary.not_named, "product") +
            " of the last batch not named this time, their records dropped and their tables kept\n";
    text += not_whole_block(summary.not_whole);
    if (!summary.failed.empty()) {
        text += prog + std::to_string(summary.failed.size()) + " failed:\n";
        for (const std::string& line : summary.failed) text += "  " + line + "\n";
    }
    if (summary.not_run > 0)
        text += prog + std::to_string(summary.not_run) +
            " not run: " + names_listed(summary.not_run_names, summary.not_run) + "\n";
    // The retry command is offered when anything is not run or failed, worded by which of the two
    // applies.
    if (summary.not_run > 0)
        text += prog +
            (summary.failed.empty() ? "finish the batch with: "
                                    : "finish the batch, and convert again what failed once its cause is "
                                      "fixed, with: ") +
            std::string(retry_command) + "\n";
    else if (!summary.failed.empty())
        text += prog + "after fixing the cause, convert only these with: " + std::string(retry_command) + "\n";
    return text;
}

std::string progress_text(std::size_t done, std::size_t runs, std::string_view product, std::size_t columns)
{
    // Integer percent: 3 of 8 gives 37; runs of 0 count as 1, so the division cannot be by zero.
    const std::size_t percent = 100 * done / std::max<std::size_t>(runs, 1);
    std::string text = std::string(tool_name) + ": " + std::to_string(done) + " of " + std::to_string(runs) + " (" +
        std::to_string(percent) + "%) " + shown_name(last_part(product));
    if (columns == 0) return text;
    // A columns value of 0 leaves the line uncut; otherwise it is cut to one column fewer than
    // columns.
    return std::string(first_columns(text, columns - 1));
}

}  // namespace qmb
