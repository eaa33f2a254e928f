// Run-time options: their values for the run, and the reader of the option
// groups that set them: "-Wl" or "/Wl", then comma-separated options, as in
// -Wl,m2,lw,Rq.
#pragma once

#include <string_view>

#include "runctl/run_state.h"

namespace qm {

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

// Whether the text lines of `unit` end in a line feed alone.
bool line_feed_alone(int unit);

// Name of the environment variable that holds option groups.
inline constexpr std::string_view options_variable = "QUELMARK_OPTIONS";

// Applies every option group found in `text` to `options`, in order. An
// invalid group stops the reading of the text and gives false. On the
// command line "-Wl" counts only after a blank (or at the start of `text`,
// which begins after the program's name).
bool read_option_groups(std::string_view text, bool command_line, RunOptions& options);

}  // namespace qm
