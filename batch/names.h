// How names, reports and counts are shown to people (shown_name,
// shown_report), written in shell commands (shell_word), counted in words
// (plural, with_thousands), and cut to a terminal's columns. Bytes in, text
// out; nothing here knows the batch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qmb {

// A count and its word: "1 product", "2 products".
std::string plural(std::size_t count, std::string_view word);

// A count with its thousands separated by commas: "3,000".
std::string with_thousands(std::size_t count);

// A name as the summary, the progress line and every message show it: as
// it is when it is valid UTF-8 without control characters (C0, DEL, C1);
// else in bash's $'...' form, which gives the name back byte for byte:
// \a \b \t \n \v \f \r \e, \\ and \' for themselves, every other control
// byte, every byte of a C1 control and every byte that is not valid UTF-8
// as \xHH. Nothing raw reaches a terminal.
std::string shown_name(std::string_view name);

// "WHAT PATH: the system's message for errno", the path as shown_name
// shows it.
std::string system_message(std::string_view what, std::string_view path);

// A report line as the summary shows it: control characters (C0, DEL, C1)
// as blanks, bytes that are not valid UTF-8 as \xHH.
std::string shown_report(std::string_view report);

// `word` as one bash word that gives it back: as it is when it holds only
// letters, digits and _ . / : = @ % + , - (and is not empty); else in
// '...', an apostrophe as '\''; else (control characters or bytes that
// are not UTF-8) in $'...' form, as shown_name.
std::string shell_word(std::string_view word);

// The first bytes of UTF-8 `text` that a terminal shows in at most `count`
// columns, as the C library's wcwidth counts them in its UTF-8 locale.
std::string_view first_columns(std::string_view text, std::size_t count);

}  // namespace qmb
