/*
 * Builds a sample product image in memory and writes it to a file. The image is first filled with
 * splitmix64 bytes drawn from the seed. Then each record gets a latitude, a longitude and forty
 * 16-bit offsets at fixed places, and the image is cut to the requested size. Only Random's state
 * decides the bytes, so for a given size one seed always gives one image.
 */
#include "tools/sample_product.h"

#include <cstdio>

namespace qm::sample {
namespace {

// Records follow the header back to back: 18425 + 2709 × 2492 = full_size.
constexpr std::size_t header = 18425;
constexpr std::size_t record = 2492;
constexpr std::size_t records = 2709;

// splitmix64: small, fast and the same everywhere.
struct Random {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [low, high].
    std::int64_t between(std::int64_t low, std::int64_t high)
    {
        // The draw modulo the width is added to low; -20000 to 20000 gives 40001 values.
        return low + std::int64_t(next() % std::uint64_t(high - low + 1));
    }
};

}  // namespace

void put_be32(unsigned char* at, std::int32_t value)
{
    auto v = static_cast<std::uint32_t>(value);
    at[0] = static_cast<unsigned char>(v >> 24);
    at[1] = static_cast<unsigned char>(v >> 16);
    at[2] = static_cast<unsigned char>(v >> 8);
    at[3] = static_cast<unsigned char>(v);
}

void put_be16(unsigned char* at, std::int16_t value)
{
    auto v = static_cast<std::uint16_t>(value);
    at[0] = static_cast<unsigned char>(v >> 8);
    at[1] = static_cast<unsigned char>(v);
}

std::vector<unsigned char> make_product(std::uint64_t seed, std::size_t size)
{
    Random random{seed};
    // The buffer is never smaller than a full image, so the record writes stay in bounds; for any
    // size up to full_size the result is a prefix of the full image for that seed.
    std::vector<unsigned char> image(size > full_size ? size : full_size);
    for (std::size_t i = 0; i < image.size(); i += 8) {
        std::uint64_t bits = random.next();
        for (std::size_t k = 0; k < 8 && i + k < image.size(); ++k) image[i + k] = (unsigned char)(bits >> (8 * k));
    }
    // Bases in micro-degrees: a track that drifts across latitudes and
    // longitudes; offsets over the whole signed 16-bit range.
    std::int64_t latitude = random.between(-90000000, 90000000);
    std::int64_t longitude = random.between(-180000000, 180000000);
    for (std::size_t k = 0; k < records; ++k) {
        unsigned char* r = image.data() + header + record * k;
        latitude += random.between(-20000, 20000);
        // A latitude out of range folds back: 90010000 becomes -45005000.
        if (latitude > 90000000 || latitude < -90000000) latitude = -latitude / 2;
        longitude += random.between(-20000, 20000);
        // Longitude wraps by a full turn: 180015000 becomes -179985000.
        if (longitude > 180000000) longitude -= 360000000;
        if (longitude < -180000000) longitude += 360000000;
        put_be32(r + 16, std::int32_t(latitude));
        put_be32(r + 20, std::int32_t(longitude));
        for (std::size_t i = 0; i < 40; ++i) put_be16(r + 1308 + 2 * i, std::int16_t(random.between(-32768, 32767)));
    }
    image.resize(size);
    return image;
}

bool write_product(const std::string& path, std::uint64_t seed, std::size_t size)
{
    std::vector<unsigned char> image = make_product(seed, size);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace qm::sample
