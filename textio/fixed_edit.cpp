#include "textio/fixed_edit.h"

#include <cstdio>
#include <cstring>

namespace qm {

char* edit_fixed(char* out, double x, int w, int d)
{
    char text[64];
    int n = std::snprintf(text, sizeof text, "%*.*f", w, d, x);
    if (n == w) std::memcpy(out, text, std::size_t(w));
    else std::memset(out, '*', std::size_t(w));
    return out + w;
}

}  // namespace qm
