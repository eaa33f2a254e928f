// Logical units: the connection record of every unit number the program
// uses, the tie between unit numbers and the standard streams, and the file
// of a unit used without an open.
#pragma once

#include <cstdio>
#include <string>

#include "textio/text_input.h"

namespace qm {

enum class Binding { none, standard_input, standard_output, standard_error };
enum class NameSource { none, given, environment, default_name };
enum class DeviceKind { unknown, terminal, regular_file, pipe, other };
enum class Direction { read, write };

struct UnitRecord {
    int number = 0;
    Binding binding = Binding::none;
    std::string file_name;           // none for a standard binding
    NameSource name_source = NameSource::none;
    DeviceKind device = DeviceKind::unknown;
    bool connected = false;          // ready for sequential text transfer
    bool opened_by_name = false;     // units 10 and 20: opened with a given name
    int line_buffer_size = 0;
    std::FILE* stream = nullptr;     // sequential text units
    TextInput* input = nullptr;      // reading units: own_input, or the process's standard input
    TextInput own_input;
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
UnitRecord& connect_unit(int number);

// The unit ready for a sequential text transfer: a standard binding is
// completed, a unit without one gets its file. Returns nullptr when no file
// can be had for it (the transfer then does nothing).
UnitRecord* unit_for_transfer(int number, Direction direction);

// File name of a unit used without an open: the "fu" variable, else the
// default name. Empty when the variable's value breaks the name rule.
std::string name_for_unopened_unit(int number);

// Bytes held for one line of sequential text, or the point table's block.
int line_buffer_size(int number, DeviceKind device);

// Marks a unit opened with a given name (Parts that open files call this).
void note_opened_unit(int number, const std::string& name);
void note_closed_unit(int number);

// End of run: closes units tied to files that are neither standard streams
// nor opened by name, except the error unit.
void close_file_units();

}  // namespace qm
