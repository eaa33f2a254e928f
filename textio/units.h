// Logical units: the connection record of every unit number the program
// uses, the tie between unit numbers and the standard streams, and the file
// of a unit used without an open.
//
// The one header of textio/ that runctl/ includes: reports reach the error
// unit, and the end of the run closes the units, through the records and
// steps below.
#pragma once

#include <cstdio>
#include <string>

#include "textio/file_entry.h"
#include "textio/text_input.h"

namespace qm {

enum class Binding { none, standard_input, standard_output, standard_error };
enum class DeviceKind { unknown, terminal, regular_file, pipe, other };
enum class Direction { read, write };

struct UnitRecord;
// A step of the end of the run for one unit.
using UnitStep = void (*)(UnitRecord& unit);

// A unit is connected in one of two ways, each stated here alone: for
// sequential text (a standard stream, or the file of a unit used without an
// open), or by an open with a given name (units 10 and 20), whose file its
// opener holds and closes.
struct UnitRecord {
    int number = 0;
    Binding binding = Binding::none;
    DeviceKind device = DeviceKind::unknown;
    bool connected = false;       // ready for sequential text transfer
    int line_buffer_size = 0;     // of a unit connected for sequential text
    std::FILE* stream = nullptr;  // sequential text units
    TextInput* input = nullptr;   // reading units: own_input, or the process's standard input
    TextInput own_input;
    // Set by the writer of a sequential unit that holds output back: writes
    // it out at the end of the run, before the unit's file is closed.
    UnitStep finish = nullptr;
    // Set by the writer of a unit that holds a line end back: ends that line
    // before a report on a terminal, so that the report starts a line.
    UnitStep before_report = nullptr;
    bool line_end_pending = false;  // the standard output unit owes a line end
    // Opened with a given name: the step that closes its file, and the file.
    UnitStep close = nullptr;
    FileEntry file;

    bool opened_by_name() const { return close != nullptr; }
};

// Prefix of the default file name of a unit used without an open.
inline constexpr std::string_view default_name_prefix = "quelmark.unit";

// Device kind of an open descriptor.
DeviceKind device_of(int fd);

// Notes, once at start-up, which standard streams are open, and holds the
// descriptor of each closed one on /dev/null, so that no file of the run
// takes descriptor 0, 1 or 2 and receives what is meant for a standard stream.
void note_standard_streams();

// Whether standard error was open at start (tested now if not yet noted).
bool standard_error_open_at_start();

// The record of `number`, created on first reference.
UnitRecord& find_unit(int number);

// Connects a unit for a sequential text transfer of a statement and returns
// its record: a standard binding is completed, a unit without one gets its
// file. Returns nullptr when no file can be had for it (the transfer then
// does nothing).
UnitRecord* connect_unit(int number, Direction direction);

// File name of a unit used without an open: the "fu" variable, else the
// default name. Empty when the variable's value breaks the name rule.
std::string name_for_unopened_unit(int number);

// Bytes held for one line of sequential text, or the point table's block.
int line_buffer_size(int number, DeviceKind device);

// The source of the standard input unit: the parameter stream.
TextInput& parameter_input();

// Connects a unit by an open with a given name: `file` is the entry the name
// denotes, `close` the step that closes it at the end of the run.
void connect_opened_unit(int number, const FileEntry& file, UnitStep close);
void disconnect_opened_unit(int number);

// The number of the unit opened with a name whose file is the regular file
// `file`; no_unit when there is none.
int unit_holding_file(const FileEntry& file);

// Before a report on a terminal error unit: every connected unit's
// before-report step.
void end_pending_lines();

// The end of the run: closes every connected unit, keeping its file. First
// the units opened with a name, each by its own step; then every unit
// connected for sequential text is brought up to date and, unless it is a
// standard stream, its file closed: the error unit last, as the others may
// report on it. A step is begun once: a failure reported inside one enters
// the end of the run again, which goes on with the next.
void close_connected_units();

// The first half of the above alone: the units opened with a name.
void close_units_opened_by_name();

}  // namespace qm
