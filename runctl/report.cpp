#include "runctl/report.h"

#include <string>

#include "runctl/end_run.h"
#include "runctl/error_stream.h"
#include "runctl/messages.h"
#include "runctl/run_options.h"
#include "runctl/run_state.h"
#include "textio/units.h"

namespace qm {
namespace {

// The routine every failing statement of this program lies in.
constexpr std::string_view driver_routine = "quelmark";

int current_line = 0;
bool report_in_progress = false;

std::string report_text(const Failure& failure, const CatalogueEntry* entry)
{
    std::string text = message_line(failure, run_options.identifiers_shown) + "\n";
    if (entry && entry->wants_record && failure.record.data() != nullptr)
        text += record_lines(failure.record, failure.position);
    if (entry && entry->wants_location && !run_state.ending && current_line > 0)
        text += location_line(current_line, driver_routine) + "\n";
    return text;
}

// The error unit cannot be written: the report and message 901 go to the
// console, and the run ends there with status 16, even for the start-up
// warning; without a console the run ends with status 16 writing nothing,
// its files still closed.
[[noreturn]] void report_on_console(const std::string& text)
{
    const Failure broken{.message = msg_error_stream, .unit = run_options.error_unit};
    raise_highest_level(level_u);
    if (!write_console_text(text + message_line(broken, run_options.identifiers_shown) + "\n")) end_run_silently();
    end_run();
}

}  // namespace

void set_report_switches(const ReportSwitches& switches)
{
    run_options.identifiers_shown = switches.identifiers_shown;
    run_options.end_on_failure = switches.end_on_failure;
}

void set_statement_line(int line)
{
    current_line = line;
}

void report_failure(const Failure& failure)
{
    if (report_in_progress) return;
    const CatalogueEntry* entry = find_message(failure.message);
    const int level = entry ? entry->level : level_s;
    raise_highest_level(level);
    if (level >= run_options.message_level || failure.message == msg_invalid_option) {
        report_in_progress = true;
        std::string text = report_text(failure, entry);
        if (error_unit_is_terminal()) end_pending_lines();
        if (!write_error_text(text)) report_on_console(text);
        report_in_progress = false;
    }
    if (run_options.end_on_failure) end_run();
}

void report_system_failure(int unit, const char* call, int error_number)
{
    report_failure({.message = msg_system_error, .unit = unit, .call = call, .error_number = error_number});
}

void fail(const Failure& failure)
{
    report_failure(failure);
    end_run();
}

void fail_system_call(int unit, const char* call, int error_number)
{
    report_system_failure(unit, call, error_number);
    end_run();
}

}  // namespace qm
