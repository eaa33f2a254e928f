// Table tests of the up-to-date rule: a proof that holds keeps a table; a
// product restored with another inode or size, a table edited by hand or
// other settings do not; a table with no record is judged by its time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/update.h"
#include "tests/batch/support.h"

namespace qmb {
namespace {

// The table is 1000 ns newer than the product (6000 against 5000), so a case with no record is
// kept by time; each other case changes one field of either to break the proof or that order.
const FileId product = {.dev = 8, .ino = 100, .regular = true, .size = 6769253, .mtime_ns = 5000};
const FileId table = {.dev = 8, .ino = 200, .regular = true, .size = 1500000, .mtime_ns = 6000};
constexpr std::uint64_t settings = 0x1234;

// A converted record for job `seq` whose size equals the product's; an empty `proof` gives a
// record kept without one.
Result converted(std::uint64_t seq, std::string name, std::optional<Proof> proof)
{
    return {.seq = seq,
            .outcome = Outcome::converted,
            .note = SizeNote::whole,
            .size = 6769253,
            .name = std::move(name),
            .proof = proof};
}

TEST(Update, AProofMustHoldForTheProductTheTableAndTheSettings)
{
    const Proof proof = proof_of(product, table, settings);
    // Changes a copy of `seen`, taken by value, so product and table stay as declared for the
    // cases after it.
    const auto with = [](FileId seen, auto change) {
        change(seen);
        return seen;
    };
    struct Case {
        const char* what;
        std::vector<Result> before;
        FileId product, table;
        std::uint64_t settings;
        bool up_to_date;
    };
    // The same seq as the converted record and placed after it; the case expects this later
    // failure to decide, although the earlier proof still holds.
    const Result failed = {.seq = 1,
                           .outcome = Outcome::exit_status,
                           .code = 3,
                           .note = SizeNote::whole,
                           .size = 6769253,
                           .name = "/in/a"};
    const Case cases[] = {
        {"proven", {converted(1, "/in/a", proof)}, product, table, settings, true},
        {"no table", {converted(1, "/in/a", proof)}, product, FileId{}, settings, false},
        {"product newer",
         {converted(1, "/in/a", proof)},
         with(product, [](FileId& f) { f.mtime_ns = 7000; }),
         table,
         settings,
         false},
        {"product restored older, another inode",
         {converted(1, "/in/a", proof)},
         with(product,
              [](FileId& f) {
                  // By time alone this product would pass (1000 is older than the table's 6000);
                  // only the other inode makes it run.
                  f.ino = 101;
                  f.mtime_ns = 1000;
              }),
         table,
         settings,
         false},
        {"product restored older, another size",
         {converted(1, "/in/a", proof)},
         with(product,
              [](FileId& f) {
                  f.size = 7;
                  f.mtime_ns = 1000;
              }),
         table,
         settings,
         false},
        {"same time to the second, not to the nanosecond",
         {converted(1, "/in/a", proof)},
         with(product, [](FileId& f) { f.mtime_ns += 1; }),
         table,
         settings,
         false},
        {"table edited by hand",
         {converted(1, "/in/a", proof)},
         product,
         with(table,
              [](FileId& f) {
                  // The table is still newer than the product, yet the proof made with its old
                  // size and time no longer holds.
                  f.size += 1;
                  f.mtime_ns = 9000;
              }),
         settings,
         false},
        {"table replaced",
         {converted(1, "/in/a", proof)},
         product,
         with(table, [](FileId& f) { f.ino = 201; }),
         settings,
         false},
        {"other settings", {converted(1, "/in/a", proof)}, product, table, settings + 1, false},
        {"the last record failed", {converted(1, "/in/a", proof), failed}, product, table, settings, false},
        {"no record, table newer", {}, product, table, settings, true},
        {"no record, table as old", {}, product, with(table, [](FileId& f) { f.mtime_ns = 5000; }), settings, true},
        {"no record, table older", {}, product, with(table, [](FileId& f) { f.mtime_ns = 4999; }), settings, false},
        {"a record without proof, table newer", {converted(1, "/in/a", std::nullopt)}, product, table, settings, true},
        {"a special product", {}, FileId{}, table, settings, false},
    };
    // One job, so its seq is 1 and each case's product and table are the only files seen.
    const std::vector<Job> jobs = {{"/in/a", "/out/a.txt"}};
    for (const Case& c : cases) {
        // The earlier state holds these same jobs and the case's records.
        State previous = {{}, jobs, c.before};
        // The predicate answers true for every path, so no product of the earlier state counts as
        // gone here.
        const UpdatePlan plan = plan_update(previous, jobs, test::files_seen(jobs, {c.product}, {c.table}), c.settings,
                                            [](const std::string&) { return true; });
        EXPECT_EQ(plan.to_run.empty(), c.up_to_date) << c.what;
        // An up-to-date job is carried over as one record instead of being run.
        EXPECT_EQ(plan.carried.size(), c.up_to_date ? 1u : 0u) << c.what;
        if (c.up_to_date && c.before.empty()) {
            // by_time counts jobs kept by the time rule: 6000 against 5000 here, and the "as old"
            // case shows that equal times keep the table too.
            EXPECT_EQ(plan.by_time, 1u) << c.what;
            // Taken with a proof made now: a later edit or other settings are seen.
            EXPECT_EQ(plan.carried[0].proof, proof_of(c.product, c.table, c.settings)) << c.what;
            EXPECT_EQ(plan.carried[0].report, by_time_report) << c.what;
        }
    }
}

// Records follow their products to their new places; a product gone is
// named apart from one that is there but not named now; a table of another
// path is judged by its time.
TEST(Update, RecordsFollowTheirProductsAndGoneOnesAreNamed)
{
    const Proof proof = proof_of(product, table, settings);
    // Four earlier jobs but records only for a and b, both with the same proof.
    State previous = {{},
                      {{"/in/a", "/out/a.txt"},
                       {"/in/b", "/out/b.txt"},
                       {"/in/gone", "/out/gone.txt"},
                       {"/in/other", "/out/other.txt"}},
                      {converted(1, "/in/a", proof), converted(2, "/in/b", proof)}};
    // a is now third, so its carried record takes seq 3; b keeps its product but its table path
    // changes.
    const std::vector<Job> jobs = {{"/in/new", "/out/new.txt"}, {"/in/b", "/elsewhere/b.txt"}, {"/in/a", "/out/a.txt"}};
    const std::vector<FileId> products = {product, product, product};
    // Its mtime of 1 is older than the product's 5000, so b, judged by time, must run again.
    const FileId old_table = {.ino = 300, .regular = true, .size = 1, .mtime_ns = 1};
    // Tables in job order: none for new, old_table for b, the proven table for a; the predicate
    // answers false only for /in/gone.
    const UpdatePlan plan = plan_update(previous, jobs, test::files_seen(jobs, products, {FileId{}, old_table, table}),
                                        settings, [](const std::string& path) { return path != "/in/gone"; });
    // Seqs are 1-based positions in the new job list: new is 1, b is 2.
    EXPECT_EQ(plan.to_run, (std::vector<std::uint64_t>{1, 2}));
    ASSERT_EQ(plan.carried.size(), 1u);
    // a's earlier record is carried whole but renumbered from 1 to 3.
    EXPECT_EQ(plan.carried[0], converted(3, "/in/a", proof));
    EXPECT_EQ(plan.by_time, 0u);
    EXPECT_EQ(plan.gone, std::vector<std::string>{"/in/gone"});
    EXPECT_EQ(plan.not_named, std::vector<std::string>{"/in/other"});
}

}  // namespace
}  // namespace qmb
