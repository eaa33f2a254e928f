// Fixed-point editing of a 64-bit real into a field of w columns with d
// digits after the point.
//
// Rounding works from the first 18 significant decimal digits of the exact
// value of the double: digits after the 18th are dropped without rounding,
// and what is left is rounded to d decimals, half to even. This is not
// correct rounding: a value lying above a halfway point by less than one unit
// of its 18th digit counts as halfway (1.98823525 edits as 1.9882352, d = 7).
//
// Field layout: the minus (only when the rounded magnitude is not zero), the
// digits before the point (a 0 when there are none, if a column is spare),
// the point and the d decimals, right-justified with blanks on the left; w
// asterisks when that does not fit. NaN and Inf (with a minus when the sign
// bit is set) start in the first column and are followed by blanks.
#pragma once

#include <cstdint>

#include "textio/seven_decimals.h"

namespace qm {

// The editing without the short path of seven decimals: edit_fixed hands it
// every case that path does not take. Same arguments and result.
char* edit_fixed_general(char* out, double x, int w, int d);

// Writes exactly w characters at `out` and returns out + w (w >= 1, d >= 0).
inline char* edit_fixed(char* out, double x, int w, int d)
{
    if (d == 7 && w >= 9 && w <= 16 && seven_decimals::edit_seven_decimals(out, x, w)) return out + w;
    return edit_fixed_general(out, x, w, d);
}

// The same editing, with the digits always taken from the exact decimal
// expansion of x. Slower; kept so the fast digits can be checked against it.
char* edit_fixed_exact(char* out, double x, int w, int d);

// A magnitude rounded to d decimals: digits * 10^zeros units of 10^-d.
struct RoundedDecimal {
    std::uint64_t digits;
    int zeros;
};

// Rounds a magnitude (a finite double >= 0) to d decimals with 128-bit integer
// arithmetic. Returns false, leaving `rounded` as it was, when this cannot
// settle the result: d above 19, magnitude 2^52 or above, 18 or more digits
// up to the d-th decimal, or a value above a halfway point by less than one
// unit in its last binary place, where the 18-digit cut may decide.
bool round_fixed_fast(double magnitude, int d, RoundedDecimal& rounded);

// Rounds a magnitude (a finite double >= 0) to d decimals from its exact
// decimal expansion; any d >= 0.
RoundedDecimal round_fixed_exact(double magnitude, int d);

}  // namespace qm
