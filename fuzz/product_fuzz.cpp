// Conversions of arbitrary products: the input's first four bytes choose the
// product size (up to a little over one image), the rest are its bytes,
// repeated. The table always holds no line or every line, each 27 bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

std::string work_folder()
{
    static std::string folder = [] {
        char pattern[] = "/tmp/quelmark-fuzz-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        return std::string(pattern);
    }();
    return folder;
}

bool well_formed(const std::string& table)
{
    if (table.empty()) return true;
    if (table.size() != 54180u * 27) return false;
    for (std::size_t at = 0; at < table.size(); at += 27) {
        if (table[at + 25] != '\r' || table[at + 26] != '\n') return false;
        for (std::size_t i = 0; i < 25; ++i)
            if (!std::strchr(" 0123456789.-*", table[at + i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    std::uint32_t wanted;
    std::memcpy(&wanted, data, 4);
    const std::size_t product_size = wanted % (std::size_t(qm::record_length) + 5000);
    std::vector<unsigned char> product(product_size);
    for (std::size_t i = 0; i < product_size && size > 4; ++i) product[i] = data[4 + i % (size - 4)];

    const std::string product_path = work_folder() + "/product";
    const std::string table_path = work_folder() + "/table";
    std::FILE* f = std::fopen(product_path.c_str(), "wb");
    if (!f || std::fwrite(product.data(), 1, product.size(), f) != product.size() || std::fclose(f) != 0) std::abort();
    unlink(table_path.c_str());

    qm::set_report_switches(false, true);
    qm::open_product_file(product_path);
    qm::open_point_table(table_path);
    qm::rec.swap = 1;
    qm::scan_records();
    qm::close_product_file();
    qm::close_point_table();

    std::FILE* t = std::fopen(table_path.c_str(), "rb");
    if (!t) std::abort();
    std::string table;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, t)) > 0) table.append(buffer, n);
    std::fclose(t);
    if (!well_formed(table)) std::abort();
    if (product_size > 0 && table.empty()) std::abort();
    return 0;
}
