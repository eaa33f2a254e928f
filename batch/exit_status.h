// The exit statuses of quelmark-batch, one set for every way it ends.
#pragma once

namespace qmb {

enum class ExitStatus : int {
    all_converted = 0,  // every product of the batch is converted (or the Slurm script is written)
    some_failed = 1,    // a product failed or did not run, or its record was lost
    not_started = 2,    // a usage error, or a batch that could not start: nothing converted, nothing touched
    busy = 75,          // --update: another batch or retry holds the job log (EX_TEMPFAIL: try again later)
};

// Stopped by signal `signal`, after the summary.
inline int signal_status(int signal)
{
    return 128 + signal;
}

inline int code(ExitStatus status)
{
    return static_cast<int>(status);
}

}  // namespace qmb
