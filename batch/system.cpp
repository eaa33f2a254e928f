// Children started with vfork and exec, and waited for.
#include "batch/system.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qmb {

namespace {

// Puts `stream` on the descriptor `slot` of a child about to exec, open
// across the exec; false with errno.
bool place(const ChildStream& stream, int slot)
{
    if (!stream.path) return stream.fd == slot ? ::fcntl(slot, F_SETFD, 0) == 0 : ::dup2(stream.fd, slot) == slot;
    const int fd = ::open(stream.path, slot == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (fd < 0 || fd == slot) return fd == slot;
    const bool placed = ::dup2(fd, slot) == slot;
    const int error = errno;
    ::close(fd);
    errno = error;
    return placed;
}

// The child's side of spawn, between vfork and exec: system calls alone
// (nothing that allocates or takes a lock), errno left in `error`.
[[noreturn]] void exec_child(const char* program, char* const argv[], char* const envp[], const ChildSetup& setup,
                             pid_t parent, volatile int& error)
{
    if (::setpgid(0, 0) == 0) {
        if (setup.death_signal != 0) {
            ::prctl(PR_SET_PDEATHSIG, setup.death_signal);
            if (::getppid() != parent) ::_exit(127);  // the parent is gone already
        }
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal)
            if (sigismember(&setup.defaults, signal) == 1) ::sigaction(signal, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        if (place(setup.in, STDIN_FILENO) && place(setup.out, STDOUT_FILENO) && place(setup.err, STDERR_FILENO) &&
            ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0)
            ::execve(program, argv, envp);
    }
    error = errno;
    ::_exit(127);
}

// waitid for the end of `pid` with WNOWAIT and `options`, made again when a
// signal interrupts it: whether it has ended.
bool ended_unreaped(pid_t pid, int options)
{
    siginfo_t info{};
    int result;
    do result = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | options);
    while (result != 0 && errno == EINTR);
    return result == 0 && info.si_pid == pid;
}

}  // namespace

pid_t spawn(const char* program, char* const argv[], char* const envp[], const ChildSetup& setup)
{
    const pid_t parent = ::getpid();
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    volatile int error = 0;
    const pid_t pid = ::vfork();
    if (pid == 0) exec_child(program, argv, envp, setup, parent, error);
    const int result = pid < 0 ? errno : error;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (result == 0) return pid;
    if (pid > 0) {
        int status = 0;
        wait_for(pid, status);
    }
    errno = result;
    return -1;
}

pid_t wait_for(pid_t pid, int& status, int options)
{
    pid_t ended;
    do ended = ::waitpid(pid, &status, options);
    while (ended < 0 && errno == EINTR);
    return ended;
}

bool await_end(pid_t pid)
{
    return ended_unreaped(pid, 0);
}

bool has_ended(pid_t pid)
{
    return ended_unreaped(pid, WNOHANG);
}

}  // namespace qmb
