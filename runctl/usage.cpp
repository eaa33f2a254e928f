/*
 * Answers the two informational arguments by writing the usage or version text to standard output
 * and ending the process. The usage text is a raw string literal, so its line breaks and
 * indentation print exactly as written. A failed write or flush of standard output is reported on
 * standard error and ends the process with status 12. Otherwise the process exits normally with
 * status 0. QUELMARK_VERSION must come from the build, which stops when it is missing.
 */
#include "runctl/usage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "runctl/licence.h"

#ifndef QUELMARK_VERSION
#error "QUELMARK_VERSION must be defined by the build"
#endif

namespace qm {
namespace {

// A write of standard output that fails ends the run as a failed system call.
constexpr int write_failure_status = 12;

// A fixed literal: its lists of options, defaults, reports and exit statuses change only when
// edited here, so they must be kept in step with run_options.cpp and the report levels by hand.
constexpr std::string_view usage = R"(Usage: quelmark [-Wl,OPTION[,OPTION]...]... < PARAMETERS
       quelmark --help | --version

Converts one binary product file into a text point table.

The parameters come on standard input, free-format, three lines:
  prod.bin        the product file name
  table.txt       the point table file name
  0 0 0 0 0 0     six real numbers (read, then not used)
A name with blanks, commas or slashes stands in apostrophes, with any
apostrophe inside doubled: 'data/it''s here.bin'. A blank name is asked for
on the console. Standard output gets the echo line: "QUELMARK " and the
product name padded to 72 characters.

  printf 'prod.bin\ntable.txt\n0 0 0 0 0 0\n' | quelmark

The point table has 27-byte lines: two values with seven decimals in 12 and
13 columns (asterisks when a value does not fit), then CR LF.

Run-time options come in groups -Wl,OPT,OPT,... (or /Wl,...), first from
the environment variable QUELMARK_OPTIONS, then from the command line, which
wins. Each OPT may be written -OPT.
  rN, pN, mN      unit number of standard input, standard output and
                  standard error (5, 6 and 0 by default)
  li, lw, le, ls  lowest level of report printed: information, warning (the
                  default), error, serious error; the exit status is
                  unchanged
  b, bN           text lines of every unit, or of unit N, end in a line feed
                  alone; b or b20 gives 26-byte point table lines
  gN              default buffer size in KiB (8 by default): the point table
                  is written in blocks of this size
  Rq              report a product that is a directory (report 72) or a
                  special file (71) instead of writing an empty table; an
                  unreadable product is reported (22) in any case
  Bx, C, E, F, Lx, M, Oi, Q, Rx, T, X, a, d, e, f, i, j, k, n, q, t, u, x
                  accepted and without effect
An invalid group is reported (qlm0909i-w); the run goes on with status 4 or
more.

Environment:
  QUELMARK_OPTIONS
                  run-time option groups, read before those of the command
                  line
  fu05, fu06, fu00
                  file of standard input, output or error when that stream
                  is closed at start (names compared without regard to case;
                  an empty value counts as unset); without it the file is
                  quelmark.unit5, quelmark.unit6 or quelmark.unit0 in the
                  current folder, created empty when missing
  fuNNbf          buffer size in KiB of unit NN; fu20bf sets the point
                  table's block size

Exit status:
  0               converted
  4               warning (W): an invalid run-time option, after which the
                  conversion still runs; a character that cannot be part of
                  a number (report 173) or a quoted text given for a number
                  (182), which end the run before anything is converted
  8               error (E): an invalid file name (report 102), a table that
                  is a folder (72) or names the product itself (1100), with
                  Rq a product that is a folder (72) or a special file (71),
                  a number out of range (176), a bad repeat count (171, 185),
                  a parenthesis for a number (184)
  12              serious error (S): end of the parameter stream (report
                  21), a failed system call (report 22)
  16              unrecoverable (U): the error stream cannot be written, or
                  no storage is left
A failure is reported on standard error and ends the run; lines already
written stay in the point table. --help and --version exit with status 0, or
12 when standard output cannot be written.

--help and --version count only as the whole first argument.
Full documentation: man quelmark
)";

// Never returns; both paths end the process.
[[noreturn]] void print_and_exit(std::string_view text)
{
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // fflush is checked as well as fwrite because stdout is buffered, and a write error may show
    // only when the buffer is flushed.
    if (std::fflush(stdout) != 0 || !written) {
        // errno is saved first, since fprintf may change it.
        const int error_number = errno;
        std::fprintf(stderr, "quelmark: cannot write standard output: %s\n", std::strerror(error_number));
        // _Exit skips the atexit handlers that exit would run.
        std::_Exit(write_failure_status);
    }
    // exit runs normal termination, which flushes and closes the streams.
    std::exit(0);
}

}  // namespace

std::string usage_text()
{
    // Returns a copy of the literal for the caller to own.
    return std::string(usage);
}

std::string version_text()
{
    // The build's version macro is appended to a std::string, so it must expand to text such as a
    // string literal.
    return std::string("quelmark ") + QUELMARK_VERSION + "\n" + std::string(licence_lines);
}

void answer_information_request(int argc, char** argv)
{
    // With no arguments argv[1] is the terminating null pointer, so nothing is checked.
    if (argc < 2) return;
    // Only an exact whole-argument match counts: --helpme, --help=x, or --help given as a later
    // argument fall through to the normal run.
    const std::string_view first = argv[1];
    if (first == "--help") print_and_exit(usage);
    // The temporary string from version_text lives until the end of this statement, and
    // print_and_exit never returns, so the view it is given stays valid.
    if (first == "--version") print_and_exit(version_text());
}

}  // namespace qm
