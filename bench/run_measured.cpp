// run_measured: runs a command and prints its CPU time in microseconds (user,
// system) and its peak resident size in KiB. A small launcher keeps the
// child's peak size its own: a process started from a large one inherits
// that one's size as its starting peak.
//   run_measured STDIN_FILE COMMAND [ARG...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: run_measured STDIN_FILE COMMAND [ARG...]\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(argv[1], O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0) _exit(126);
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0) _exit(126);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) return 1;
    std::printf("%ld %ld %ld %d\n", long(usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec),
                long(usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec), usage.ru_maxrss,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
