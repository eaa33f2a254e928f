/*
 * Builds the text of failure reports from a catalogue of numbered templates. message_line finds
 * the entry, may prefix an identifier made from the number and level, and expands the template
 * into a MarkedText. printed_form then makes capitals small except in kept spans, and capitalises
 * the first letter of the message. record_lines and location_line format the echoed record and the
 * location line that can go with a report.
 */
#include "runctl/messages.h"

#include <cstring>
#include <string>

#include "runctl/run_state.h"

namespace qm {
namespace {

constexpr const char* identifier_prefix = "qlm";
// Longer records are echoed only up to this many bytes; the caret line is still placed at the full
// position.
constexpr std::size_t record_line_limit = 2048;

// In a template, text in braces keeps its capitals. %u inserts the unit, %v the failure's value,
// %k the value always kept, and %e the system-error insert. find_message returns the first entry
// with a number, so a second entry with the same number is never used.
constexpr CatalogueEntry catalogue[] = {
    {msg_end_of_file, level_s, true, false, "An endfile record was detected in a {READ} statement (unit=%u)."},
    {msg_system_error, level_s, true, false, "%eunit=%u)."},
    {msg_special_file, level_e, true, false, "An {I/O} statement cannot be executed for a special file (unit=%u)."},
    {msg_directory, level_e, true, false, "An {I/O} statement cannot be executed for a directory (unit=%u)."},
    {msg_invalid_file_name, level_e, true, false,
     "The value of the {FILE} specifier in an {OPEN} statement is invalid (unit=%u)."},
    {msg_integer_range, level_e, true, false,
     "Integer(kind=1), integer(kind=2) or integer(kind=4) number (%v)is out of range (unit=%u)."},
    {msg_invalid_character, level_w, true, true, "Invalid decimal character %k was detected (unit=%u)."},
    {msg_real_range, level_e, true, false, "Real number (%v)is out of range (unit=%u)."},
    {msg_character_for_real, level_w, true, false,
     "A {LIST-DIRECTED} input data item for a non-character list item is a character constant (unit=%u)."},
    {msg_invalid_complex, level_e, true, true,
     "An invalid complex constant was detected in {LIST-DIRECTED} or {NAMELIST} input data (unit=%u)."},
    {msg_invalid_repeat, level_e, true, true,
     "The invalid {REPEAT} count was detected in {LIST-DIRECTED} or {NAMELIST} input data (unit=%u)."},
    {msg_error_stream, level_u, false, false, "An error was detected in the standard error output file (unit=%u)."},
    {msg_invalid_option, level_w, false, false, "An invalid run-time option was detected."},
    {msg_same_file, level_e, true, false,
     "The {FILE} specifier in an {OPEN} statement names the file of unit %v (unit=%u)."},
};

// A line under construction, with a mark for each character in a kept span.
struct MarkedText {
    std::string text;
    // One '0' or '1' per byte of text, so kept is always as long as text; printed_form indexes
    // both with the same i.
    std::string kept;
    void add(std::string_view s, bool keep)
    {
        text.append(s);
        kept.append(s.size(), keep ? '1' : '0');
    }
};

// Exact, case-sensitive comparison of the call name.
bool in_list(const char* call, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (std::strcmp(call, name) == 0) return true;
    return false;
}

// The platform's text for an error number; empty when it has none.
std::string system_text(int error_number)
{
    // A number the platform has no text for falls back to the generic form.
    std::string text = error_number ? std::strerror(error_number) : "";
    return text.starts_with("Unknown error") ? std::string() : text;
}

// The first insert of message 22: what failed and why, in one of three forms
// by the kind of the failed call.
void add_system_error(MarkedText& line, const Failure& f)
{
    // Ends in ", " so that the template's "unit=%u)." completes it. For ReadFile with errno 5 and
    // unit 10 this gives "<text> (ReadFile, errno=5, unit=10).".
    const std::string errno_part = ", errno=" + std::to_string(f.error_number) + ", ";
    // A null call matches neither list and takes the third form.
    const char* call = f.call ? f.call : "";
    if (in_list(call, {"fseek", "fread", "fwrite", "fclose", "fgets", "fflush", "getcwd"})) {
        line.add("An ", false);
        line.add("I/O", true);
        line.add(" error was detected (", false);
        line.add("C", true);
        line.add(" library=", false);
        line.add(call, true);
        line.add(", ", false);
    } else if (in_list(call, {"CreateFile", "CloseHandle", "DeleteFile", "ReadFile", "WriteFile", "SetFilePointer"})) {
        const std::string text = system_text(f.error_number);
        // The platform text is added unkept, so its capitals become small and only the line's
        // first letter is capitalised again.
        if (!text.empty()) line.add(text + " (", false);
        line.add(call, true);
        line.add(errno_part, false);
    } else {
        const std::string text = system_text(f.error_number);
        if (text.empty()) {
            line.add("An ", false);
            line.add("I/O", true);
            line.add(" error was detected (system call=", false);
        } else {
            line.add(text + " (", false);
        }
        line.add(call, true);
        line.add(errno_part, false);
    }
}

void add_template(MarkedText& line, const char* text, const Failure& f)
{
    // Each '{' turns keeping on and each '}' turns it off; neither brace is printed, and nesting
    // is not counted.
    bool keep = false;
    for (const char* p = text; *p; ++p) {
        if (*p == '{' || *p == '}') {
            keep = *p == '{';
        } else if (*p == '%' && p[1]) {
            switch (*++p) {
            case 'u': line.add(std::to_string(f.unit), keep); break;
            case 'v': line.add(f.value, keep); break;
            case 'k': line.add(f.value, true); break;
            // The system-error insert sets its own kept marks, whatever span it sits in.
            case 'e': add_system_error(line, f); break;
            }
        } else {
            line.add(std::string_view(p, 1), keep);
        }
    }
}

// Capitals outside kept spans become small; then the first letter of the
// message text (after the identifier) becomes a capital.
std::string printed_form(const MarkedText& line, std::size_t text_start)
{
    std::string out = line.text;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (line.kept[i] == '0' && out[i] >= 'A' && out[i] <= 'Z') out[i] = char(out[i] - 'A' + 'a');
    // text_start skips the identifier. If the first non-space character is not a small letter (a
    // digit, say), nothing changes.
    std::size_t first = out.find_first_not_of(' ', text_start);
    if (first != std::string::npos && out[first] >= 'a' && out[first] <= 'z') out[first] = char(out[first] - 'a' + 'A');
    return out;
}

}  // namespace

// Linear search; an unknown number gives nullptr, which message_line answers with a generic line.
const CatalogueEntry* find_message(int number)
{
    for (const CatalogueEntry& entry : catalogue)
        if (entry.number == number) return &entry;
    return nullptr;
}

char level_letter(int level)
{
    switch (level) {
    case level_i: return 'I';
    case level_w: return 'W';
    case level_e: return 'E';
    case level_s: return 'S';
    // Any level other than the four above, level_u among them, prints as 'U'.
    default: return 'U';
    }
}

std::string message_line(const Failure& failure, bool with_identifier)
{
    const CatalogueEntry* entry = find_message(failure.message);
    MarkedText line;
    if (with_identifier && entry) {
        char id[32];
        // The number is zero-padded to four digits and the level letter made small. For example,
        // number 22 at level S gives "qlm0022i-s ".
        std::snprintf(id, sizeof id, "%s%04di-%c ", identifier_prefix, entry->number,
                      char(level_letter(entry->level) - 'A' + 'a'));
        // The identifier is kept so it stays as built. text_start then makes the capitalisation
        // begin after it.
        line.add(id, true);
    }
    const std::size_t text_start = line.text.size();
    if (entry) add_template(line, entry->text, failure);
    else
        line.add("Message " + std::to_string(failure.message) + " (unit=" + std::to_string(failure.unit) + ").", false);
    return printed_form(line, text_start);
}

std::string record_lines(std::string_view record, int position)
{
    std::string out;
    // The position line and the caret line appear only for a nonnegative position.
    if (position >= 0)
        out += "(the relative position causing an error in a record = " + std::to_string(position) + " )\n";
    out.append(record.substr(0, record_line_limit));
    out += '\n';
    // The '?' sits under 0-based column `position` of the echoed record; position 3 gives three
    // spaces, then '?'.
    if (position >= 0) out += std::string(std::size_t(position), ' ') + "?\n";
    return out;
}

std::string location_line(int line, std::string_view routine)
{
    std::string out = " Error occurs at";
    // A line of 0 or less leaves out the "or near line N of" part.
    if (line > 0) out += " or near line " + std::to_string(line) + " of";
    out += ' ';
    out.append(routine);
    out += ' ';
    // Names of 8 characters or fewer are padded to 8, names up to 31 to 31, and longer names are
    // not padded. For example, "main" gets 4 spaces, then the final space.
    const std::size_t width = routine.size() <= 8 ? 8 : routine.size() <= 31 ? 31 : routine.size();
    out.append(width - routine.size(), ' ');
    out += ' ';
    return out;
}

}  // namespace qm
