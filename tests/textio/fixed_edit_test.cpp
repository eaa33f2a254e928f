#include "textio/fixed_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qm {
namespace {

std::string edit(double x, int w, int d = 7)
{
    std::string field(std::size_t(w) + 4, '?');
    const char* end = edit_fixed(field.data(), x, w, d);
    EXPECT_EQ(end, field.data() + w) << "the field is w characters";
    EXPECT_EQ(field.substr(std::size_t(w)), "????") << "nothing written past the field";
    return field.substr(0, std::size_t(w));
}

std::string edit_exact(double x, int w, int d)
{
    std::string field(std::size_t(w), '?');
    edit_fixed_exact(field.data(), x, w, d);
    return field;
}

std::string stars(int w)
{
    return std::string(std::size_t(w), '*');
}

struct Row {
    double x;
    int w;
    std::string expected;
};

void check_rows(const std::vector<Row>& rows, int d)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hexfloat << row.x << std::defaultfloat << " (" << row.x << ") w "
                                        << row.w << " d " << d);
        ASSERT_EQ(row.expected.size(), std::size_t(row.w)) << "row is malformed";
        EXPECT_EQ(edit(row.x, row.w, d), row.expected);
        EXPECT_EQ(edit_exact(row.x, row.w, d), row.expected);
    }
}

TEST(FixedEdit, TableFieldsWithSevenDecimals)
{
    check_rows(
        {
            {45.1234567, 12, "  45.1234567"},
            {45.1234567, 13, "   45.1234567"},
            {-0.5, 12, "  -0.5000000"},
            {123.0, 13, "  123.0000000"},
            {0.0, 12, "   0.0000000"},
            {-0.0, 12, "   0.0000000"},
            {0.0, 13, "    0.0000000"},
            {-0.0, 13, "    0.0000000"},
            {-0.00000004, 12, "   0.0000000"},
            {-0.00000004, 13, "    0.0000000"},
            {-0.00000006, 12, "  -0.0000001"},
            {-0.00000006, 13, "   -0.0000001"},
            {1234.5678901, 12, "1234.5678901"},
            {1234.5678901, 13, " 1234.5678901"},
            {9999.9999999, 12, "9999.9999999"},
            {9999.99999996, 12, "************"},
            {9999.99999996, 13, "10000.0000000"},
            {-999.99999996, 12, "************"},
            {-999.99999996, 13, "-1000.0000000"},
            {-9999.9999999, 13, "-9999.9999999"},
            {-9999.99999996, 13, "*************"},
            {99999.9999999, 13, "99999.9999999"},
            {45.123456, 12, "  45.1234560"},
            {-179.999999, 13, " -179.9999990"},
            // Exactly halfway in binary: even last digit kept, odd one raised.
            {0.00390625, 12, "   0.0039062"},
            {0.01171875, 12, "   0.0117188"},
            {1440.43359375, 12, "1440.4335938"},
            {-1440.43359375, 13, "-1440.4335938"},
            // 1.9882352500000000095...: above halfway only after the 18th
            // significant digit, so it counts as halfway.
            {1.98823525, 12, "   1.9882352"},
            {-1.98823525, 12, "  -1.9882352"},
            // 4.99999999999999977e-8 is below halfway; no sign for a zero result.
            {0.00000005, 12, "   0.0000000"},
            {-0.00000005, 12, "   0.0000000"},
            // Carry into a new leading digit.
            {9.99999996, 12, "  10.0000000"},
            {0.99999996, 12, "   1.0000000"},
            {-0.99999996, 12, "  -1.0000000"},
            {99.99999995, 12, " 100.0000000"},
        },
        7);
}

