// The program's fixed run settings, applied once as the driver's first step.
#pragma once

namespace qm {

void apply_run_settings();

}  // namespace qm
