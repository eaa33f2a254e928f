// Fixed-point editing of arbitrary doubles into arbitrary fields: the fast
// digits agree with the exact ones, and the field is exactly w characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "textio/fixed_edit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 10) return 0;
    double x;
    std::memcpy(&x, data, sizeof x);
    const int w = 1 + data[8] % 64;
    const int d = data[9] % 24;
    constexpr char guard = '\x7f';
    char fast[80], exact[80];
    std::memset(fast, guard, sizeof fast);
    std::memset(exact, guard, sizeof exact);
    if (qm::edit_fixed(fast, x, w, d) != fast + w) std::abort();
    if (qm::edit_fixed_exact(exact, x, w, d) != exact + w) std::abort();
    if (std::memcmp(fast, exact, sizeof fast) != 0) std::abort();
    for (int i = 0; i < w; ++i)
        if (!std::strchr(" 0123456789.-*NaInf", fast[i])) std::abort();
    for (std::size_t i = std::size_t(w); i < sizeof fast; ++i)
        if (fast[i] != guard) std::abort();
    return 0;
}
