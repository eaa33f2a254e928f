/*
 * Checks the text that run-time reports are built from. message_line turns a Failure into one
 * line, with or without the identifier. location_line gives the line naming where the failure
 * happened, and record_lines shows the record being read. find_message's table supplies each
 * message's level. The tests are table-driven, and SCOPED_TRACE names the row, so a mismatch says
 * which case failed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "runctl/messages.h"

namespace qm {
namespace {

// Builds a Failure from a message number, a unit and an optional value text; every other field
// keeps its default, so the line has no system-call part.
Failure failure(int message, int unit, std::string_view value = {})
{
    return {.message = message, .unit = unit, .value = value};
}

// Builds a Failure for msg_system_error from the failing call's name and errno; which form the
// printed line takes depends on both, as the last rows below show.
Failure system_failure(const char* call, int error_number, int unit)
{
    return {.message = msg_system_error, .unit = unit, .call = call, .error_number = error_number};
}

TEST(Messages, PrintedLines)
{
    // Lines are compared byte for byte. A unit of -1 prints no unit clause. For system failures,
    // fwrite and fflush give the generic text with C library= and no errno, unlink with errno 0
    // gives system call=, and the other calls lead with the system's text for errno.
    const std::pair<Failure, std::string> rows[] = {
        {failure(21, 5), "An endfile record was detected in a READ statement (unit=5)."},
        {failure(71, 10), "An I/O statement cannot be executed for a special file (unit=10)."},
        {failure(72, 20), "An I/O statement cannot be executed for a directory (unit=20)."},
        {failure(102, 10), "The value of the FILE specifier in an OPEN statement is invalid (unit=10)."},
        {failure(171, 5, "99999999999"),
         "Integer(kind=1), integer(kind=2) or integer(kind=4) number (99999999999)is out of range (unit=5)."},
        {failure(173, 5, "X"), "Invalid decimal character X was detected (unit=5)."},
        {failure(173, 5, "x"), "Invalid decimal character x was detected (unit=5)."},
        {failure(176, 5, "1E400"), "Real number (1e400)is out of range (unit=5)."},
        {failure(182, 5),
         "A LIST-DIRECTED input data item for a non-character list item is a character constant (unit=5)."},
        {failure(184, 5), "An invalid complex constant was detected in LIST-DIRECTED or NAMELIST input data (unit=5)."},
        {failure(185, 5), "The invalid REPEAT count was detected in LIST-DIRECTED or NAMELIST input data (unit=5)."},
        {failure(901, 0), "An error was detected in the standard error output file (unit=0)."},
        {failure(909, -1), "An invalid run-time option was detected."},
        {system_failure("open", ENOENT, 20), "No such file or directory (open, errno=2, unit=20)."},
        {system_failure("WriteFile", ENOSPC, 20), "No space left on device (WriteFile, errno=28, unit=20)."},
        {system_failure("CloseHandle", EIO, 10), "Input/output error (CloseHandle, errno=5, unit=10)."},
        {system_failure("WriteFile", 0, 20), "WriteFile, errno=0, unit=20)."},  // no system text
        {system_failure("unlink", 0, 20), "An I/O error was detected (system call=unlink, errno=0, unit=20)."},
        {system_failure("fwrite", EIO, 6), "An I/O error was detected (C library=fwrite, unit=6)."},
        {system_failure("fflush", ENOSPC, 6), "An I/O error was detected (C library=fflush, unit=6)."},
    };
    for (const auto& [f, expected] : rows) {
        SCOPED_TRACE(expected);
        // false leaves out the identifier that the next test checks.
        EXPECT_EQ(message_line(f, false), expected);
    }
}

// Passing true prefixes the identifier: qlm, the message number in four digits, i- and a letter
// for the level; 909 at level 4 gives qlm0909i-w and 21 at level 12 gives qlm0021i-s.
TEST(Messages, IdentifierCarriesNumberAndLevel)
{
    EXPECT_EQ(message_line(failure(909, -1), true), "qlm0909i-w An invalid run-time option was detected.");
    EXPECT_EQ(message_line(failure(21, 5), true),
              "qlm0021i-s An endfile record was detected in a READ statement (unit=5).");
}

// Names of up to eight characters come out padded to ten, longer ones wider, as the ninechars and
// 32-character rows show; a line value of 0 drops the "or near line N of" part.
TEST(Messages, LocationLinePadsTheRoutineName)
{
    const std::tuple<int, std::string, std::string> rows[] = {
        {30, "quelmark", " Error occurs at or near line 30 of quelmark  "},
        {61, "abc", " Error occurs at or near line 61 of abc       "},
        {0, "abc", " Error occurs at abc       "},
        {7, "ninechars", " Error occurs at or near line 7 of ninechars" + std::string(1 + 22 + 1, ' ')},
        {7, std::string(32, 'n'), " Error occurs at or near line 7 of " + std::string(32, 'n') + "  "},
    };
    for (const auto& [line, routine, expected] : rows) {
        SCOPED_TRACE(routine);
        EXPECT_EQ(location_line(line, routine), expected);
    }
}

// Position 7 adds a header line and puts seven blanks before the ?, so it sits under the x at
// index 7; -1 prints the record alone, and a 3000-character record is cut to 2048.
TEST(Messages, RecordLinesMarkTheFailingCharacter)
{
    EXPECT_EQ(record_lines("1 2 1.5x", 7),
              "(the relative position causing an error in a record = 7 )\n1 2 1.5x\n       ?\n");
    EXPECT_EQ(record_lines("(1,2)", -1), "(1,2)\n");
    EXPECT_EQ(record_lines(std::string(3000, 'a'), -1), std::string(2048, 'a') + "\n");
}

TEST(Messages, EveryReachableEntryHasItsLevel)
{
    const std::pair<int, int> rows[] = {{21, 12}, {22, 12}, {71, 8},  {72, 8},  {102, 8},  {171, 8}, {173, 4},
                                        {176, 8}, {182, 4}, {184, 8}, {185, 8}, {901, 16}, {909, 4}};
    for (auto [number, level] : rows) {
        SCOPED_TRACE(number);
        // ASSERT_NE ends the test when a number has no entry, so the next line never dereferences
        // a null pointer.
        ASSERT_NE(find_message(number), nullptr);
        EXPECT_EQ(find_message(number)->level, level);
    }
}

}  // namespace
}  // namespace qm
