#include "conversion/product_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "conversion/file_entry.h"
#include "conversion/file_name.h"
#include "conversion/rec.h"
#include "runctl/report.h"
#include "runctl/run_state.h"
#include "textio/units.h"

namespace qm {
namespace {

struct ProductConnection {
    bool connected = false;
    std::string name;
    EntryKind kind = EntryKind::regular;
    std::int64_t size = 0;
    bool transfer_open = false;
    int fd = -1;
    std::int64_t record_count = 0;
    std::int64_t last_record_length = 0;
    std::int32_t held_record = 0;   // 0: none
};

ProductConnection product;

constexpr std::int32_t highest_record_number = 2147483647;
// A failed read is silent unless handled failures are to be reported.
bool read_fails(int message, const char* call = nullptr, int error_number = 0)
{
    if (!run_options.report_handled) return false;
    Failure f;
    f.message = message;
    f.unit = product_unit;
    f.call = call;
    f.error_number = error_number;
    report_failure(f);
    return false;
}

bool open_for_transfer()
{
    if (product.kind == EntryKind::directory) return read_fails(msg_directory);
    if (product.kind == EntryKind::other) return read_fails(msg_special_file);
    int fd = -1;
    if (!has_read_only_attribute(product.name)) fd = open(product.name.c_str(), O_RDWR | O_CREAT, new_file_mode);
    if (fd < 0) fd = open(product.name.c_str(), O_RDONLY | O_CREAT, new_file_mode);
    if (fd < 0) return read_fails(msg_system_error, "CreateFile", errno);
    product.fd = fd;
    product.transfer_open = true;
    product.record_count = (product.size + record_length - 1) / record_length;
    product.last_record_length = product.size % record_length ? product.size % record_length : record_length;
    return true;
}

// Loads record n into the held storage; bytes the file lacks read as zero.
// A failure in mid-transfer discards the held record.
bool load_record(std::int32_t n)
{
    const std::int64_t offset = std::int64_t(n - 1) * record_length;
    const std::int64_t wanted = n == product.record_count ? product.last_record_length : record_length;
    if (lseek(product.fd, offset, SEEK_SET) < 0) return read_fails(msg_system_error, "SetFilePointer", errno);
    std::int64_t got = 0;
    while (got < wanted) {
        ssize_t r = read(product.fd, rec.buffer + got, std::size_t(wanted - got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int error_number = errno;
            std::memset(rec.buffer, 0, std::size_t(got));
            product.held_record = 0;
            return read_fails(msg_system_error, "ReadFile", error_number);
        }
        if (r == 0) break;   // the file shrank since the open
        got += r;
    }
    std::memset(rec.buffer + got, 0, std::size_t(record_length - got));
    product.held_record = n;
    return true;
}

}  // namespace

void open_product_file(std::string_view name_field)
{
    std::string name = take_file_name(name_field, product_unit);
    product = ProductConnection{};
    product.name = name;
    const FileEntry entry = look_up_or_create(name, product_unit);
    product.kind = entry.kind;
    product.size = entry.size;
    product.connected = true;
    note_opened_unit(product_unit, name);
}

bool read_product_record(std::int32_t n, unsigned char* destination)
{
    if (!product.transfer_open && !open_for_transfer()) return false;
    if (n < 1 || n > highest_record_number || n > product.record_count) return false;
    if (n != product.held_record && !load_record(n)) return false;
    if (destination != rec.buffer) std::memcpy(destination, rec.buffer, record_length);
    return true;
}

void close_product_file()
{
    if (!product.connected) return;
    product.connected = false;
    note_closed_unit(product_unit);
    if (product.transfer_open) {
        product.transfer_open = false;
        if (close(product.fd) != 0) report_system_failure(product_unit, "CloseHandle", errno);
    }
}

bool product_file_connected()
{
    return product.connected;
}

}  // namespace qm
