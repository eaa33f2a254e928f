#include "textio/point_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "conversion/file_entry.h"
#include "conversion/file_name.h"
#include "runctl/report.h"
#include "runctl/run_state.h"
#include "textio/fixed_edit.h"
#include "textio/units.h"

namespace qm {
namespace {

constexpr int first_width = 12;
constexpr int second_width = 13;
constexpr int decimals = 7;
constexpr std::size_t longest_line = first_width + second_width + 2;

struct TableConnection {
    bool connected = false;
    std::string name;
    bool is_directory = false;
    bool transfer_open = false;
    int fd = -1;
    bool read_only = false;          // opened for reading alone: block writes fail
    bool regular_file = false;
    std::vector<char> block;
    std::size_t fill = 0;
    std::int64_t end_of_data = 0;    // file offset just after the bytes handed to the file
    bool line_feed_alone = false;
    int close_step = 0;              // steps of the close already begun
};

TableConnection table;

// Opens the file for writing at the first line: reading and writing, or
// reading alone for a file with the read-only attribute (its first block
// write then fails); when reading and writing is refused, reading alone, then
// writing alone. A vanished file is created again.
void open_for_transfer()
{
    if (table.is_directory) {
        Failure f;
        f.message = msg_directory;
        f.unit = table_unit;
        report_failure(f);
    }
    const char* name = table.name.c_str();
    int fd = -1;
    if (has_read_only_attribute(table.name)) {
        fd = open(name, O_RDONLY | O_CREAT, new_file_mode);
    } else {
        for (int access : {O_RDWR, O_RDONLY, O_WRONLY})
            if ((fd = open(name, access | O_CREAT, new_file_mode)) >= 0) break;
    }
    if (fd < 0) report_system_failure(table_unit, "CreateFile", errno);
    table.fd = fd;
    table.transfer_open = true;
    table.read_only = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
    struct stat st;
    table.regular_file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    table.block.assign(std::size_t(line_buffer_size(table_unit, device_of(fd))), 0);
    table.fill = 0;
    table.end_of_data = 0;
    table.close_step = 0;
    table.line_feed_alone = line_feed_alone(table_unit);
}

// Hands the first `count` bytes of the block to the file at the end of data.
// A write refused because the file is open for reading alone is a denied
// access.
void write_block(std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        ssize_t w = write(table.fd, table.block.data() + done, count - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int error_number = w < 0 ? errno : EIO;
            if (error_number == EBADF && table.read_only) error_number = EACCES;
            table.end_of_data += std::int64_t(done);
            report_system_failure(table_unit, "WriteFile", error_number);
            return;
        }
        done += std::size_t(w);
    }
    table.end_of_data += std::int64_t(count);
}

void write_full_block()
{
    table.fill = 0;
    write_block(table.block.size());
}

void append(const char* bytes, std::size_t count)
{
    while (count > 0) {
        std::size_t n = std::min(count, table.block.size() - table.fill);
        std::copy(bytes, bytes + n, table.block.data() + table.fill);
        table.fill += n;
        bytes += n;
        count -= n;
        if (table.fill == table.block.size()) write_full_block();
    }
}

char* edit_line(char* out, double first, double second)
{
    out = edit_fixed(out, first, first_width, decimals);
    out = edit_fixed(out, second, second_width, decimals);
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
    if (table.close_step < 2) {
        table.close_step = 2;
        struct stat st;
        if (table.regular_file && !table.read_only && fstat(table.fd, &st) == 0 && st.st_size > table.end_of_data &&
            ftruncate(table.fd, table.end_of_data) != 0)
            report_system_failure(table_unit, "ftruncate", errno);
    }
    if (table.close_step < 3) {
        table.close_step = 3;
        table.transfer_open = false;
        if (close(table.fd) != 0) report_system_failure(table_unit, "CloseHandle", errno);
    }
}

}  // namespace

void open_point_table(std::string_view name_field)
{
    std::string name = take_file_name(name_field, table_unit);
    table = TableConnection{};
    table.name = name;
    table.is_directory = look_up_or_create(name, table_unit).kind == EntryKind::directory;
    table.connected = true;
    note_opened_unit(table_unit, name);
}

// Lines are edited straight into the block when it has room for a whole
// line; a line that straddles two blocks goes through a small buffer.
void write_point_line(double first, double second)
{
    if (!table.transfer_open) open_for_transfer();
    if (table.block.size() - table.fill >= longest_line) {
        char* start = table.block.data();
        table.fill = std::size_t(edit_line(start + table.fill, first, second) - start);
        if (table.fill == table.block.size()) write_full_block();
        return;
    }
    char line[longest_line];
    append(line, std::size_t(edit_line(line, first, second) - line));
}

void close_point_table()
{
    if (!table.connected) return;
    if (table.transfer_open) finish_transfer();
    table.connected = false;
    note_closed_unit(table_unit);
}

bool point_table_connected()
{
    return table.connected;
}

}  // namespace qm
