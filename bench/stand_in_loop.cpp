// stand_in_loop: runs a converter once per table, one after the other, in
// the plainest way (vfork and exec, the parameter lines on a pipe, a wait),
// and prints the CPU its runs took, "USER SYSTEM FAULTS" (microseconds and
// minor page faults), then its own, the loop's, on a second line the same
// way. A benchmark aid:
//   stand_in_loop CONVERTER FOLDER FIRST COUNT
// makes the tables FOLDER/FIRST.txt ... FOLDER/(FIRST+COUNT-1).txt, each
// converted from /dev/null.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One run of the converter; false when it could not be run or failed.
bool convert_once(const char* converter, const std::string& table)
{
    int lines[2];
    if (pipe2(lines, O_CLOEXEC) != 0) return false;
    char* argv[] = {const_cast<char*>(converter), nullptr};
    const pid_t pid = vfork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (dup2(lines[0], 0) == 0 && null >= 0 && dup2(null, 1) == 1) execve(converter, argv, environ);
        _exit(127);
    }
    close(lines[0]);
    const std::string text = "'/dev/null'\n'" + table + "'\n0 0 0 0 0 0\n";
    const bool written = pid > 0 && write(lines[1], text.data(), text.size()) == ssize_t(text.size());
    close(lines[1]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print_usage(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    std::printf("%ld %ld %ld\n", long(usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec),
                long(usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec), usage.ru_minflt);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: stand_in_loop CONVERTER FOLDER FIRST COUNT\n");
        return 2;
    }
    const long first = std::atol(argv[3]), count = std::atol(argv[4]);
    for (long i = first; i < first + count; ++i) {
        if (!convert_once(argv[1], std::string(argv[2]) + "/" + std::to_string(i) + ".txt")) {
            std::fprintf(stderr, "stand_in_loop: run %ld failed\n", i);
            return 1;
        }
    }
    print_usage(RUSAGE_CHILDREN);
    print_usage(RUSAGE_SELF);
    return 0;
}
