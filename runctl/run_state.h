// Run state and run-time option values: plain static data for the whole run.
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

// Values a user can set from outside with run-time options, and the report
// switches beside the message level: every setting of the failure reports.
struct RunOptions {
    int stdin_unit = 5;
    int stdout_unit = 6;
    int error_unit = 0;
    int message_level = level_w;     // lowest level whose messages are printed
    bool report_handled = false;     // also report failures of the product read
    int default_buffer_size = 8192;  // bytes
    int line_feed_unit = no_unit;    // text lines end in a line feed alone: none, all units or one
    // The report switches: the run settings fix them, no option changes them.
    bool identifiers_shown = true;  // the message line starts with the message identifier
    bool end_on_failure = false;    // every reported failure ends the run

    bool operator==(const RunOptions&) const = default;
};
extern RunOptions run_options;

void raise_highest_level(int level);

// Whether the text lines of `unit` end in a line feed alone.
bool line_feed_alone(int unit);

}  // namespace qm
