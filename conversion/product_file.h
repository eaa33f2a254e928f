// The product file on unit 10: a direct-access file of one record, the whole
// product image, read from disk at most once per run.
#pragma once

#include <cstdint>
#include <string_view>


namespace qm {

inline constexpr int product_unit = 10;

// Connects unit 10 to the named file, creating a missing file empty.
// Failures end the run with a report.
void open_product_file(std::string_view name_field);

// Delivers record n into `destination` (image_length bytes). Returns false,
// silently, when the record lies beyond the file or the file is a directory
// or a special file (those two are reported under the option Rq); the
// destination is then unchanged. A system call that fails is reported. The record lives in rec.buffer: a destination of rec.buffer
// costs no copy, and a record already held costs no file access.
bool read_product_record(std::int32_t n, unsigned char* destination);

// Closes the file (never deleting it) and disconnects unit 10.
void close_product_file();

bool product_file_connected();

}  // namespace qm
