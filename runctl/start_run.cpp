#include "runctl/start_run.h"

#include <csignal>
#include <string>

#include "runctl/end_run.h"
#include "runctl/environment.h"
#include "runctl/report.h"
#include "runctl/run_options.h"
#include "runctl/run_state.h"
#include "runctl/storage.h"
#include "runctl/usage.h"
#include "textio/units.h"

namespace qm {
namespace {

// The command line after the program's name, its arguments joined by blanks.
std::string command_line_text(int argc, char** argv)
{
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text += ' ';
        text += argv[i];
    }
    return text;
}

}  // namespace

void start_run(int argc, char** argv, Driver driver)
{
    run_state.started = true;
    watch_storage();
    // A write to a pipe whose reader has gone then fails with EPIPE and is
    // reported like any other failed write, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a write beyond the file-size limit (ulimit -f) fails with
    // EFBIG and is reported, and the table is still cut back, instead of
    // the process being killed with the file half written.
    std::signal(SIGXFSZ, SIG_IGN);
    answer_information_request(argc, argv);
    note_standard_streams();
    bool valid = true;
    if (std::optional<std::string> text = environment_value(options_variable))
        valid = read_option_groups(*text, false, run_options);
    valid = read_option_groups(command_line_text(argc, argv), true, run_options) && valid;
    if (!valid) report_failure({.message = msg_invalid_option});
    driver();
    end_run();  // a driver ends the run itself; this keeps the promise should one return
}

}  // namespace qm
