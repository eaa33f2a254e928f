// The point table on unit 20: one text line per point, two fixed-point
// values, written to the file in whole blocks.
#pragma once

#include <string_view>

namespace qm {

inline constexpr int table_unit = 20;

// A point line: the first value in point_first_width columns, the second in
// point_second_width, both with point_decimals decimals, then CR LF (a line
// feed alone under -Wl,b). CMake reads the three numbers from this file for
// quelmark-plot's check of a table's lines (cmake/PointLine.cmake): each
// stays one "inline constexpr int NAME = NUMBER;" line.
inline constexpr int point_first_width = 12;
inline constexpr int point_second_width = 13;
inline constexpr int point_decimals = 7;

// Connects unit 20 to the named file, creating a missing file empty. The
// file is opened for writing by the first line.
void open_point_table(std::string_view name_field);

// Appends one point line.
void write_point_line(double first, double second);

// Writes the last block, cuts an older, longer file back to this run's lines
// and closes the file (never deleting it).
void close_point_table();

bool point_table_connected();

}  // namespace qm
