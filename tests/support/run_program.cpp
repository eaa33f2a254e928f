/*
 * Runs the program under test as a child process in a given folder and collects its exit status,
 * standard output, standard error and terminal output. start_program builds the environment and
 * arguments before fork. The child then redirects its descriptors to files in a private TempDir,
 * pipes or a pseudo-terminal, sets limits and calls execve. finish_quelmark must be called once on
 * each Running to close the test's ends, drain pipes and reap the child. The other helpers make
 * folders, read and write files and build expected report text.
 */
#include "tests/support/run_program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmark-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder, so pattern then holds its
    // unique name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when the removal fails.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a link counts as existing even when its target is
    // missing.
    return lstat(path.c_str(), &st) == 0;
}

void expect_clean_run(const std::string& input, const std::string& out, const std::string& product,
                      const std::string& table)
{
    TempDir dir;
    RunResult r = run_quelmark(dir.path(), {.input = input});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, out);
    EXPECT_TRUE(file_exists(dir / product)) << product;
    EXPECT_TRUE(file_exists(dir / table)) << table;
}

std::string at_line(DriverLine line)
{
    return " Error occurs at or near line " + std::to_string(int(line)) + " of quelmark  \n";
}

std::string echo(const std::string& product_name)
{
    // Pads the name with blanks to 72 characters after QUELMARK and a blank; p gets 71 blanks.
    return "QUELMARK " + product_name + std::string(72 - product_name.size(), ' ');
}

namespace {

// A name in apostrophes, any apostrophe in it doubled: slashes, blanks and
// commas are then part of the name.
std::string quoted(const std::string& name)
{
    std::string text = "'";
    // O'k becomes 'O''k'.
    for (char c : name) text += c == '\'' ? std::string("''") : std::string(1, c);
    return text + "'";
}

}  // namespace

std::string parameters(const std::string& product, const std::string& table, const std::string& reals)
{
    return quoted(product) + "\n" + quoted(table) + "\n" + reals + "\n";
}

namespace {

void redirect(int fd, const std::string& path, int flags)
{
    // The mode applies only when O_CREAT creates the file; a failure exits the child with 125,
    // since this runs after fork.
    int opened = open(path.c_str(), flags, 0644);
    if (opened < 0) _exit(125);
    if (opened != fd) {
        dup2(opened, fd);
        close(opened);
    }
}

// A pipe filled to capacity; returns its read end and the bytes in it.
int full_pipe(int& write_end, std::string& filler)
{
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    // The pipe is non-blocking while filling, so the loop stops when it is full instead of
    // waiting; it is made blocking again afterwards, so the child's writes wait on it.
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'f');
    for (;;) {
        ssize_t n = write(ends[1], chunk.data(), chunk.size());
        if (n <= 0) break;
        filler.append(chunk, 0, std::size_t(n));
    }
    fcntl(ends[1], F_SETFL, 0);
    write_end = ends[1];
    return ends[0];
}

// The write end of a pipe whose read end is already closed.
int pipe_without_reader()
{
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    // With no reader, a write raises SIGPIPE or fails with EPIPE.
    close(ends[0]);
    return ends[1];
}

void read_all(int fd, std::string& into)
{
    char buffer[4096];
    ssize_t n;
    // Reads to end of file, retrying a read interrupted by a signal; any other error also stops
    // it.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) into.append(buffer, std::size_t(n));
    close(fd);
}

}  // namespace

Running start_quelmark(const std::string& dir, const RunSetup& setup)
{
    // The installed program is static and ignores preloads; injected faults
    // run the same code linked dynamically.
    return start_program(setup.faults ? QUELMARK_DYNAMIC_EXE : QUELMARK_EXE, dir, setup, "quelmark");
}

