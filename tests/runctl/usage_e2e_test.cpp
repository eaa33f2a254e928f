// --help and --version: recognised only as the whole first argument; every
// other command line still converts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runctl/usage.h"
#include "tests/support/help_entries.h"
#include "tests/support/run_program.h"
#include "tools/sample_product.h"

namespace qm {
namespace {

using test::parameters;
using test::read_file;
using test::run_quelmark;
using test::TempDir;

// The expected output of --version, computed once for all tests.
const std::string version_output = version_text();

// Entries come in iteration order, which is unspecified; callers compare only against one name or
// an empty list, so order does not matter.
std::vector<std::string> folder_entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

// The environment holds an invalid group, so status 0 with an empty standard error shows it was
// never read. Only p is left, so neither a table nor a default unit file was made. The first
// argument alone decides, whatever follows it.
TEST(Usage, FirstArgumentAnswersWithoutReadingOrWritingFiles)
{
    struct Row {
        std::vector<std::string> args;
        std::string out;
    };
    const Row rows[] = {
        {{"--help"}, usage_text()},
        {{"--version"}, version_output},
        {{"--help", "--version"}, usage_text()},
        {{"--version", "--help"}, version_output},
        {{"--help", "-Wl,z"}, usage_text()},  // an invalid group after it is not read
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : ""));
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 1, 30000));
        // An invalid group in the environment would give a warning on a run.
        auto r = run_quelmark(
            dir.path(), {.input = parameters("p", "t"), .args = row.args, .env = {{"QUELMARK_OPTIONS", "-Wl,z"}}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"p"});
    }
}

// Standard input and standard error are closed and no product is written, yet --version still
// answers on standard output.
TEST(Usage, AnswersWithEveryStandardStreamClosedButOutput)
{
    TempDir dir;
    auto r = run_quelmark(dir.path(), {.input = std::nullopt, .args = {"--version"}, .close_stderr = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version_output);
    EXPECT_TRUE(folder_entries(dir.path()).empty());  // no quelmark.unit5 for a closed input
}

// /dev/full makes the write fail with ENOSPC; the program names the failure on standard error and
// ends with status 12.
TEST(Usage, UnwritableOutputIsASeriousError)
{
    for (const char* arg : {"--help", "--version"}) {
        SCOPED_TRACE(arg);
        TempDir dir;
        auto r = run_quelmark(dir.path(), {.input = "", .args = {arg}, .stdout_path = "/dev/full"});
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(r.err, "quelmark: cannot write standard output: No space left on device\n");
    }
}

// Only an exact --help or --version as first argument answers; anything else converts product p.
// The LF-only lines of the -Wl,b row show that the group before --help is still applied.
TEST(Usage, AnyOtherCommandLineConverts)
{
    struct Row {
        std::vector<std::string> args;
        std::size_t line_length;
    };
    const Row rows[] = {
        {{"x", "--help"}, 27}, {{"x", "--version"}, 27}, {{"-Wl,b", "--help"}, 26},  // the group is still read
        {{"--help=all"}, 27},  {{"--HELP"}, 27},         {{"-help"}, 27},
        {{"--hel"}, 27},       {{"--version "}, 27},     {{"", "--help"}, 27},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("[" + row.args[0] + "]" + (row.args.size() > 1 ? " " + row.args[1] : ""));
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 3, 30000));
        auto r = run_quelmark(dir.path(), {.input = parameters("p", "t"), .args = row.args});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, test::echo("p") + "\n");
        EXPECT_EQ(read_file(dir / "t").size(), 54180 * row.line_length);
    }
}

// Each effective option, variable and status has an entry of its own in
// --help, found by its key (a word such as "le" inside another entry's text
// does not count).
TEST(Usage, HelpNamesEveryEffectiveOptionVariableAndStatus)
{
    // help_entries splits each section into keys and texts, and keys_of splits combined keys such
    // as "li, lw", so each key must begin an entry line of its own.
    const std::string help = usage_text();
    struct Row {
        std::string lead;
        std::vector<std::string> keys;
    };
    const Row rows[] = {
        {"Run-time options come in groups", {"rN", "pN", "mN", "li", "lw", "le", "ls", "b", "bN", "gN", "Rq"}},
        {"Environment:", {"QUELMARK_OPTIONS", "fu05", "fu06", "fu00", "fuNNbf"}},
        {"Exit status:", {"0", "4", "8", "12", "16"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lead);
        const std::vector<std::string> keys = test::keys_of(test::help_entries(help, row.lead));
        for (const std::string& key : row.keys)
            EXPECT_TRUE(std::find(keys.begin(), keys.end(), key) != keys.end()) << key << " has no entry of its own";
    }
    const test::Entries environment = test::help_entries(help, "Environment:");
    // The default file names share one entry whose key must be exactly "fu05, fu06, fu00", and its
    // text must name quelmark.unit5.
    const auto default_files = std::find_if(environment.begin(), environment.end(),
                                            [](const auto& entry) { return entry.first == "fu05, fu06, fu00"; });
    ASSERT_NE(default_files, environment.end());
    EXPECT_NE(default_files->second.find("quelmark.unit5"), std::string::npos) << default_files->second;
}

TEST(Usage, VersionNamesTheProgramItsVersionAndItsLicence)
{
    const std::string text = version_text();
    EXPECT_TRUE(text.starts_with(std::string("quelmark ") + QUELMARK_VERSION + "\nCopyright (C) ")) << text;
    EXPECT_NE(text.find("\nLicense "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nThere is NO WARRANTY, to the extent permitted by law.\n")) << text;
}

TEST(Usage, ManualPageCarriesTheProjectVersion)
{
    // QUELMARK_SOURCE_DIR is a string literal joined with the path at compile time.
    const std::string page = read_file(QUELMARK_SOURCE_DIR "/doc/quelmark.1");
    const std::size_t title = page.find("\n.TH QUELMARK 1 ");
    ASSERT_NE(title, std::string::npos);
    // title points at the newline before .TH, so the line starts one past it and ends at the next
    // newline.
    const std::string title_line = page.substr(title + 1, page.find('\n', title + 1) - title - 1);
    EXPECT_NE(title_line.find(std::string("\"quelmark ") + QUELMARK_VERSION + "\""), std::string::npos) << title_line;
}

}  // namespace
}  // namespace qm
