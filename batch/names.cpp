// How names, reports and counts are shown to people and written for a
// shell: bytes in, text that a terminal shows as it is.
#include "batch/names.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qmb {

namespace {

bool control_byte(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when
// its first byte does not start one (overlong forms, surrogates and code
// points over U+10FFFF are not valid).
std::size_t utf8_sequence(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return i < text.size() ? (unsigned char)text[i] : 0u; };
    const unsigned char first = byte(0);
    const auto tail = [&](std::size_t i) { return byte(i) >= 0x80 && byte(i) <= 0xbf; };
    if (first < 0x80) return 1;
    if (first >= 0xc2 && first <= 0xdf) return tail(1) ? 2 : 0;
    if (first >= 0xe0 && first <= 0xef) {
        const unsigned char low = first == 0xe0 ? 0xa0 : 0x80, high = first == 0xed ? 0x9f : 0xbf;
        return byte(1) >= low && byte(1) <= high && tail(2) ? 3 : 0;
    }
    if (first >= 0xf0 && first <= 0xf4) {
        const unsigned char low = first == 0xf0 ? 0x90 : 0x80, high = first == 0xf4 ? 0x8f : 0xbf;
        return byte(1) >= low && byte(1) <= high && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// A C1 control character (U+0080 to U+009F) in UTF-8.
bool c1_control(std::string_view sequence)
{
    return sequence.size() == 2 && (unsigned char)sequence[0] == 0xc2 && (unsigned char)sequence[1] <= 0x9f;
}

// Whether `text` is valid UTF-8 without control characters.
bool plain_text(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t length = utf8_sequence(text);
        if (length == 0 || (length == 1 && control_byte(text[0])) || c1_control(text.substr(0, length))) return false;
        text.remove_prefix(length);
    }
    return true;
}

void add_hex(std::string& out, unsigned char c)
{
    constexpr char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
}

// `text` in bash's $'...' form.
std::string dollar_quoted(std::string_view text)
{
    std::string out = "$'";
    while (!text.empty()) {
        std::size_t length = utf8_sequence(text);
        const unsigned char c = text[0];
        if (length == 0 || c1_control(text.substr(0, length))) {
            for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i) add_hex(out, text[i]);
            text.remove_prefix(std::max<std::size_t>(length, 1));
            continue;
        }
        switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case 0x1b: out += "\\e"; break;
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        default:
            if (control_byte(c)) add_hex(out, c);
            else out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out + "'";
}

bool shell_safe(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
}

// The columns a terminal gives the character `c`, as the C library's
// wcwidth counts them in its UTF-8 locale, whatever the user's locale; where
// that locale is missing, 2 for every character beyond ASCII, so that the
// line is at worst cut early.
std::size_t columns_of(char32_t c)
{
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    if (utf8 == locale_t(nullptr)) return c < 0x80 ? 1 : 2;
    const locale_t before = uselocale(utf8);
    const int width = wcwidth(wchar_t(c));
    uselocale(before);
    return width < 0 ? 1 : std::size_t(width);
}

// The first bytes of UTF-8 `text` that a terminal shows in at most `count`
// columns.
}  // namespace

std::string_view first_columns(std::string_view text, std::size_t count)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = (unsigned char)text[i];
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6) | ((unsigned char)text[i + k] & 0x3f);
        used += columns_of(c);
        if (used > count) return text.substr(0, i);
        i += length;
    }
    return text;
}


std::string plural(std::size_t count, std::string_view word)
{
    return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

std::string with_thousands(std::size_t count)
{
    std::string digits = std::to_string(count), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string shown_name(std::string_view name)
{
    return plain_text(name) ? std::string(name) : dollar_quoted(name);
}

std::string shown_report(std::string_view report)
{
    std::string out;
    while (!report.empty()) {
        const std::size_t length = utf8_sequence(report);
        if (length == 0) {
            add_hex(out, report[0]);
            report.remove_prefix(1);
            continue;
        }
        if ((length == 1 && control_byte(report[0])) || c1_control(report.substr(0, length))) out += ' ';
        else out.append(report.substr(0, length));
        report.remove_prefix(length);
    }
    return out;
}

std::string shell_word(std::string_view word)
{
    if (!word.empty() && std::all_of(word.begin(), word.end(), shell_safe)) return std::string(word);
    if (!plain_text(word)) return dollar_quoted(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string system_message(std::string_view what, std::string_view path)
{
    return std::string(what) + " " + shown_name(path) + ": " + std::strerror(errno);
}

}  // namespace qmb
