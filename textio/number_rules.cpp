#include "textio/number_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace qm {
namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_sign(char c)
{
    return c == '+' || c == '-';
}
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool is_exponent_letter(char c)
{
    const char l = lower(c);
    return l == 'e' || l == 'd' || l == 'q';
}

NumberOutcome bad_character(std::size_t at)
{
    return {NumberFault::bad_character, 0.0, at};
}

NumberOutcome out_of_range()
{
    return {NumberFault::out_of_range, 0.0, 0};
}

// INF or NAN starting at `at`: the first character that does not continue
// the word is the offending one; a word cut short names its first letter.
NumberOutcome special_word(std::string_view token, std::size_t at, bool negative)
{
    const std::string_view word = lower(token[at]) == 'i' ? "inf" : "nan";
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (at + k >= token.size()) return bad_character(at);
        if (lower(token[at + k]) != word[k]) return bad_character(at + k);
    }
    if (at + word.size() < token.size()) return bad_character(at + word.size());
    const double magnitude =
        word[0] == 'i' ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    return {NumberFault::none, std::copysign(magnitude, negative ? -1.0 : 1.0), 0};
}

// 0.d1d2...d17 of the smallest positive subnormal binary64 value, whose
// decimal exponent is -323.
constexpr std::string_view smallest_subnormal_digits = "49406564584124654";
constexpr std::int64_t lowest_exponent = -323;
constexpr std::int64_t exponent_bound = 310;  // e must stay below this

}  // namespace

NumberOutcome apply_number_rules(std::string_view token)
{
    const std::size_t n = token.size();
    std::size_t i = 0;
    bool negative = false;
    for (; i < n && (is_sign(token[i]) || token[i] == '0'); ++i)
        if (token[i] == '-') negative = true;
    if (i < n && (lower(token[i]) == 'i' || lower(token[i]) == 'n')) return special_word(token, i, negative);

    // Mantissa. The leading loop took every '+', '-' and '0' in front, so a
    // sign met here follows a nonzero digit or the point: it starts the
    // exponent, as an exponent letter does.
    char digits[kept_digits];
    std::size_t digit_count = 0;
    bool point = false;
    bool nonzero = false;
    std::int64_t point_shift = 0;  // the mantissa is 0.d1d2... x 10^point_shift
    for (; i < n; ++i) {
        const char c = token[i];
        if (is_digit(c)) {
            if (c != '0' || nonzero) {
                nonzero = true;
                if (digit_count < kept_digits) digits[digit_count++] = c;
                if (!point) ++point_shift;
            } else {
                // A zero before the first nonzero digit that the leading loop
                // did not take stands after the point.
                --point_shift;
            }
        } else if (c == '.') {
            if (point) return bad_character(i);
            point = true;
        } else if (is_sign(c) || is_exponent_letter(c)) {
            break;
        } else {
            return bad_character(i);
        }
    }

    std::int64_t exponent = 0;
    if (i < n) {
        bool exponent_negative = false;
        if (is_exponent_letter(token[i])) ++i;
        if (i < n && is_sign(token[i])) exponent_negative = token[i++] == '-';
        for (; i < n; ++i) {
            if (!is_digit(token[i])) return bad_character(i);
            exponent = exponent * 10 + (token[i] - '0');
            if (exponent > exponent_digits_limit) return out_of_range();
        }
        if (exponent_negative) exponent = -exponent;
    }

    if (!nonzero) return {NumberFault::none, 0.0, 0};

    const std::int64_t e = point_shift + exponent;
    if (e < lowest_exponent || e >= exponent_bound) return out_of_range();
    if (e == lowest_exponent) {
        std::string padded(digits, digit_count);
        padded.resize(kept_digits, '0');
        if (padded < smallest_subnormal_digits) return out_of_range();
    }

    // The kept digits as an integer with a power of ten: d1...dk e(e-k).
    char text[kept_digits + 32];
    std::copy(digits, digits + digit_count, text);
    char* end = text + digit_count;
    *end++ = 'e';
    end = std::to_chars(end, text + sizeof text, e - std::int64_t(digit_count)).ptr;
    double value = 0.0;
    const auto converted = std::from_chars(text, end, value);
    if (converted.ec != std::errc() || std::isinf(value)) return out_of_range();
    return {NumberFault::none, negative ? -value : value, 0};
}

CountOutcome read_repeat_count(std::string_view text)
{
    std::size_t first_digit = 0;
    bool negative = false;
    if (!text.empty() && is_sign(text[0])) {
        negative = text[0] == '-';
        first_digit = 1;
    }
    for (std::size_t k = first_digit; k < text.size(); ++k)
        if (!is_digit(text[k])) return {CountFault::bad_character, 0, k};

    constexpr std::int64_t beyond = std::int64_t(std::numeric_limits<std::int32_t>::max()) + 2;
    std::int64_t magnitude = 0;
    for (std::size_t k = first_digit; k < text.size() && magnitude < beyond; ++k)
        magnitude = magnitude * 10 + (text[k] - '0');
    const std::int64_t count = negative ? -magnitude : magnitude;
    if (count > std::numeric_limits<std::int32_t>::max() || count < std::numeric_limits<std::int32_t>::min())
        return {CountFault::too_large, 0, 0};
    if (count < 1) return {CountFault::below_one, 0, 0};
    return {CountFault::none, std::int32_t(count), 0};
}

}  // namespace qm
