/*
 * Keeps one UnitRecord per unit number. Numbers 0 to 99 go in a fixed table whose records are made
 * on first use; any other number goes in a deque, whose elements keep their addresses as it grows.
 * Each unit is connected on first use, either to a standard stream or to the file named by its
 * "fu" variable or by the default prefix. The first find_unit call notes which standard
 * descriptors were open, and holds each closed one on /dev/null before any file can take it. At
 * the end of the run, close_connected_units runs each record's close step, then its finish step
 * and fclose, and does the error unit last.
 */
#include "textio/units.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <memory>

#include "runctl/environment.h"
#include "runctl/report.h"
#include "runctl/run_options.h"
#include "runctl/run_state.h"
#include "runctl/storage.h"
#include "sys/file_calls.h"
#include "textio/file_name.h"

namespace qm {
namespace {

// Unit numbers below this value index unit_table, and only they may set a buffer size through a
// variable.
constexpr int table_size = 100;
constexpr int other_device_buffer = 512;

bool streams_noted = false;
bool stdin_open = false;
bool stdout_open = false;
bool stderr_open = false;

std::array<std::unique_ptr<UnitRecord>, table_size> unit_table;
std::deque<UnitRecord> unit_list;  // units from 100 up, in order of creation

Binding standard_binding_for(int number)
{
    // A number is bound to a standard stream only if that stream was open at start. When two
    // options name the same number, input wins, then output.
    if (number == run_options.stdin_unit && stdin_open) return Binding::standard_input;
    if (number == run_options.stdout_unit && stdout_open) return Binding::standard_output;
    if (number == run_options.error_unit && stderr_open) return Binding::standard_error;
    return Binding::none;
}

std::string unit_variable(int number)
{
    char name[32];
    // %.2d pads to at least two digits: unit 5 gives fu05 and unit 123 gives fu123.
    std::snprintf(name, sizeof name, "fu%.2d", number);
    return name;
}

void bind_standard_stream(UnitRecord& unit)
{
    unit.stream = unit.binding == Binding::standard_input ? stdin
        : unit.binding == Binding::standard_output        ? stdout
                                                          : stderr;
    unit.device = device_of(fileno(unit.stream));
    if (unit.binding == Binding::standard_input) unit.input = &standard_input();
    // A terminal standard output is flushed of what stdio already holds and then made unbuffered,
    // so each write reaches the terminal at once.
    if (unit.binding == Binding::standard_output && unit.device == DeviceKind::terminal) {
        std::fflush(stdout);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
}

// Keeps a closed standard descriptor taken, on /dev/null.
void hold_descriptor(int fd)
{
    const int null_device = open_file("/dev/null", O_RDWR);
    // When open returns fd itself, the closed descriptor is now taken by /dev/null, so it is kept
    // rather than duplicated and closed.
    if (null_device >= 0 && null_device != fd) {
        dup2(null_device, fd);
        close_file(null_device);
    }
}

// A unit used without an open: its file, created empty when missing. A file
// that cannot be opened or made is report 22 naming "open", except for the
// error unit, whose report falls back to the console. The report returns
// when it is met while another is being written (standard output's line end
// goes out before a report on a terminal): the unit then stays unconnected.
bool connect_unopened_unit(UnitRecord& unit, Direction direction)
{
    std::string name = name_for_unopened_unit(unit.number);
    if (name.empty()) return false;
    // Reading also creates a missing file, so an unopened input unit reads an empty file. Writing
    // truncates the file.
    const int flags = direction == Direction::read ? O_RDONLY | O_CREAT : O_WRONLY | O_CREAT | O_TRUNC;
    int fd = open_file(name.c_str(), flags, new_file_mode);
    if (fd < 0) {
        if (unit.number != run_options.error_unit) report_system_failure(unit.number, "open", errno);
        return false;
    }
    // The mode always suits the descriptor: only a lack of storage fails.
    unit.stream = fdopen(fd, direction == Direction::read ? "r" : "w");
    if (!unit.stream) storage_exhausted();
    unit.device = device_of(fd);
    // own_input gets the stream in both directions, but input points to it only when reading.
    unit.own_input.stream = unit.stream;
    if (direction == Direction::read) unit.input = &unit.own_input;
    return true;
}

// Every record, units 0 to 99 by number, then the others in order of
// creation.
template <typename Visit>
void for_each_unit(Visit visit)
{
    for (auto& unit : unit_table)
        if (unit) visit(*unit);
    for (UnitRecord& unit : unit_list) visit(unit);
}

// Brings a unit connected for sequential text up to date and, unless it is
// a standard stream, closes its file.
void close_sequential_unit(UnitRecord& unit)
{
    if (!unit.connected) return;
    // The step is cleared before it runs, so a failure reported inside it, which enters the end of
    // the run again, does not begin it a second time.
    if (UnitStep finish = unit.finish) {
        unit.finish = nullptr;
        finish(unit);
    }
    // Standard streams stay open and connected; only a unit's own file is closed.
    if (unit.binding == Binding::none && unit.stream) {
        std::fclose(unit.stream);
        unit.stream = nullptr;
        unit.connected = false;
    }
}

}  // namespace

DeviceKind device_of(int fd)
{
    struct stat st;
    if (fstat_file(fd, &st) != 0) return DeviceKind::other;
    if (S_ISREG(st.st_mode)) return DeviceKind::regular_file;
    if (S_ISFIFO(st.st_mode)) return DeviceKind::pipe;
    // A failed fstat counts as other, as does anything that is not a regular file, a FIFO or a
    // terminal, such as a socket.
    return isatty(fd) ? DeviceKind::terminal : DeviceKind::other;
}

TextInput& parameter_input()
{
    static TextInput no_input;
    UnitRecord* unit = connect_unit(run_options.stdin_unit, Direction::read);
    // When the standard input unit cannot be connected, an empty TextInput with no stream is
    // returned, and read_text_line reports end for it.
    return unit ? *unit->input : no_input;
}

void note_standard_streams()
{
    struct stat st;
    streams_noted = true;
    // Descriptors are tested rather than streams. A closed one makes the standard binding none, so
    // the unit with that number gets a file of its own instead.
    stdin_open = fstat_file(STDIN_FILENO, &st) == 0;
    stdout_open = fstat_file(STDOUT_FILENO, &st) == 0;
    stderr_open = fstat_file(STDERR_FILENO, &st) == 0;
    if (!stdin_open) hold_descriptor(STDIN_FILENO);
    if (!stdout_open) hold_descriptor(STDOUT_FILENO);
    if (!stderr_open) hold_descriptor(STDERR_FILENO);
}

bool standard_error_open_at_start()
{
    struct stat st;
    // Before the streams are noted, the descriptor is tested directly, since it has not yet been
    // held on /dev/null.
    return streams_noted ? stderr_open : fstat_file(STDERR_FILENO, &st) == 0;
}

UnitRecord& find_unit(int number)
{
    // Noting the streams on the first lookup means the binding given below reflects the state at
    // start-up.
    if (!streams_noted) note_standard_streams();
    UnitRecord* unit = nullptr;
    if (number >= 0 && number < table_size) {
        std::unique_ptr<UnitRecord>& slot = unit_table[std::size_t(number)];
        // A record that already exists is returned as it is. Number and binding are set only when
        // a record is made.
        if (slot) return *slot;
        slot = std::make_unique<UnitRecord>();
        unit = slot.get();
    } else {
        for (UnitRecord& u : unit_list)
            if (u.number == number) return u;
        // Numbers outside 0 to 99, negatives included, are found by a linear search and appended
        // when new.
        unit = &unit_list.emplace_back();
    }
    unit->number = number;
    unit->binding = standard_binding_for(number);
    return *unit;
}

UnitRecord* connect_unit(int number, Direction direction)
{
    UnitRecord& unit = find_unit(number);
    if (unit.connected) return &unit;
    if (unit.binding != Binding::none) bind_standard_stream(unit);
    else if (unit.opened_by_name() || !connect_unopened_unit(unit, direction)) return nullptr;
    // The buffer size is fixed when the unit connects, from its variable or from its device kind.
    unit.line_buffer_size = line_buffer_size(number, unit.device);
    unit.connected = true;
    return &unit;
}

std::string name_for_unopened_unit(int number)
{
    if (std::optional<std::string> value = environment_value(unit_variable(number))) {
        // A set variable whose value breaks the name rule gives an empty name, so the unit gets no
        // file. A value that trims to nothing falls back to the default name, for example
        // quelmark.unit7.
        if (!file_name_is_valid(*value)) return {};
        std::string_view name = without_trailing_blanks(*value);
        if (!name.empty()) return std::string(name);
    }
    return std::string(default_name_prefix) + std::to_string(number);
}

int line_buffer_size(int number, DeviceKind device)
{
    if (number >= 0 && number < table_size) {
        // The variable is the unit's variable with "bf" added, for example fu07bf. Its value is in
        // kibibytes, so 4 gives 4096 bytes.
        if (std::optional<std::string> value = environment_value(unit_variable(number) + "bf")) {
            char* end = nullptr;
            long kib = std::strtol(value->c_str(), &end, 10);
            // Trailing characters, zero, negatives, an empty value, and anything above 2097151 KiB
            // (whose byte count would exceed INT_MAX) all fall back to the device default.
            if (*end == '\0' && kib > 0 && kib <= 2147483647 / 1024) return int(kib * 1024);
        }
    }
    // Other devices get 512 bytes; terminals, regular files and pipes get the run's default.
    return device == DeviceKind::other ? other_device_buffer : run_options.default_buffer_size;
}

void connect_opened_unit(int number, const FileEntry& file, UnitStep close)
{
    UnitRecord& unit = find_unit(number);
    unit.file = file;
    // Setting close is what makes opened_by_name true. The record is not marked connected.
    unit.close = close;
}

void disconnect_opened_unit(int number)
{
    // Clearing close ends the by-name state; the file entry stays in the record.
    find_unit(number).close = nullptr;
}

int unit_holding_file(const FileEntry& file)
{
    int holder = no_unit;
    for_each_unit([&](UnitRecord& unit) {
        // Only the first holder in visiting order is kept: table units by number, then the others
        // in order of creation.
        if (holder == no_unit && unit.opened_by_name() && same_regular_file(unit.file, file)) holder = unit.number;
    });
    return holder;
}

void end_pending_lines()
{
    for_each_unit([](UnitRecord& unit) {
        // Units that are not connected are skipped, even when a step was set.
        if (UnitStep step = unit.before_report; step && unit.connected) step(unit);
    });
}

void close_units_opened_by_name()
{
    for_each_unit([](UnitRecord& unit) {
        if (UnitStep close = unit.close) close(unit);
    });
}

void close_connected_units()
{
    close_units_opened_by_name();
    const int error_unit = run_options.error_unit;
    // The error unit is skipped here and closed after every other unit, so their finish steps can
    // still report through it.
    for_each_unit([error_unit](UnitRecord& unit) {
        if (unit.number != error_unit) close_sequential_unit(unit);
    });
    // find_unit makes the error unit's record if it never existed. An unconnected record is then
    // left alone.
    close_sequential_unit(find_unit(error_unit));
}

}  // namespace qm
