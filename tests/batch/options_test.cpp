// quelmark-batch's command line: the option table against the manual
// page's OPTIONS and EXIT STATUS entries (word for word, metavariables upper
// case in --help and lower case in the page), --help built from the table,
// and the parser over a table of command lines.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "batch/limits.h"
#include "batch/options.h"

namespace qmb {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A line of the page as a reader sees it: a font macro's arguments joined
// (with blanks for .B and .I, without for the alternating ones such as
// .BR), escapes turned into their characters.
std::string roff_text(const std::string& line)
{
    std::string text = line;
    if (line.starts_with(".")) {
        const auto blank = line.find(' ');
        const bool alternating = blank == 3;
        std::vector<std::string> args;
        std::string arg;
        bool quoted = false, pending = false;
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
    for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP", "\\&", "\\|"}) replace_all(text, font, "");
    replace_all(text, "\\-", "-");
    replace_all(text, "\\(aq", "'");
    replace_all(text, "\\e", "\\");
    return text;
}

bool is_font_macro(const std::string& line)
{
    for (const char* macro : {".B ", ".I ", ".BR ", ".BI ", ".IB ", ".IR ", ".RB ", ".RI "})
        if (line.starts_with(macro)) return true;
    return false;
}

// Lower case, blanks collapsed.
std::string folded(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += char(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The .TP entries of the page's section `heading`.
Entries page_entries(const std::string& page, const std::string& heading)
{
    std::vector<std::string> lines;
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    Entries entries;
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != heading) ++i;
    for (++i; i < lines.size() && !lines[i].starts_with(".SH"); ++i) {
        if (lines[i] != ".TP" || i + 1 >= lines.size()) continue;
        const std::string key = roff_text(lines[++i]);
        std::string text;
        while (i + 1 < lines.size() && (!lines[i + 1].starts_with(".") || is_font_macro(lines[i + 1])))
            text.append(" ").append(roff_text(lines[++i]));
        entries.emplace_back(folded(key), folded(text));
    }
    return entries;
}

const std::string page = read_text(QUELMARK_SOURCE_DIR "/doc/quelmark-batch.1");

TEST(BatchOptions, TableAndManualPageStateTheSameOptions)
{
    Entries from_table;
    for (const OptionRow& row : option_table())
        from_table.emplace_back(folded(option_key(row)), folded(std::string(row.text)));
    ASSERT_GE(from_table.size(), 15u);
    EXPECT_EQ(page_entries(page, ".SH OPTIONS"), from_table);
}

TEST(BatchOptions, TableAndManualPageStateTheSameExitStatuses)
{
    Entries from_table;
    for (const ExitRow& row : exit_status_table())
        from_table.emplace_back(folded(std::string(row.key)), folded(std::string(row.text)));
    ASSERT_EQ(from_table.size(), 4u);
    EXPECT_EQ(page_entries(page, ".SH EXIT STATUS"), from_table);
}

TEST(BatchOptions, HelpShowsEveryOptionOfTheTableAndTheWholeSize)
{
    const std::string help = help_text();
    EXPECT_TRUE(help.starts_with("Usage: quelmark-batch [OPTION]... PRODUCT|FOLDER...\n"));
    for (const OptionRow& row : option_table()) {
        const std::string line_start = "\n  " + option_key(row);
        EXPECT_TRUE(help.find(line_start + "  ") != std::string::npos ||
                    help.find(line_start + "\n") != std::string::npos)
            << option_key(row);
    }
    const std::string size = std::to_string(whole_size);
    EXPECT_NE(help.find(std::string(" ").append(size).append(" ")), std::string::npos);
    for (std::istringstream in(help); !in.eof();) {
        std::string line;
        std::getline(in, line);
        EXPECT_LE(line.size(), 79u) << line;
    }
}

struct ParseCase {
    std::vector<std::string> args;
    std::string error;  // empty: parsed and checked
};

TEST(BatchOptions, ParsesAndRefusesCommandLines)
{
    const ParseCase cases[] = {
        {{"-o", "out", "-j", "3", "in"}, ""},
        {{"-j4", "--joblog=log", "--match=*.bin", "in"}, ""},
        {{"-j", "50%", "in"}, ""},
        {{"--files-from", "-"}, ""},
        {{"--retry-failed", "-o", "out"}, ""},
        {{"--", "-p04.bin"}, ""},
        {{"-"}, ""},
        {{}, "no products given (see --help)"},
        {{"--fast", "in"}, "unknown option --fast (see --help)"},
        {{"-o"}, "-o needs a value (see --help)"},
        {{"--strict=yes", "in"}, "--strict takes no value (see --help)"},
        {{"-j", "many", "in"}, "-j takes a number of jobs, not 'many'"},
        {{"-j", "0", "in"}, "-j takes a number of jobs, not '0'"},
        {{"--slurm-array", "0", "in"}, "--slurm-array takes a number of tasks, not '0'"},
        {{"--shared", "in"}, "--shared goes with -S"},
        {{"--match", "a/*", "in"}, "--match takes a pattern for names, without a slash: 'a/*'"},
        {{"--retry-failed", "in"},
         "--retry-failed takes no products: it converts those of the batch in its job log again"},
        {{"--retry-failed", "--files-from", "list"},
         "--retry-failed takes no products: it converts those of the batch in its job log again"},
        {{"--retry-failed", "--strict"}, "--retry-failed keeps the batch's --strict; start a new batch to change it"},
        {{"--retry-failed", "--match", "*"},
         "--retry-failed keeps the batch's products; --match goes with a new batch"},
        {{"--slurm-array", "2", "--retry-failed"},
         "--slurm-array writes a new batch; submit its script again to retry"},
        {{"--slurm-array", "2", "-S", "host", "in"}, "--slurm-array runs on the cluster's nodes, not with -S"},
        {{"--slurm-array", "2", "-j", "50%", "in"}, "--slurm-array takes -j as a number of CPUs, not '50%'"},
        {{"--fa\nst", "in"}, "unknown option $'--fa\\nst' (see --help)"},
    };
    for (const ParseCase& c : cases) {
        CommandLine cl;
        std::string error;
        if (parse_command_line(c.args, cl, error)) check_command_line(cl, error);
        EXPECT_EQ(error, c.error) << testing::PrintToString(c.args);
    }
}

TEST(BatchOptions, KeepsValuesAndOperandsAsGiven)
{
    CommandLine cl;
    std::string error;
    ASSERT_TRUE(parse_command_line(
        {"--no-bar", "-o", "out\n", "in/x\n", "--files-from", "a", "--files-from=b", "--", "--bar"}, cl, error))
        << error;
    EXPECT_EQ(cl.out_dir, "out\n");
    EXPECT_EQ(cl.operands, (std::vector<std::string>{"in/x\n", "--bar"}));
    EXPECT_EQ(cl.files_from, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cl.bar, Bar::off);
}

}  // namespace
}  // namespace qmb
