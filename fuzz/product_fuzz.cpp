// Conversions of arbitrary products: the input's first four bytes choose the
// product size (up to a little over one image), the rest are its bytes,
// repeated. The table always holds no line or every line, each 27 bytes.
//
// Everything stays in memory: the product and the table are anonymous
// memory files, opened by the converter through /proc/self/fd like any
// other name, and made empty again for each input.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
constexpr std::size_t full_table = 54180 * line_length;
constexpr std::size_t largest_product = std::size_t(qm::record_length) + 5000;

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

// The characters a field may hold.
const std::array<bool, 256> field_character = [] {
    std::array<bool, 256> allowed{};
    for (const char* c = " 0123456789.-*"; *c; ++c) allowed[static_cast<unsigned char>(*c)] = true;
    return allowed;
}();

// The harness's own checks are left out of the coverage instrumentation: only
// the converter's code should guide the fuzzer, and instrumented, the check
// of a whole table cost as much as its conversion.
__attribute__((no_sanitize("coverage"))) bool well_formed(const unsigned char* table, std::size_t size)
{
    if (size == 0) return true;
    if (size != full_table) return false;
    for (std::size_t at = 0; at < size; at += line_length) {
        if (table[at + 25] != '\r' || table[at + 26] != '\n') return false;
        for (std::size_t i = 0; i < 25; ++i)
            if (!field_character[table[at + i]]) return false;
    }
    return true;
}

// The product: `bytes` repeated to `size` bytes, built by doubling copies.
__attribute__((no_sanitize("coverage"))) void write_product(const std::uint8_t* bytes, std::size_t count,
                                                           std::size_t size)
{
    static std::vector<unsigned char> image(largest_product);
    if (count > 0) {
        std::size_t filled = std::min(count, size);
        std::memcpy(image.data(), bytes, filled);
        while (filled < size) {
            const std::size_t more = std::min(filled, size - filled);
            std::memcpy(image.data() + filled, image.data(), more);
            filled += more;
        }
    } else {
        std::memset(image.data(), 0, size);
    }
    if (ftruncate(product_file.fd, 0) != 0) std::abort();
    if (pwrite(product_file.fd, image.data(), size, 0) != ssize_t(size)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    std::uint32_t wanted;
    std::memcpy(&wanted, data, 4);
    const std::size_t product_size = wanted % largest_product;
    write_product(data + 4, size - 4, product_size);
    if (ftruncate(table_file.fd, 0) != 0) std::abort();

    qm::set_report_switches(false, true);
    qm::open_product_file(product_file.name);
    qm::open_point_table(table_file.name);
    qm::rec.swap = 1;
    qm::scan_records();
    qm::close_product_file();
    qm::close_point_table();

    struct stat st;
    if (fstat(table_file.fd, &st) != 0) std::abort();
    const off_t table_size = st.st_size;
    if (table_size > 0) {
        void* table = mmap(nullptr, std::size_t(table_size), PROT_READ, MAP_SHARED, table_file.fd, 0);
        if (table == MAP_FAILED) std::abort();
        const bool ok = well_formed(static_cast<const unsigned char*>(table), std::size_t(table_size));
        munmap(table, std::size_t(table_size));
        if (!ok) std::abort();
    }
    if (product_size > 0 && table_size == 0) std::abort();
    return 0;
}
