/*
 * Lets tests run code that ends the run inside the test process. EndsInProcess resets run_state,
 * turns identifiers off and end-on-failure on, and installs an exit step that throws RunEnded.
 * status_of catches it and returns its status, or -1 if the step returns.
 */
#include "tests/support/run_ends.h"

#include "runctl/end_run.h"
#include "runctl/report.h"
#include "runctl/run_state.h"

namespace qm::test {
namespace {

[[noreturn]] void throw_run_ended(int status)
{
    throw RunEnded{status};
}

}  // namespace

EndsInProcess::EndsInProcess()
{
    run_state = RunState{};
    set_report_switches({.identifiers_shown = false, .end_on_failure = true});
    set_exit_step(throw_run_ended);
}

EndsInProcess::~EndsInProcess()
{
    set_exit_step(nullptr);
    run_state = RunState{};
}

int status_of(const std::function<void()>& step)
{
    try {
        step();
    } catch (const RunEnded& ended) {
        return ended.status;
    }
    return -1;
}

}  // namespace qm::test
