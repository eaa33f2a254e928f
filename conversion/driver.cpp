/*
 * Runs one conversion: reads the product name, table name and six reals, echoes the product name,
 * opens both files, turns each data record into twenty point lines, closes both and stops. Before
 * each step it records the driver line that failure reports show, so every step names its own
 * statement. The record scan relies on rec.swap being set first.
 */
#include "conversion/driver.h"

#include "conversion/product_file.h"
#include "conversion/rec.h"
#include "runctl/end_run.h"
#include "runctl/report.h"
#include "runctl/run_settings.h"
#include "textio/params.h"
#include "textio/point_table.h"
#include "textio/stdout_writer.h"

namespace qm {
namespace {

// Filled once by run_conversion; it lives at namespace scope because run_conversion never returns.
RunParameters parameters;

constexpr double base_scale = 1.0e-6;
constexpr double offset_scale = 1.0e-5;

std::string_view as_view(const NameText& name)
{
    return {name.data(), name.size()};
}

}  // namespace

// Each target points into `p`'s own storage with its full size, so a read fills the name arrays
// directly.
void read_parameters(RunParameters& p)
{
    set_statement_line(line_read_product_name);
    const ItemTarget product_target[] = {text_target(p.product_name.data(), p.product_name.size())};
    read_parameter_statement(product_target);

    set_statement_line(line_read_table_name);
    const ItemTarget table_target[] = {text_target(p.table_name.data(), p.table_name.size())};
    read_parameter_statement(table_target);

    set_statement_line(line_read_reals);
    double* reals = p.reals.data();
    const ItemTarget real_targets[] = {real_target(reals),     real_target(reals + 1), real_target(reals + 2),
                                       real_target(reals + 3), real_target(reals + 4), real_target(reals + 5)};
    read_parameter_statement(real_targets);
}

// With a base of 45123456, a = 45.123456; an offset term whose converted value is 1234 adds
// 0.01234, giving 45.135796.
void convert_data_record(std::int32_t at)
{
    // Each product is rounded to binary64 before the add (no fused
    // multiply-add: the build forbids contraction).
    const double a = base_scale * double(i4(at + first_base_at));
    const double b = base_scale * double(i4(at + second_base_at));
    // Set once, since all twenty writes share this statement line.
    set_statement_line(line_write_point);
    for (int i = 0; i < points_per_record; ++i) {
        const double first = offset_scale * double(ineg(i2(at + first_offsets_at + 2 * i))) + a;
        const double second = offset_scale * double(ineg(i2(at + second_offsets_at + 2 * i))) + b;
        write_point_line(first, second);
    }
}

void scan_records()
{
    // `at` is each data record's offset in the image, stepping by data_record_length from after
    // the header; a failed read ends the scan early without converting that record.
    for (std::int32_t at = header_length; at < image_length; at += data_record_length) {
        set_statement_line(line_read_record);
        if (!read_product_record(1, rec.buffer)) return;
        convert_data_record(at);
    }
}

void run_conversion()
{
    apply_run_settings();
    read_parameters(parameters);

    set_statement_line(line_write_echo);
    write_echo_line(as_view(parameters.product_name));

    set_statement_line(line_open_product);
    open_product_file(as_view(parameters.product_name));
    set_statement_line(line_open_table);
    open_point_table(as_view(parameters.table_name));

    // Set before the scan, as the record benchmark also does before calling scan_records directly.
    rec.swap = 1;
    scan_records();

    set_statement_line(line_close_product);
    close_product_file();
    set_statement_line(line_close_table);
    close_point_table();

    set_statement_line(line_stop);
    stop_run();
}

}  // namespace qm
