// Which characters form a number in free-format input: the real value rules
// and the repeat count in front of an asterisk. Pure functions: the reader
// turns a fault into its failure report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm {

enum class NumberFault {
    none,
    bad_character,  // report 173 naming token[position]
    out_of_range,   // report 176 naming the whole token
};

struct NumberOutcome {
    NumberFault fault = NumberFault::none;
    double value = 0.0;
    std::size_t position = 0;  // bad_character: index of the offending character
};

// Largest exponent magnitude accepted while its digits are read.
inline constexpr std::int64_t exponent_digits_limit = 4968;

// Significant digits kept; later digits are ignored, not rounded, but still
// move the decimal point.
inline constexpr std::size_t kept_digits = 17;

// A real value token (no blanks, commas or slashes in it):
//   leading   any mixture of '+', '-', '0'; negative if a '-' is among them
//   mantissa  digits with at most one '.'
//   exponent  E, D or Q (either case), optional sign, digits; a sign after the
//             first nonzero digit or after the point also starts it; no
//             digits means exponent 0
//   words     INF or NAN in any case, exactly three letters, nothing after
// No nonzero digit gives +0. The value 0.d1d2... x 10^e must have
// -323 <= e < 310, stay finite and not lie below the smallest subnormal.
NumberOutcome apply_number_rules(std::string_view token);

enum class CountFault {
    none,
    bad_character,  // report 173 naming text[position]
    too_large,      // report 171 naming the count as written
    below_one,      // report 185
};

struct CountOutcome {
    CountFault fault = CountFault::none;
    std::int32_t count = 0;
    std::size_t position = 0;  // bad_character: index of the offending character
};

// The characters in front of the first asterisk of a repeated value: an
// optional sign, then decimal digits. Characters are checked first, then the
// signed 32-bit range, then the minimum of 1.
CountOutcome read_repeat_count(std::string_view text);

}  // namespace qm
