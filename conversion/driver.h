// The conversion driver: reads the run parameters, converts the product's
// data records into point lines and stops. It never returns.
#pragma once

#include <array>
#include <cstdint>

#include "conversion/product_image.h"
#include "textio/file_name.h"

namespace qm {

// Where the scan finds the fields in a data record.
inline constexpr int points_per_record = 20;
inline constexpr int first_base_at = 16;
inline constexpr int second_base_at = 20;
inline constexpr int first_offsets_at = 1308;
inline constexpr int second_offsets_at = 1348;

// Source lines of the driver's statements, as failure reports show them.
enum DriverLine : int {
    line_read_product_name = 30,
    line_read_table_name = 31,
    line_read_reals = 32,
    line_write_echo = 33,
    line_open_product = 34,
    line_open_table = 36,
    line_read_record = 48,
    line_write_point = 61,
    line_close_product = 75,
    line_close_table = 76,
    line_stop = 77,
};

// The run parameters; the names start as zero bytes, not blanks.
struct RunParameters {
    NameText product_name{};
    NameText table_name{};
    std::array<double, 6> reals{};
};

// The driver's three read statements: the product name, the table name and
// the six reals, each under its own source line.
void read_parameters(RunParameters& parameters);

[[noreturn]] void run_conversion();

// One data record, starting at byte `at` of the record image, to its twenty
// point lines on the point table.
void convert_data_record(std::int32_t at);

// The record scan alone: every data record of the image to twenty point
// lines, until the product read fails.
void scan_records();

}  // namespace qm
