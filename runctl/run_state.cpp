/*
 * Holds the run state; the highest level only ever rises.
 */
#include "runctl/run_state.h"

namespace qm {

RunState run_state;

void raise_highest_level(int level)
{
    if (level > run_state.highest_level) run_state.highest_level = level;
}

}  // namespace qm
