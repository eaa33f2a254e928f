// Run state: plain static data for the whole run, and the severity levels.
#pragma once

namespace qm {

// Severity level codes; the highest one reported is the exit status.
enum Level : int { level_i = 0, level_w = 4, level_e = 8, level_s = 12, level_u = 16 };

struct RunState {
    int highest_level = 0;  // never lowered
    bool ending = false;    // set when the end-of-run sequence begins
    bool silent = false;    // no report can be written: the end of the run writes nothing
    bool started = false;   // set by start-up; clear while static storage is set up
};
extern RunState run_state;

inline constexpr int no_unit = -1;
inline constexpr int all_units = -2;

void raise_highest_level(int level);

}  // namespace qm
