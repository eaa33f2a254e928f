#include "textio/fixed_edit.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qm {
namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t pow10_u64[20] = {
    1ULL,
    10ULL,
    100ULL,
    1000ULL,
    10000ULL,
    100000ULL,
    1000000ULL,
    10000000ULL,
    100000000ULL,
    1000000000ULL,
    10000000000ULL,
    100000000000ULL,
    1000000000000ULL,
    10000000000000ULL,
    100000000000000ULL,
    1000000000000000ULL,
    10000000000000000ULL,
    100000000000000000ULL,
    1000000000000000000ULL,
    10000000000000000000ULL,
};

// Number of significant decimal digits the rounding works from.
constexpr int kept_significant = 18;

// A finite double >= 0 as significand * 2^exponent.
struct Binary64 {
    std::uint64_t significand;
    int exponent;
};

Binary64 decompose(double magnitude)
{
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(magnitude);
    const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
    const int biased = int(bits >> 52) & 0x7FF;
    if (biased == 0) return {fraction, -1074};
    return {fraction | (std::uint64_t(1) << 52), biased - 1075};
}

// ---------------------------------------------------------------------------
// Exact digits.

// The first 18 significant digits of a positive value, cut without rounding:
// the value lies in [digits, digits + 1) * 10^(exponent - 18), and
// 10^17 <= digits < 10^18.
struct Leading18 {
    std::uint64_t digits;
    int exponent;
};

// Room for the exact fixed-point text of any double: at most 309 digits
// before the point, the point and at most 1074 decimals.
constexpr int longest_exact_text = 309 + 1 + 1074;

Leading18 leading_digits(double magnitude)
{
    // A double with e fraction bits is a whole number of 2^-e, whose decimal
    // expansion ends at the e-th decimal: std::to_chars with that precision
    // writes every digit, without rounding.
    const int fraction_bits = -decompose(magnitude).exponent;
    char text[longest_exact_text];
    const std::to_chars_result written =
        std::to_chars(text, text + sizeof text, magnitude, std::chars_format::fixed, std::max(fraction_bits, 0));
    const char* const end = written.ptr;
    const char* const point = std::find(static_cast<const char*>(text), end, '.');

    const char* first = text;
    while (first < end && (*first == '0' || *first == '.')) ++first;
    const int exponent = first < point ? int(point - first) : -int(first - point - 1);
    std::uint64_t digits = 0;
    int count = 0;
    for (const char* c = first; c < end && count < kept_significant; ++c) {
        if (*c == '.') continue;
        digits = digits * 10 + std::uint64_t(*c - '0');
        ++count;
    }
    for (; count < kept_significant; ++count) digits *= 10;
    return {digits, exponent};
}

// Drops the last `cut` digits (cut >= 1), half to even.
std::uint64_t drop_digits_half_even(std::uint64_t digits, int cut)
{
    if (cut > kept_significant) return 0;  // all of it is below half a unit
    const std::uint64_t unit = pow10_u64[cut];
    std::uint64_t kept = digits / unit;
    const std::uint64_t dropped = digits % unit;
    const std::uint64_t half = unit / 2;
    if (dropped > half || (dropped == half && (kept & 1))) ++kept;
    return kept;
}

// ---------------------------------------------------------------------------
// Layout.

int count_digits(std::uint64_t v)  // v >= 1
{
    const int guess = ((64 - std::countl_zero(v)) * 1233) >> 12;
    return guess + (v >= pow10_u64[guess]);
}

char* fill(char* out, int w, char c)
{
    std::memset(out, c, std::size_t(w));
    return out + w;
}

constexpr char digit_pairs[201] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                  "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                  "8081828384858687888990919293949596979899";