TEST(FixedEdit, OtherDecimalCounts)
{
    // No decimals: the field ends with the point.
    check_rows(
        {
            {123.4, 5, " 123."},
            {0.0, 2, "0."},
            {0.0, 1, "."},
            {-0.0, 3, " 0."},
            // A tie with no kept digit rounds to zero, which shows no sign.
            {0.5, 3, " 0."},
            {-0.5, 3, " 0."},
            {1.5, 3, " 2."},
            {2.5, 3, " 2."},
            {-2.5, 3, "-2."},
            {9.5, 3, "10."},
            {99.5, 4, "100."},
            {99.5, 3, "***"},
            {0.7, 3, " 1."},
            // Beyond the 18th significant digit the integer digits are zeros.
            {1e20, 22, "100000000000000000000."},
            {1180591620717411303424.0, 23, "1180591620717411300000."},
            {1e23, 25, " 99999999999999991600000."},
        },
        0);
    check_rows(
        {
            {0.25, 4, " 0.2"},
            {0.75, 4, " 0.8"},
            {0.05, 4, " 0.1"},  // 0.05000000000000000277
            {-0.04, 4, " 0.0"},
            {0.04, 3, "0.0"},
            {0.04, 2, ".0"},
            {0.04, 1, "*"},
        },
        1);
    check_rows(
        {
            {0.125, 5, " 0.12"}, {0.375, 5, " 0.38"}, {2.675, 5, " 2.67"},  // 2.67499999999999982
        },
        2);
    check_rows(
        {
            // 0.1 is 0.10000000000000000555...: its 18 digits end in 5, a tie.
            {0.1, 20, " 0.10000000000000000"},
            {0.3, 20, " 0.29999999999999999"},
            {-0.3, 20, "-0.29999999999999999"},
        },
        17);
    check_rows({{0.1, 19, " 0.1000000000000000"}}, 16);
    // More than 18 significant digits through the last decimal: the seventh
    // decimal of 123456789012.345672607... lies beyond the 18th digit.
    check_rows({{123456789012.34567, 21, " 123456789012.3456720"}}, 7);
}

// For each width from 1 to 15: asterisks below the shortest text, the text
// without its leading 0 at exactly that width, right-justified beyond it.
TEST(FixedEdit, WidthsOneToFifteen)
{
    struct Case {
        double x;
        std::string shortest;
        std::string full;
    };
    const Case cases[] = {
        {45.1234567, "45.1234567", "45.1234567"}, {-45.1234567, "-45.1234567", "-45.1234567"},
        {0.0, ".0000000", "0.0000000"},           {-0.5, "-.5000000", "-0.5000000"},
        {0.00390625, ".0039062", "0.0039062"},    {1234.5678901, "1234.5678901", "1234.5678901"},
    };
    for (const Case& c : cases) {
        for (int w = 1; w <= 15; ++w) {
            SCOPED_TRACE(testing::Message() << c.x << " w " << w);
            std::string expected;
            if (w < int(c.shortest.size())) expected = stars(w);
            else if (w == int(c.shortest.size())) expected = c.shortest;
            else expected = std::string(w - c.full.size(), ' ') + c.full;
            EXPECT_EQ(edit(c.x, w), expected);
        }
    }
}

TEST(FixedEdit, NotANumberAndInfinity)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double minus_nan = std::copysign(nan, -1.0);
    check_rows(
        {
            {nan, 12, "NaN         "},
            {minus_nan, 12, "-NaN        "},
            {inf, 13, "Inf          "},
            {-inf, 12, "-Inf        "},
            {nan, 3, "NaN"},
            {minus_nan, 4, "-NaN"},
            {minus_nan, 3, "***"},
            {inf, 2, "**"},
            {-inf, 4, "-Inf"},
            {-inf, 3, "***"},
            {inf, 1, "*"},
        },
        7);
    // A signalling pattern with a payload is still not a number.
    check_rows({{std::bit_cast<double>(std::uint64_t(0xFFF0000000000001)), 5, "-NaN "}}, 2);
}

// ---------------------------------------------------------------------------
// Reference editing, written for clarity: the exact decimal expansion as a
// digit string, then the cut to 18 significant digits, half-even rounding
// and the layout, all on strings.

// Unsigned integer in base 10^9, least significant limb first.
using Base1e9 = std::vector<std::uint32_t>;

void multiply(Base1e9& n, std::uint32_t factor)
{
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : n) {
        const std::uint64_t t = std::uint64_t(limb) * factor + carry;
        limb = std::uint32_t(t % 1000000000);
        carry = t / 1000000000;
    }
    while (carry) {
        n.push_back(std::uint32_t(carry % 1000000000));
        carry /= 1000000000;
    }
}

std::string to_decimal(const Base1e9& n)
{
    std::string s = std::to_string(n.back());
    for (std::size_t i = n.size() - 1; i-- > 0;) {
        const std::string part = std::to_string(n[i]);
        s += std::string(9 - part.size(), '0') + part;
    }
    return s;
}

