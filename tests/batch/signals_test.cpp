// The front end signals its children through signal_group and signal_child
// alone, and those never take an id that is not a child's: kill(-1) would
// signal every process the batch may signal, kill(0) the batch's own group,
// kill(1) init.
#include "batch/signals.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

volatile std::sig_atomic_t init_signalled = 0;

void note_signal(int)
{
    init_signalled = init_signalled + 1;
}

// Run as init (pid 1) of a PID namespace of its own, in a process group of
// its own, beside one more process: whatever a stray id reaches stays in
// there. Exits 0 when nothing was signalled.
[[noreturn]] void try_stray_ids()
{
    if (setpgid(0, 0) != 0) _exit(3);
    const pid_t bystander = fork();
    if (bystander == 0)
        for (;;) pause();
    // Init gets only the signals it catches, the bystander dies of any.
    signal(SIGTERM, note_signal);
    int sent = 0;
    for (pid_t id : {-1, 0, 1}) sent += int(qmb::signal_group(id, SIGTERM)) + int(qmb::signal_child(id, SIGTERM));
    // A signal sent is already the bystander's end: SIGKILL does not change
    // what it died of.
    kill(bystander, SIGKILL);
    int status = 0;
    const bool waited = waitpid(bystander, &status, 0) == bystander;
    _exit(sent == 0 && init_signalled == 0 && waited && WTERMSIG(status) == SIGKILL ? 0 : 1);
}

TEST(StopSignals, NoIdThatIsNotAChildsIsEverSignalled)
{
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(77);
        const pid_t init = fork();
        if (init == 0) try_stray_ids();
        int status = 0;
        _exit(init > 0 && waitpid(init, &status, 0) == init && WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no PID namespace to be had (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a stray id was signalled";
}

}  // namespace
