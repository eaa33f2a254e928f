// The cluster's limit on a Slurm job array's tasks, asked of
// `scontrol show config` with a bounded wait.
#pragma once

#include "batch/slurm.h"

namespace qmb {

// The limit that `scontrol show config` tells (see array_limit_from_config),
// waiting at most scontrol_seconds (limits.h) for it; when scontrol is
// missing, fails, gives no MaxArraySize or does not answer in time, Slurm's
// default (default_max_array_size), with the reason in `source`. A stop
// signal caught during the wait ends it (scontrol is killed): the caller
// checks stop_signal().
ArrayLimit cluster_array_limit();

}  // namespace qmb
