#include "runctl/report.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runctl/end_run.h"
#include "runctl/run_state.h"

namespace qm {
namespace {

int current_line = 0;

struct Entry {
    int message;
    int level;
    const char* text;
};

// Message line texts; "%u" stands for the unit.
constexpr Entry entries[] = {
    {msg_end_of_file, level_s, "An endfile record was detected in a READ statement (unit=%u)."},
    {msg_special_file, level_e, "An I/O statement cannot be executed for a special file (unit=%u)."},
    {msg_directory, level_e, "An I/O statement cannot be executed for a directory (unit=%u)."},
    {msg_invalid_file_name, level_e,
     "The value of the FILE specifier in an OPEN statement is invalid (unit=%u)."},
};

std::string message_line(const Failure& f, int& level)
{
    std::string unit = std::to_string(f.unit);
    if (f.message == msg_system_error) {
        level = level_s;
        return std::string(std::strerror(f.error_number)) + " (" + f.call + ", errno=" +
               std::to_string(f.error_number) + ", unit=" + unit + ").";
    }
    for (const Entry& e : entries) {
        if (e.message != f.message) continue;
        level = e.level;
        std::string line = e.text;
        line.replace(line.find("%u"), 2, unit);
        return line;
    }
    level = level_s;
    return "Failure " + std::to_string(f.message) + " (unit=" + unit + ").";
}

}  // namespace

void set_statement_line(int line)
{
    current_line = line;
}

int statement_line()
{
    return current_line;
}

void report_failure(const Failure& failure)
{
    int level = 0;
    std::string line = message_line(failure, level);
    raise_highest_level(level);
    std::fprintf(stderr, "%s\n", line.c_str());
    end_run();
}

void report_system_failure(int unit, const char* call, int error_number)
{
    Failure f;
    f.message = msg_system_error;
    f.unit = unit;
    f.call = call;
    f.error_number = error_number;
    report_failure(f);
}

}  // namespace qm
