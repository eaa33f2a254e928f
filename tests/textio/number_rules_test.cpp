// The number rules of free-format input as pure functions: real value tokens
// and repeat counts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "textio/number_rules.h"

namespace qm {
namespace {

// Positive infinity, the value the special word gives with no minus sign before it; with a minus
// it gives its negation.
constexpr double inf = std::numeric_limits<double>::infinity();

// Reinterprets the double as its 64-bit pattern, so equal patterns mean identical values: 0.0 and
// -0.0 compare equal as doubles, but their patterns differ in the top bit.
std::uint64_t bits(double v)
{
    return std::bit_cast<std::uint64_t>(v);
}

// One token that must read without a fault, paired with the exact double it must produce.
struct Accepted {
    std::string token;
    double value;  // compared bit for bit, so the sign of a zero counts
};

// ASSERT_EQ stops only this helper, so a faulting token reports its fault and not also a
// meaningless value mismatch.
void expect_accepted(const Accepted& row)
{
    // Every row runs through this one helper, so the trace is what identifies the failing token.
    SCOPED_TRACE("token \"" + row.token + "\"");
    const NumberOutcome got = apply_number_rules(row.token);
    ASSERT_EQ(got.fault, NumberFault::none);
    EXPECT_EQ(bits(got.value), bits(row.value)) << "got " << got.value << ", want " << row.value;
}

// The rows show that a single minus anywhere among the leading signs and zeros makes the value
// negative, and that two minuses do not cancel: "--3" gives -3 and "+-0+-7" gives -7.
TEST(NumberRules, LeadingSignsAndZeros)
{
    const Accepted rows[] = {
        {"1", 1.0},    {"007", 7.0},     {"--3", -3.0},
        {"-+2", -2.0}, {"+-0+-7", -7.0}, {"0+2", 2.0},  // a sign among the leading zeros is no exponent
        {"0-2", -2.0}, {"+.5", 0.5},     {"-0.00125e3", -1.25},
    };
    for (const Accepted& row : rows) expect_accepted(row);
}

// Every row must give +0.0 bit for bit, even with a minus sign, so a sign only shows on a nonzero
// value. "0e4968" is accepted, but "0e-4969" in the Faults table is not, so the exponent's own
// limit is checked even when the mantissa is zero.
TEST(NumberRules, WithoutANonzeroDigitTheValueIsPositiveZero)
{
    const Accepted rows[] = {
        {"0", 0.0},  {"-0", 0.0},  {"-0.0", 0.0}, {"+", 0.0},     {"-", 0.0},      {".", 0.0},
        {"E5", 0.0}, {"-E5", 0.0}, {"0.+2", 0.0}, {"-.e-9", 0.0}, {"0e4968", 0.0},
    };
    for (const Accepted& row : rows) expect_accepted(row);
}

// A sign after a digit or point starts an exponent with no letter ("1-2" is 1e-2). E, D and Q in
// either case also start one. A letter or sign with no digits after it leaves the exponent at
// zero, and leading zeros in the exponent are skipped.
TEST(NumberRules, ExponentLettersAndSigns)
{
    const Accepted rows[] = {
        {"1-2", 0.01},  {"1+2", 100.0},
        {".5+2", 50.0}, {"5.-1", 0.5},
        {"1e2", 100.0}, {"1E2", 100.0},
        {"1d2", 100.0}, {"1D-2", 0.01},
        {"1q2", 100.0}, {"1Q+2", 100.0},
        {"2.5E", 2.5},  {"2.5e+", 2.5},
        {"3-", 3.0},    {"1e0000000000000000002", 100.0},
    };
    for (const Accepted& row : rows) expect_accepted(row);
}

// Only the first seventeen significant digits form the mantissa. In "123456789012345678901" the
// digits 12345678901234567 are kept, and the four dropped digits scale the value by 1e4, giving
// 1.2345678901234567e20.
TEST(NumberRules, SeventeenDigitsKeptTheRestOnlyMoveThePoint)
{
    // Four hundred zeros push the digit string far past seventeen digits, so the dropped zeros
    // must be balanced exactly by the written exponent to give 1.0 and 0.1.
    const std::string zeros400(400, '0');
    const Accepted rows[] = {
        {"1.5", 1.5},
        {"5.", 5.0},
        {"0.001", 0.001},
        // The eighteenth digit is dropped, not rounded in.
        {"0.123456789012345679", 0.12345678901234567},
        {"123456789012345678901", 1.2345678901234567e20},
        {"1234567890123456789.5", 1.2345678901234567e18},
        {"1" + zeros400 + "e-400", 1.0},
        {"0." + zeros400 + "1e400", 0.1},
    };
    for (const Accepted& row : rows) expect_accepted(row);
}

// The words are matched in any letter case, and signs may come before them, even among leading
// zeros as in "0-iNf".
TEST(NumberRules, SpecialWords)
{
    const Accepted rows[] = {
        {"inf", inf}, {"INF", inf}, {"+Inf", inf}, {"-inf", -inf}, {"0-iNf", -inf},
    };
    for (const Accepted& row : rows) expect_accepted(row);

    // NaN rows cannot use expect_accepted, since a NaN never compares equal, so only NaN-ness and
    // the sign bit are checked, not the full bit pattern.
    for (const char* token : {"nan", "NaN", "-NAN"}) {
        SCOPED_TRACE(token);
        const NumberOutcome got = apply_number_rules(token);
        ASSERT_EQ(got.fault, NumberFault::none);
        EXPECT_TRUE(std::isnan(got.value));
        EXPECT_EQ(std::signbit(got.value), token[0] == '-');
    }
}

// The largest finite double and the smallest subnormal are accepted from several spellings. The
// Faults table holds the other side of each edge, where "…159e308", "…653e-324" and "3e-324" are
// out of range, so a value below the smallest subnormal is not rounded up to it.
TEST(NumberRules, RangeEdges)
{
    const Accepted rows[] = {
        {"1e308", 1e308},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"-1.7976931348623157e308", -std::numeric_limits<double>::max()},
        {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
        {"5e-324", std::numeric_limits<double>::denorm_min()},
        {"1e-323", 1e-323},
        {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
    };
    for (const Accepted& row : rows) expect_accepted(row);
}

// bad_character carries the 0-based index of the first character that cannot belong. A range fault
// is decided only after every character passes, as "1e400x" shows, except when the exponent itself
// overflows while being read: "1e4969x" is out of range before the x is reached.
TEST(NumberRules, Faults)
{
    struct Row {
        std::string token;
        NumberFault fault;
        std::size_t position;  // for bad_character
    };
    const Row rows[] = {
        {"1.5x", NumberFault::bad_character, 3},
        {"1.2.3", NumberFault::bad_character, 3},
        {"x", NumberFault::bad_character, 0},
        {"-x", NumberFault::bad_character, 1},
        {"0x10", NumberFault::bad_character, 1},
        {"1(", NumberFault::bad_character, 1},
        {"1'", NumberFault::bad_character, 1},
        {"1e2.5", NumberFault::bad_character, 3},
        {"1e2e3", NumberFault::bad_character, 3},
        {"1+-2", NumberFault::bad_character, 2},
        {"1e+-2", NumberFault::bad_character, 3},
        {"1E5x", NumberFault::bad_character, 3},
        {"INFINITY", NumberFault::bad_character, 3},
        {"-nan1", NumberFault::bad_character, 4},
        {"inx", NumberFault::bad_character, 2},
        {"IN", NumberFault::bad_character, 0},
        {"1inf", NumberFault::bad_character, 1},
        {"1e400x", NumberFault::bad_character, 5},  // characters first, range at the end
        {"1e400", NumberFault::out_of_range, 0},
        {"-1e400", NumberFault::out_of_range, 0},
        {"1e309", NumberFault::out_of_range, 0},    // 0.1e310
        {"9.9e308", NumberFault::out_of_range, 0},  // e = 309, but too large
        {"1.7976931348623159e308", NumberFault::out_of_range, 0},
        {"1e-324", NumberFault::out_of_range, 0},
        {"4.9406564584124653e-324", NumberFault::out_of_range, 0},
        {"3e-324", NumberFault::out_of_range, 0},
        {"1e-325", NumberFault::out_of_range, 0},  // e = -324
        {"1e4968", NumberFault::out_of_range, 0},
        {"1e4969", NumberFault::out_of_range, 0},
        {"1e4969x", NumberFault::out_of_range, 0},  // the exponent fails while read
        {"0e-4969", NumberFault::out_of_range, 0},
        {"1" + std::string(400, '0'), NumberFault::out_of_range, 0},
    };
    // The table's position is compared only for bad_character rows; for range faults it is not
    // checked.
    for (const Row& row : rows) {
        SCOPED_TRACE("token \"" + row.token + "\"");
        const NumberOutcome got = apply_number_rules(row.token);
        EXPECT_EQ(got.fault, row.fault);
        if (row.fault == NumberFault::bad_character) { EXPECT_EQ(got.position, row.position); }
    }
}

// read_repeat_count takes the text before an asterisk. A leading plus and leading zeros are
// allowed, and a minus only in first place ("--2" and "2-" fail at index 1). A value that fits 32
// bits but is below one gives below_one, so "-2147483648" is below_one while "-2147483649" is
// too_large. Characters are checked over the whole text before size, so "99999999999999x" fails at
// index 14 rather than as too large.
TEST(RepeatCount, Table)
{
    struct Row {
        std::string text;
        CountFault fault;
        std::int32_t count;    // for none
        std::size_t position;  // for bad_character
    };
    const Row rows[] = {
        {"1", CountFault::none, 1, 0},
        {"+3", CountFault::none, 3, 0},
        {"007", CountFault::none, 7, 0},
        {"2147483647", CountFault::none, 2147483647, 0},
        {"", CountFault::below_one, 0, 0},
        {"0", CountFault::below_one, 0, 0},
        {"+", CountFault::below_one, 0, 0},
        {"-1", CountFault::below_one, 0, 0},
        {"-2147483648", CountFault::below_one, 0, 0},
        {"2147483648", CountFault::too_large, 0, 0},
        {"-2147483649", CountFault::too_large, 0, 0},
        {"99999999999999999999999", CountFault::too_large, 0, 0},
        {"1.5", CountFault::bad_character, 0, 1},
        {"2x", CountFault::bad_character, 0, 1},
        {"--2", CountFault::bad_character, 0, 1},
        {"2-", CountFault::bad_character, 0, 1},
        {"x", CountFault::bad_character, 0, 0},
        {"99999999999999x", CountFault::bad_character, 0, 14},
    };
    // The count is compared only for none and the position only for bad_character.
    for (const Row& row : rows) {
        SCOPED_TRACE("count \"" + row.text + "\"");
        const CountOutcome got = read_repeat_count(row.text);
        EXPECT_EQ(got.fault, row.fault);
        if (row.fault == CountFault::none) { EXPECT_EQ(got.count, row.count); }
        if (row.fault == CountFault::bad_character) { EXPECT_EQ(got.position, row.position); }
    }
}

}  // namespace
}  // namespace qm
