#include "textio/point_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "conversion/file_name.h"
#include "runctl/report.h"
#include "runctl/run_state.h"
#include "textio/fixed_edit.h"
#include "textio/units.h"

namespace qm {
namespace {

constexpr mode_t new_file_mode = 0664;
constexpr int first_width = 12;
constexpr int second_width = 13;
constexpr int decimals = 7;
constexpr int line_length = first_width + second_width + 2;

struct TableConnection {
    bool connected = false;
    std::string name;
    bool is_directory = false;
    bool transfer_open = false;
    int fd = -1;
    std::vector<char> block;
    std::size_t fill = 0;
    std::int64_t end_of_data = 0;
    bool line_feed_alone = false;
};

TableConnection table;

void open_for_transfer()
{
    if (table.is_directory) {
        Failure f;
        f.message = msg_directory;
        f.unit = table_unit;
        report_failure(f);
    }
    int fd = open(table.name.c_str(), O_RDWR | O_CREAT, new_file_mode);
    if (fd < 0) report_system_failure(table_unit, "CreateFile", errno);
    table.fd = fd;
    table.transfer_open = true;
    table.block.assign(std::size_t(line_buffer_size(table_unit, device_of(fd))), 0);
    table.fill = 0;
    table.line_feed_alone = line_feed_alone(table_unit);
}

void write_block(std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        ssize_t w = write(table.fd, table.block.data() + done, count - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            table.end_of_data += done;
            report_system_failure(table_unit, "WriteFile", w < 0 ? errno : ENOSPC);
        }
        done += std::size_t(w);
    }
    table.end_of_data += count;
}

void append(const char* bytes, std::size_t count)
{
    while (count > 0) {
        std::size_t room = table.block.size() - table.fill;
        std::size_t n = count < room ? count : room;
        std::copy(bytes, bytes + n, table.block.data() + table.fill);
        table.fill += n;
        bytes += n;
        count -= n;
        if (table.fill == table.block.size()) {
            table.fill = 0;
            write_block(table.block.size());
        }
    }
}

}  // namespace

void open_point_table(std::string_view name_field)
{
    std::string name = take_file_name(name_field, table_unit);
    table = TableConnection{};
    table.name = name;
    struct stat st;
    if (stat(name.c_str(), &st) == 0) {
        table.is_directory = S_ISDIR(st.st_mode);
    } else {
        int fd = open(name.c_str(), O_WRONLY | O_CREAT, new_file_mode);
        if (fd < 0) report_system_failure(table_unit, "open", errno);
        if (close(fd) != 0) report_system_failure(table_unit, "close", errno);
    }
    table.connected = true;
    note_opened_unit(table_unit, name);
}

void write_point_line(double first, double second)
{
    if (!table.transfer_open) open_for_transfer();
    char line[line_length];
    char* p = edit_fixed(line, first, first_width, decimals);
    p = edit_fixed(p, second, second_width, decimals);
    if (!table.line_feed_alone) *p++ = '\r';
    *p++ = '\n';
    append(line, std::size_t(p - line));
}

void close_point_table()
{
    if (!table.connected) return;
    table.connected = false;
    note_closed_unit(table_unit);
    if (!table.transfer_open) return;
    table.transfer_open = false;
    std::size_t rest = table.fill;
    table.fill = 0;
    write_block(rest);
    struct stat st;
    if (fstat(table.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > table.end_of_data &&
        ftruncate(table.fd, table.end_of_data) != 0)
        report_system_failure(table_unit, "SetFilePointer", errno);
    if (close(table.fd) != 0) report_system_failure(table_unit, "CloseHandle", errno);
}

bool point_table_connected()
{
    return table.connected;
}

}  // namespace qm
