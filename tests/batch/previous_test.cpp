// Table tests of the quick look of --update at its previous state: it
// finds a state unchanged exactly when the whole state's path (decode_state,
// then plan_update) would run nothing and commit nothing, whatever pieces
// the bytes come in.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "batch/previous.h"
#include "batch/update.h"
#include "tests/batch/support.h"

namespace qmb {
namespace {

using namespace std::string_literals;

// A batch as planned now, and the state its last run left.
struct Scene {
    // The batch as it is planned now; the "other options" case changes it after the state was
    // committed, so it no longer equals before.options.
    BatchOptions options;
    std::vector<Job> jobs;
    // committed adds one product and one table identity per job, and proven reads jobs[i],
    // products[i] and tables[i] with the same i.
    std::vector<FileId> products, tables;
    // This digest goes into each record's proof through proof_of, and plan_update is given it
    // again, so "other settings" only has to bump this number.
    std::uint64_t settings = 0;
    // The state the last run left: it is filled from the planned options and jobs with one proven
    // record per job, then edited by a case and encoded to bytes.
    State before;
    std::string tail;  // bytes after the state's records
};

// Every identity shares device 8 and the size 6769253 that proven records, so only ino and
// mtime_ns tell files apart; e.g. regular(101, 5000) is the second product.
FileId regular(ino_t ino, std::uint64_t mtime_ns)
{
    return {.dev = 8, .ino = ino, .regular = true, .size = 6769253, .mtime_ns = mtime_ns};
}

Result proven(const Scene& scene, std::size_t i)
{
    // Sequence numbers start at 1, so the three jobs get records 1, 2 and 3.
    return {.seq = i + 1,
            .outcome = Outcome::converted,
            .note = size_note(6769253),
            .size = 6769253,
            .name = scene.jobs[i].product,
            .report = "quelmark: done\n",
            .proof = proof_of(scene.products[i], scene.tables[i], scene.settings)};
}

// Products get inodes 100, 101 and 102 and tables 200, 201 and 202, and the names include a line
// feed and every_byte(), so the state's encoding must carry any name.
Scene committed()
{
    Scene scene;
    scene.options.quelmark = "/usr/bin/quelmark";
    scene.options.env = {"QUELMARK_OPTIONS=-x"};
    // The digest is taken after quelmark and env are set, from the options that are also copied
    // into before.options, so the two agree as committed.
    scene.settings = settings_digest(scene.options.strict, scene.options.env);
    for (const std::string& name : {"/in/a"s, "/in/b\n"s, "/in/" + test::every_byte()}) {
        // Each table is the product's path under /out with .txt appended; e.g. /in/a gives
        // /out/in/a.txt.
        scene.jobs.push_back({name, "/out" + name + ".txt"});
        scene.products.push_back(regular(100 + scene.products.size(), 5000));
        scene.tables.push_back(regular(200 + scene.tables.size(), 6000));
    }
    scene.before.options = scene.options;
    scene.before.jobs = scene.jobs;
    // Every job gets a proven record, so as committed nothing has to run.
    for (std::size_t i = 0; i < scene.jobs.size(); ++i) scene.before.results.push_back(proven(scene, i));
    return scene;
}

// What the whole state's path decides: true when nothing runs and the
// state stays as it was.
bool whole_state_unchanged(const Scene& scene, const std::string& bytes)
{
    std::size_t whole = 0;
    State previous;
    // Any non-empty result from decode_state counts as a changed state; how many bytes it took is
    // not checked here.
    if (!decode_state(bytes, previous, whole).empty()) return false;
    // The count is taken from the decoded state before planning, so a state with 4 records for 3
    // jobs fails the carried check below.
    const std::size_t records = previous.results.size();
    // The callback answers true for every string it gets, so only the identities, the settings and
    // the records decide the plan.
    const UpdatePlan plan =
        plan_update(previous, scene.jobs, test::files_seen(scene.jobs, scene.products, scene.tables), scene.settings,
                    [](const std::string&) { return true; });
    // Both the options and the job list must match in full and in order, besides nothing to run
    // and every record carried.
    return plan.to_run.empty() && plan.by_time == 0 && records == plan.carried.size() &&
        previous.options == scene.options && previous.jobs == scene.jobs;
}

bool unchanged_in_pieces(const Scene& scene, const std::string& bytes, std::size_t piece)
{
    const Seen seen = test::files_seen(scene.jobs, scene.products, scene.tables);
    UnchangedState check(scene.options, scene.jobs, seen, scene.settings);
    bool going = true;
    // The last piece is clipped by substr; e.g. 10 bytes in pieces of 7 are fed as 7 and then 3.
    for (std::size_t at = 0; going && at < bytes.size(); at += piece)
        going = check.take(std::string_view(bytes).substr(at, piece));
    // Once take returns false, feeding stops and finish is never called; empty bytes feed nothing
    // and leave the answer to finish alone.
    return going && check.finish();
}

TEST(Previous, UnchangedExactlyWhenTheWholeStateRunsAndCommitsNothing)
{
    struct Case {
        const char* what;
        std::function<void(Scene&)> change;
        bool unchanged;
    };
    // A torn record after the state still counts as unchanged, but a complete malformed one in the
    // same place does not.
    const Case cases[] = {
        {"as committed", [](Scene&) {}, true},
        {"records in another order", [](Scene& s) { std::swap(s.before.results[0], s.before.results[2]); }, true},
        {"a torn last record", [](Scene& s) { s.tail = encode_result(proven(s, 0)).substr(0, 20); }, true},
        {"a job without a record", [](Scene& s) { s.before.results.pop_back(); }, false},
        {"a job recorded twice", [](Scene& s) { s.before.results.push_back(proven(s, 1)); }, false},
        {"a failed last record",
         [](Scene& s) {
             // A failed run of job 2 leaves exit status 3 and no proof, so that job has to run
             // again.
             Result failed = proven(s, 1);
             failed.outcome = Outcome::exit_status;
             failed.code = 3;
             failed.proof.reset();
             s.before.results[1] = failed;
         },
         false},
        {"a record without its proof", [](Scene& s) { s.before.results[2].proof.reset(); }, false},
        {"a product replaced since", [](Scene& s) { s.products[1].ino = 999; }, false},
        {"a table edited since", [](Scene& s) { s.tables[0].mtime_ns += 1; }, false},
        {"a table gone since", [](Scene& s) { s.tables[2] = FileId{}; }, false},
        {"other settings", [](Scene& s) { s.settings += 1; }, false},
        {"other options", [](Scene& s) { s.options.compress = true; }, false},
        {"a product added now",
         [](Scene& s) {
             // The added job has no record in the state, so it would run.
             s.jobs.push_back({"/in/d", "/out/in/d.txt"});
             s.products.push_back(regular(110, 5000));
             s.tables.push_back(regular(210, 6000));
         },
         false},
        {"a product no longer named", [](Scene& s) { s.jobs.pop_back(); }, false},
        {"the jobs in another order", [](Scene& s) { std::swap(s.before.jobs[0], s.before.jobs[1]); }, false},
        {"a table elsewhere now", [](Scene& s) { s.jobs[1].table += ".old"; }, false},
        {"a record naming another product", [](Scene& s) { s.before.results[0].name = "/in/z"; }, false},
        {"a malformed record after the last", [](Scene& s) { s.tail = "R 1 converted 0 whole x\n"; }, false},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh scene, so no edit carries over into the next case.
        Scene scene = committed();
        c.change(scene);
        const std::string bytes = encode_state(scene.before) + scene.tail;
        EXPECT_EQ(whole_state_unchanged(scene, bytes), c.unchanged) << c.what;
        // Pieces of 1 and 7 split the headers and records at many points; bytes.size() feeds the
        // whole state in one take.
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), bytes.size()})
            EXPECT_EQ(unchanged_in_pieces(scene, bytes, piece), c.unchanged) << c.what << ", pieces of " << piece;
    }
}

TEST(Previous, ANonStateIsNeverUnchanged)
{
    const Scene scene = committed();
    const std::string bytes = encode_state(scene.before);
    const std::string header_end = bytes.substr(0, bytes.find('\n'));
    // The inputs are empty bytes, the header rewritten to say state 2 while the rest is kept from
    // the first blank at or after offset 21, the first half of the state, and a 0 appended to the
    // header line.
    for (const std::string& damaged :
         {""s, "quelmark-batch state 2"s + bytes.substr(bytes.find(' ', 21)), bytes.substr(0, bytes.size() / 2),
          header_end + "0" + bytes.substr(header_end.size())})
        EXPECT_FALSE(unchanged_in_pieces(scene, damaged, 5)) << damaged.substr(0, 40);
}

}  // namespace
}  // namespace qmb
