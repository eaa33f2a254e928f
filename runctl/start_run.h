// Process start-up: takes the run-time options and runs the driver.
#pragma once

namespace qm {

[[noreturn]] void start_run(int argc, char** argv);

}  // namespace qm
