// quelmark's run-time options, environment and exit statuses are stated in
// three places: --help, the manual page and the README. The README's tables
// must state the manual page's entries word for word (each program's --help
// is held to its manual page by tests/runctl/help_pages_e2e_test.cpp), and
// --help ends by pointing at the manual page. The README's table of
// quelmark-batch's exit statuses is held to its manual page the same way.
#include <gtest/gtest.h>

#include <string>

#include "runctl/licence.h"
#include "runctl/usage.h"
#include "tests/support/help_entries.h"
#include "tests/support/run_program.h"

namespace qm {
namespace {

TEST(HelpTexts, ReadmeStatesTheManualPagesEntries)
{
    const std::string page = test::read_file(QUELMARK_SOURCE_DIR "/doc/quelmark.1");
    const std::string readme = test::read_file(QUELMARK_SOURCE_DIR "/README.md");
    struct Row {
        const char* what;
        std::string manual_heading;
        std::string readme_heading;
        std::size_t at_least;
    };
    const Row rows[] = {
        {"run-time options", ".SS Run-time options", "## Run-time options", 6},
        {"environment", ".SH ENVIRONMENT", "## Environment", 3},
        {"exit statuses", ".SH EXIT STATUS", "## Exit statuses", 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const test::Entries from_page = test::manual_entries(page, row.manual_heading);
        ASSERT_GE(from_page.size(), row.at_least);
        EXPECT_EQ(test::readme_entries(readme, row.readme_heading), from_page);
    }
}

TEST(HelpTexts, ReadmeStatesTheBatchManualPagesExitStatuses)
{
    const std::string page = test::read_file(QUELMARK_SOURCE_DIR "/doc/quelmark-batch.1");
    const std::string readme = test::read_file(QUELMARK_SOURCE_DIR "/README.md");
    const test::Entries from_page = test::manual_entries(page, ".SH EXIT STATUS");
    ASSERT_GE(from_page.size(), 5U);
    EXPECT_EQ(test::readme_entries(readme, "### Exit statuses of quelmark-batch"), from_page);
}

TEST(HelpTexts, HelpEndsByPointingAtTheManualPage)
{
    const std::string help = usage_text();
    const std::string last_line = "Full documentation: man quelmark\n";
    ASSERT_GE(help.size(), last_line.size());
    EXPECT_EQ(help.substr(help.size() - last_line.size()), last_line);
}

// Every program's --version ends in these lines; quelmark's first line is
// its name and version alone.
TEST(HelpTexts, VersionIsTheNameAndVersionThenTheLicence)
{
    EXPECT_EQ(version_text(), "quelmark " QUELMARK_VERSION "\n" + std::string(licence_lines));
}

}  // namespace
}  // namespace qm
