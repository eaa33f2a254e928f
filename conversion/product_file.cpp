#include "conversion/product_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "conversion/rec.h"
#include "runctl/report.h"
#include "runctl/run_options.h"
#include "sys/file_calls.h"
#include "textio/file_entry.h"
#include "textio/file_name.h"
#include "textio/units.h"

namespace qm {
namespace {

// Whether unit 10 is connected is its unit record's to say.
struct ProductConnection {
    std::string name;
    FileEntry entry;
    bool transfer_open = false;
    int fd = -1;
    std::int64_t record_count = 0;
    std::int64_t last_record_length = 0;
    std::int32_t held_record = 0;  // 0: none
};

ProductConnection product;

// Opens the file for reading and writing, or for reading alone when it has
// the read-only attribute or reading and writing is not to be had. A
// directory or a special file makes the read fail, silently unless handled
// failures are to be reported. A failed system call is always reported: an
// unreadable product must not pass for an empty one.
bool open_for_transfer()
{
    if (product.entry.kind != EntryKind::regular) {
        if (run_options.report_handled)
            fail({.message = product.entry.kind == EntryKind::directory ? msg_directory : msg_special_file,
                  .unit = product_unit});
        return false;
    }
    int fd = -1;
    if (!has_read_only_attribute(product.name, product_unit))
        fd = open_file(product.name.c_str(), O_RDWR | O_CREAT, new_file_mode);
    if (fd < 0) fd = open_file(product.name.c_str(), O_RDONLY | O_CREAT, new_file_mode);
    if (fd < 0) fail_system_call(product_unit, "CreateFile", errno);
    product.fd = fd;
    product.transfer_open = true;
    const std::int64_t size = product.entry.size;
    product.record_count = (size + image_length - 1) / image_length;
    product.last_record_length = size % image_length ? size % image_length : image_length;
    return true;
}

// Loads record n into the held storage; bytes the file lacks read as zero.
void load_record(std::int32_t n)
{
    const std::int64_t offset = std::int64_t(n - 1) * image_length;
    const std::int64_t wanted = n == product.record_count ? product.last_record_length : image_length;
    if (seek_file(product.fd, offset, SEEK_SET) < 0) fail_system_call(product_unit, "SetFilePointer", errno);
    std::int64_t got = 0;
    while (got < wanted) {
        const ssize_t r = read_some(product.fd, rec.buffer + got, std::size_t(wanted - got));
        if (r < 0) fail_system_call(product_unit, "ReadFile", errno);
        if (r == 0) break;  // the file shrank since the open
        got += r;
    }
    std::memset(rec.buffer + got, 0, std::size_t(image_length - got));
    product.held_record = n;
}

void close_at_end(UnitRecord&)
{
    close_product_file();
}

}  // namespace

void open_product_file(std::string_view name_field)
{
    std::string name = take_file_name(name_field, product_unit);
    product = ProductConnection{};
    product.name = name;
    product.entry = look_up_or_create(name, product_unit);
    connect_opened_unit(product_unit, product.entry, close_at_end);
}

bool read_product_record(std::int32_t n, unsigned char* destination)
{
    if (!product.transfer_open && !open_for_transfer()) return false;
    if (n < 1 || n > product.record_count) return false;
    if (n != product.held_record) load_record(n);
    if (destination != rec.buffer) std::memcpy(destination, rec.buffer, image_length);
    return true;
}

void close_product_file()
{
    if (!product_file_connected()) return;
    disconnect_opened_unit(product_unit);
    if (product.transfer_open) {
        product.transfer_open = false;
        if (close_file(product.fd) != 0) fail_system_call(product_unit, "CloseHandle", errno);
    }
}

bool product_file_connected()
{
    return find_unit(product_unit).opened_by_name();
}

}  // namespace qm
