// The record scan: 2709 data records decoded and edited into point lines,
// with the product already held in memory and the lines going to /dev/null
// in 8192-byte blocks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "conversion/driver.h"
#include "conversion/product_file.h"
#include "conversion/rec.h"
#include "textio/fixed_edit.h"
#include "textio/point_table.h"
#include "tools/sample_product.h"

namespace {

void BM_RecordScan(benchmark::State& state)
{
    char dir[] = "/tmp/quelmark-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string product = std::string(dir) + "/p.bin";
    qm::sample::write_product(product, 1);
    qm::open_product_file(product);
    // /dev/null is a device, whose blocks would be 512 bytes; write the
    // lines in the 8192-byte blocks a table file gets.
    setenv("fu20bf", "8", 1);
    qm::open_point_table("/dev/null");
    qm::rec.swap = 1;
    for (auto _ : state) qm::scan_records();
    qm::close_point_table();
    qm::close_product_file();
    std::remove(product.c_str());
    std::remove(dir);
    state.SetItemsProcessed(state.iterations() * 54180 * 2);
}
BENCHMARK(BM_RecordScan)->Unit(benchmark::kMillisecond);

// One number after another into a 13-column field. Each value is computed
// afresh from its step number: a running sum x += 10^-6 drifts away from the
// decimal grid, and after a few million steps a fifth of its values would
// need the slow exact rounding, which decoded values do not.
void BM_EditFixed(benchmark::State& state)
{
    constexpr unsigned count = 1024;
    double values[count];
    for (unsigned i = 0; i < count; ++i) values[i] = 45.123456 + 1.0e-6 * double(i);
    char field[16];
    unsigned i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::edit_fixed(field, values[i], 13, 7));
        i = (i + 1) % count;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EditFixed);

// The fields of one data record's twenty lines, 12 and 13 columns, with
// values like the conversion's: independent numbers, as in the record scan.
void BM_EditRecordFields(benchmark::State& state)
{
    double first[20], second[20];
    for (int i = 0; i < 20; ++i) {
        first[i] = 1.0e-5 * double(1234 - 517 * i) + 1.0e-6 * 45123456.0;
        second[i] = 1.0e-5 * double(-2222 + 311 * i) + 1.0e-6 * -179999999.0;
    }
    char lines[20 * 25];
    for (auto _ : state) {
        char* out = lines;
        for (int i = 0; i < 20; ++i) {
            out = qm::edit_fixed(out, first[i], 12, 7);
            out = qm::edit_fixed(out, second[i], 13, 7);
        }
        benchmark::DoNotOptimize(lines);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 40);
}
BENCHMARK(BM_EditRecordFields);

}  // namespace
