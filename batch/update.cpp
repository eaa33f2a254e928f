// The up-to-date rule of --update.
#include "batch/update.h"

#include <string_view>
#include <unordered_map>


namespace qmb {

// stat_look_up fills `id`; when the look-up fails the result is FileId{}, so a path that cannot be
// seen and an empty FileId are the same to the planner.
FileId seen_file(const std::string& path)
{
    FileId id;
    return stat_look_up(path, id) ? id : FileId{};
}

// The returned function keeps a reference to `folders`, so the FolderLookUp must outlive every
// call made through it.
Seen seen_in(FolderLookUp& folders)
{
    return [&folders](const std::string& path) {
        FileId id;
        return folders(path, id) ? id : FileId{};
    };
}

// The product's device, inode, size and time, and the table's inode, size and time, go into the
// proof with the settings; replacing or touching either file, or changing settings, yields a
// different proof.
Proof proof_of(const FileId& product, const FileId& table, std::uint64_t settings)
{
    return {.dev = std::uint64_t(product.dev),
            .ino = std::uint64_t(product.ino),
            .size = product.size,
            .mtime_ns = product.mtime_ns,
            .table_ino = std::uint64_t(table.ino),
            .table_size = table.size,
            .table_mtime_ns = table.mtime_ns,
            .settings = settings};
}

// Both files must be regular, so a proof never holds for a missing or non-regular product or
// table.
bool proof_holds(const Proof& proof, const FileId& product, const FileId& table, std::uint64_t settings)
{
    return product.regular && table.regular && proof == proof_of(product, table, settings);
}

UpdatePlan plan_update(State& previous, const std::vector<Job>& jobs, const Seen& seen, std::uint64_t settings,
                       const std::function<bool(const std::string&)>& exists)
{
    // The previous state's last record of each product, and its table.
    struct Before {
        const Job* job = nullptr;
        Result* last = nullptr;
    };
    std::unordered_map<std::string_view, Before> before;
    before.reserve(previous.jobs.size());
    // Keys are views into previous.jobs, which must stay unchanged while `before` is used; a
    // product listed twice keeps its later job.
    for (const Job& job : previous.jobs) before[job.product] = {&job, nullptr};
    for (Result& r : previous.results)
        if (r.seq >= 1 && r.seq <= previous.jobs.size()) before[previous.jobs[r.seq - 1].product].last = &r;

    UpdatePlan plan;
    plan.carried.reserve(jobs.size());
    std::unordered_map<std::string_view, bool> named;
    named.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        const std::uint64_t seq = i + 1;
        named[job.product] = true;
        const FileId product = seen(job.product), table = seen(job.table);
        const auto found = before.find(job.product);
        // When the product's previous job wrote another table, its record is ignored and only the
        // time rule can carry it.
        Result* last = found == before.end() || found->second.job->table != job.table ? nullptr : found->second.last;
        const bool regular = product.regular && table.regular;
        // A proven record whose proof fails runs again; it never falls back to the time rule.
        if (regular && last && last->outcome == Outcome::converted && last->proof) {
            if (proof_holds(*last->proof, product, table, settings)) {
                // The record is renumbered to its place now and moved out, leaving a moved-from
                // Result in previous.results.
                last->seq = seq;
                plan.carried.push_back(std::move(*last));
                continue;
            }
        } else if (regular && (!last || last->outcome == Outcome::converted) && table.mtime_ns >= product.mtime_ns) {
            plan.carried.push_back({.seq = seq,
                                    .outcome = Outcome::converted,
                                    .note = size_note(std::int64_t(product.size)),
                                    .size = std::int64_t(product.size),
                                    .name = job.product,
                                    .report = std::string(by_time_report),
                                    .proof = proof_of(product, table, settings)});
            ++plan.by_time;
            continue;
        }
        // Pushed in increasing i, so to_run stays ascending.
        plan.to_run.push_back(seq);
    }
    for (const Job& job : previous.jobs) {
        if (named.contains(job.product)) continue;
        (exists(job.product) ? plan.not_named : plan.gone).push_back(job.product);
    }
    return plan;
}

}  // namespace qmb
