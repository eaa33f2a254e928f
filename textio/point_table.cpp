#include "textio/point_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "runctl/report.h"
#include "runctl/run_options.h"
#include "runctl/run_state.h"
#include "runctl/storage.h"
#include "sys/file_calls.h"
#include "textio/file_entry.h"
#include "textio/file_name.h"
#include "textio/fixed_edit.h"
#include "textio/units.h"

namespace qm {
namespace {

constexpr std::size_t longest_line = point_first_width + point_second_width + 2;

struct FreeStorage {
    void operator()(char* storage) const { std::free(storage); }
};

// Whether unit 20 is connected is its unit record's to say.
struct TableConnection {
    std::string name;
    bool is_directory = false;
    bool transfer_open = false;
    int fd = -1;
    bool read_only = false;  // opened for reading alone: block writes fail
    bool regular_file = false;
    // The block is the one storage whose size the user chooses (up to 2 GiB):
    // it comes from reserve_storage, so that running out ends the run cleanly.
    std::unique_ptr<char[], FreeStorage> block;
    std::size_t block_size = 0;
    std::size_t fill = 0;
    std::int64_t end_of_data = 0;  // file offset just after the bytes handed to the file
    bool line_feed_alone = false;
    int close_step = 0;  // steps of the close already begun
};

TableConnection table;

// Opens the file: reading and writing, or reading alone for a file with the
// read-only attribute (its first block write then fails); when reading and
// writing is refused for lack of permission, reading alone, then writing
// alone. Any other cause of a failed open is reported as it is. A vanished
// file is created again. Returns the descriptor and its access.
int open_table_file(int& access)
{
    const char* name = table.name.c_str();
    access = O_RDONLY;
    if (has_read_only_attribute(table.name, table_unit)) return open_file(name, O_RDONLY | O_CREAT, new_file_mode);
    for (int tried : {O_RDWR, O_RDONLY, O_WRONLY}) {
        access = tried;
        const int fd = open_file(name, tried | O_CREAT, new_file_mode);
        if (fd >= 0 || errno != EACCES) return fd;
    }
    return -1;
}

// A failure between the open and the first write: the file is closed
// untouched and the failed call reported.
[[noreturn]] void refuse_transfer(int fd, const char* call)
{
    const int error_number = errno;
    close_file(fd);
    fail_system_call(table_unit, call, error_number);
}

// Opens the file for writing at the first line.
void open_for_transfer()
{
    if (table.is_directory) fail({.message = msg_directory, .unit = table_unit});
    int access = O_RDONLY;
    const int fd = open_table_file(access);
    if (fd < 0) fail_system_call(table_unit, "CreateFile", errno);
    struct stat st;
    if (fstat_file(fd, &st) != 0) refuse_transfer(fd, "fstat");
    table.regular_file = S_ISREG(st.st_mode);
    // Other runs that write the table wait: each holds it, from this open to
    // its close, under an exclusive advisory lock.
    if (table.regular_file && access != O_RDONLY && lock_file(fd) != 0) refuse_transfer(fd, "flock");
    table.block_size = std::size_t(line_buffer_size(table_unit, device_of(fd)));
    table.block.reset(static_cast<char*>(reserve_storage(table.block_size)));
    table.fd = fd;
    table.transfer_open = true;
    table.read_only = access == O_RDONLY;
    table.close_step = 0;
    table.fill = 0;
    table.end_of_data = 0;
    table.line_feed_alone = line_feed_alone(table_unit);
}

// Hands the first `count` bytes of the block to the file at the end of data.
// A write refused because the file is open for reading alone is a denied
// access.
void write_block(std::size_t count)
{
    const std::size_t done = write_until_refused(table.fd, {table.block.get(), count});
    table.end_of_data += std::int64_t(done);
    if (done < count) {
        int error_number = errno;
        if (error_number == EBADF && table.read_only) error_number = EACCES;
        fail_system_call(table_unit, "WriteFile", error_number);
    }
}

void write_full_block()
{
    table.fill = 0;
    write_block(table.block_size);
}

void append(const char* bytes, std::size_t count)
{
    while (count > 0) {
        std::size_t n = std::min(count, table.block_size - table.fill);
        std::copy(bytes, bytes + n, table.block.get() + table.fill);
        table.fill += n;
        bytes += n;
        count -= n;
        if (table.fill == table.block_size) write_full_block();
    }
}

char* edit_line(char* out, double first, double second)
{
    out = edit_fixed(out, first, point_first_width, point_decimals);
    out = edit_fixed(out, second, point_second_width, point_decimals);
    if (!table.line_feed_alone) *out++ = '\r';
    *out++ = '\n';
    return out;
}

// The steps of the close after the first line, each begun once: a failure
// reported inside one ends the run, whose end-of-run close goes on with the
// next step, so an older tail is still cut off and the file closed.
void finish_transfer()
{
    if (table.close_step < 1) {
        table.close_step = 1;
        std::size_t rest = table.fill;
        table.fill = 0;
        write_block(rest);
    }
    // The cut-back needs no look at the file's size: cutting a file back to
    // the size it has changes nothing.
    if (table.close_step < 2) {
        table.close_step = 2;
        if (table.regular_file && !table.read_only && truncate_file(table.fd, table.end_of_data) != 0)
            fail_system_call(table_unit, "ftruncate", errno);
    }
    if (table.close_step < 3) {
        table.close_step = 3;
        table.transfer_open = false;
        if (close_file(table.fd) != 0) fail_system_call(table_unit, "CloseHandle", errno);
    }
}

void close_at_end(UnitRecord&)
{
    close_point_table();
}

}  // namespace

void open_point_table(std::string_view name_field)
{
    std::string name = take_file_name(name_field, table_unit);
    table = TableConnection{};
    table.name = name;
    const FileEntry entry = look_up_or_create(name, table_unit);
    if (const int holder = unit_holding_file(entry); holder != no_unit) {
        const std::string holder_text = std::to_string(holder);
        fail({.message = msg_same_file, .unit = table_unit, .value = holder_text});
    }
    table.is_directory = entry.kind == EntryKind::directory;
    connect_opened_unit(table_unit, entry, close_at_end);
}

// Lines are edited straight into the block when it has room for a whole
// line; a line that straddles two blocks goes through a small buffer.
void write_point_line(double first, double second)
{
    if (!table.transfer_open) open_for_transfer();
    if (table.block_size - table.fill >= longest_line) {
        char* start = table.block.get();
        table.fill = std::size_t(edit_line(start + table.fill, first, second) - start);
        if (table.fill == table.block_size) write_full_block();
        return;
    }
    char line[longest_line];
    append(line, std::size_t(edit_line(line, first, second) - line));
}

void close_point_table()
{
    if (!point_table_connected()) return;
    if (table.transfer_open) finish_transfer();
    disconnect_opened_unit(table_unit);
}

bool point_table_connected()
{
    return find_unit(table_unit).opened_by_name();
}

}  // namespace qm
