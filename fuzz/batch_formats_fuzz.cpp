// The batch's byte formats from arbitrary bytes: the first byte picks the
// decoder (result records, jobs, options, a runner's group, a whole state),
// the rest is its input. A decoder never crashes, and what it takes is
// given back byte for byte by its encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "batch/environment.h"
#include "batch/group.h"
#include "batch/record.h"
#include "batch/state.h"

namespace {

void same_or_abort(std::string_view encoded, std::string_view taken)
{
    if (encoded != taken) std::abort();
}

void records(std::string_view bytes)
{
    std::vector<qmb::Result> out;
    std::size_t consumed = 0;
    qmb::decode_results(bytes, out, &consumed);
    if (consumed > bytes.size()) std::abort();
    std::string encoded;
    for (const qmb::Result& r : out) {
        if (!qmb::consistent(r)) std::abort();
        encoded += qmb::encode_result(r);
    }
    same_or_abort(encoded, bytes.substr(0, consumed));
}

void jobs(std::string_view bytes)
{
    std::vector<qmb::Job> out;
    if (qmb::decode_jobs(bytes, out).empty()) same_or_abort(qmb::encode_jobs(out), bytes);
}

void options(std::string_view bytes)
{
    qmb::BatchOptions out;
    if (!qmb::decode_options(bytes, out).empty()) return;
    same_or_abort(qmb::encode_options(out), bytes);
    for (const std::string& entry : out.env)
        if (!qmb::is_run_time_variable(qmb::variable_name(entry))) std::abort();
}

void group(std::string_view bytes)
{
    std::vector<qmb::GroupEntry> out;
    std::string problem;
    if (qmb::parse_group(bytes, out, problem)) same_or_abort(qmb::encode_group(out), bytes);
    else if (problem.empty()) std::abort();
}

void state(std::string_view bytes)
{
    qmb::State out;
    std::size_t whole = 0;
    if (!qmb::decode_state(bytes, out, whole).empty()) return;
    if (whole > bytes.size() || !qmb::check_records(out.jobs, out.results).empty()) std::abort();
    same_or_abort(qmb::encode_state(out), bytes.substr(0, whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: records(bytes); break;
    case 1: jobs(bytes); break;
    case 2: options(bytes); break;
    case 3: group(bytes); break;
    default: state(bytes); break;
    }
    return 0;
}
