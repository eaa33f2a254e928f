// The two informational arguments: --help and --version. They count only as
// the whole first argument; any other command line keeps its meaning (its
// run-time option groups are read, the rest is ignored).
#pragma once

#include <string>

namespace qm {

// What --help prints: parameters, run-time options, environment, exit statuses.
std::string usage_text();

// What --version prints: "quelmark" and the project's version, the copyright
// and the licence, in the GNU style.
std::string version_text();

// When argv[1] is exactly --help or --version, writes its text on standard
// output and ends the process: status 0, or 12 when the text cannot be
// written. Returns without doing anything otherwise.
void answer_information_request(int argc, char** argv);

}  // namespace qm
