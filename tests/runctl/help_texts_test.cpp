// quelmark's run-time options, environment and exit statuses are stated in
// three places: --help, the manual page and the README; quelmark-plot's
// options and exit statuses in its --help and its manual page. Each is read
// back into (key, text) entries, markup removed, and they must agree word
// for word.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runctl/usage.h"
#include "tests/support/run_program.h"

namespace qm {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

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
        const bool alternating = macro.size() == 3;
        std::vector<std::string> args;
        std::string arg;
        bool quoted = false;
        bool pending = false;
        for (std::size_t i = blank == std::string::npos ? line.size() : blank + 1; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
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
    for (const char* macro : {".B ", ".I ", ".BR ", ".BI ", ".IB ", ".IR ", ".RB ", ".RI "})
        if (line.starts_with(macro)) return true;
    return false;
}

// The .TP entries of the manual page section that starts with `heading`.
Entries manual_entries(const std::string& page, const std::string& heading)
{
    const auto lines = lines_of(page);
    Entries entries;
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != heading) ++i;
    for (++i; i < lines.size() && !lines[i].starts_with(".SH") && !lines[i].starts_with(".SS"); ++i) {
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

// The table rows (| key | text |) under the README heading `heading`.
Entries readme_entries(const std::string& readme, const std::string& heading)
{
    const auto lines = lines_of(readme);
    Entries entries;
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != heading) ++i;
    while (i < lines.size() && !lines[i].starts_with("|")) ++i;
    for (i += 2; i < lines.size() && lines[i].starts_with("| "); ++i) {
        const std::string& row = lines[i];
        const auto bar = row.find(" | ", 1);
        if (bar == std::string::npos || !row.ends_with(" |")) continue;
        entries.emplace_back(collapse_blanks(row.substr(2, bar - 2)),
                             collapse_blanks(row.substr(bar + 3, row.size() - bar - 5)));
    }
    return entries;
}

// The indented entries of --help that follow the line starting with `lead`:
// a line indented by two blanks starts an entry (its key ends at two blanks),
// deeper lines go on with its text.
Entries help_entries(const std::string& help, const std::string& lead)
{
    const auto lines = lines_of(help);
    Entries entries;
    std::size_t i = 0;
    while (i < lines.size() && !lines[i].starts_with(lead)) ++i;
    while (i < lines.size() && !lines[i].starts_with("  ")) ++i;
    for (; i < lines.size() && lines[i].starts_with("  "); ++i) {
        const std::string& line = lines[i];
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

TEST(HelpTexts, HelpManualPageAndReadmeStateTheSameEntries)
{
    const std::string help = usage_text();
    const std::string page = test::read_file(QUELMARK_SOURCE_DIR "/doc/quelmark.1");
    const std::string readme = test::read_file(QUELMARK_SOURCE_DIR "/README.md");
    struct Row {
        const char* what;
        std::string help_lead;
        std::string manual_heading;
        std::string readme_heading;
        std::size_t at_least;
    };
    const Row rows[] = {
        {"run-time options", "Run-time options come in groups", ".SS Run-time options", "## Run-time options", 6},
        {"environment", "Environment:", ".SH ENVIRONMENT", "## Environment", 3},
        {"exit statuses", "Exit status:", ".SH EXIT STATUS", "## Exit statuses", 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Entries from_help = help_entries(help, row.help_lead);
        ASSERT_GE(from_help.size(), row.at_least);
        for (const auto& [source, entries] : {std::pair{"manual page", manual_entries(page, row.manual_heading)},
                                              std::pair{"README", readme_entries(readme, row.readme_heading)}}) {
            SCOPED_TRACE(source);
            ASSERT_EQ(entries.size(), from_help.size());
            for (std::size_t i = 0; i < entries.size(); ++i) {
                EXPECT_EQ(entries[i].first, from_help[i].first);
                EXPECT_EQ(entries[i].second, from_help[i].second) << "entry " << from_help[i].first;
            }
        }
    }
}

// The usage text of a shell tool: its here-document that starts with "Usage:".
std::string script_usage(const std::string& script)
{
    const auto start = script.find("\nUsage: ");
    const auto end = script.find("\nEND\n", start);
    if (start == std::string::npos || end == std::string::npos) return "";
    return script.substr(start + 1, end - start);
}

// Metavariables are upper case in --help (FILE) and italic lower case in the
// manual page (file).
Entries folded(Entries entries)
{
    for (auto& [key, text] : entries)
        for (std::string* s : {&key, &text})
            for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return entries;
}

TEST(HelpTexts, PlotHelpAndManualPageStateTheSameEntries)
{
    const std::string help = script_usage(test::read_file(QUELMARK_SOURCE_DIR "/tools/quelmark-plot"));
    const std::string page = test::read_file(QUELMARK_SOURCE_DIR "/doc/quelmark-plot.1");
    ASSERT_TRUE(help.starts_with("Usage: quelmark-plot TABLE [-o FILE]\n")) << help;
    struct Row {
        const char* what;
        std::string help_lead;
        std::string manual_heading;
        std::size_t at_least;
    };
    const Row rows[] = {
        {"options", "Options:", ".SH OPTIONS", 3},
        {"exit statuses", "Exit status:", ".SH EXIT STATUS", 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Entries from_help = folded(help_entries(help, row.help_lead));
        const Entries from_page = folded(manual_entries(page, row.manual_heading));
        ASSERT_GE(from_help.size(), row.at_least);
        EXPECT_EQ(from_page, from_help);
    }
}

TEST(HelpTexts, HelpEndsByPointingAtTheManualPage)
{
    const std::string help = usage_text();
    const std::string last_line = "Full documentation: man quelmark\n";
    ASSERT_GE(help.size(), last_line.size());
    EXPECT_EQ(help.substr(help.size() - last_line.size()), last_line);
}

}  // namespace
}  // namespace qm
