// Runs the built quelmark as a child process in a fresh folder and collects
// what it leaves: exit status, standard output, standard error, files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversion/driver.h"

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
    std::optional<std::string> input;                      // standard input; none: closed at start
    std::vector<std::string> args;                         // after the program name
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    bool close_stdout = false;
    bool close_stderr = false;
    std::string stdout_path;  // instead of a captured file (for example /dev/full)
    std::string stderr_path;
    // Bytes a file may grow to; 0: none. The program starts as from a shell,
    // with SIGXFSZ at its default action.
    long long file_size_limit = 0;
    // Runs in a new session whose controlling terminal is a pseudo-terminal
    // in raw mode; standard output and error (unless a path is given) go to
    // it, and everything written to it is collected in RunResult::terminal.
    bool terminal = false;
    // Runs in a new session without a controlling terminal: no console.
    bool no_console = false;
    long long address_space_limit = 0;  // bytes of address space the program may map; 0: none
    // Loads the fault preload library with these rules (see
    // tests/support/shim/fault_shim.cpp), e.g. "stat:5:p" or "open:4:t:1".
    std::optional<std::string> faults;
    // Standard output or error is a pipe whose reader has gone before the start.
    bool stdout_reader_gone = false;
    bool stderr_reader_gone = false;
    // Standard input is a pipe the test writes through Running::input
    // (instead of `input`).
    bool input_pipe = false;
    // Standard output is a pipe that is full at the start, so the first write
    // blocks; finish_quelmark drains it into RunResult::out.
    bool stdout_pipe_full = false;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::string terminal;
};

// Runs `program` (its name without the folder as argument 0) with `dir` as its
// current folder.
RunResult run_program(const std::string& program, const std::string& dir, const RunSetup& setup);

// Runs the built quelmark with `dir` as its current folder.
RunResult run_quelmark(const std::string& dir, const RunSetup& setup);

// A run started and not yet collected.
struct Running {
    int pid = -1;
    int input = -1;   // write end of standard input with RunSetup::input_pipe
    int output = -1;  // read end of standard output with RunSetup::stdout_pipe_full
    int master = -1;
    std::unique_ptr<TempDir> io;  // the captured streams
    std::string filler;           // what filled the output pipe before the start
};

Running start_quelmark(const std::string& dir, const RunSetup& setup);
// Starts `program` with argument 0 `name`, or its name without the folder.
Running start_program(const std::string& program, const std::string& dir, const RunSetup& setup,
                      const std::string& name = "");
RunResult finish_quelmark(Running& running);

// Waits up to 10 s for the process to block in system call number `call`
// on descriptor `fd` (as /proc/PID/syscall shows it); false if it does not.
bool wait_until_blocked(int pid, int call, int fd);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Runs quelmark on `input` in a fresh folder and checks a clean run: status
// 0, nothing on standard error, `out` on standard output, and files named
// `product` and `table` left in the folder.
void expect_clean_run(const std::string& input, const std::string& out, const std::string& product,
                      const std::string& table);

// The location line a report shows for a failing statement of the driver.
std::string at_line(DriverLine line);

// The echo line of a product name as standard output gets it: "QUELMARK "
// and the name padded to 72 characters, without the line end, which the
// program writes later.
std::string echo(const std::string& product_name);

// The usual three-line parameter stream, the names in apostrophes.
std::string parameters(const std::string& product, const std::string& table, const std::string& reals = "0 0 0 0 0 0");

}  // namespace qm::test
