#include "textio/file_name.h"

#include <cerrno>
#include <cstdio>

#include "runctl/report.h"
#include "textio/stdout_writer.h"
#include "textio/text_input.h"

namespace qm {
namespace {

constexpr std::size_t answer_limit = 255;

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// Asks for a name until the answer is neither blank nor invalid. The prompt
// goes straight to the standard output stream, so it continues a pending
// echo line. The end of standard input ends the run with report 21 for the
// unit being opened: no name can come any more.
std::string ask_for_file_name(int unit)
{
    std::string answer;
    for (;;) {
        write_prompt("Please enter file name\n UNIT " + std::to_string(unit) + ":", unit);
        LineStatus status = read_text_line(standard_input(), answer, answer_limit);
        if (status == LineStatus::error) fail_system_call(unit, "fgets", errno);
        if (status == LineStatus::end) fail({.message = msg_end_of_file, .unit = unit});
        std::string_view name = without_trailing_blanks(answer);
        if (!name.empty() && file_name_is_valid(answer)) return std::string(name);
    }
}

}  // namespace

std::string_view without_trailing_blanks(std::string_view text)
{
    std::size_t end = text.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

bool file_name_is_valid(std::string_view field)
{
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (!is_separator(field[i])) continue;
        if (i + 1 == field.size() || field[i + 1] == '/') return false;
        if (i > 0 && field[i - 1] == ' ') return false;
    }
    return true;
}

std::string take_file_name(std::string_view field, int unit)
{
    std::string_view name = without_trailing_blanks(field);
    if (name.empty()) return ask_for_file_name(unit);
    if (!file_name_is_valid(field)) fail({.message = msg_invalid_file_name, .unit = unit});
    return std::string(name);
}

}  // namespace qm
