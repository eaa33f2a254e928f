// Runs the built quelmark as a child process in a fresh folder and collects
// what it leaves: exit status, standard output, standard error, files.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

// A temporary folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunSetup {
    std::optional<std::string> input;   // standard input; none: closed at start
    std::vector<std::string> args;      // after the program name
    std::vector<std::pair<std::string, std::string>> env;   // added or replaced
    bool close_stdout = false;
    bool close_stderr = false;
    std::string stdout_path;            // instead of a captured file (for example /dev/full)
    std::string stderr_path;
    long long file_size_limit = 0;      // bytes a file may grow to (SIGXFSZ ignored); 0: none
    // Runs in a new session whose controlling terminal is a pseudo-terminal
    // in raw mode; standard output and error (unless a path is given) go to
    // it, and everything written to it is collected in RunResult::terminal.
    bool terminal = false;
};

struct RunResult {
    int status = -1;     // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::string terminal;
};

// Runs `program` (its name without the folder as argument 0) with `dir` as its
// current folder.
RunResult run_program(const std::string& program, const std::string& dir, const RunSetup& setup);

// Runs the built quelmark with `dir` as its current folder.
RunResult run_quelmark(const std::string& dir, const RunSetup& setup);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Runs quelmark on `input` in a fresh folder and checks a clean run: status
// 0, nothing on standard error, `out` on standard output, and files named
// `product` and `table` left in the folder.
void expect_clean_run(const std::string& input, const std::string& out, const std::string& product,
                      const std::string& table);

// The location line a report shows for a failing statement of the driver.
std::string at_line(int line);

// The usual three-line parameter stream, the names in apostrophes.
std::string parameters(const std::string& product, const std::string& table,
                       const std::string& reals = "0 0 0 0 0 0");

}  // namespace qm::test
