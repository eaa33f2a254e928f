#include "runctl/start_run.h"

#include "conversion/driver.h"

namespace qm {

void start_run(int, char**)
{
    run_conversion();
}

}  // namespace qm
