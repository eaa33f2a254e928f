// quelmark-batch: converts many quelmark products, several at a time, on
// this machine, over ssh hosts or as a Slurm job array (see batch/front.h
// and quelmark-batch(1)).
#include <exception>
#include <string>

#include "batch/collector.h"
#include "batch/exit_status.h"
#include "batch/front.h"

int main(int argc, char** argv)
{
    try {
        return qmb::run_front(argc, argv);
    } catch (const std::exception& error) {
        qmb::write_error("quelmark-batch: " + std::string(error.what()) + "\n");
    } catch (...) {
        qmb::write_error("quelmark-batch: an unexpected error\n");
    }
    return qmb::code(qmb::ExitStatus::some_failed);
}
