/*
 * Reads key and text pairs back from three forms of the same documentation: indented --help lines,
 * .TP entries of a roff manual page and rows of a README table. Each reader splits the text with
 * lines_of, skips to its heading, reads entries until its section ends and passes them through
 * collapse_blanks, so spacing and backquotes never make two forms differ. roff_text first strips
 * the manual page's markup. folded and keys_of prepare entries for comparison.
 */
#include "tests/support/help_entries.h"

#include <cctype>
#include <sstream>

namespace qm::test {
namespace {

// getline drops each newline, so a final newline adds no empty line; a carriage return would stay
// in the line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs of blanks and tabs become one blank, leading and trailing blanks go, and backquotes are
// dropped: two blanks, a, two tabs, b, `c` and a blank give "a b c".
std::string collapse_blanks(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else if (c != '`') {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement is never scanned again for
    // from.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// One line of the manual page as the reader sees it: a font macro's
// arguments joined (with blanks for .B and .I, without for the alternating
// ones), escapes turned into their characters.
std::string roff_text(const std::string& line)
{
    std::string text = line;
    if (line.starts_with(".")) {
        const auto blank = line.find(' ');
        const std::string macro = line.substr(0, blank);
        // Three-character macros such as .BR alternate fonts and join their arguments with no
        // blank; .B and .I join them with one.
        const bool alternating = macro.size() == 3;
        std::vector<std::string> args;
        std::string arg;
        bool quoted = false;
        bool pending = false;
        for (std::size_t i = blank == std::string::npos ? line.size() : blank + 1; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                // Quotes are dropped and only switch whether a blank splits arguments; pending
                // keeps an empty quoted argument. For example, .B "x y" z gives "x y z".
                quoted = !quoted;
                pending = true;
            } else if (c == ' ' && !quoted) {
                if (pending || !arg.empty()) args.push_back(arg);
                arg.clear();
                pending = false;
            } else {
                arg += c;
            }
        }
        if (pending || !arg.empty()) args.push_back(arg);
        text.clear();
        for (const std::string& a : args) text += (text.empty() || alternating ? "" : " ") + a;
    }
    // The \e escape is replaced last, so the backslash it yields is not taken as the start of
    // another escape.
    for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP", "\\c", "\\&", "\\|"}) replace_all(text, font, "");
    replace_all(text, "\\-", "-");
    replace_all(text, "\\(aq", "'");
    replace_all(text, "\\(lq", "\"");
    replace_all(text, "\\(rq", "\"");
    replace_all(text, "\\ ", " ");
    replace_all(text, "\\e", "\\");
    return text;
}

bool is_font_macro(const std::string& line)
{
    // Font macro lines carry text and so continue an entry; any other line starting with a dot
    // ends it.
    for (const char* macro : {".B ", ".I ", ".BR ", ".BI ", ".IB ", ".IR ", ".RB ", ".RI "})
        if (line.starts_with(macro)) return true;
    return false;
}

}  // namespace

Entries manual_entries(const std::string& page, const std::string& heading)
{
    const auto lines = lines_of(page);
    Entries entries;
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != heading) ++i;
    for (++i; i < lines.size() && !lines[i].starts_with(".SH") && !lines[i].starts_with(".SS"); ++i) {
        // Only a .TP with a line after it starts an entry. That line is the key, and the lines
        // after it, up to the next other macro, are its text.
        if (lines[i] != ".TP" || i + 1 >= lines.size()) continue;
        std::string key = roff_text(lines[++i]);
        std::string text;
        while (i + 1 < lines.size() && (!lines[i + 1].starts_with(".") || is_font_macro(lines[i + 1]))) {
            text += ' ';
            text += roff_text(lines[++i]);
        }
        entries.emplace_back(collapse_blanks(key), collapse_blanks(text));
    }
    return entries;
}

Entries readme_entries(const std::string& readme, const std::string& heading)
{
    const auto lines = lines_of(readme);
    Entries entries;
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != heading) ++i;
    while (i < lines.size() && !lines[i].starts_with("|")) ++i;
    // Skips the table's header row and the separator row under it; rows end at the first line not
    // starting with "| ".
    for (i += 2; i < lines.size() && lines[i].starts_with("| "); ++i) {
        const std::string& row = lines[i];
        // The key lies between the leading "| " and the first " | ", and the text runs to just
        // before the closing " |", so "| b | text |" gives b and text.
        const auto bar = row.find(" | ", 1);
        if (bar == std::string::npos || !row.ends_with(" |")) continue;
        entries.emplace_back(collapse_blanks(row.substr(2, bar - 2)),
                             collapse_blanks(row.substr(bar + 3, row.size() - bar - 5)));
    }
    return entries;
}

Entries help_entries(const std::string& help, const std::string& lead)
{
    const auto lines = lines_of(help);
    Entries entries;
    std::size_t i = 0;
    while (i < lines.size() && !lines[i].starts_with(lead)) ++i;
    while (i < lines.size() && !lines[i].starts_with("  ")) ++i;
    for (; i < lines.size() && lines[i].starts_with("  "); ++i) {
        const std::string& line = lines[i];
        // A non-blank third character starts an entry whose key ends at the next two blanks, as in
        // "  lw  text". A deeper line joins the last entry, and one before any entry is dropped.
        if (line[2] != ' ') {
            const auto gap = line.find("  ", 2);
            entries.emplace_back(line.substr(2, gap - 2), gap == std::string::npos ? "" : line.substr(gap));
        } else if (!entries.empty()) {
            entries.back().second += " " + line;
        }
    }
    for (auto& [key, text] : entries) text = collapse_blanks(text), text.erase(0, text.find_first_not_of(' '));
    return entries;
}

Entries folded(Entries entries)
{
    for (auto& [key, text] : entries)
        for (std::string* s : {&key, &text})
            for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return entries;
}

std::vector<std::string> keys_of(const Entries& entries)
{
    std::vector<std::string> keys;
    for (const auto& [key, text] : entries) {
        std::string::size_type from = 0;
        // Splits on comma and blank, so "fu05, fu06, fu00" gives three keys, and a key without a
        // comma gives itself.
        for (auto comma = key.find(", "); comma != std::string::npos; comma = key.find(", ", from)) {
            keys.push_back(key.substr(from, comma - from));
            from = comma + 2;
        }
        keys.push_back(key.substr(from));
    }
    return keys;
}

}  // namespace qm::test
