// The lines that follow the first line of every program's --version: the
// copyright and the licence, in the GNU style. tools/quelmark-plot.in prints
// the same lines (its test compares them with quelmark's).
#pragma once

#include <string_view>

namespace qm {

constexpr std::string_view licence_lines = "Copyright (C) 2026 quelmark developers.\n"
                                           "License Expat (MIT): <https://opensource.org/licenses/MIT>.\n"
                                           "This is free software: you are free to change and redistribute it.\n"
                                           "There is NO WARRANTY, to the extent permitted by law.\n";

}  // namespace qm
