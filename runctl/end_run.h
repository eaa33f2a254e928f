// The normal stop and the end-of-run sequence every run passes through.
#pragma once

namespace qm {

[[noreturn]] void stop_run();
[[noreturn]] void end_run();

// Ends the process at once with `status`, without the end-of-run sequence.
[[noreturn]] void exit_now(int status);

// The step that ends the process with a status. Unit tests replace it with
// one that throws, so that a run can end inside a test; it must not return.
using ExitStep = void (*)(int status);
void set_exit_step(ExitStep step);

}  // namespace qm
