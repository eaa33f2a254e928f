#include "runctl/error_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

}  // namespace

bool write_error_text(std::string_view text)
{
    return std::fwrite(text.data(), 1, text.size(), stderr) == text.size() && std::fflush(stderr) == 0;
}

bool error_unit_is_terminal()
{
    return isatty(STDERR_FILENO) == 1;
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
    std::fflush(stderr);
}

}  // namespace qm
