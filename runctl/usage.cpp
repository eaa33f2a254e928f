#include "runctl/usage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifndef QUELMARK_VERSION
#error "QUELMARK_VERSION must be defined by the build"
#endif

namespace qm {
namespace {

// A write of standard output that fails ends the run as a failed system call.
constexpr int write_failure_status = 12;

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
  rN, pN, mN    unit number of standard input, output and error (5, 6, 0)
  li, lw, le, ls
                lowest level of report printed (default lw); the exit
                status is unchanged
  b, bN         text lines of every unit, or of unit N, end in a line feed
                alone (b or b20: 26-byte point table lines)
  gN            default buffer size in KiB (8): the point table's block size
  Rq            report a product that is a directory or a special file
                instead of writing an empty table (an unreadable product is
                reported in any case)
  Bx, C, E, F, Lx, M, Oi, Q, Rx, T, X, a, d, e, f, i, j, k, n, q, t, u, x
                accepted and without effect
An invalid group is reported (qlm0909i-w); the run goes on with status 4 or
more.

Environment:
  QUELMARK_OPTIONS  run-time option groups
  fu05, fu06, fu00  file of standard input, output or error when that stream
                    is closed at start (default: quelmark.unit5, .unit6,
                    .unit0 in the current folder)
  fuNNbf            buffer size in KiB of unit NN (fu20bf: the point table)

Exit status:
  0   converted
  4   warning (W): an invalid run-time option
  8   error (E): an invalid file name, a table that is the product, a
      product that is a directory with Rq
  12  serious error (S): end of the parameter stream, a failed system call
  16  unrecoverable (U): the error stream cannot be written, no storage left
A failure is reported on standard error and ends the run; lines already
written stay in the point table.

--help and --version count only as the whole first argument.
See quelmark(1) for the full description.
)";

[[noreturn]] void print_and_exit(std::string_view text)
{
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) != 0 || !written) {
        const int error_number = errno;
        std::fprintf(stderr, "quelmark: cannot write standard output: %s\n", std::strerror(error_number));
        std::_Exit(write_failure_status);
    }
    std::exit(0);
}

}  // namespace

std::string usage_text()
{
    return std::string(usage);
}

std::string version_text()
{
    return std::string("quelmark ") + QUELMARK_VERSION + "\n";
}

void answer_information_request(int argc, char** argv)
{
    if (argc < 2) return;
    const std::string_view first = argv[1];
    if (first == "--help") print_and_exit(usage);
    if (first == "--version") print_and_exit(version_text());
}

}  // namespace qm
