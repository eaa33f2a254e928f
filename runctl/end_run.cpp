#include "runctl/end_run.h"

#include <cstdlib>

#include "runctl/run_state.h"
#include "textio/units.h"

namespace qm {
namespace {

[[noreturn]] void exit_process(int status)
{
    std::_Exit(status);
}

ExitStep exit_step = nullptr;

}  // namespace

void set_exit_step(ExitStep step)
{
    exit_step = step;
}

void exit_now(int status)
{
    if (exit_step) exit_step(status);
    exit_process(status);
}

void stop_run()
{
    end_run();
}

// A failure reported inside the sequence enters it again; each unit's step
// is begun once, so the second entry finishes what the first began.
void end_run()
{
    if (run_state.silent) end_run_silently();
    run_state.ending = true;
    close_connected_units();
    exit_now(run_state.highest_level);
}

// A failing step cannot be reported: it enters end_run, which comes back
// here to go on with the next step.
void end_run_silently()
{
    run_state.ending = true;
    run_state.silent = true;
    close_units_opened_by_name();
    exit_now(run_state.highest_level);
}

}  // namespace qm
