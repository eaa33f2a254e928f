// The stop signals' handler: it keeps the first signal, counts them and
// writes a byte to a pipe that the run's poll loop watches.
#include "batch/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace qmb {

namespace {

// Only the first stop signal is kept; each later one raises the count alone.
volatile std::sig_atomic_t first_signal = 0;
volatile std::sig_atomic_t signal_count = 0;
// A self-pipe: the handler writes to pipe_fds[1] and a poll loop watches pipe_fds[0];
// non-blocking, so the handler never waits on a full pipe.
int pipe_fds[2] = {-1, -1};

// errno is saved and restored so the interrupted code sees its own errno unchanged.
extern "C" void on_stop_signal(int signal)
{
    const int saved_errno = errno;
    if (first_signal == 0) first_signal = signal;
    signal_count = signal_count + 1;
    const char byte = static_cast<char>(signal);
    // A failed write on a full pipe loses no wake-up: unread bytes already make the read end ready
    // for poll.
    [[maybe_unused]] const auto written = write(pipe_fds[1], &byte, 1);
    errno = saved_errno;
}

}  // namespace

bool catch_stop_signals()
{
    // The pipe is made once; a later call reuses it and only sets the actions again.
    if (pipe_fds[0] < 0 && pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // The stop signals are blocked while the handler runs, so one cannot interrupt another's
    // non-atomic count update.
    for (int s : stop_signals) sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (int s : stop_signals) {
        struct sigaction old {};
        // A signal ignored from the start (nohup, a background job of a
        // script) stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGCHLD, SIG_DFL);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    for (int s : stop_signals) sigaddset(&unblocked, s);
    sigaddset(&unblocked, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    return true;
}

int stop_signal()
{
    return first_signal;
}

unsigned stop_signal_count()
{
    return static_cast<unsigned>(signal_count);
}

int signal_fd()
{
    return pipe_fds[0];
}

void drain_signal_fd()
{
    char bytes[64];
    // Ends when the pipe is empty: the non-blocking read then fails with EAGAIN.
    while (read(pipe_fds[0], bytes, sizeof bytes) > 0) {}
}

bool signal_group(pid_t group, int signal)
{
    return group > 1 && kill(-group, signal) == 0;
}

bool signal_child(pid_t pid, int signal)
{
    return pid > 1 && kill(pid, signal) == 0;
}

sigset_t child_default_signals()
{
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : stop_signals) sigaddset(&defaults, s);
    for (int s : {SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
    return defaults;
}

double monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

bool readable_unless_stopped(int fd, double deadline)
{
    pollfd wait[] = {{fd, POLLIN, 0}, {signal_fd(), POLLIN, 0}};
    while (stop_signal() == 0) {
        int timeout = -1;
        if (deadline > 0) {
            const double left = deadline - monotonic_seconds();
            if (left <= 0) return false;
            // The +1 keeps a sub-millisecond remainder from becoming a zero timeout: 0.0004 s left
            // gives int(0.4) + 1 = 1 ms.
            timeout = int(left * 1000) + 1;
        }
        // EINTR: a signal, seen above.
        if (poll(wait, 2, timeout) > 0 && wait[0].revents != 0) return true;
    }
    return false;
}

}  // namespace qmb
