#include "textio/stdout_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "runctl/report.h"

namespace qm {
namespace {

bool any_line_written = false;
bool line_end_pending = false;

void write_or_report(std::string_view bytes)
{
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
        Failure f;
        f.message = msg_system_error;
        f.unit = 6;
        f.call = "fwrite";
        f.error_number = errno;
        report_failure(f);
    }
}

void write_line(std::string_view text)
{
    std::string out;
    if (line_end_pending) out.push_back('\n');
    else if (!any_line_written && isatty(STDOUT_FILENO)) out.push_back('\r');
    out.append(text);
    any_line_written = true;
    line_end_pending = true;
    write_or_report(out);
}

}  // namespace

void write_echo_line(std::string_view product_name)
{
    std::string text(echo_literal);
    text.append(product_name);
    write_line(text);
}

void end_pending_line_before_report()
{
    if (!line_end_pending || isatty(STDOUT_FILENO) != 1) return;
    line_end_pending = false;
    write_or_report("\n");
    std::fflush(stdout);
}

void finish_standard_output()
{
    if (line_end_pending) {
        line_end_pending = false;
        write_or_report("\n");
    }
    if (std::fflush(stdout) != 0) {
        Failure f;
        f.message = msg_system_error;
        f.unit = 6;
        f.call = "fflush";
        f.error_number = errno;
        report_failure(f);
    }
}

}  // namespace qm
