// A signal that interrupts a blocking read of the parameters or the last
// write of standard output: the call is made again and the run goes on.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "tests/support/run_program.h"
#include "tools/sample_product.h"

namespace qm {
namespace {

using test::parameters;
using test::read_file;
using test::TempDir;

// Sends SIGUSR1 (which the fault library catches without restarting calls)
// and waits until it has been taken, so the blocked call has returned.
void interrupt(int pid)
{
    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    for (int i = 0; i < 1000; ++i) {
        const std::string status = read_file(status_path);
        if (status.find("ShdPnd:\t0000000000000000") != std::string::npos &&
            status.find("SigPnd:\t0000000000000000") != std::string::npos)
            return;
        usleep(10000);
    }
    FAIL() << "the signal was not taken";
}

TEST(Interrupted, ParameterRead)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 5, 30000));
    test::Running run = test::start_quelmark(dir.path(), {.input = std::nullopt, .faults = "", .input_pipe = true});
    ASSERT_TRUE(test::wait_until_blocked(run.pid, SYS_read, 0));
    interrupt(run.pid);
    const std::string input = parameters("p", "t");
    ASSERT_EQ(write(run.input, input.data(), input.size()), ssize_t(input.size()));
    auto r = test::finish_quelmark(run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "t").size(), 54180u * 27);
}

TEST(Interrupted, LastWriteOfStandardOutput)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "p", 5, 30000));
    test::Running run =
        test::start_quelmark(dir.path(), {.input = parameters("p", "t"), .faults = "", .stdout_pipe_full = true});
    ASSERT_TRUE(test::wait_until_blocked(run.pid, SYS_write, 1));
    interrupt(run.pid);
    const std::string filler = run.filler;
    auto r = test::finish_quelmark(run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(filler.size()), test::echo("p") + "\n");
    EXPECT_TRUE(r.out.starts_with(filler));
    EXPECT_EQ(read_file(dir / "t").size(), 54180u * 27);
}

}  // namespace
}  // namespace qm
