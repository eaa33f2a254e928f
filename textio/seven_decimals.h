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

// The decimal digits of a < 10^8 and then b < 10^8 as sixteen bytes of
// values 0 to 9, most significant first: both values split in halves of four
// digits, then pairs, then single digits, each step in all lanes at once.
inline __m128i digit_bytes16(std::uint32_t a, std::uint32_t b)
{
    const __m128i v = _mm_set_epi64x(b, a);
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
    for (int zeros = 1; zeros < 8; ++zeros) {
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
inline bool edit_seven_decimals(char* out, double x, int w)
{
    const double magnitude = std::fabs(x);
    if (!(magnitude < 0x1p20)) return false;
    const double p = magnitude * 1e7;
    const std::int64_t n = std::int64_t(p + 0.5);
    const double off = p - double(n);
    if (off > 0.4 || off < -0.4) return false;

    // Eight digits of the whole part, then eight of the decimals, whose first
    // is always 0 and becomes the point.
    const std::uint32_t whole = std::uint32_t(std::uint64_t(n) / 10000000);
    const std::uint32_t decimals = std::uint32_t(std::uint64_t(n) - std::uint64_t(whole) * 10000000);
    const __m128i digits = digit_bytes16(whole, decimals);
    const __m128i text = _mm_add_epi8(digits, _mm_set_epi8('0', '0', '0', '0', '0', '0', '0', '.',  //
                                                           '0', '0', '0', '0', '0', '0', '0', '0'));

    // Leading zeros of the whole part, at most 7: a whole part of 0 keeps its
    // 0 before the point.
    const unsigned zero_bytes = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_setzero_si128())));
    const int zeros = std::countr_zero(~zero_bytes | 0x80U);
    const bool minus = std::signbit(x) && n != 0;
    if (int(minus) + (8 - zeros) + 8 > w) return false;  // too wide: asterisks, elsewhere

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