// Writes the `count` lowest decimal digits of v, leading zeros included, so
// that they end just before `end`; returns where they start.
char* put_low_digits(char* end, std::uint64_t v, int count)
{
    for (; count >= 2; count -= 2) {
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (count > 0) *--end = char('0' + v % 10);
    return end;
}

// Writes the digits of a rounded magnitude with the point among them, the
// last decimal just before `end`; returns where they start.
char* put_number(char* end, int d, int before_point, RoundedDecimal rounded)
{
    if (rounded.zeros == 0 && d <= 19) {
        // The whole part and the decimals as two independent short runs.
        const std::uint64_t whole = rounded.digits / pow10_u64[d];
        end = put_low_digits(end, rounded.digits - whole * pow10_u64[d], d);
        *--end = '.';
        return put_low_digits(end, whole, before_point);
    }
    // Trailing zeros or many decimals: one place at a time, counted from the
    // least significant.
    std::uint64_t digits = rounded.digits;
    int zeros = rounded.zeros;
    auto next = [&]() {
        if (zeros > 0) {
            --zeros;
            return '0';
        }
        const char c = char('0' + digits % 10);
        digits /= 10;
        return c;
    };
    for (int i = 0; i < d; ++i) *--end = next();
    *--end = '.';
    for (int i = 0; i < before_point; ++i) *--end = next();
    return end;
}

// The one place where a rounded magnitude becomes a field: minus, digits
// before the point (a 0 if there are none and a column is spare), point,
// decimals, right-justified; asterisks when they do not fit.
char* place_fixed(char* out, int w, int d, bool negative, RoundedDecimal rounded)
{
    const int length = rounded.digits == 0 ? 0 : count_digits(rounded.digits) + rounded.zeros;
    const int before_point = length > d ? length - d : 0;
    const bool minus = negative && rounded.digits != 0;
    const int needed = int(minus) + before_point + 1 + d;
    if (needed > w) return fill(out, w, '*');
    const bool leading_zero = before_point == 0 && needed < w;

    char* p = put_number(out + w, d, before_point, rounded);
    if (leading_zero) *--p = '0';
    if (minus) *--p = '-';
    fill(out, int(p - out), ' ');
    return out + w;
}

char* place_word(char* out, int w, bool negative, const char* word)
{
    const int length = int(negative) + 3;
    if (length > w) return fill(out, w, '*');
    char* p = out;
    if (negative) *p++ = '-';
    std::memcpy(p, word, 3);
    fill(p + 3, w - length, ' ');
    return out + w;
}

bool is_finite(double x)
{
    return (std::bit_cast<std::uint64_t>(x) & 0x7FF0000000000000ULL) != 0x7FF0000000000000ULL;
}

char* edit_nonfinite(char* out, double x, int w)
{
    const bool is_nan = (std::bit_cast<std::uint64_t>(x) & ((std::uint64_t(1) << 52) - 1)) != 0;
    return place_word(out, w, std::signbit(x), is_nan ? "NaN" : "Inf");
}

}  // namespace

bool round_fixed_fast(double magnitude, int d, RoundedDecimal& rounded)
{
    if (d < 0 || d > 19) return false;
    const Binary64 b = decompose(magnitude);
    const int shift = -b.exponent;
    // significand * 10^d < 2^53 * 10^19 < 2^117: with 118 or more fraction
    // bits the value is below half a unit of the d-th decimal.
    if (shift >= 118) {
        rounded = {0, 0};
        return true;
    }
    if (shift < 1) return false;

    // magnitude * 10^d = scaled / 2^shift, exactly.
    const u128 scaled = u128(b.significand) * pow10_u64[d];
    const u128 whole = scaled >> shift;
    // With at most 17 digits up to the d-th decimal, the 18-digit cut lies
    // beyond the first dropped digit. It lowers the value by less than one
    // unit of the 18th digit and cannot cross a halfway point from above
    // (the halfway point has a 5 and then zeros), so it can only change the
    // result of a value above halfway by less than that unit, which it turns
    // into a tie.
    if (whole >= pow10_u64[17]) return false;
    const u128 fraction = scaled - (whole << shift);
    const u128 half = u128(1) << (shift - 1);
    const std::uint64_t kept = std::uint64_t(whole);

    if (fraction < half) {
        rounded = {kept, 0};
    } else if (fraction == half) {
        rounded = {kept + (kept & 1), 0};
    } else if (fraction - half >= pow10_u64[d]) {
        // At least one unit in the last binary place above halfway (that unit
        // is 10^d in `fraction`). A unit of the 18th digit is below
        // magnitude * 1e-17 < 2^53 * 1e-17 units in the last place, under an
        // eighth of one, so the cut value stays above halfway.
        rounded = {kept + 1, 0};
    } else {
        return false;
    }
    return true;
}

RoundedDecimal round_fixed_exact(double magnitude, int d)
{
    if (magnitude == 0) return {0, 0};
    const Leading18 lead = leading_digits(magnitude);
    // How many of the 18 digits lie beyond the d-th decimal.
    const int cut = kept_significant - lead.exponent - d;
    if (cut <= 0) return {lead.digits, -cut};
    return {drop_digits_half_even(lead.digits, cut), 0};
}

char* edit_fixed_general(char* out, double x, int w, int d)
{
    if (w <= 0) return out;
    if (d < 0) d = 0;
    if (!is_finite(x)) return edit_nonfinite(out, x, w);
    const double magnitude = std::fabs(x);
    RoundedDecimal rounded;
    if (!round_fixed_fast(magnitude, d, rounded)) rounded = round_fixed_exact(magnitude, d);
    return place_fixed(out, w, d, std::signbit(x), rounded);
}

char* edit_fixed_exact(char* out, double x, int w, int d)
{
    if (w <= 0) return out;
    if (d < 0) d = 0;
    if (!is_finite(x)) return edit_nonfinite(out, x, w);
    return place_fixed(out, w, d, std::signbit(x), round_fixed_exact(std::fabs(x), d));
}

}  // namespace qm
