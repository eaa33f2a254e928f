// quelmark-batch's command line: --help built from the option table, and
// the parser over a table of command lines. The help's entries are checked
// against the manual page's, word for word, with every program's
// (tests/runctl/help_pages_e2e_test.cpp).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "batch/limits.h"
#include "batch/options.h"

namespace qmb {
namespace {

TEST(BatchOptions, HelpShowsEveryOptionOfTheTableAndTheWholeSize)
{
    // Each row's key must start a line after two spaces and be followed by two spaces or a line
    // end. The second form covers a key whose text starts on the next line.
    const std::string help = help_text();
    EXPECT_TRUE(help.starts_with("Usage: quelmark-batch [OPTION]... PRODUCT|FOLDER...\n"));
    for (const OptionRow& row : option_table()) {
        const std::string line_start = "\n  " + option_key(row);
        EXPECT_TRUE(help.find(line_start + "  ") != std::string::npos ||
                    help.find(line_start + "\n") != std::string::npos)
            << option_key(row);
    }
    const std::string size = std::to_string(whole_size);
    // whole_size must appear as a whole number between spaces, so a longer number containing its
    // digits would not count.
    EXPECT_NE(help.find(std::string(" ").append(size).append(" ")), std::string::npos);
    // getline after the final line feed yields one more, empty line before eof, so every line is
    // checked.
    for (std::istringstream in(help); !in.eof();) {
        std::string line;
        std::getline(in, line);
        EXPECT_LE(line.size(), 79u) << line;
    }
}

// -h: the usage, every everyday option of the table with its brief text,
// the files a batch leaves in the current folder, and where the rest is.
TEST(BatchOptions, ShortHelpShowsTheEverydayOptionsInAtMostThirtyLines)
{
    // A row with a non-empty brief counts as everyday and must be listed. There must be at least
    // five, so an emptied table cannot pass this test.
    const std::string help = short_help_text();
    EXPECT_TRUE(help.starts_with("Usage: quelmark-batch [OPTION]... PRODUCT|FOLDER...\n"));
    std::size_t everyday = 0;
    for (const OptionRow& row : option_table()) {
        if (row.brief.empty()) continue;
        ++everyday;
        EXPECT_NE(help.find("\n  " + option_key(row) + "  "), std::string::npos) << option_key(row);
    }
    EXPECT_GE(everyday, 5U);
    // --compress must not be listed in the short help.
    EXPECT_EQ(help.find("\n  --compress"), std::string::npos);
    std::size_t lines = 0;
    // lines also counts the empty piece after the final line feed, so a help ending in a line feed
    // may hold 29 lines of text.
    for (std::istringstream in(help); !in.eof(); ++lines) {
        std::string line;
        std::getline(in, line);
        EXPECT_LE(line.size(), 79U) << line;
    }
    EXPECT_LE(lines, 30U);
    // Line feeds become spaces so the checked phrases match even when the help wraps them across
    // lines.
    const std::string flat = [&help] {
        std::string text = help;
        for (char& c : text)
            if (c == '\n') c = ' ';
        return text;
    }();
    for (const char* said : {"quelmark-batch.joblog and its state quelmark-batch.joblog.state",
                             "Every option: quelmark-batch --help", "Full documentation: man quelmark-batch"})
        EXPECT_NE(flat.find(said), std::string::npos) << said;
}

struct ParseCase {
    std::vector<std::string> args;
    // The expected error is the one parse_command_line gives, or else the one check_command_line
    // gives; empty means both accepted the line.
    std::string error;  // empty: parsed and checked
};

TEST(BatchOptions, ParsesAndRefusesCommandLines)
{
    // -j must be a positive count or a percentage. --slurm-array with a bad count must fail while
    // parsing, before any check that needs products. --status allows nothing with it except
    // --no-bar. --shared and --compress each need -S and exclude each other. --retry-failed
    // refuses products and options that would change the batch it finishes.
    const ParseCase cases[] = {
        {{"-o", "out", "-j", "3", "in"}, ""},
        {{"-j4", "--joblog=log", "--match=*.bin", "in"}, ""},
        {{"-j", "50%", "in"}, ""},
        {{"--files-from", "-"}, ""},
        {{"--retry-failed", "-o", "out"}, ""},
        {{"--", "-p04.bin"}, ""},
        {{"-"}, ""},
        {{}, "no products given (try --help)"},
        {{"--fast", "in"}, "unknown option --fast (try --help)"},
        {{"-o"}, "-o needs a value (try --help)"},
        {{"--strict=yes", "in"}, "--strict takes no value (try --help)"},
        {{"-j", "many", "in"}, "-j takes a number of jobs, not 'many'"},
        {{"-j", "0", "in"}, "-j takes a number of jobs, not '0'"},
        {{"--slurm-array", "0", "in"}, "--slurm-array takes a number of tasks or auto, not '0'"},
        {{"--slurm-array=", "in"}, "--slurm-array takes a number of tasks or auto, not ''"},
        {{"--slurm-array=many", "in"}, "--slurm-array takes a number of tasks or auto, not 'many'"},
        {{"--slurm-array"}, "no products given (try --help)"},
        {{"--status", "log"}, ""},
        {{"--status=log", "--no-bar"}, ""},
        {{"--status"}, "--status needs a value (try --help)"},
        {{"--status", "log", "in"}, "--status takes the job log alone: quelmark-batch --status FILE"},
        {{"--status", "log", "-o", "out"}, "--status takes the job log alone: quelmark-batch --status FILE"},
        {{"--status", "log", "--retry-failed"}, "--status takes the job log alone: quelmark-batch --status FILE"},
        {{"--status", "log", "--slurm-array", "2"}, "--status takes the job log alone: quelmark-batch --status FILE"},
        {{"--shared", "in"}, "--shared goes with -S"},
        {{"-S", "far", "--compress", "in"}, ""},
        {{"--compress", "in"}, "--compress goes with -S"},
        {{"-S", "far", "--shared", "--compress", "in"}, "--compress compresses the copies, and --shared makes none"},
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
        {{"--slurm-array", "--retry-failed"}, "--slurm-array writes a new batch; submit its script again to retry"},
        {{"--slurm-array", "2", "-S", "host", "in"}, "--slurm-array runs on the cluster's nodes, not with -S"},
        {{"--slurm-array", "2", "-j", "50%", "in"}, "--slurm-array takes -j as a number of CPUs, not '50%'"},
        {{"--fa\nst", "in"}, "unknown option $'--fa\\nst' (try --help)"},
    };
    for (const ParseCase& c : cases) {
        CommandLine cl;
        std::string error;
        // check_command_line runs only on a line that parsed, so it never sees half-filled values.
        if (parse_command_line(c.args, cl, error)) check_command_line(cl, error);
        EXPECT_EQ(error, c.error) << testing::PrintToString(c.args);
    }
}

TEST(BatchOptions, SlurmArrayTakesTheNextArgumentOnlyWhenItIsATaskCount)
{
    struct Case {
        std::vector<std::string> args;
        unsigned tasks;  // 0: auto
        std::vector<std::string> operands;
    };
    // --slurm-array takes the next argument only when it is a count or "auto". "./12", an option,
    // "--" or nothing leaves tasks at 0 (auto) and the argument to the usual parsing. The = form
    // always takes its value. A later bare --slurm-array resets an earlier count to auto.
    const Case cases[] = {
        {{"--slurm-array", "in"}, 0, {"in"}},
        {{"--slurm-array", "12", "in"}, 12, {"in"}},
        {{"--slurm-array", "auto", "in"}, 0, {"in"}},
        {{"--slurm-array=7", "12"}, 7, {"12"}},
        {{"--slurm-array=auto", "auto"}, 0, {"auto"}},
        {{"in", "--slurm-array"}, 0, {"in"}},
        {{"--slurm-array", "-o", "out", "in"}, 0, {"in"}},
        {{"--slurm-array", "./12"}, 0, {"./12"}},
        {{"--slurm-array", "--", "12"}, 0, {"12"}},
        {{"--slurm-array", "3", "--slurm-array", "in"}, 0, {"in"}},
    };
    for (const Case& c : cases) {
        CommandLine cl;
        std::string error;
        ASSERT_TRUE(parse_command_line(c.args, cl, error)) << testing::PrintToString(c.args) << error;
        EXPECT_TRUE(cl.slurm_array) << testing::PrintToString(c.args);
        EXPECT_EQ(cl.slurm_tasks, c.tasks) << testing::PrintToString(c.args);
        EXPECT_EQ(cl.operands, c.operands) << testing::PrintToString(c.args);
    }
    // Without the option, slurm_array stays false.
    CommandLine plain;
    std::string error;
    ASSERT_TRUE(parse_command_line({"-j", "2", "in"}, plain, error));
    EXPECT_FALSE(plain.slurm_array);
}

TEST(BatchOptions, HelpAndVersionOptions)
{
    struct Case {
        std::vector<std::string> args;
        bool help, full_help, version;
    };
    // -h asks only for the short help, while --help also sets full_help. Either way help is set,
    // so code reading help alone cannot tell them apart.
    const Case cases[] = {
        {{"-h"}, true, false, false}, {{"--help"}, true, true, false},     {{"-h", "--help"}, true, true, false},
        {{"-V"}, false, false, true}, {{"--version"}, false, false, true},
    };
    for (const Case& c : cases) {
        CommandLine cl;
        std::string error;
        ASSERT_TRUE(parse_command_line(c.args, cl, error)) << testing::PrintToString(c.args) << error;
        EXPECT_EQ(cl.help, c.help) << testing::PrintToString(c.args);
        EXPECT_EQ(cl.full_help, c.full_help) << testing::PrintToString(c.args);
        EXPECT_EQ(cl.version, c.version) << testing::PrintToString(c.args);
    }
}

TEST(BatchOptions, KeepsValuesAndOperandsAsGiven)
{
    CommandLine cl;
    std::string error;
    // Line feeds in values and operands are kept raw, not shown-escaped. --files-from gathers
    // every occurrence in order, in either form. After "--", "--bar" is an operand, so the earlier
    // --no-bar stands.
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
