#include "textio/fixed_edit.h"

#include <bit>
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
// Exact digits: a small unsigned big integer, enough for the largest value the
// exact path forms: a 53-bit significand times 10^342 (1190 bits), or a
// significand shifted up to 2^1024 and times 10^3.

struct BigNat {
    static constexpr int capacity = 40;  // 32-bit limbs, least significant first
    std::uint32_t limb[capacity];
    int size;  // limbs in use; the top one is nonzero
};

void set_u64(BigNat& n, std::uint64_t v)
{
    n.limb[0] = std::uint32_t(v);
    n.limb[1] = std::uint32_t(v >> 32);
    n.size = n.limb[1] ? 2 : n.limb[0] ? 1 : 0;
}

void multiply_small(BigNat& n, std::uint32_t factor)
{
    std::uint64_t carry = 0;
    for (int i = 0; i < n.size; ++i) {
        const std::uint64_t t = std::uint64_t(n.limb[i]) * factor + carry;
        n.limb[i] = std::uint32_t(t);
        carry = t >> 32;
    }
    if (carry) n.limb[n.size++] = std::uint32_t(carry);
}

void multiply_pow10(BigNat& n, int p)
{
    for (; p >= 9; p -= 9) multiply_small(n, 1000000000U);
    if (p > 0) multiply_small(n, std::uint32_t(pow10_u64[p]));
}

// Floor division by a small divisor.
void divide_small(BigNat& n, std::uint32_t divisor)
{
    std::uint64_t rest = 0;
    for (int i = n.size - 1; i >= 0; --i) {
        const std::uint64_t t = (rest << 32) | n.limb[i];
        n.limb[i] = std::uint32_t(t / divisor);
        rest = t % divisor;
    }
    while (n.size > 0 && n.limb[n.size - 1] == 0) --n.size;
}

void divide_pow10(BigNat& n, int p)
{
    for (; p >= 9; p -= 9) divide_small(n, 1000000000U);
    if (p > 0) divide_small(n, std::uint32_t(pow10_u64[p]));
}

void shift_left(BigNat& n, int bits)
{
    if (n.size == 0) return;
    const int words = bits / 32;
    const int rest = bits % 32;
    n.limb[n.size + words] = 0;
    for (int i = n.size - 1; i >= 0; --i) {
        const std::uint64_t t = std::uint64_t(n.limb[i]) << rest;
        n.limb[i + words + 1] |= std::uint32_t(t >> 32);
        n.limb[i + words] = std::uint32_t(t);
    }
    for (int i = 0; i < words; ++i) n.limb[i] = 0;
    n.size += words + 1;
    if (n.limb[n.size - 1] == 0) --n.size;
}

// Floor division by 2^bits.
void shift_right(BigNat& n, int bits)
{
    const int words = bits / 32;
    const int rest = bits % 32;
    if (words >= n.size) {
        n.size = 0;
        return;
    }
    const int size = n.size - words;
    for (int i = 0; i < size; ++i) {
        std::uint64_t t = n.limb[i + words];
        if (i + words + 1 < n.size) t |= std::uint64_t(n.limb[i + words + 1]) << 32;
        n.limb[i] = std::uint32_t(t >> rest);
    }
    n.size = size;
    while (n.size > 0 && n.limb[n.size - 1] == 0) --n.size;
}

std::uint64_t low_u64(const BigNat& n)
{
    std::uint64_t v = 0;
    if (n.size > 0) v = n.limb[0];
    if (n.size > 1) v |= std::uint64_t(n.limb[1]) << 32;
    return v;
}

// floor(b * 10^p), for p where the result fits 64 bits.
std::uint64_t scaled_floor(Binary64 b, int p)
{
    BigNat n;
    set_u64(n, b.significand);
    if (p > 0) multiply_pow10(n, p);
    if (b.exponent > 0) shift_left(n, b.exponent);
    if (b.exponent < 0) shift_right(n, -b.exponent);
    if (p < 0) divide_pow10(n, -p);
    return low_u64(n);
}

// floor(k * log10(2)); exact for every k from -1100 to 1100, which covers the
// binary exponents of doubles (-1074 to 1023). The editing tests walk every
// binade through this estimate.
int floor_log10_pow2(int k)
{
    return (k * 78913) >> 18;
}

// The first 18 significant digits of a positive value, cut without rounding:
// the value lies in [digits, digits + 1) * 10^(exponent - 18), and
// 10^17 <= digits < 10^18.
struct Leading18 {
    std::uint64_t digits;
    int exponent;
};

