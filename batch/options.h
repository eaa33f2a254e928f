// The command line of quelmark-batch: one table of its options, which the
// parser, --help and the check against the manual page all read, and the
// exit statuses as --help states them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmb {

enum class Bar { automatic, on, off };

// What the command line asked for. Values are kept as given (bytes); the
// checks that need the file system come later.
struct CommandLine {
    std::string out_dir;  // -o, or empty
    std::string jobs;     // -j: N, N%, or empty
    std::string hosts;    // -S, or empty
    bool hosts_given = false;
    bool shared = false;
    bool compress = false;
    std::string joblog;  // --joblog, or empty
    bool retry = false;
    bool forget_gone = false;
    bool update = false;
    bool strict = false;
    std::string match;  // --match, or empty
    bool match_given = false;
    bool slurm_array = false;  // --slurm-array given
    unsigned slurm_tasks = 0;  // its N, or 0 for as many as the batch needs (auto)
    std::string status;        // --status FILE, or empty
    bool status_given = false;
    std::string quelmark;  // --quelmark, or empty
    std::string runner;    // --job-runner, or empty
    Bar bar = Bar::automatic;
    std::vector<std::string> files_from;  // --files-from FILE, in order
    std::vector<std::string> operands;    // PRODUCT|FOLDER, in order
    bool help = false;                    // -h or --help
    bool full_help = false;               // --help
    bool version = false;
};

enum class OptionId {
    out_dir,
    jobs,
    files_from,
    match,
    strict,
    hosts,
    shared,
    compress,
    joblog,
    retry,
    forget_gone,
    update,
    slurm_array,
    status,
    quelmark,
    job_runner,
    bar,
    short_help,
    help,
    version,
};

// One row of the option table: its names ("-o"; "--bar" and "--no-bar";
// "-V" and "--version"), the name of its value in --help (empty for an option
// without one), and its text, the same in --help and the manual page. A
// value that may be left out (value_optional) is shown in brackets; it is
// taken after '=', or as the next argument when that is one of its forms
// (see optional_value_form), else the option stands alone. An everyday
// option has a brief text too, which -h shows.
struct OptionRow {
    OptionId id;
    std::string_view names[2];
    std::string_view value;
    std::string_view text;
    bool value_optional = false;
    std::string_view brief;  // empty: not an everyday option
};

std::span<const OptionRow> option_table();

// A row's key as --help shows it: "-o DIR", "--bar, --no-bar",
// "--slurm-array [N]".
std::string option_key(const OptionRow&);

// One exit status and its text, the same in --help and the manual page.
struct ExitRow {
    std::string_view key;
    std::string_view text;
};
std::span<const ExitRow> exit_status_table();

// Whether `arg`, after an option whose value may be left out, is that
// value: for --slurm-array a number (digits alone) or "auto". Any other
// word is a product or an option.
bool optional_value_form(std::string_view arg);

// Parses the arguments after the program's name. False with a message (for
// "quelmark-batch: MESSAGE") on a usage error. A long option takes its
// value as the next argument or after '='; "--" ends the options.
bool parse_command_line(const std::vector<std::string>& args, CommandLine& out, std::string& error);

// The checks of options that go together (--shared with -S, --retry-failed
// without products, ...). False with a message on a usage error.
bool check_command_line(const CommandLine&, std::string& error);

// What --help prints: everything, as the manual page states it.
std::string help_text();
// What -h prints: the usage, the everyday options, what a batch leaves in
// the current folder, and where the rest is.
std::string short_help_text();
std::string version_text();

}  // namespace qmb
