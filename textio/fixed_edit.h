// Fixed-point editing of a 64-bit real into a field of w columns with d
// digits after the point.
#pragma once

namespace qm {

// Writes exactly w characters at `out` and returns out + w.
char* edit_fixed(char* out, double x, int w, int d);

}  // namespace qm
