// The point table on unit 20: one text line per point, two fixed-point
// values, written to the file in whole blocks.
#pragma once

#include <string_view>

namespace qm {

inline constexpr int table_unit = 20;

// Connects unit 20 to the named file, creating a missing file empty. The
// file is opened for writing by the first line.
void open_point_table(std::string_view name_field);

// Appends one line: the first value in 12 columns, the second in 13, both
// with 7 decimals, then the line end.
void write_point_line(double first, double second);

// Writes the last block, cuts an older, longer file back to this run's lines
// and closes the file (never deleting it).
void close_point_table();

bool point_table_connected();

}  // namespace qm