// A finite magnitude > 0 as digits * 10^exponent, digits with no leading zero.
struct ExactDecimal {
    std::string digits;
    int exponent;
};

ExactDecimal exact_decimal(double magnitude)
{
    int binary_exponent = 0;
    const double fraction = std::frexp(magnitude, &binary_exponent);
    std::uint64_t significand = std::uint64_t(std::ldexp(fraction, 53));
    binary_exponent -= 53;
    Base1e9 n{std::uint32_t(significand % 1000000000), std::uint32_t(significand / 1000000000 % 1000000000),
              std::uint32_t(significand / 1000000000000000000ULL)};
    while (n.size() > 1 && n.back() == 0) n.pop_back();
    if (binary_exponent >= 0) {
        for (int i = 0; i < binary_exponent; ++i) multiply(n, 2);
        return {to_decimal(n), 0};
    }
    // significand / 2^k == significand * 5^k / 10^k
    for (int i = 0; i < -binary_exponent; ++i) multiply(n, 5);
    return {to_decimal(n), binary_exponent};
}

std::string reference_edit(double x, int w, int d)
{
    if (std::isnan(x) || std::isinf(x)) {
        std::string text = std::string(std::signbit(x) ? "-" : "") + (std::isnan(x) ? "NaN" : "Inf");
        if (int(text.size()) > w) return stars(w);
        return text + std::string(w - text.size(), ' ');
    }
    std::string whole = "0";
    std::string decimals;  // every decimal of the cut value
    if (x != 0) {
        ExactDecimal e = exact_decimal(std::fabs(x));
        if (e.digits.size() > 18) {
            e.exponent += int(e.digits.size()) - 18;
            e.digits.resize(18);
        }
        if (e.exponent >= 0) {
            whole = e.digits + std::string(std::size_t(e.exponent), '0');
        } else {
            std::string all = e.digits;
            const std::size_t places = std::size_t(-e.exponent);
            if (all.size() <= places) all = std::string(places + 1 - all.size(), '0') + all;
            whole = all.substr(0, all.size() - places);
            decimals = all.substr(all.size() - places);
        }
    }
    std::string kept_decimals = decimals.substr(0, std::min(decimals.size(), std::size_t(d)));
    kept_decimals.resize(std::size_t(d), '0');
    const std::string dropped = decimals.size() > std::size_t(d) ? decimals.substr(std::size_t(d)) : "";

    std::string kept = whole + kept_decimals;
    bool raise = false;
    if (!dropped.empty()) {
        const bool rest_zero = dropped.find_first_not_of('0', 1) == std::string::npos;
        if (dropped[0] > '5' || (dropped[0] == '5' && !rest_zero)) raise = true;
        if (dropped[0] == '5' && rest_zero) raise = (kept.back() - '0') % 2 == 1;
    }
    if (raise) {
        std::size_t i = kept.size();
        while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
        if (i == 0) kept.insert(kept.begin(), '1');
        else ++kept[i - 1];
    }
    std::string before = kept.substr(0, kept.size() - std::size_t(d));
    const std::string after = kept.substr(kept.size() - std::size_t(d));
    before.erase(0, before.find_first_not_of('0'));
    const bool nonzero = kept.find_first_not_of('0') != std::string::npos;
    std::string text = (std::signbit(x) && nonzero ? "-" : "") + before + "." + after;
    if (before.empty() && int(text.size()) < w) text.insert(text.size() - after.size() - 1, "0");
    if (int(text.size()) > w) return stars(w);
    return std::string(w - text.size(), ' ') + text;
}

TEST(FixedEdit, ReferenceAgreesWithHandWorkedRows)
{
    // The reference itself must reproduce rows worked out by hand.
    EXPECT_EQ(reference_edit(1.98823525, 12, 7), "   1.9882352");
    EXPECT_EQ(reference_edit(9999.99999996, 13, 7), "10000.0000000");
    EXPECT_EQ(reference_edit(9999.99999996, 12, 7), "************");
    EXPECT_EQ(reference_edit(-0.00000004, 12, 7), "   0.0000000");
    EXPECT_EQ(reference_edit(-0.5, 9, 7), "-.5000000");
    EXPECT_EQ(reference_edit(0.1, 20, 17), " 0.10000000000000000");
    EXPECT_EQ(reference_edit(1e23, 25, 0), " 99999999999999991600000.");
    EXPECT_EQ(reference_edit(-0.0, 1, 0), ".");
}

