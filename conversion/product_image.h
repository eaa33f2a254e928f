// The layout of a product image: a header, then the data records. The one
// place that says how long a whole product is; the driver, the product file
// and the batch tools all take their sizes from here.
#pragma once

#include <cstdint>

namespace qm {

inline constexpr std::int32_t header_length = 18425;
inline constexpr std::int32_t data_record_length = 2492;
inline constexpr std::int32_t data_record_count = 2709;

// The whole image: every byte a complete product holds. A product file is
// one record of this length (not to be confused with a data record).
inline constexpr std::int32_t image_length = header_length + data_record_count * data_record_length;
static_assert(image_length == 6769253);

}  // namespace qm
