/*
 * Reads run-time option groups into a RunOptions value and holds the run's own copy.
 * read_option_groups finds each marker, cuts the group up to the next blank or slash and hands it
 * to apply_group. apply_group checks the comma layout and passes each option to apply_option. Each
 * option changes the target as soon as it is read.
 */
#include "runctl/run_options.h"

#include <cstdint>
#include <string_view>

namespace qm {

RunOptions run_options;

bool line_feed_alone(int unit)
{
    // all_units matches every unit; the default no_unit matches none of the unit numbers an option
    // can set, since those are never negative.
    return run_options.line_feed_unit == all_units || run_options.line_feed_unit == unit;
}

namespace {

constexpr std::int64_t largest_unit = 2147483647;
// The KiB limit keeps value * 1024 within an int: 2097151 KiB is 2147482624 bytes.
constexpr std::int64_t largest_buffer_kib = 2147483647 / 1024;

// Reads 1 to 10 decimal digits at `pos` as a number no larger than `limit`.
bool read_number(std::string_view group, std::size_t& pos, std::int64_t limit, std::int64_t& value)
{
    std::size_t start = pos;
    value = 0;
    // Stopping at ten digits keeps value below 10^10, so the int64 cannot overflow before the
    // limit check.
    while (pos < group.size() && group[pos] >= '0' && group[pos] <= '9' && pos - start < 10)
        value = value * 10 + (group[pos++] - '0');
    // The number must end the group or be followed by a comma: m20 gives 20, while m20x and a bare
    // m fail, and so does an eleventh digit.
    return pos > start && value <= limit && (pos == group.size() || group[pos] == ',');
}

bool one_of(std::string_view group, std::size_t& pos, std::string_view letters, char& letter)
{
    if (pos >= group.size() || letters.find(group[pos]) == std::string_view::npos) return false;
    letter = group[pos++];
    return true;
}

// One option at `pos` (after its comma and optional '-').
bool apply_option(std::string_view group, std::size_t& pos, RunOptions& options)
{
    const char letter = group[pos++];
    char second = 0;
    std::int64_t value = 0;
    switch (letter) {
    case 'B': return one_of(group, pos, "Lcilnops", second);
    case 'L': return one_of(group, pos, "bfgilnoqrsu", second);
    case 'O': return one_of(group, pos, "i", second);
    case 'R':
        if (!one_of(group, pos, "aeimnpqsvy", second)) return false;
        // Only Rq changes anything; the other R letters are accepted alone.
        if (second == 'q') options.report_handled = true;
        return true;
    case 'r':
    case 'p':
    case 'm':
        if (!read_number(group, pos, largest_unit, value)) return false;
        (letter == 'r' ? options.stdin_unit : letter == 'p' ? options.stdout_unit : options.error_unit) = int(value);
        return true;
    case 'l':
        if (!one_of(group, pos, "iwes", second)) return false;
        options.message_level = second == 'i' ? level_i : second == 'w' ? level_w : second == 'e' ? level_e : level_s;
        return true;
    case 'b':
        // A bare b, at the group's end or before a comma, covers every unit.
        if (pos == group.size() || group[pos] == ',') {
            options.line_feed_unit = all_units;
            return true;
        }
        if (!read_number(group, pos, largest_unit, value)) return false;
        options.line_feed_unit = int(value);
        return true;
    case 'g':
        // g0 is refused; g16 gives 16384 bytes.
        if (!read_number(group, pos, largest_buffer_kib, value) || value == 0) return false;
        options.default_buffer_size = int(value * 1024);
        return true;
    case 'C':
    case 'E':
    case 'F':
    case 'M':
    case 'Q':
    case 'T':
    case 'X':
    case 'a':
    case 'd':
    case 'e':
    case 'f':
    case 'i':
    case 'j':
    case 'k':
    case 'n':
    case 'q':
    case 't':
    case 'u':
    // Accepted without effect: any further letters after them fail the group, since apply_group
    // next expects a comma.
    case 'x': return true;
    default: return false;
    }
}

// The text of one group after its marker: ",opt,opt,...".
bool apply_group(std::string_view group, RunOptions& options)
{
    if (group.empty()) return false;
    std::size_t pos = 0;
    while (pos < group.size()) {
        // Every option follows a comma, so a group must start with one: ",m2,lw" passes, "m2"
        // fails.
        if (group[pos++] != ',') return false;
        if (pos < group.size() && group[pos] == '-') ++pos;
        // An empty option, as in ",," or a trailing comma, fails the group.
        if (pos == group.size() || group[pos] == ',') return false;
        if (!apply_option(group, pos, options)) return false;
    }
    return true;
}

std::size_t find_marker(std::string_view text, std::size_t from, bool command_line)
{
    for (std::size_t pos = from; pos + 3 <= text.size(); ++pos) {
        std::string_view at = text.substr(pos, 3);
        if (at == "/Wl") return pos;
        // Off the command line -Wl counts anywhere, as /Wl always does.
        if (at == "-Wl" && (!command_line || pos == 0 || text[pos - 1] == ' ')) return pos;
    }
    return std::string_view::npos;
}

}  // namespace

bool read_option_groups(std::string_view text, bool command_line, RunOptions& options)
{
    std::size_t pos = 0;
    while ((pos = find_marker(text, pos, command_line)) != std::string_view::npos) {
        pos += 3;
        // A group ends at a blank or a slash, so -Wl,m2/Wl,lw holds two groups.
        std::size_t end = text.find_first_of(" /", pos);
        if (end == std::string_view::npos) end = text.size();
        // Options from earlier groups, and from this group before its bad option, stay applied.
        if (!apply_group(text.substr(pos, end - pos), options)) return false;
        pos = end;
    }
    return true;
}

}  // namespace qm
