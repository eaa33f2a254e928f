/*
 * Hands the command line and the conversion step to start_run.
 */
#include "conversion/driver.h"
#include "runctl/start_run.h"

int main(int argc, char** argv)
{
    qm::start_run(argc, argv, qm::run_conversion);
}
