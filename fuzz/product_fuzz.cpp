// Conversions of arbitrary data records, checked line by line against the
// value each line must show.
//
// Most inputs are a few data records, converted by the driver's own record
// step into the point table: the first byte gives the length, in 64-byte
// units, of an older table the conversion replaces, and each following 88
// bytes are one record's fields (its two 4-byte bases, then its two sets of
// twenty 2-byte offsets), placed in the record image where the scan reads
// them. Up to 16 records: enough lines to fill the table's first block
// (8192 bytes) and carry a line across into the next.
//
// One input in 512, chosen by a hash of its bytes so that a saved input
// replays the same way, is a whole product instead: its first four bytes
// choose the product's size (up to a little over one image), the rest are its
// bytes, repeated. Its table holds no line for an empty product, else every
// line of the scan.
//
// Either way the table holds exactly the expected lines, each 27 bytes ending
// in CR LF, with each value edited to 7 decimals; the bases and offsets are
// whole millionths, so the harness knows every line's text exactly.
//
// Product and table are anonymous memory files, opened by the converter
// through /proc/self/fd like any other name.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conversion/driver.h"
#include "conversion/product_file.h"
#include "conversion/rec.h"
#include "runctl/report.h"
#include "textio/point_table.h"

namespace {

constexpr std::size_t line_length = 27;
constexpr std::size_t record_lines = std::size_t(qm::points_per_record) * line_length;
constexpr std::size_t full_table = std::size_t(qm::data_record_count) * record_lines;
constexpr std::size_t largest_product = std::size_t(qm::image_length) + 5000;

constexpr std::size_t base_bytes = 8;                                         // two 4-byte bases
constexpr std::size_t offset_bytes = 4 * std::size_t(qm::points_per_record);  // two sets of 2-byte offsets
constexpr std::size_t field_bytes = base_bytes + offset_bytes;
constexpr std::size_t most_records = 16;
constexpr std::size_t older_table_unit = 64;
constexpr std::uint32_t whole_product_share = 512;

static_assert(qm::second_base_at == qm::first_base_at + 4);
static_assert(qm::second_offsets_at == qm::first_offsets_at + 2 * qm::points_per_record);

struct MemoryFile {
    int fd;
    std::string name;
};

MemoryFile memory_file(const char* label)
{
    const int fd = memfd_create(label, 0);
    if (fd < 0) std::abort();
    return {fd, "/proc/self/fd/" + std::to_string(fd)};
}

const MemoryFile product_file = memory_file("product");
const MemoryFile table_file = memory_file("table");

// The harness's own work is left out of the coverage instrumentation: only
// the converter's code should guide the fuzzer.
#define HARNESS_ONLY __attribute__((no_sanitize("coverage")))

HARNESS_ONLY std::int64_t big_endian(const unsigned char* b, int count)
{
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 8) | b[i];
    return count == 4 ? std::int64_t(std::int32_t(v)) : std::int64_t(std::int16_t(v));
}

// A value of `micro` millionths, as it must read in a field of `width`
// columns with 7 decimals: right-justified, or all asterisks when too long.
// (No printf: the sanitizer's check of its format would cost more than the
// conversion.)
HARNESS_ONLY void expected_field(char* out, std::int64_t micro, int width)
{
    std::uint64_t magnitude = micro < 0 ? std::uint64_t(-micro) : std::uint64_t(micro);
    char text[32];
    char* start = text + sizeof text;
    *--start = '0';
    for (int i = 0; i < 6; ++i, magnitude /= 10) *--start = char('0' + magnitude % 10);
    *--start = '.';
    do *--start = char('0' + magnitude % 10);
    while ((magnitude /= 10) != 0);
    if (micro < 0) *--start = '-';
    const int length = int(text + sizeof text - start);
    if (length > width) {
        std::memset(out, '*', std::size_t(width));
        return;
    }
    std::memset(out, ' ', std::size_t(width - length));
    std::memcpy(out + (width - length), start, std::size_t(length));
}

// The twenty lines of one record whose bases are at `bases` and offsets at
// `offsets`: each value is its base in millionths plus its offset in
// hundred-thousandths.
HARNESS_ONLY bool record_lines_match(const unsigned char* lines, const unsigned char* bases,
                                     const unsigned char* offsets)
{
    const std::int64_t first_base = big_endian(bases, 4);
    const std::int64_t second_base = big_endian(bases + 4, 4);
    char expected[line_length];
    expected[25] = '\r';
    expected[26] = '\n';
    for (std::ptrdiff_t i = 0; i < qm::points_per_record; ++i) {
        const std::int64_t first = first_base + 10 * big_endian(offsets + 2 * i, 2);
        const std::int64_t second = second_base + 10 * big_endian(offsets + 2 * (qm::points_per_record + i), 2);
        expected_field(expected, first, 12);
        expected_field(expected + 12, second, 13);
        if (std::memcmp(lines + std::size_t(i) * line_length, expected, line_length) != 0) return false;
    }
    return true;
}