Leading18 leading_digits(Binary64 b)
{
    const int top_bit = b.exponent + 63 - std::countl_zero(b.significand);
    // The value lies in [2^top_bit, 2^(top_bit+1)), so its decimal exponent is
    // this estimate or one more, and the scaled floor is below 10^19.
    int exponent = floor_log10_pow2(top_bit) + 1;
    std::uint64_t digits = scaled_floor(b, kept_significant - exponent);
    if (digits >= pow10_u64[kept_significant]) {
        digits /= 10;
        ++exponent;
    }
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

constexpr char digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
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

// ---------------------------------------------------------------------------
// Seven decimals in a field of 9 to 16 columns, the point table's case.

// The eight decimal digits of v < 10^8 as bytes 0 to 9, most significant
// first in memory (byte 0 is the lowest of the little-endian word): the
// value is split in halves of four digits, then pairs, then single digits,
// each step in all lanes at once.
std::uint64_t digit_bytes8(std::uint32_t v)
{
    const std::uint64_t high4 = (std::uint64_t(v) * 109951163) >> 40;  // v / 10^4
    std::uint64_t x = high4 | ((v - high4 * 10000) << 32);
    const std::uint64_t high2 = ((x * 5243) >> 19) & 0x0000007F0000007FULL;  // each lane / 100
    x = high2 | ((x - high2 * 100) << 16);
    const std::uint64_t high1 = ((x * 103) >> 10) & 0x000F000F000F000FULL;  // each lane / 10
    return high1 | ((x - high1 * 10) << 8);
}

void store8(char* out, std::uint64_t bytes)
{
    std::memcpy(out, &bytes, 8);
}

constexpr std::uint64_t ascii_zeros = 0x3030303030303030ULL;
constexpr std::uint64_t ascii_blanks = 0x2020202020202020ULL;

// Edits with d = 7 when the magnitude is below 2^20 and the field has 9 to 16
// columns; returns false, writing nothing, otherwise.
//
// p = magnitude * 10^7 in binary64 lies below 2^44, within 2^-9 of the exact
// product, and the 18-digit cut lowers the exact product by less than 10^-4.
// So when p lies within 0.4 of an integer n, the cut product lies within 0.45
// of n: no tie, and n is the rounded result.
bool edit_seven_decimals(char* out, double x, int w)
{
    if constexpr (std::endian::native != std::endian::little) return false;
    const double magnitude = std::fabs(x);
    if (!(magnitude < 0x1p20)) return false;
    const double p = magnitude * 1e7;
    const std::int64_t n = std::int64_t(p + 0.5);
    const double off = p - double(n);
    if (off > 0.4 || off < -0.4) return false;

    const std::uint32_t whole = std::uint32_t(n / 10000000);
    const std::uint32_t decimals = std::uint32_t(n - std::int64_t(whole) * 10000000);
    // ".ddddddd": the eight digits of the decimals start with a 0, which
    // becomes the point.
    const std::uint64_t tail = ((digit_bytes8(decimals) + ascii_zeros) & ~std::uint64_t(0xFF)) | '.';

    // The whole part right-justified in eight bytes; its leading zero digits
    // are zero bytes at the low end of the word.
    const std::uint64_t whole_digits = digit_bytes8(whole);
    // Leading zero digits, at least one and at most 7: a whole part of 0
    // keeps its 0 before the point.
    const int zeros = std::countr_zero(whole_digits | (std::uint64_t(1) << 56)) / 8;
    const bool minus = std::signbit(x) && n != 0;
    if (int(minus) + (8 - zeros) + 8 > w) return false;  // too wide: asterisks, elsewhere
    const std::uint64_t blank_mask = (std::uint64_t(1) << (8 * zeros)) - 1;
    std::uint64_t head = ((whole_digits + ascii_zeros) & ~blank_mask) | (ascii_blanks & blank_mask);
    // The minus takes the place of the blank just before the digits.
    head += std::uint64_t(minus) * ('-' - ' ') << (8 * (zeros - 1));

    // The last w - 8 bytes of `head` open the field and `tail` ends it; the
    // first store's spare bytes are overwritten by the second.
    store8(out, head >> (8 * (16 - w)));
    store8(out + w - 8, tail);
    return true;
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
    const Binary64 b = decompose(magnitude);
    if (b.significand == 0) return {0, 0};
    const Leading18 lead = leading_digits(b);
    // How many of the 18 digits lie beyond the d-th decimal.
    const int cut = kept_significant - lead.exponent - d;
    if (cut <= 0) return {lead.digits, -cut};
    return {drop_digits_half_even(lead.digits, cut), 0};
}

namespace {

// Every case but the short one of seven decimals.
[[gnu::noinline]] char* edit_fixed_general(char* out, double x, int w, int d)
{
    if (w <= 0) return out;
    if (d < 0) d = 0;
    if (!is_finite(x)) return edit_nonfinite(out, x, w);
    const double magnitude = std::fabs(x);
    RoundedDecimal rounded;
    if (!round_fixed_fast(magnitude, d, rounded)) rounded = round_fixed_exact(magnitude, d);
    return place_fixed(out, w, d, std::signbit(x), rounded);
}

}  // namespace

char* edit_fixed(char* out, double x, int w, int d)
{
    if (d == 7 && w >= 9 && w <= 16 && edit_seven_decimals(out, x, w)) return out + w;
    return edit_fixed_general(out, x, w, d);
}

char* edit_fixed_exact(char* out, double x, int w, int d)
{
    if (w <= 0) return out;
    if (d < 0) d = 0;
    if (!is_finite(x)) return edit_nonfinite(out, x, w);
    return place_fixed(out, w, d, std::signbit(x), round_fixed_exact(std::fabs(x), d));
}

}  // namespace qm
