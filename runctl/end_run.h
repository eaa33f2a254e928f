// The normal stop and the end-of-run sequence every run passes through.
#pragma once

namespace qm {

[[noreturn]] void stop_run();
[[noreturn]] void end_run();

// The end of the run when a report can be written nowhere: the files opened
// by name still go through their usual close steps, so an older, longer
// table is cut back, but nothing else is written (no standard stream is
// flushed), and a failing step changes nothing. Ends with the highest level.
[[noreturn]] void end_run_silently();

// Ends the process at once with `status`, without the end-of-run sequence.
[[noreturn]] void exit_now(int status);

// The step that ends the process with a status. Unit tests replace it with
// one that throws, so that a run can end inside a test; it must not return.
using ExitStep = void (*)(int status);
void set_exit_step(ExitStep step);

}  // namespace qm
