// The name rule shared by every open: trailing blanks removed, the slash
// tests, and the file-name prompt for a blank name.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qm {

// A file name text as the parameter reads deliver it: 72 characters padded
// with blanks (72 zero bytes when never set).
inline constexpr std::size_t name_text_length = 72;
using NameText = std::array<char, name_text_length>;

std::string_view without_trailing_blanks(std::string_view text);

// A separator ('/' or '\\') in the last position, followed by '/', or
// preceded by a blank makes a name invalid. `field` is the whole text,
// trailing blanks included.
bool file_name_is_valid(std::string_view field);

// The file name for an open on `unit`: trailing blanks removed; a blank name
// is asked for on the console; an invalid one ends the run with report 102.
std::string take_file_name(std::string_view field, int unit);

}  // namespace qm
