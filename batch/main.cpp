// quelmark-batch: converts many quelmark products, several at a time, on
// this machine, over ssh hosts or as a Slurm job array (see batch/front.h
// and quelmark-batch(1)).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "batch/collector.h"
#include "batch/exit_status.h"
#include "batch/front.h"
#include "batch/options.h"
#include "textio/file_calls.h"

namespace {

// -h without --help prints the short help; everything else, --help and
// --version included, is the front end's (a command line it refuses is
// refused there, -h or not).
bool short_help_asked(int argc, char** argv)
{
    qmb::CommandLine cl;
    std::string error;
    return qmb::parse_command_line({argv + std::min(argc, 1), argv + argc}, cl, error) && cl.help && !cl.full_help;
}

int print_short_help()
{
    if (qm::write_all(STDOUT_FILENO, qmb::short_help_text())) return qmb::code(qmb::ExitStatus::all_converted);
    qmb::write_error("quelmark-batch: cannot write to standard output: " + std::string(std::strerror(errno)) + "\n");
    return qmb::code(qmb::ExitStatus::not_started);
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (short_help_asked(argc, argv)) return print_short_help();
        return qmb::run_front(argc, argv);
    } catch (const std::exception& error) {
        qmb::write_error("quelmark-batch: " + std::string(error.what()) + "\n");
    } catch (...) {
        qmb::write_error("quelmark-batch: an unexpected error\n");
    }
    return qmb::code(qmb::ExitStatus::some_failed);
}
