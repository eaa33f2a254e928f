/*
 * Writes report text one of three ways: through the error unit's stream, connected for writing on
 * each call; straight to descriptor 2; or to /dev/tty.
 */
#include "runctl/error_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "runctl/run_options.h"
#include "sys/file_calls.h"
#include "textio/units.h"

namespace qm {
namespace {

UnitRecord* error_unit()
{
    return connect_unit(run_options.error_unit, Direction::write);
}

}  // namespace

bool write_error_text(std::string_view text)
{
    UnitRecord* unit = error_unit();
    // Success needs the flush as well, so text that is still buffered when the flush fails counts
    // as not written.
    return unit && std::fwrite(text.data(), 1, text.size(), unit->stream) == text.size() &&
        std::fflush(unit->stream) == 0;
}

bool error_unit_is_terminal()
{
    UnitRecord* unit = error_unit();
    return unit && unit->device == DeviceKind::terminal;
}

bool write_standard_error_directly(std::string_view text)
{
    return write_all(STDERR_FILENO, text);
}

bool write_console_text(std::string_view text)
{
    // The terminal is opened afresh on each call and closed before returning.
    const int fd = open_file("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write_all(fd, text);
    close_file(fd);
    return written;
}

}  // namespace qm
