/*
 * Looks up one environment variable, matching its name in any letter case and treating an empty
 * value as unset.
 */
#include "runctl/environment.h"

#include <strings.h>

extern char** environ;

namespace qm {

std::optional<std::string> environment_value(std::string_view name)
{
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view e(*entry);
        // The byte after the name must be '=', so for PATH an entry PATHX=1 is skipped.
        if (e.size() > name.size() && e[name.size()] == '=' && strncasecmp(e.data(), name.data(), name.size()) == 0) {
            std::string_view value = e.substr(name.size() + 1);
            // An empty value does not stop the search: a later entry whose name differs only in
            // case can still match.
            if (!value.empty()) return std::string(value);
        }
    }
    return std::nullopt;
}

}  // namespace qm
