// The standard output unit: lines with a blank control column and a deferred
// line end, written when the next line begins or when the run ends.
#pragma once

#include <string_view>

namespace qm {

// Literal that starts the echo line.
inline constexpr std::string_view echo_literal = "QUELMARK ";

// Writes "QUELMARK " and the 72-character product file name, trailing blanks
// included; the line end stays pending in the unit's record. The end of the
// run writes it and flushes standard output.
void write_echo_line(std::string_view product_name);

// Writes the file-name prompt straight to the process's standard output
// stream (a pending line end is not written first) and flushes it; a failure
// is report 22 for `unit`, the unit being opened.
void write_prompt(std::string_view text, int unit);

}  // namespace qm
