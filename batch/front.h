// The program quelmark-batch: a batch or a retry from its command line to
// its summary and exit status (exit_status.h).
#pragma once

namespace qmb {

// Runs quelmark-batch with its arguments; returns its exit status.
int run_front(int argc, char** argv);

}  // namespace qmb
