// The parameter stream as the user writes it: whole runs of the built
// program, their reports byte for byte, and the files the names lead to.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_program.h"

namespace qm {
namespace {

using test::file_exists;
using test::run_quelmark;
using test::TempDir;

using test::at_line;

// Each row gives two names and then a faulty reals line to the whole program. The run must end
// with the row's status and exact report, write nothing to standard output, and leave neither
// named file behind. The statuses fall into groups: 4 for a bad or quoted character, 8 for range,
// complex and count faults, and 12 for end of file.
TEST(ParameterStream, ReadFailuresEndTheRunBeforeAnyFile)
{
    struct Row {
        const char* what;
        std::string reals;
        int status;
        std::string err;
    };
    // In the last row, the 0x1A byte ends a piped or file stream, so the reals after it are never
    // read and the statement meets end of file.
    const Row rows[] = {
        {"bad character", "1.5x 0 0 0 0 0", 4,
         "Invalid decimal character x was detected (unit=5).\n"
         "(the relative position causing an error in a record = 3 )\n"
         "1.5x 0 0 0 0 0\n"
         "   ?\n" +
             at_line(line_read_reals)},
        {"out of range", "0 1E400", 8, "Real number (1e400)is out of range (unit=5).\n" + at_line(line_read_reals)},
        {"quoted real", "'1.0' 0 0 0 0 0", 4,
         "A LIST-DIRECTED input data item for a non-character list item is a character constant (unit=5).\n" +
             at_line(line_read_reals)},
        {"complex constant", "(1,2)", 8,
         "An invalid complex constant was detected in LIST-DIRECTED or NAMELIST input data (unit=5).\n"
         "(1,2)\n" +
             at_line(line_read_reals)},
        {"zero repeat count", "0*5", 8,
         "The invalid REPEAT count was detected in LIST-DIRECTED or NAMELIST input data (unit=5).\n"
         "0*5\n" +
             at_line(line_read_reals)},
        {"repeat count beyond 32 bits", "99999999999*1", 8,
         "Integer(kind=1), integer(kind=2) or integer(kind=4) number (99999999999)is out of range (unit=5).\n" +
             at_line(line_read_reals)},
        {"0x1A ends a piped or file stream",
         "1 2 3\x1A"
         "4 5 6",
         12, "An endfile record was detected in a READ statement (unit=5).\n" + at_line(line_read_reals)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        // The input holds the product name, the table name, then the row's reals, each on its own
        // line.
        auto r = run_quelmark(dir.path(), {.input = "p.bin\nt.txt\n" + row.reals + "\n"});
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
        EXPECT_FALSE(file_exists(dir / "p.bin"));
        EXPECT_FALSE(file_exists(dir / "t.txt"));
    }
}

// expect_clean_run gets the input, the standard output expected (the echo of the product name) and
// both names. The rows cover repeat counts, null and repeated reals, CRLF line ends, a doubled
// apostrophe, a line break inside double quotes, and a name of exactly 72 characters.
TEST(ParameterStream, FreeFormNamesReachTheOpens)
{
    struct Row {
        const char* what;
        std::string input;
        std::string product, table;
    };
    // At 72 characters the name is at the full name width, so it is kept whole with no padding.
    const std::string long_name(72, 'L');
    const Row rows[] = {
        {"names on one line, repeat count, repeated and null reals", "'p.bin' ignored\n2*t.txt\n3*1.5 3*\n", "p.bin",
         "t.txt"},
        {"carriage returns before the line feeds", "p.bin\r\nt.txt\r\n0 0 0 0 0 0\r\n", "p.bin", "t.txt"},
        {"delimited names with a doubled apostrophe and a continuation", "'it''s.bin'\n\"ta\nble.txt\"\n1 2 3\n4,5,6\n",
         "it's.bin", "table.txt"},
        {"a 72-character name", long_name + "\nt.txt\n6*0\n", long_name, "t.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test::expect_clean_run(row.input, test::echo(row.product) + "\n", row.product, row.table);
    }
}

// A comma as the first item is a null value for the product name, whose 72 bytes stay zero, and
// the echo prints those zero bytes.
TEST(ParameterStream, LoneCommaLeavesZeroBytesInTheEcho)
{
    TempDir dir;
    auto r = run_quelmark(dir.path(), {.input = ",\nt.txt\n0 0 0 0 0 0\n"});
    EXPECT_EQ(r.out, test::echo(std::string(72, '\0')) + "\n");
}

}  // namespace
}  // namespace qm
