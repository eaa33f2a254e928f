// Reads the entries (a key and its text) of a program's --help, of its
// manual page and of the README's tables back, markup removed and blanks
// collapsed, so that the three can be compared word for word.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qm::test {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The .TP entries of the manual page section that starts with the line
// `heading` (".SH OPTIONS", ".SS Run-time options").
Entries manual_entries(const std::string& page, const std::string& heading);

// The table rows (| key | text |) under the README heading `heading`.
Entries readme_entries(const std::string& readme, const std::string& heading);

// The indented entries of --help that follow the line starting with `lead`:
// a line indented by two blanks starts an entry (its key ends at two blanks),
// deeper lines go on with its text.
Entries help_entries(const std::string& help, const std::string& lead);

// The entries in lower case: metavariables are upper case in --help (FILE)
// and italic lower case in a manual page (file).
Entries folded(Entries entries);

// The single keys of the entries: "li, lw" gives "li" and "lw".
std::vector<std::string> keys_of(const Entries& entries);

}  // namespace qm::test