// ---------------------------------------------------------------------------
// Random comparison against the reference.

struct Tally {
    int fast = 0;
    int slow = 0;
};

// Compares both editing paths with the reference and, where the fast digits
// settle the value, the fast digits with the exact ones.
void compare(double x, int w, int d, Tally& tally)
{
    const std::string expected = reference_edit(x, w, d);
    const std::string got = edit(x, w, d);
    const std::string exact = edit_exact(x, w, d);
    if (got != expected || exact != expected)
        ADD_FAILURE() << std::hexfloat << x << std::defaultfloat << " (" << x << ") w " << w << " d " << d
                      << "\n  reference [" << expected << "]\n  edit      [" << got << "]\n  exact     [" << exact
                      << "]";
    if (std::isnan(x) || std::isinf(x)) return;
    RoundedDecimal fast{};
    if (round_fixed_fast(std::fabs(x), d, fast)) {
        ++tally.fast;
        const RoundedDecimal exact_digits = round_fixed_exact(std::fabs(x), d);
        if (fast.digits != exact_digits.digits || fast.zeros != exact_digits.zeros)
            ADD_FAILURE() << std::hexfloat << x << " d " << d << ": fast " << fast.digits << "e" << fast.zeros
                          << ", exact " << exact_digits.digits << "e" << exact_digits.zeros;
    } else {
        ++tally.slow;
    }
}

double random_bits_in(std::mt19937_64& rng, int low_biased, int high_biased)
{
    const std::uint64_t biased = std::uniform_int_distribution<std::uint64_t>(low_biased, high_biased)(rng);
    const std::uint64_t fraction = rng() & ((std::uint64_t(1) << 52) - 1);
    const std::uint64_t sign = rng() & 1;
    return std::bit_cast<double>(sign << 63 | biased << 52 | fraction);
}

int random_int(std::mt19937_64& rng, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(rng);
}

// A width that shows the whole text most of the time and is sometimes too
// narrow by a column or two.
int width_for(std::mt19937_64& rng, double x, int d)
{
    const double magnitude = std::fabs(x);
    const int before = magnitude < 1 ? 1 : int(std::log10(magnitude)) + 2;
    return std::max(1, before + 2 + d + random_int(rng, -2, 3));
}

TEST(FixedEdit, RandomBitPatternsMatchTheReference)
{
    std::mt19937_64 rng(20240611);
    Tally tally;
    // Every exponent, including subnormals, NaN and Inf; wide fields so the
    // digits of large values show.
    for (int i = 0; i < 3000; ++i) {
        const double x = std::bit_cast<double>(rng());
        const int d = random_int(rng, 0, 24);
        compare(x, random_int(rng, 0, 1) ? 20 : 340, d, tally);
    }
    // Magnitudes from about 1e-13 to 1e22 with the decimal counts in use.
    for (int i = 0; i < 60000; ++i) {
        const double x = random_bits_in(rng, 1023 - 44, 1023 + 74);
        const int d = random_int(rng, 0, 19);
        compare(x, width_for(rng, x, d), d, tally);
    }
    EXPECT_GT(tally.fast, 30000);
    EXPECT_GT(tally.slow, 1000);
}

// Values whose first 18 significant digits sit at or near a halfway point of
// the last kept decimal.
TEST(FixedEdit, ValuesNearTiesMatchTheReference)
{
    std::mt19937_64 rng(7);
    Tally tally;
    const char* const tails[] = {"5", "4999999999999999999", "5000000000000000001", "50000000000000000000001", "49",
                                 "51"};
    for (int i = 0; i < 30000; ++i) {
        const int d = random_int(rng, 0, 17);
        const int kept_digits = random_int(rng, 1, 17);
        std::string text = std::to_string(random_int(rng, 1, 9));
        for (int k = 1; k < kept_digits; ++k) text += char('0' + random_int(rng, 0, 9));
        const std::string tail = tails[random_int(rng, 0, 5)];
        text += tail + "e-" + std::to_string(d + int(tail.size()));
        const double base = std::strtod(text.c_str(), nullptr);
        const int steps = random_int(rng, -2, 2);
        double x = base;
        for (int s = 0; s < std::abs(steps); ++s) x = std::nextafter(x, steps > 0 ? 1e300 : 0.0);
        if (rng() & 1) x = -x;
        compare(x, width_for(rng, x, d), d, tally);
    }
    // Exact binary halfway values: an odd number over 2^(d+1).
    for (int i = 0; i < 30000; ++i) {
        const int d = random_int(rng, 0, 17);
        const int bits = random_int(rng, 1, 53);
        const std::uint64_t odd = (rng() >> (64 - bits)) | 1;
        const double x = std::ldexp(double(odd), -(d + 1));
        compare(x, width_for(rng, x, d), d, tally);
    }
    EXPECT_GT(tally.slow, 5000) << "the sample must reach the exact digits";
    EXPECT_GT(tally.fast, 30000);
}

