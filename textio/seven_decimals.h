// The short path of fixed-point editing: seven decimals in a field of 9 to
// 16 columns, as in the point table. Inline, so that a caller with a fixed
// width gets it without a call.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace qm::seven_decimals {

#if defined(__SSE2__) && defined(__x86_64__)

// The decimal digits of two values below 10^8, held in the low 32 bits of
// the two 64-bit lanes of v (the high 32 bits are ignored), as sixteen bytes
// of values 0 to 9, most significant first: both values split in halves of
// four digits, then pairs, then single digits, each step in all lanes at once.
inline __m128i digit_bytes16(__m128i v)
{
    const __m128i high4 = _mm_srli_epi64(_mm_mul_epu32(v, _mm_set1_epi32(109951163)), 40);  // v / 10^4
    const __m128i low4 = _mm_sub_epi32(v, _mm_mul_epu32(high4, _mm_set1_epi32(10000)));
    const __m128i fours = _mm_or_si128(high4, _mm_slli_epi64(low4, 32));
    // One multiply each for * 100 and * 10: the compiler would otherwise
    // replace them by longer chains of shifts and adds.
    __m128i hundred = _mm_set1_epi16(100);
    __m128i ten = _mm_set1_epi16(10);
    asm("" : "+x"(hundred), "+x"(ten));
    const __m128i high2 = _mm_srli_epi16(_mm_mulhi_epu16(fours, _mm_set1_epi16(5243)), 3);  // lane / 100
    const __m128i low2 = _mm_sub_epi16(fours, _mm_mullo_epi16(high2, hundred));
    const __m128i pairs = _mm_or_si128(high2, _mm_slli_epi32(low2, 16));
    const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6592));  // lane / 10
    const __m128i ones = _mm_sub_epi16(pairs, _mm_mullo_epi16(tens, ten));
    return _mm_or_si128(tens, _mm_slli_epi16(ones, 8));
}

// What to subtract from the first eight characters of the text, whose first
// `zeros` are leading zero digits, to turn those into blanks and, with a
// minus, the last of them into the minus: entry 2 * zeros + minus. No byte
// borrows from the next.
inline constexpr auto leading_zeros_to_sign = [] {
    std::array<std::uint64_t, 16> table{};
    for (std::size_t zeros = 1; zeros < 8; ++zeros) {
        const std::uint64_t blanks = ((std::uint64_t(1) << (8 * zeros)) - 1) & 0x1010101010101010ULL;
        table[2 * zeros] = blanks;
        table[2 * zeros + 1] = blanks - (std::uint64_t('-' - ' ') << (8 * (zeros - 1)));
    }
    return table;
}();

inline void store8(char* out, std::uint64_t bytes)
{
    std::memcpy(out, &bytes, 8);
}

// Edits with d = 7 when the magnitude is below 2^20 and the field has 9 to 16
// columns; returns false, writing nothing, otherwise.
//
// p = magnitude * 10^7 in binary64 lies below 2^44, within 2^-9 of the exact
// product, and the 18-digit cut lowers the exact product by less than 10^-4.
// So when p lies within 0.4 of an integer n, the cut product lies within 0.45
// of n: no tie, and n is the rounded result.
//
// Everything up to the digits stays in the vector registers: adding 2^52 to
// a double in [0, 2^51), or 1.5 * 2^52 to one in (-0.5, 2^50), rounds it to
// an integer, which is then the low bits of the sum's representation.
inline bool edit_seven_decimals(char* out, double x, int w)
{
    const double magnitude = std::fabs(x);
    if (!(magnitude < 0x1p20)) return false;
    const double p = magnitude * 1e7;
    const double n_biased = p + 0x1p52;
    if (!(std::fabs(p - (n_biased - 0x1p52)) <= 0.4)) return false;

    // The whole part W = floor(n / 10^7), found from the magnitude alone so
    // that it does not wait for n: n / 10^7 is W + r * 10^-7 with r in
    // [0, 10^7 - 1] and lies within 0.41 * 10^-7 of the magnitude, so
    // magnitude - 0.5 + 0.5 * 10^-7 rounds to W.
    const double whole_biased = (magnitude - 0.49999995) + 0x1.8p52;
    // The decimals r = n - W * 10^7, in the low 32 bits; then W and r, each
    // in the low half of a 64-bit lane.
    const __m128i whole_n = _mm_castpd_si128(_mm_set_pd(n_biased, whole_biased));
    const __m128i whole_twice = _mm_shuffle_epi32(whole_n, _MM_SHUFFLE(1, 0, 1, 0));
    const __m128i taken = _mm_mul_epu32(whole_twice, _mm_set_epi32(0, 10000000, 0, 0));
    const __m128i digits = digit_bytes16(_mm_sub_epi32(whole_n, taken));
    // The first of the decimals' eight digits is always 0 and becomes the point.
    const __m128i text = _mm_add_epi8(digits,
                                      _mm_set_epi8('0', '0', '0', '0', '0', '0', '0', '.',  //
                                                   '0', '0', '0', '0', '0', '0', '0', '0'));

    // Leading zeros of the whole part, at most 7: a whole part of 0 keeps its
    // 0 before the point: its last digit counts as significant (greater than
    // -1, the others greater than 0).
    const __m128i below_significant = _mm_set_epi64x(0, std::int64_t(0xFF00000000000000ULL));
    const unsigned significant = unsigned(_mm_movemask_epi8(_mm_cmpgt_epi8(digits, below_significant)));
    const unsigned zeros = unsigned(std::countr_zero(significant));
    // n >= 1 exactly when the magnitude is above 0.5 * 10^-7 (n = 0 means a
    // magnitude below 0.41 * 10^-7, n >= 1 one above 0.59 * 10^-7).
    const unsigned minus = unsigned(x < -0.5e-7);
    if (minus + (8 - zeros) + 8 > unsigned(w)) return false;  // too wide: asterisks, elsewhere

    const std::uint64_t head = std::uint64_t(_mm_cvtsi128_si64(text)) - leading_zeros_to_sign[2 * zeros + minus];
    const std::uint64_t tail = std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(text, text)));

    // The last w - 8 bytes of `head` open the field and `tail` ends it; the
    // first store's spare bytes are overwritten by the second.
    store8(out, head >> (8 * (16 - w)));
    store8(out + w - 8, tail);
    return true;
}

#else

inline bool edit_seven_decimals(char*, double, int)
{
    return false;
}

#endif

}  // namespace qm::seven_decimals
