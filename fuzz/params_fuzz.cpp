// libFuzzer harness for the parameter reader: arbitrary bytes are the
// parameter stream of the driver's three read statements (two 72-character
// names, six reals). A run that ends with a failure report is a normal
// outcome: the end of the run is the tests' replaceable one, which throws,
// and the next input starts a fresh run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "conversion/driver.h"
#include "tests/support/run_ends.h"
#include "textio/text_input.h"
#include "textio/units.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The reports go through the C stream; libFuzzer and the sanitizers keep
    // writing to descriptor 2 through their own handles.
    if (std::FILE* null_stream = std::fopen("/dev/null", "w")) stderr = null_stream;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A buffer of exactly the input, so that a read past it is caught.
    std::vector<char> bytes(data, data + size);
    std::FILE* stream = fmemopen(bytes.data(), bytes.size(), "r");
    if (!stream) return 0;
    // As a file or a pipe: a byte 0x1A ends the stream.
    qm::parameter_input() = qm::TextInput{stream, true, true, false};
    int status = -1;
    {
        qm::test::EndsInProcess ends;
        qm::RunParameters parameters;
        status = qm::test::status_of([&] { qm::read_parameters(parameters); });
    }
    // Only the levels of the reader's own reports: W (173, 182), E (171, 176,
    // 184, 185), S (21, 22); -1 when the three statements complete.
    if (status != -1 && status != 4 && status != 8 && status != 12) __builtin_trap();
    qm::parameter_input() = qm::TextInput{stdin};
    std::fclose(stream);
    return 0;
}