// Seven decimals in fields of 9 to 16 columns, as in the point table: values
// on both sides of 0.4 and 0.5 of a unit of the seventh decimal away from a
// whole number of units, and magnitudes around 2^20, near a new leading digit
// and too wide for the field.
TEST(FixedEdit, SevenDecimalsNearMarginsMatchTheReference)
{
    std::mt19937_64 rng(31);
    Tally tally;
    const double offsets[] = {0.0, 0.3999, 0.4, 0.4001, 0.45, 0.5, 0.5001, 0.55, 0.6, -0.3999, -0.4, -0.4001};
    for (int i = 0; i < 40000; ++i) {
        const int bits = random_int(rng, 1, 45);
        const double units = double(rng() >> (64 - bits));
        double x = (units + offsets[random_int(rng, 0, std::size(offsets) - 1)]) / 1e7;
        if (rng() & 1) x = -x;
        compare(x, random_int(rng, 9, 16), 7, tally);
    }
    const double limit = 0x1p20;
    for (double m : {limit, std::nextafter(limit, 0.0), std::nextafter(limit, 1e300), 999999.99999995, 999999.99999996,
                     9999999.99999996, 0.99999995, 0.00000005, 0.00000006, 0.0})
        for (int w = 8; w <= 17; ++w) {
            compare(m, w, 7, tally);
            compare(-m, w, 7, tally);
        }
}

// The values the conversion produces: a multiple of 1e-5 plus a multiple of
// 1e-6, each product rounded before the add.
double converter_value(std::int32_t offset, std::int32_t base)
{
    const double product_base = 1.0e-6 * double(base);
    const double product_offset = 1.0e-5 * double(offset);
    return product_offset + product_base;
}

TEST(FixedEdit, ConverterValuesTakeTheFastDigitsAndMatchTheReference)
{
    std::mt19937_64 rng(99);
    Tally tally;
    std::vector<double> values;
    for (int i = 0; i < 60000; ++i) {
        const std::int32_t offset = std::int16_t(rng());
        std::int32_t base = std::int32_t(rng());
        // Half of them near -10 * offset, where the sum cancels to small values.
        if (i % 2) base = -10 * offset + random_int(rng, -1000, 1000);
        values.push_back(converter_value(offset, base));
    }
    for (std::int32_t offset : {-32768, -1, 0, 1, 32767})
        for (std::int32_t base : {std::numeric_limits<std::int32_t>::min(), -327680, -10, -1, 0, 1, 10, 327670,
                                  std::numeric_limits<std::int32_t>::max()})
            values.push_back(converter_value(offset, base));
    for (double x : values) {
        RoundedDecimal rounded{};
        ASSERT_TRUE(round_fixed_fast(std::fabs(x), 7, rounded)) << std::hexfloat << x;
        compare(x, 12, 7, tally);
        compare(x, 13, 7, tally);
    }
    EXPECT_EQ(tally.slow, 0);
}

// The top and bottom of every binade, with enough decimals that all 18
// significant digits show: this walks the decimal exponent through its range.
TEST(FixedEdit, EveryBinadeMatchesTheReference)
{
    Tally tally;
    for (int e = -1074; e <= 1023; ++e) {
        const double low = std::ldexp(1.0, e);
        const double high = e < 1023 ? std::nextafter(std::ldexp(1.0, e + 1), 0.0) : std::numeric_limits<double>::max();
        compare(low, 700, 345, tally);
        compare(high, 700, 345, tally);
    }
    compare(std::numeric_limits<double>::denorm_min() * 3, 700, 345, tally);
    compare(std::numeric_limits<double>::min() - std::numeric_limits<double>::denorm_min(), 700, 345, tally);
}

}  // namespace
}  // namespace qm
