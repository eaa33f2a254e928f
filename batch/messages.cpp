// What quelmark-batch's front end says.
#include "batch/messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "batch/exit_status.h"
#include "batch/limits.h"
#include "batch/names.h"
#include "sys/file_calls.h"

namespace qmb {

void write_error(std::string_view text)
{
    qm::write_all(STDERR_FILENO, text);
}

std::string tool_line(std::string_view message)
{
    return std::string(tool_name) + ": " + std::string(message) + "\n";
}

void say(std::string_view message)
{
    write_error(tool_line(message));
}

// Says the message first, then hands back code(ExitStatus::not_started), so a front-end caller can
// end a refused batch with one return refuse(...).
int refuse(std::string_view message)
{
    say(message);
    return code(ExitStatus::not_started);
}

// On a failed write the errno text goes to standard error through say; the caller decides what the
// false return means.
bool print(std::string_view text)
{
    if (qm::write_all(STDOUT_FILENO, text)) return true;
    say("cannot write to standard output: " + std::string(std::strerror(errno)));
    return false;
}

}  // namespace qmb
