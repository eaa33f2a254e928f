// Decimal numbers as the batch's files, its wire formats and its command
// line write them: digits alone, without sign, blank or leading zero (0
// itself is "0"), within the type.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace qmb {

template <typename Number>
bool parse_decimal(std::string_view text, Number& number)
{
    if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace qmb