Running start_program(const std::string& program, const std::string& dir, const RunSetup& setup,
                      const std::string& name)
{
    Running running;
    running.io = std::make_unique<TempDir>();
    const TempDir& io = *running.io;
    const std::string in_path = io / "stdin", out_path = io / "stdout", err_path = io / "stderr";
    if (setup.input) write_file(in_path, *setup.input);

    std::vector<std::string> env_strings;
    // Starts from the test's own environment. set_env drops any entry of the same name before
    // appending, so a setup value overrides the inherited one, and the fault settings, set last,
    // override setup.env.
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    auto set_env = [&](const std::string& name, const std::string& value) {
        std::string entry = name;
        entry += '=';
        std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(entry); });
        entry += value;
        env_strings.push_back(entry);
    };
    for (const auto& [name, value] : setup.env) set_env(name, value);
    if (setup.faults) {
        set_env("LD_PRELOAD", QUELMARK_FAULT_SHIM);
        set_env("QUELMARK_FAULTS", *setup.faults);
    }
    // envp and argv point into env_strings and arg_strings, which must not change until execve.
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings{name.empty() ? program.substr(program.rfind('/') + 1) : name};
    arg_strings.insert(arg_strings.end(), setup.args.begin(), setup.args.end());
    std::vector<char*> argv;
    argv.reserve(arg_strings.size() + 1);
    for (std::string& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::string slave_name;
    if (setup.terminal) {
        // O_NOCTTY keeps the master from becoming the test's controlling terminal.
        running.master = posix_openpt(O_RDWR | O_NOCTTY);
        if (running.master < 0 || grantpt(running.master) != 0 || unlockpt(running.master) != 0)
            throw std::runtime_error("no pty");
        slave_name = ptsname(running.master);
    }
    // With a terminal, output and error go to its slave unless a path is given.
    const std::string terminal_out = setup.terminal && setup.stdout_path.empty() ? slave_name : setup.stdout_path;
    const std::string terminal_err = setup.terminal && setup.stderr_path.empty() ? slave_name : setup.stderr_path;

    int child_in = -1, child_out = -1, child_err = -1;
    if (setup.input_pipe) {
        signal(SIGPIPE, SIG_IGN);  // a run that has ended makes the test's writes fail, not end it
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
        child_in = ends[0];
        running.input = ends[1];
    }
    // The child writes into the pipe that is already full; the test keeps its read end in
    // running.output.
    if (setup.stdout_pipe_full) running.output = full_pipe(child_out, running.filler);
    if (setup.stdout_reader_gone) child_out = pipe_without_reader();
    if (setup.stderr_reader_gone) child_err = pipe_without_reader();

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (setup.terminal) {
            // setsid leaves the child without a controlling terminal, which the open below needs
            // in order to take the slave as one.
            setsid();
            int slave = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
            if (slave < 0) _exit(125);
            struct termios mode;
            tcgetattr(slave, &mode);
            // Raw mode passes bytes through unchanged, with no echo and no newline translation.
            cfmakeraw(&mode);
            tcsetattr(slave, TCSANOW, &mode);
            close(running.master);
        }
        // The child must not hold the test's ends: a stray write end of the input pipe would keep
        // its reads from ever reaching end of file.
        if (running.input >= 0) close(running.input);
        if (running.output >= 0) close(running.output);
        if (setup.no_console && !setup.terminal) setsid();
        // As a shell leaves them.
        signal(SIGPIPE, SIG_DFL);
        // Ignored signals stay ignored across execve, and the test ignores SIGPIPE for piped
        // input, so both signals are reset; SIGXFSZ then ends a child that passes the file size
        // limit.
        signal(SIGXFSZ, SIG_DFL);
        if (chdir(dir.c_str()) != 0) _exit(125);
        if (setup.file_size_limit > 0) {
            const rlim_t limit = rlim_t(setup.file_size_limit);
            const struct rlimit size_limit = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &size_limit);
        }
        if (setup.address_space_limit > 0) {
            const rlim_t limit = rlim_t(setup.address_space_limit);
            const struct rlimit space_limit = {limit, limit};
            setrlimit(RLIMIT_AS, &space_limit);
        }
        const int write_flags = O_WRONLY | O_CREAT | O_TRUNC;
        // Standard input is the pipe, else the input file, else closed; output and error follow
        // the same order.
        if (child_in >= 0) dup2(child_in, 0);
        else if (setup.input) redirect(0, in_path, O_RDONLY);
        else close(0);
        if (child_out >= 0) dup2(child_out, 1);
        else if (setup.close_stdout) close(1);
        else redirect(1, terminal_out.empty() ? out_path : terminal_out, write_flags);
        if (child_err >= 0) dup2(child_err, 2);
        else if (setup.close_stderr) close(2);
        else redirect(2, terminal_err.empty() ? err_path : terminal_err, write_flags);
        for (int fd : {child_in, child_out, child_err})
            if (fd > 2) close(fd);
        execve(program.c_str(), argv.data(), envp.data());
        // 127 when execve fails and 125 for earlier setup failures in the child, so the two can be
        // told apart.
        _exit(127);
    }
    // The parent closes the child's ends, so the output pipe reaches end of file once the child
    // exits.
    for (int fd : {child_in, child_out, child_err})
        if (fd >= 0) close(fd);
    running.pid = pid;
    return running;
}

RunResult finish_quelmark(Running& running)
{
    RunResult result;
    // Closing the input first lets a child reading the pipe see end of file instead of waiting
    // forever.
    if (running.input >= 0) close(running.input);
    running.input = -1;
    if (running.master >= 0) read_all(running.master, result.terminal);
    running.master = -1;
    int wstatus = 0;
    const bool out_piped = running.output >= 0;
    // Piped output is drained before waitpid, since a child blocked on a full pipe would never
    // exit.
    if (out_piped) read_all(running.output, result.out);
    running.output = -1;
    while (waitpid(running.pid, &wstatus, 0) < 0) {}
    if (!out_piped) result.out = read_file(*running.io / "stdout");
    // A child killed by a signal gets 128 plus the signal's number, as a shell reports it.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.err = read_file(*running.io / "stderr");
    return result;
}

RunResult run_program(const std::string& program, const std::string& dir, const RunSetup& setup)
{
    Running running = start_program(program, dir, setup);
    return finish_quelmark(running);
}

RunResult run_quelmark(const std::string& dir, const RunSetup& setup)
{
    Running running = start_quelmark(dir, setup);
    return finish_quelmark(running);
}

// Polls /proc/pid/syscall every 10 ms, up to 1000 times, for a line starting with the call number
// in decimal and fd in hex, which means the child is blocked in that call on that descriptor;
// returns false on timeout.
bool wait_until_blocked(int pid, int call, int fd)
{
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%d 0x%x ", call, fd);
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (int i = 0; i < 1000; ++i) {
        if (read_file(path).starts_with(wanted)) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace qm::test
