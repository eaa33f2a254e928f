#include "runctl/error_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "runctl/run_state.h"
#include "textio/units.h"

namespace qm {
namespace {

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

UnitRecord* error_unit()
{
    return connect_unit(run_options.error_unit, Direction::write);
}

}  // namespace

bool write_error_text(std::string_view text)
{
    UnitRecord* unit = error_unit();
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
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write_all(fd, text);
    close(fd);
    return ok;
}

void finish_error_unit()
{
    UnitRecord& unit = find_unit(run_options.error_unit);
    if (!unit.connected) return;
    std::fflush(unit.stream);
    if (unit.binding == Binding::none) {
        std::fclose(unit.stream);
        unit.stream = nullptr;
        unit.connected = false;
    }
}

}  // namespace qm
