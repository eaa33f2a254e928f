// libFuzzer harness for the parameter reader: arbitrary bytes are the
// parameter stream of the driver's three read statements (two 72-character
// names, six reals). A run that ends with a failure report is a normal
// outcome: the exit step throws and the next input starts a fresh run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "runctl/end_run.h"
#include "runctl/report.h"
#include "runctl/run_state.h"
#include "textio/params.h"
#include "textio/text_input.h"

namespace {

struct RunEnded {
    int status;
};

[[noreturn]] void throw_run_ended(int status)
{
    throw RunEnded{status};
}

void read_as_driver()
{
    std::array<char, 72> product{}, table{};
    double reals[6] = {};
    qm::set_statement_line(30);
    const qm::ItemTarget product_target[] = {qm::text_target(product.data(), product.size())};
    qm::read_parameter_statement(product_target);
    qm::set_statement_line(31);
    const qm::ItemTarget table_target[] = {qm::text_target(table.data(), table.size())};
    qm::read_parameter_statement(table_target);
    qm::set_statement_line(32);
    const qm::ItemTarget real_targets[] = {qm::real_target(&reals[0]), qm::real_target(&reals[1]),
                                           qm::real_target(&reals[2]), qm::real_target(&reals[3]),
                                           qm::real_target(&reals[4]), qm::real_target(&reals[5])};
    qm::read_parameter_statement(real_targets);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The reports go through the C stream; libFuzzer and the sanitizers keep
    // writing to descriptor 2 through their own handles.
    if (std::FILE* null_stream = std::fopen("/dev/null", "w")) stderr = null_stream;
    qm::set_report_switches(false, true);
    qm::set_exit_step(throw_run_ended);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qm::run_state = qm::RunState{};
    // A buffer of exactly the input, so that a read past it is caught.
    std::vector<char> bytes(data, data + size);
    std::FILE* stream = fmemopen(bytes.data(), bytes.size(), "r");
    if (!stream) return 0;
    // As a file or a pipe: a byte 0x1A ends the stream.
    qm::parameter_input() = qm::TextInput{stream, true, true, false};
    try {
        read_as_driver();
    } catch (const RunEnded& ended) {
        // Only the levels of the reader's own reports: W (173, 182),
        // E (171, 176, 184, 185), S (21, 22).
        if (ended.status != 4 && ended.status != 8 && ended.status != 12) __builtin_trap();
    }
    qm::parameter_input() = qm::TextInput{stdin};
    std::fclose(stream);
    return 0;
}
