// The signals that stop a batch (SIGINT, SIGTERM, SIGHUP): caught from the
// start, kept, and made visible to a poll loop through a descriptor; the
// only way the front end signals its children; the signal settings they
// start with; the clock its waits are measured by.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <csignal>

namespace qmb {

// The signals that stop a batch.
inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Catches the stop signals that are not ignored from the start (each one
// caught wakes a poll on signal_fd()),
// ignores SIGPIPE (a write to a closed stream fails instead) and gives
// SIGCHLD its default action, so that every wait for a child works.
// False with errno when the descriptor cannot be made.
bool catch_stop_signals();

// The first stop signal caught, or 0.
int stop_signal();

// How many stop signals have been caught so far.
unsigned stop_signal_count();

// Readable when a stop signal has been caught; drain_signal_fd() empties it.
int signal_fd();
void drain_signal_fd();

// Sends `signal` to the process group `group` of a child; false, with
// nothing sent, when `group` is no child's group (1 or less): kill(-1)
// would signal every process this one may signal, kill(0) its own group.
bool signal_group(pid_t group, int signal);

// Sends `signal` to the process `pid` of a child; false, with nothing sent,
// when `pid` is no child's (1 or less): kill(1) would signal init, kill(0)
// and kill(-1) as above.
bool signal_child(pid_t pid, int signal);

// The signals a child starts with at their default actions (the defaults
// of spawn's ChildSetup, batch/system.h): the stop signals, SIGQUIT, SIGPIPE
// and SIGCHLD.
sigset_t child_default_signals();

// Seconds on the monotonic clock.
double monotonic_seconds();

// Waits until `fd` can be read (or is at its end), unless a stop signal
// comes first or, when `deadline` is not 0, the monotonic clock passes it.
// True when `fd` can be read.
bool readable_unless_stopped(int fd, double deadline = 0);

}  // namespace qmb
