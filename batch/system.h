// The batch's system layer: a child started and waited for. It knows nothing
// of the batch.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace qmb {

// One of a child's standard streams: the descriptor `fd` of this process, put
// in its place open across the exec (one already in its place stays there),
// or, when `path` is set, that file, opened read-only for standard input and
// write-only for standard output and error.
struct ChildStream {
    int fd = -1;
    const char* path = nullptr;
};

// How a child starts, besides its program, arguments and environment.
struct ChildSetup {
    ChildStream in, out, err;
    // The signals it starts with at their default actions, whatever this
    // process does with them; the others keep theirs (an ignored one stays
    // ignored). It starts with no signal blocked.
    sigset_t defaults{};
    // The signal it gets when the thread that started it ends; 0 for none.
    int death_signal = 0;
};

// Starts `program` with `argv` and `envp` (lists ending with a null pointer)
// as `setup` says, in a process group of its own, which it is in before this
// returns: a signal to its group reaches it however soon it is sent. vfork
// and exec, the child making system calls alone; every signal is blocked from
// before the vfork until the child's actions are as `setup` says, so that no
// handler of this process runs in the child. The child's pid, or -1 with
// errno (a child that could not exec has been waited for).
pid_t spawn(const char* program, char* const argv[], char* const envp[], const ChildSetup& setup);

// waitpid, made again when a signal interrupts it: the pid waited for, with
// `status`, or -1 with errno (0 with WNOHANG when nothing has changed yet).
pid_t wait_for(pid_t pid, int& status, int options = 0);

// Waits until the child `pid` has ended, without reaping it: its pid stays
// taken until wait_for reaps it. Made again when a signal interrupts it;
// false with errno when it cannot be waited for.
bool await_end(pid_t pid);

// Whether the child `pid` has ended, without waiting for it or reaping it.
bool has_ended(pid_t pid);

}  // namespace qmb
