#include "runctl/end_run.h"

#include <cstdlib>

#include "conversion/product_file.h"
#include "runctl/error_stream.h"
#include "runctl/run_state.h"
#include "textio/point_table.h"
#include "textio/stdout_writer.h"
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

// A failure reported inside the sequence enters it again; each step runs
// once, so the second entry finishes what the first began.
void end_run()
{
    static int next_step = 0;
    run_state.ending = true;
    if (next_step == 0) {
        next_step = 1;
        if (product_file_connected()) close_product_file();
    }
    if (next_step == 1) {
        next_step = 2;
        if (point_table_connected()) close_point_table();
    }
    if (next_step == 2) {
        next_step = 3;
        finish_standard_output();
        close_file_units();
    }
    next_step = 4;
    finish_error_unit();
    if (exit_step) next_step = 0;   // a replaced exit lets the next test run end again
    exit_now(run_state.highest_level);
}

}  // namespace qm