HARNESS_ONLY std::uint32_t input_hash(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

// The table's bytes, or abort when they are more than a whole table.
HARNESS_ONLY const std::vector<unsigned char>& read_table()
{
    static std::vector<unsigned char> table;
    struct stat st;
    if (fstat(table_file.fd, &st) != 0 || std::size_t(st.st_size) > full_table) std::abort();
    table.resize(std::size_t(st.st_size));
    if (pread(table_file.fd, table.data(), table.size(), 0) != ssize_t(table.size())) std::abort();
    return table;
}

HARNESS_ONLY void convert_records(const std::uint8_t* data, std::size_t size)
{
    const std::size_t older_table = std::size_t(data[0]) * older_table_unit;
    data += 1;
    size -= 1;
    const std::size_t records = std::clamp<std::size_t>((size + field_bytes - 1) / field_bytes, 1, most_records);
    static unsigned char fields[most_records * field_bytes];
    std::memset(fields, 0, sizeof fields);
    std::memcpy(fields, data, std::min(size, sizeof fields));

    for (std::size_t r = 0; r < records; ++r) {
        unsigned char* record = qm::rec.buffer + qm::header_length + r * qm::data_record_length;
        std::memcpy(record + qm::first_base_at, fields + r * field_bytes, base_bytes);
        std::memcpy(record + qm::first_offsets_at, fields + r * field_bytes + base_bytes, offset_bytes);
    }
    if (ftruncate(table_file.fd, off_t(older_table)) != 0) std::abort();

    qm::open_point_table(table_file.name);
    qm::rec.swap = 1;
    for (std::size_t r = 0; r < records; ++r)
        qm::convert_data_record(std::int32_t(qm::header_length + r * qm::data_record_length));
    qm::close_point_table();

    const std::vector<unsigned char>& table = read_table();
    if (table.size() != records * record_lines) std::abort();
    for (std::size_t r = 0; r < records; ++r) {
        const unsigned char* record_fields = fields + r * field_bytes;
        if (!record_lines_match(table.data() + r * record_lines, record_fields, record_fields + base_bytes))
            std::abort();
    }
}

// The product image as the scan must see it: `bytes` repeated to `size`
// bytes, built by doubling copies, then zeros to the end of the image.
HARNESS_ONLY const std::vector<unsigned char>& product_image(const std::uint8_t* bytes, std::size_t count,
                                                             std::size_t size)
{
    static std::vector<unsigned char> image(largest_product);
    std::size_t filled = 0;
    if (count > 0) {
        filled = std::min(count, size);
        std::memcpy(image.data(), bytes, filled);
        while (filled < size) {
            const std::size_t more = std::min(filled, size - filled);
            std::memcpy(image.data() + filled, image.data(), more);
            filled += more;
        }
    }
    std::memset(image.data() + filled, 0, image.size() - filled);
    return image;
}

HARNESS_ONLY void convert_product(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return;
    std::uint32_t wanted;
    std::memcpy(&wanted, data, 4);
    const std::size_t product_size = wanted % largest_product;
    const std::vector<unsigned char>& image = product_image(data + 4, size - 4, product_size);
    if (ftruncate(product_file.fd, 0) != 0) std::abort();
    if (pwrite(product_file.fd, image.data(), product_size, 0) != ssize_t(product_size)) std::abort();
    if (ftruncate(table_file.fd, 0) != 0) std::abort();

    qm::open_product_file(product_file.name);
    qm::open_point_table(table_file.name);
    qm::rec.swap = 1;
    qm::scan_records();
    qm::close_product_file();
    qm::close_point_table();

    const std::vector<unsigned char>& table = read_table();
    if (table.size() != (product_size > 0 ? full_table : 0)) std::abort();
    for (std::size_t r = 0; r * record_lines < table.size(); ++r) {
        const unsigned char* record = image.data() + qm::header_length + r * qm::data_record_length;
        if (!record_lines_match(table.data() + r * record_lines, record + qm::first_base_at,
                                record + qm::first_offsets_at))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    qm::set_report_switches({.identifiers_shown = false, .end_on_failure = true});
    if (input_hash(data, size) % whole_product_share == 0) convert_product(data, size);
    else convert_records(data, size);
    return 0;
}
