#include "runctl/run_settings.h"

#include <cfenv>

#include "runctl/report.h"

namespace qm {
namespace {

bool applied = false;

}  // namespace

// binary64 arithmetic with every floating-point exception masked: on x86-64
// with SSE2 that is the state a process starts in; rounding is left as the
// system set it.
void apply_run_settings()
{
    if (applied) return;
    applied = true;
    set_report_switches({.identifiers_shown = false, .end_on_failure = true});
    std::feclearexcept(FE_ALL_EXCEPT);
}

}  // namespace qm
