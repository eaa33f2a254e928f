// Environment variables, their names compared without regard to letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The value of the named variable; none when it is unset or empty.
std::optional<std::string> environment_value(std::string_view name);

}  // namespace qm
