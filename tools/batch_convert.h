// One product of a batch group converted by quelmark in a private folder
// beside its table, with no shell and no other program: the folder, the link
// and the rename are done here, quelmark is started with posix_spawn.
#pragma once

#include <string>
#include <string_view>

namespace qm::batch {

inline constexpr const char* tool_name = "quelmark-batch";

struct Settings {
    std::string quelmark;  // absolute path of the quelmark to run
    bool strict = false;   // a product that is not whole is not converted
    // Where the private folders are made: empty, beside each table; else in
    // this folder (on the same file system as the tables).
    std::string work_folder;
};

struct Outcome {
    // "0" converted; quelmark's nonzero exit status; "signal:N" when quelmark
    // was killed by signal N; "error" when the conversion could not be run or
    // its table not put in place; "not-whole" under Settings::strict.
    std::string status;
    // The product's size against the full image: "whole", "empty", "short",
    // "long", or "-" when it is not a regular file (or is missing).
    const char* flag = "-";
};

// Converts `product` into `table`, in a private folder beside the table (or
// in Settings::work_folder) that the next product may use again. The table is renamed into place only when
// quelmark ends with status 0 and wrote it; otherwise an older table stays.
// Messages go to standard error as "quelmark-batch: SHOWN: text".
// When a caught signal ends the child, the folder is removed and the program
// ends by that signal.
Outcome convert(const std::string& product, const std::string& table, const std::string& shown,
                const Settings& settings);

// Catches SIGTERM, SIGINT and SIGHUP, passes them on to a running quelmark,
// and ignores SIGPIPE (quelmark gets the default actions back).
void catch_signals();
// The signal caught so far, or 0.
int caught_signal();
// Ends the program by `signal`, as if it had not been caught.
[[noreturn]] void end_by(int signal);

// The last part of a path: the name after its last slash.
std::string name_of(const std::string& path);

// A name for a result line or a message: tab, line feed and other control
// characters as \t, \n and \xHH; a backslash doubled when `double_backslash`.
std::string escaped(std::string_view name, bool double_backslash);

}  // namespace qm::batch
