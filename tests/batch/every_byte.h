// A fixture of the batch's tests: a name made of every byte a file name or
// a report may hold.
#pragma once

#include <string>

namespace qmb::test {

// Every byte but NUL, once, in order.
inline std::string every_byte()
{
    std::string bytes;
    for (int c = 1; c < 256; ++c) bytes += char(c);
    return bytes;
}

}  // namespace qmb::test
