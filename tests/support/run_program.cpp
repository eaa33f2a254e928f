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

extern char** environ;

namespace qm::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmark-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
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

std::string at_line(int line)
{
    return " Error occurs at or near line " + std::to_string(line) + " of quelmark  \n";
}

namespace {

// A name in apostrophes, any apostrophe in it doubled: slashes, blanks and
// commas are then part of the name.
std::string quoted(const std::string& name)
{
    std::string text = "'";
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
    int opened = open(path.c_str(), flags, 0644);
    if (opened < 0) _exit(125);
    if (opened != fd) {
        dup2(opened, fd);
        close(opened);
    }
}

}  // namespace

RunResult run_quelmark(const std::string& dir, const RunSetup& setup)
{
    return run_program(QUELMARK_EXE, dir, setup);
}

RunResult run_program(const std::string& program, const std::string& dir, const RunSetup& setup)
{
    TempDir io;
    const std::string in_path = io / "stdin", out_path = io / "stdout", err_path = io / "stderr";
    if (setup.input) write_file(in_path, *setup.input);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    for (const auto& [name, value] : setup.env) {
        std::string entry = name;
        entry += '=';
        std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(entry); });
        entry += value;
        env_strings.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings{program.substr(program.rfind('/') + 1)};
    arg_strings.insert(arg_strings.end(), setup.args.begin(), setup.args.end());
    std::vector<char*> argv;
    for (std::string& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int master = -1;
    std::string slave_name;
    if (setup.terminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pty");
        slave_name = ptsname(master);
    }
    const std::string terminal_out = setup.terminal && setup.stdout_path.empty() ? slave_name : setup.stdout_path;
    const std::string terminal_err = setup.terminal && setup.stderr_path.empty() ? slave_name : setup.stderr_path;

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (setup.terminal) {
            setsid();
            int slave = open(slave_name.c_str(), O_RDWR);   // becomes the controlling terminal
            if (slave < 0) _exit(125);
            struct termios mode;
            tcgetattr(slave, &mode);
            cfmakeraw(&mode);
            tcsetattr(slave, TCSANOW, &mode);
            close(master);
        }
        if (chdir(dir.c_str()) != 0) _exit(125);
        if (setup.file_size_limit > 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlim_t limit = rlim_t(setup.file_size_limit);
            const struct rlimit size_limit = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &size_limit);
        }
        if (setup.input) redirect(0, in_path, O_RDONLY);
        else close(0);
        const int write_flags = O_WRONLY | O_CREAT | O_TRUNC;
        if (setup.close_stdout) close(1);
        else redirect(1, terminal_out.empty() ? out_path : terminal_out, write_flags);
        if (setup.close_stderr) close(2);
        else redirect(2, terminal_err.empty() ? err_path : terminal_err, write_flags);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    RunResult result;
    if (master >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) result.terminal.append(buffer, std::size_t(n));
        close(master);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

}  // namespace qm::test
