// quelmark-batch: converts many quelmark products, several at a time, on
// this machine, over ssh hosts or as a Slurm job array (see batch/front.h
// and quelmark-batch(1)).
#include <exception>
#include <string>

#include "batch/exit_status.h"
#include "batch/front.h"
#include "batch/messages.h"

int main(int argc, char** argv)
{
    try {
        return qmb::run_front(argc, argv);
    } catch (const std::exception& error) {
        qmb::say(error.what());
    } catch (...) {
        qmb::say("an unexpected error");
    }
    return qmb::code(qmb::ExitStatus::some_failed);
}
