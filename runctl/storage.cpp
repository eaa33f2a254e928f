/*
 * Sends failed malloc and new requests through one routine that writes a fixed text once and ends
 * the run.
 */
#include "runctl/storage.h"

#include <cstdlib>
#include <new>

#include "runctl/end_run.h"
#include "runctl/error_stream.h"
#include "runctl/run_state.h"
#include "textio/units.h"

namespace qm {

void storage_exhausted()
{
    static bool exhausted = false;
    if (exhausted) exit_now(level_u);  // again, while the run was ending
    exhausted = true;
    raise_highest_level(level_u);
    if (!standard_error_open_at_start() || !write_standard_error_directly(storage_exhausted_text))
        write_console_text(storage_exhausted_text);
    // Before start_run sets started, the process exits at once with status 16 instead of running
    // end_run.
    if (!run_state.started) exit_now(level_u);
    end_run();
}

void* reserve_storage(std::size_t bytes)
{
    void* storage = std::malloc(bytes);
    if (!storage) storage_exhausted();
    return storage;
}

void watch_storage()
{
    std::set_new_handler([] { storage_exhausted(); });
}

}  // namespace qm
