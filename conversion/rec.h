// The record image shared by the driver, the field decoders and the product
// file, and the decoders that turn its bytes into integers.
#pragma once

#include <cstdint>

#include "conversion/product_image.h"

namespace qm {

// Zero at start. `buffer` holds image_length bytes (byte k of the product at
// index k); it is the product file's held record as well, so a pass that
// re-reads record 1 sees the same bytes without a copy. `swap` nonzero means
// fields are assembled most significant byte first.
struct RecBlock {
    unsigned char* buffer;
    std::int32_t swap;
};
extern RecBlock rec;

// Signed 32-bit integer from bytes p..p+3 of the record buffer.
inline std::int32_t i4(std::int32_t p)
{
    const unsigned char* b = rec.buffer + p;
    std::uint32_t v = rec.swap
        ? (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3]
        : (std::uint32_t(b[3]) << 24) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[1]) << 8) | b[0];
    return static_cast<std::int32_t>(v);
}

// 16-bit pattern from bytes p and p+1 of the record buffer.
inline std::uint16_t i2(std::int32_t p)
{
    const unsigned char* b = rec.buffer + p;
    return rec.swap ? std::uint16_t((b[0] << 8) | b[1]) : std::uint16_t((b[1] << 8) | b[0]);
}

// The low 16 bits of h read as a two's-complement signed value.
inline std::int32_t ineg(std::int32_t h)
{
    std::int32_t v = h & 0xFFFF;
    return v <= 32767 ? v : v - 65536;
}

}  // namespace qm
