// NUL-terminated fields, as the batch's files and its group carry lists of
// names: each field followed by one NUL, so that a field holds any other
// byte. Bytes in, bytes out; nothing here knows the batch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmb {

// Appends `field` and its NUL to `bytes`.
inline void add_field(std::string& bytes, std::string_view field)
{
    bytes += field;
    bytes += '\0';
}

// Appends the NUL-terminated fields of `bytes` to `fields`; false when the
// last one has no NUL.
inline bool split_fields(std::string_view bytes, std::vector<std::string_view>& fields)
{
    while (!bytes.empty()) {
        const std::size_t nul = bytes.find('\0');
        if (nul == std::string_view::npos) return false;
        fields.push_back(bytes.substr(0, nul));
        bytes.remove_prefix(nul + 1);
    }
    return true;
}

}  // namespace qmb
