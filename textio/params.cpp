#include "textio/params.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runctl/report.h"
#include "runctl/run_state.h"
#include "textio/units.h"
#include "textio/text_input.h"

namespace qm {
namespace {

// Next line of the parameter stream; a missing line ends the run.
void next_line(std::string& line)
{
    LineStatus status = read_text_line(parameter_input(), line);
    if (status == LineStatus::error) report_system_failure(run_options.stdin_unit, "fgets", errno);
    if (status == LineStatus::end) {
        Failure f;
        f.message = msg_end_of_file;
        f.unit = run_options.stdin_unit;
        report_failure(f);
    }
}

// Next blank-separated value, reading further lines while the current one
// has none left.
std::string next_value(std::string& line, std::size_t& pos)
{
    for (;;) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == ',')) ++pos;
        if (pos < line.size()) break;
        next_line(line);
        pos = 0;
    }
    if (line[pos] == '\'' || line[pos] == '"') {
        std::size_t close = line.find(line[pos], pos + 1);
        if (close == std::string::npos) close = line.size();
        std::string value = line.substr(pos + 1, close - pos - 1);
        pos = close + 1;
        return value;
    }
    std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != ',') ++pos;
    return line.substr(start, pos - start);
}

}  // namespace

void read_parameter_statement(std::span<const ItemTarget> targets)
{
    std::string line;
    next_line(line);
    std::size_t pos = 0;
    for (const ItemTarget& t : targets) {
        std::string value = next_value(line, pos);
        if (t.text) {
            std::memset(t.text, ' ', t.length);
            std::memcpy(t.text, value.data(), std::min(value.size(), t.length));
        } else {
            *t.real = std::strtod(value.c_str(), nullptr);
        }
    }
}

}  // namespace qm
