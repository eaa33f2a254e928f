// The sizes and limits of the batch tool, in one place: the size of a whole
// product (taken from the product image's layout), quelmark's name field,
// the system's path limits, the constants of the group size rule and of
// Slurm job arrays.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conversion/product_image.h"

namespace qmb {

// The program's name, as every message of the batch tool starts.
inline constexpr std::string_view tool_name = "quelmark-batch";

// A whole product holds exactly this many bytes.
inline constexpr std::int64_t whole_size = qm::image_length;

// quelmark's parameter lines take a file name of at most this many bytes.
inline constexpr std::size_t quelmark_name_field = 72;

// The longest path the system takes, without its terminating NUL, and the
// longest name in a folder.
inline constexpr std::size_t path_max = PATH_MAX - 1;
inline constexpr std::size_t name_max = NAME_MAX;

// The group size rule: at least this many groups for every job slot, so
// that every slot stays busy to the end, and at most this many products in
// a group, so that a group stopped halfway loses little.
inline constexpr std::size_t groups_per_slot = 4;
inline constexpr std::size_t max_group_size = 100;

// A Slurm job array of --slurm-array auto gives each task about this many
// products; `scontrol show config` gets this many seconds to tell the
// cluster's limit on array tasks.
inline constexpr std::size_t products_per_task = 1000;
inline constexpr int scontrol_seconds = 5;

}  // namespace qmb
