// quelmark-batch --slurm-array: the batch written as a Slurm job array.
#pragma once

#include "batch/front_batch.h"

namespace qmb {

// Writes the planned batch's state as a job array's and its sbatch script
// (an --update with nothing to convert writes no array); returns the exit
// status.
int write_slurm_array(Front& front);

}  // namespace qmb
