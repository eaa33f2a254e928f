// How quelmark-batch's modes make the batch they run: a new batch listed
// and checked, a retry read from its state, an --update decided against
// the previous state. Each returns the exit status when the run ends there.
#pragma once

#include "batch/front_batch.h"

namespace qmb {

// Lists a new batch's products and checks it.
Ending plan_new_batch(Front& front);

// Holds a retry's job log and reads its batch (a job log this made is
// removed when it ends the run).
Ending load_retry(Front& front);

// Lists an --update batch, holds its job log and decides what is up to
// date; commits the new state when anything is to run or has changed (a
// job array commits its own).
Ending plan_update_batch(Front& front);

}  // namespace qmb
