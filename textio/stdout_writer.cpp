#include "textio/stdout_writer.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "runctl/report.h"
#include "runctl/run_state.h"
#include "textio/units.h"

namespace qm {
namespace {

bool any_line_written = false;
bool line_end_pending = false;

UnitRecord* output_unit()
{
    return unit_for_transfer(run_options.stdout_unit, Direction::write);
}

// A unit that has no file to write to transfers nothing.
void write_or_report(std::string_view bytes)
{
    UnitRecord* unit = output_unit();
    if (unit && std::fwrite(bytes.data(), 1, bytes.size(), unit->stream) != bytes.size())
        report_system_failure(unit->number, "fwrite", errno);
}

void write_line(std::string_view text)
{
    UnitRecord* unit = output_unit();
    std::string out;
    if (line_end_pending) out.push_back('\n');
    else if (!any_line_written && unit && unit->device == DeviceKind::terminal) out.push_back('\r');
    out.append(text);
    any_line_written = true;
    line_end_pending = true;
    write_or_report(out);
}

}  // namespace

void write_echo_line(std::string_view product_name)
{
    std::string text(echo_literal);
    text.append(product_name);
    write_line(text);
}

void end_pending_line_before_report()
{
    UnitRecord* unit = output_unit();
    if (!line_end_pending || !unit || unit->device != DeviceKind::terminal) return;
    line_end_pending = false;
    write_or_report("\n");
    std::fflush(unit->stream);
}

void finish_standard_output()
{
    if (line_end_pending) {
        line_end_pending = false;
        write_or_report("\n");
    }
    UnitRecord* unit = connect_unit(run_options.stdout_unit).connected ? output_unit() : nullptr;
    if (unit && std::fflush(unit->stream) != 0) report_system_failure(unit->number, "fflush", errno);
}

}  // namespace qm
