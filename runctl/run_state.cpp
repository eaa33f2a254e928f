#include "runctl/run_state.h"

namespace qm {

RunState run_state;
RunOptions run_options;

void raise_highest_level(int level)
{
    if (level > run_state.highest_level) run_state.highest_level = level;
}

bool line_feed_alone(int unit)
{
    return run_options.line_feed_unit == all_units || run_options.line_feed_unit == unit;
}

}  // namespace qm
