// The error unit's writer: where failure reports go.
#pragma once

#include <string_view>

namespace qm {

// Writes text (whole lines) to the error unit and flushes it; false when
// the error unit cannot be written.
bool write_error_text(std::string_view text);

// Whether the error unit is a terminal.
bool error_unit_is_terminal();

// Writes text straight to the process's standard error descriptor, past
// the error unit; false when it cannot be written.
bool write_standard_error_directly(std::string_view text);

// Writes text straight to the console (the controlling terminal); false
// when there is none or it cannot be written.
bool write_console_text(std::string_view text);

}  // namespace qm
