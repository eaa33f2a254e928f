// What quelmark-batch's front end says: its messages on standard error, each
// a line after the tool's name, its refusals, and what it prints on
// standard output.
#pragma once

#include <string>
#include <string_view>

namespace qmb {

// Writes `text` to standard error as it is.
void write_error(std::string_view text);

// "quelmark-batch: MESSAGE\n".
std::string tool_line(std::string_view message);

// Writes tool_line(message) to standard error.
void say(std::string_view message);

// Says `message`; returns the exit status of a batch refused before it
// started.
int refuse(std::string_view message);

// Writes `text` on standard output; false, with a message, when it cannot.
bool print(std::string_view text);

}  // namespace qmb
