// Every program's --help, as the built program prints it, against its
// manual page: the entries of each section, key by key and word for word.
// A program is one row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/help_entries.h"
#include "tests/support/run_program.h"

namespace qm {
namespace {

TEST(HelpPages, EveryProgramsHelpStatesItsManualPagesEntries)
{
    struct Section {
        std::string help_lead;       // the --help line the entries follow
        std::string manual_heading;  // the manual page's section
        std::size_t at_least;        // entries, so that a section never matches by being empty
    };
    struct Program {
        std::string path;  // the built program
        std::string page;  // its manual page in the source tree
        // Metavariables are upper case in its --help (FILE) and italic lower
        // case in its page (file): compared without regard to case.
        bool metavariables_folded;
        std::vector<Section> sections;
    };
    const Program programs[] = {
        {QUELMARK_EXE,
         "doc/quelmark.1",
         false,
         {{"Run-time options come in groups", ".SS Run-time options", 6},
          {"Environment:", ".SH ENVIRONMENT", 3},
          {"Exit status:", ".SH EXIT STATUS", 5}}},
        {QUELMARK_PLOT_EXE,
         "doc/quelmark-plot.1",
         true,
         {{"Options:", ".SH OPTIONS", 3}, {"Exit status:", ".SH EXIT STATUS", 3}}},
        {QUELMARK_BATCH_EXE,
         "doc/quelmark-batch.1",
         true,
         {{"Options:", ".SH OPTIONS", 15}, {"Exit status:", ".SH EXIT STATUS", 4}}},
    };
    for (const Program& program : programs) {
        SCOPED_TRACE(program.path);
        test::TempDir dir;
        const test::RunResult r = test::run_program(program.path, dir.path(), {.input = "", .args = {"--help"}});
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string page = test::read_file(std::string(QUELMARK_SOURCE_DIR "/") + program.page);
        for (const Section& section : program.sections) {
            SCOPED_TRACE(section.manual_heading);
            test::Entries from_help = test::help_entries(r.out, section.help_lead);
            test::Entries from_page = test::manual_entries(page, section.manual_heading);
            ASSERT_GE(from_help.size(), section.at_least);
            if (program.metavariables_folded) {
                from_help = test::folded(from_help);
                from_page = test::folded(from_page);
            }
            EXPECT_EQ(from_page, from_help);
        }
    }
}

}  // namespace
}  // namespace qm
