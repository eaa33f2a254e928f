// Run parameter input: free-format read statements on the standard input unit.
#pragma once

#include <cstddef>
#include <span>

namespace qm {

// One item a read statement fills: a text of fixed length or a 64-bit real.
struct ItemTarget {
    char* text = nullptr;  // text target of `length` characters
    std::size_t length = 0;
    double* real = nullptr;  // real target
};

inline ItemTarget text_target(char* text, std::size_t length)
{
    return {text, length, nullptr};
}
inline ItemTarget real_target(double* real)
{
    return {nullptr, 0, real};
}

// One read statement: starts on a new line of the parameter stream, fills the
// targets in order and discards the rest of its last line. Failures end the
// run with a report.
void read_parameter_statement(std::span<const ItemTarget> targets);

}  // namespace qm
