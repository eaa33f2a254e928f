// Process start-up: takes the run-time options and runs the driver it is
// handed.
#pragma once

namespace qm {

// The program's work, run once start-up is done; it never returns.
using Driver = void (*)();

[[noreturn]] void start_run(int argc, char** argv, Driver driver);

}  // namespace qm
