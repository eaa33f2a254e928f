// What the cluster tells of itself: the limit on a Slurm job array's tasks,
// asked of `scontrol show config`, and the idle CPUs of the default
// partition, asked of `sinfo`; each with a bounded wait.
#pragma once

#include "batch/slurm.h"

namespace qmb {

// The limit that `scontrol show config` tells (see array_limit_from_config),
// giving scontrol at most scontrol_seconds (limits.h) to answer and end;
// when scontrol is missing, fails, gives no MaxArraySize or does not answer
// and end in time, Slurm's default (default_max_array_size), with the reason
// in `source`. A stop signal caught during the wait ends it. Whenever
// scontrol is not waited for to its end, its whole process group is killed;
// scontrol is always reaped before the return. After a stop signal the
// caller checks stop_signal().
ArrayLimit cluster_array_limit();

// The CPUs of the default partition as `sinfo` tells them (see
// partition_cpus_from_sinfo), waited for as scontrol is above; nothing when
// sinfo is missing, fails, does not answer and end in time, or tells no
// default partition's CPUs.
std::optional<PartitionCpus> default_partition_cpus();

}  // namespace qmb
