// The file-name prompt for a blank name, answered on standard input.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_program.h"

namespace qm {
namespace {

using test::file_exists;
using test::run_quelmark;
using test::TempDir;

// A prompt text for each file: unit 10 asks for the product, unit 20 for the table.
const std::string prompt10 = "Please enter file name\n UNIT 10:";
const std::string prompt20 = "Please enter file name\n UNIT 20:";
const std::string blank_echo = test::echo("");

TEST(Prompt, BlankNamesAreAskedForOnTheEchoLine)
{
    struct Row {
        const char* what;
        std::string input;
        std::string out;
        std::string product, table;  // files the run must leave
    };
    const std::string answer255(255, 'a');
    const std::string rest45(45, 'b');
    // The answers are read after the line of six numbers. In the second row, an empty line,
    // blanks, `x//y` and `x/` are each refused and asked for again, which makes five prompts in
    // all. In the last row, 300 characters answer both prompts: the first 255 name the product,
    // and the other 45 answer the table's prompt.
    const Row rows[] = {
        {"answer on the line after the numbers", "''\nt.txt\n0 0 0 0 0 0\nans.bin\n", blank_echo + prompt10 + "\n",
         "ans.bin", "t.txt"},
        {"blank and invalid answers ask again", "' '\nt.txt\n0 0 0 0 0 0\n\n   \nx//y\nx/\nok.bin\n",
         blank_echo + prompt10 + prompt10 + prompt10 + prompt10 + prompt10 + "\n", "ok.bin", "t.txt"},
        {"leading blanks of an answer stay", "''\nt.txt\n0 0 0 0 0 0\n  lead.bin  \n", blank_echo + prompt10 + "\n",
         "  lead.bin", "t.txt"},
        {"both names asked, in order", "''\n''\n0 0 0 0 0 0\np.bin\nt.txt\n", blank_echo + prompt10 + prompt20 + "\n",
         "p.bin", "t.txt"},
        {"a long answer leaves its rest for the next read", "''\n''\n0 0 0 0 0 0\n" + answer255 + rest45 + "\n",
         blank_echo + prompt10 + prompt20 + "\n", answer255, rest45},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test::expect_clean_run(row.input, row.out, row.product, row.table);
    }
}

TEST(Prompt, EndOfInputWhileAskingEndsTheRun)
{
    TempDir dir;
    // The product is named, but the table is blank and the input ends after the numbers. The unit
    // 20 prompt therefore meets end of input after the product file has already been created.
    auto r = run_quelmark(dir.path(), {.input = "'p.bin'\n''\n0 0 0 0 0 0\n"});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.out, test::echo("p.bin") + prompt20 + "\n");
    // Only the first line of the error text is compared.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "An endfile record was detected in a READ statement (unit=20).");
    EXPECT_TRUE(file_exists(dir / "p.bin"));
}

TEST(Prompt, LeadingBlanksOfAGivenNameStay)
{
    TempDir dir;
    // The quoted name keeps its three leading blanks as part of the file name.
    auto r = run_quelmark(dir.path(), {.input = "'   data.bin'\nt\n0 0 0 0 0 0\n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(file_exists(dir / "   data.bin"));
}

}  // namespace
}  // namespace qm
