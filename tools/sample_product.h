// Sample products for the demo, the tests and the benchmarks: the layout the
// converter reads, plausible field values, random bytes elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::sample {

inline constexpr std::size_t full_size = 6769253;

// The product image of `size` bytes for `seed`; the same seed gives the same
// bytes. Sizes above a full image get random bytes after it.
std::vector<unsigned char> make_product(std::uint64_t seed, std::size_t size = full_size);

// Writes make_product(seed, size) to `path`; false when the file cannot be written.
bool write_product(const std::string& path, std::uint64_t seed, std::size_t size = full_size);

// Stores a big-endian 32-bit or 16-bit value.
void put_be32(unsigned char* at, std::int32_t value);
void put_be16(unsigned char* at, std::int16_t value);

}  // namespace qm::sample
