#include "textio/params.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "runctl/report.h"
#include "runctl/run_options.h"
#include "textio/number_rules.h"
#include "textio/text_input.h"
#include "textio/units.h"

namespace qm {
namespace {

enum class TargetKind { text, real };

TargetKind kind_of(const ItemTarget& target)
{
    return target.real ? TargetKind::real : TargetKind::text;
}

// What the scan found for a target.
struct Value {
    enum Kind { null_value, slash, delimited, undelimited };
    Kind kind = null_value;
    std::string chars;            // delimited: without its delimiters, doubled ones undone
    std::size_t line_offset = 0;  // undelimited: where it starts in the current line
};

// One read statement; nothing of it outlives the call.
struct Statement {
    std::string line;               // current line, without its line end
    std::size_t pos = 0;            // scan position in it
    bool after_comma = true;        // a comma now is a null value
    bool slash = false;             // a slash ended the input of the statement
    std::int32_t repeats_left = 0;  // further targets that take `repeated`
    Value repeated;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}
bool ends_undelimited(char c)
{
    return is_blank(c) || c == ',' || c == '/';
}
bool is_delimiter(char c)
{
    return c == '\'' || c == '"';
}
bool all_digits(std::string_view s)
{
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// Every failure of a read statement names the standard input unit.
[[noreturn]] void fail_read(Failure f)
{
    f.unit = run_options.stdin_unit;
    fail(f);
}

[[noreturn]] void fail_plain(int message)
{
    fail_read({.message = message});
}

[[noreturn]] void fail_with_record(int message, const Statement& s)
{
    fail_read({.message = message, .record = s.line});
}

// Message 173 for the character at `at` of the current line.
[[noreturn]] void fail_character(const Statement& s, std::size_t at)
{
    fail_read({.message = msg_invalid_character,
               .value = std::string_view(s.line).substr(at, 1),
               .record = s.line,
               .position = int(at)});
}

[[noreturn]] void fail_value(int message, std::string_view value)
{
    fail_read({.message = message, .value = value});
}

// The next line of the parameter stream becomes the current one; a stream
// that has ended ends the run.
void next_line(Statement& s)
{
    const LineStatus status = read_text_line(parameter_input(), s.line);
    if (status == LineStatus::error) fail_system_call(run_options.stdin_unit, "fgets", errno);
    if (status == LineStatus::end) fail_plain(msg_end_of_file);
    s.pos = 0;
}

// A text in apostrophes or quotation marks, the scan position on the opening
// delimiter. It may run over line ends; nothing stands for them in the value.
// A delimiter that ends a line closes the value.
Value read_delimited(Statement& s)
{
    const char delimiter = s.line[s.pos++];
    Value v;
    v.kind = Value::delimited;
    for (;;) {
        if (s.pos >= s.line.size()) {
            next_line(s);
            continue;
        }
        const std::size_t close = s.line.find(delimiter, s.pos);
        if (close == std::string::npos) {
            v.chars.append(s.line, s.pos);
            s.pos = s.line.size();
            continue;
        }
        v.chars.append(s.line, s.pos, close - s.pos);
        s.pos = close + 1;
        if (s.pos < s.line.size() && s.line[s.pos] == delimiter) {
            v.chars.push_back(delimiter);
            ++s.pos;
            continue;
        }
        break;
    }
    s.after_comma = false;
    return v;
}

Value take_value_at(Statement& s, TargetKind kind, bool repeat_allowed);

// A value with a repeat count: `star` is the position of its first asterisk
// in the current line. Sets up the repetitions and returns the first one.
Value take_repeated(Statement& s, TargetKind kind, std::size_t start, std::size_t star)
{
    const std::string_view written = std::string_view(s.line).substr(start, star - start);
    const CountOutcome count = read_repeat_count(written);
    switch (count.fault) {
    case CountFault::bad_character: fail_character(s, start + count.position);
    case CountFault::too_large: fail_value(msg_integer_range, written);
    case CountFault::below_one: fail_with_record(msg_invalid_repeat, s);
    case CountFault::none: break;
    }
    s.pos = star + 1;
    Value v;
    if (s.pos >= s.line.size() || is_blank(s.line[s.pos]) || s.line[s.pos] == ',') {
        // r null values; a blank or tab after the asterisk is taken, a comma
        // stays to serve as the separator.
        if (s.pos < s.line.size() && is_blank(s.line[s.pos])) ++s.pos;
        s.after_comma = false;
    } else {
        v = take_value_at(s, kind, false);
    }
    s.repeats_left = count.count - 1;
    s.repeated = v;
    return v;
}

// An undelimited value: up to a blank, tab, comma or slash or the line end.
// For a real target any asterisk in it makes a repeated value; for a text
// target only one after nothing but digits.
Value take_undelimited(Statement& s, TargetKind kind, bool repeat_allowed)
{
    const std::size_t start = s.pos;
    std::size_t end = start;
    while (end < s.line.size() && !ends_undelimited(s.line[end])) ++end;
    if (repeat_allowed) {
        const std::string_view token = std::string_view(s.line).substr(start, end - start);
        const std::size_t star = token.find('*');
        if (star != std::string_view::npos && (kind == TargetKind::real || all_digits(token.substr(0, star))))
            return take_repeated(s, kind, start, start + star);
    }
    Value v;
    v.kind = Value::undelimited;
    v.chars.assign(s.line, start, end - start);
    v.line_offset = start;
    s.pos = end;
    s.after_comma = false;
    return v;
}

// The value that begins at the scan position, which holds neither a blank,
// a tab, a comma nor the line end.
Value take_value_at(Statement& s, TargetKind kind, bool repeat_allowed)
{
    const char c = s.line[s.pos];
    if (c == '/') {
        ++s.pos;
        s.slash = true;
        Value v;
        v.kind = Value::slash;
        return v;
    }
    if (is_delimiter(c)) {
        if (kind == TargetKind::real) fail_plain(msg_character_for_real);
        return read_delimited(s);
    }
    if (kind == TargetKind::real && c == '(') fail_with_record(msg_invalid_complex, s);
    if (kind == TargetKind::real && c == '*') fail_with_record(msg_invalid_repeat, s);
    return take_undelimited(s, kind, repeat_allowed);
}

// The next value from the scan position on: blanks and tabs skipped, further
// lines read as needed, a comma after a comma is a null value.
Value find_value(Statement& s, TargetKind kind)
{
    for (;;) {
        if (s.pos >= s.line.size()) {
            next_line(s);
            continue;
        }
        const char c = s.line[s.pos];
        if (is_blank(c)) {
            ++s.pos;
        } else if (c == ',') {
            ++s.pos;
            if (s.after_comma) return Value{};
            s.after_comma = true;
        } else {
            return take_value_at(s, kind, true);
        }
    }
}

void apply_text(const Value& v, const ItemTarget& target)
{
    const std::size_t n = v.chars.size() < target.length ? v.chars.size() : target.length;
    std::memcpy(target.text, v.chars.data(), n);
    std::memset(target.text + n, ' ', target.length - n);
}

void apply_real(const Value& v, const ItemTarget& target, const Statement& s)
{
    if (v.kind == Value::delimited) fail_plain(msg_character_for_real);
    // A value found for a text target and repeated onto a real one.
    if (v.chars[0] == '(') fail_with_record(msg_invalid_complex, s);
    if (v.chars[0] == '*') fail_with_record(msg_invalid_repeat, s);
    const NumberOutcome number = apply_number_rules(v.chars);
    switch (number.fault) {
    case NumberFault::bad_character: fail_character(s, v.line_offset + number.position);
    case NumberFault::out_of_range: fail_value(msg_real_range, v.chars);
    case NumberFault::none: break;
    }
    *target.real = number.value;
}

void apply(const Value& v, const ItemTarget& target, const Statement& s)
{
    if (v.kind == Value::null_value || v.kind == Value::slash) return;
    if (kind_of(target) == TargetKind::text) apply_text(v, target);
    else apply_real(v, target, s);
}

}  // namespace

void read_parameter_statement(std::span<const ItemTarget> targets)
{
    Statement s;
    next_line(s);
    for (const ItemTarget& target : targets) {
        if (s.slash) break;
        if (s.repeats_left > 0) {
            --s.repeats_left;
            apply(s.repeated, target, s);
            continue;
        }
        apply(find_value(s, kind_of(target)), target, s);
    }
    // The rest of the current line goes with the statement; repetitions
    // left over are dropped.
}

}  // namespace qm
