// Failure reports: the one way a failure that no operation handles itself
// reaches the user. A report ends the run once the run settings are applied.
#pragma once

#include <string_view>

namespace qm {

// Message numbers this program can report.
enum Message : int {
    msg_end_of_file = 21,
    msg_system_error = 22,
    msg_special_file = 71,
    msg_directory = 72,
    msg_invalid_file_name = 102,
    msg_integer_range = 171,
    msg_invalid_character = 173,
    msg_real_range = 176,
    msg_character_for_real = 182,
    msg_invalid_complex = 184,
    msg_invalid_repeat = 185,
    msg_error_stream = 901,
    msg_invalid_option = 909,
    msg_same_file = 1100,  // the point table's name denotes the product file
};

// Built with designated initializers, naming only what the message shows:
// Failure{.message = msg_directory, .unit = 20}.
struct Failure {
    int message = 0;
    int unit = -1;
    const char* call = nullptr;  // message 22: the failing call
    int error_number = 0;        // message 22: errno the call left
    std::string_view value;      // the character (173), the token (171, 176), the other unit (1100)
    std::string_view record;     // input record shown under the message
    int position = -1;           // characters of record before the failing one (173)
};

// Prints the report on the error unit and, once the run settings are
// applied, ends the run. It returns before that (the start-up warning) and
// for a failure met while a report is being written.
void report_failure(const Failure& failure);

// Message 22 for a failed call with the errno it left.
void report_system_failure(int unit, const char* call, int error_number);

// A failure after which the run cannot go on: the report, then the end of
// the run.
[[noreturn]] void fail(const Failure& failure);
[[noreturn]] void fail_system_call(int unit, const char* call, int error_number);

// The report switches of run_options, named where they are set:
// set_report_switches({.identifiers_shown = false, .end_on_failure = true}).
struct ReportSwitches {
    bool identifiers_shown = true;  // the message line starts with the message identifier
    bool end_on_failure = false;    // every reported failure ends the run
};
void set_report_switches(const ReportSwitches& switches);

// Source line of the driver statement now running; the location line shows it.
void set_statement_line(int line);

}  // namespace qm
