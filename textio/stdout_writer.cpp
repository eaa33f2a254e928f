#include "textio/stdout_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "runctl/report.h"
#include "runctl/run_options.h"
#include "sys/file_calls.h"
#include "textio/units.h"

namespace qm {
namespace {

bool any_line_written = false;
// Bytes for a file or pipe not yet handed to the system, and their
// descriptor. They are held here, not in the stream's buffer: the C library
// drops its buffer when a write fails, so a write that a signal interrupts
// could not be made again.
std::string held;
int held_fd = -1;
// A descriptor whose write has failed and been reported: nothing more goes
// to it, so the end of the run does not report it again.
int failed_fd = -1;

UnitRecord* output_unit()
{
    return connect_unit(run_options.stdout_unit, Direction::write);
}

// The report returns when the write was the line end written before
// another report; the bytes are then dropped.
void write_or_fail(int fd, std::string_view bytes, int unit, const char* call)
{
    if (fd == failed_fd || write_all(fd, bytes)) return;
    failed_fd = fd;
    report_system_failure(unit, call, errno);
}

void flush_held(int unit, const char* call)
{
    const std::string bytes = std::move(held);
    held.clear();
    if (!bytes.empty()) write_or_fail(held_fd, bytes, unit, call);
}

// A terminal gets the bytes at once; a file or a pipe when a block is full
// or the run ends. A unit that has no file to write to transfers nothing.
void write_or_report(std::string_view bytes)
{
    UnitRecord* unit = output_unit();
    if (!unit) return;
    const int fd = fileno(unit->stream);
    if (unit->device == DeviceKind::terminal) {
        write_or_fail(fd, bytes, unit->number, "fwrite");
        return;
    }
    held_fd = fd;
    held.append(bytes);
    if (held.size() >= std::size_t(unit->line_buffer_size)) flush_held(unit->number, "fwrite");
}

// The end of the run's step for the standard output unit: the pending line
// end, then what is held back.
void finish_standard_output(UnitRecord& unit)
{
    if (unit.line_end_pending) {
        unit.line_end_pending = false;
        write_or_report("\n");
    }
    flush_held(unit.number, "fflush");
}

// The standard output unit's step before a report on a terminal error unit:
// when standard output is a terminal too and its line end is pending, writes
// it now.
void end_line_before_report(UnitRecord& unit)
{
    if (!unit.line_end_pending || unit.device != DeviceKind::terminal) return;
    unit.line_end_pending = false;
    write_or_report("\n");
}

void write_line(std::string_view text)
{
    UnitRecord& record = find_unit(run_options.stdout_unit);
    UnitRecord* unit = output_unit();
    std::string out;
    if (record.line_end_pending) out.push_back('\n');
    else if (!any_line_written && unit && unit->device == DeviceKind::terminal) out.push_back('\r');
    out.append(text);
    any_line_written = true;
    record.line_end_pending = true;
    if (unit) {
        unit->finish = finish_standard_output;
        unit->before_report = end_line_before_report;
    }
    write_or_report(out);
}

}  // namespace

void write_echo_line(std::string_view product_name)
{
    std::string text(echo_literal);
    text.append(product_name);
    write_line(text);
}

void write_prompt(std::string_view text, int unit)
{
    // The prompt continues the echo line on the same stream.
    if (held_fd == STDOUT_FILENO) flush_held(unit, "fflush");
    write_or_fail(STDOUT_FILENO, text, unit, "fflush");
}

}  // namespace qm
