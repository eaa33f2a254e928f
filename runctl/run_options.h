// Run-time option groups: "-Wl" or "/Wl", then comma-separated options, as
// in -Wl,m2,lw,Rq.
#pragma once

#include <string_view>

#include "runctl/run_state.h"

namespace qm {

// Name of the environment variable that holds option groups.
inline constexpr std::string_view options_variable = "QUELMARK_OPTIONS";

// Applies every option group found in `text` to `options`, in order. An
// invalid group stops the reading of the text and gives false. On the
// command line "-Wl" counts only after a blank (or at the start of `text`,
// which begins after the program's name).
bool read_option_groups(std::string_view text, bool command_line, RunOptions& options);

}  // namespace qm
