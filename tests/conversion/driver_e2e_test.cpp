// Whole runs of the program on generated products.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tools/sample_product.h"

namespace qm {
namespace {

using test::parameters;
using test::read_file;
using test::run_quelmark;
using test::TempDir;

// The value a + 0.00001*h with a = 0.000001*n, as its exact decimal text: in
// millionths it is the integer n + 10*h, so the seventh decimal is always 0.
// A text wider than the field gives a field of asterisks.
std::string expected_field(std::int64_t millionths, int width)
{
    char digits[40];
    std::int64_t magnitude = millionths < 0 ? -millionths : millionths;
    std::snprintf(digits, sizeof digits, "%s%lld.%06lld0", millionths < 0 ? "-" : "", (long long)(magnitude / 1000000),
                  (long long)(magnitude % 1000000));
    std::string text = digits;
    if (text.size() > std::size_t(width)) return std::string(std::size_t(width), '*');
    return std::string(std::size_t(width) - text.size(), ' ') + text;
}

std::int64_t be32(const std::vector<unsigned char>& b, std::size_t at)
{
    return std::int32_t(std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
                        b[at + 3]);
}

std::int64_t be16(const std::vector<unsigned char>& b, std::size_t at)
{
    return std::int16_t(std::uint16_t(b[at] << 8 | b[at + 1]));
}

// The point table a product image must give, worked out independently of
// the program's arithmetic and editing.
std::string expected_table(std::vector<unsigned char> image)
{
    image.resize(sample::full_size, 0);
    std::string table;
    for (std::size_t k = 0; k < 2709; ++k) {
        const std::size_t r = 18425 + 2492 * k;
        for (std::size_t i = 0; i < 20; ++i) {
            table += expected_field(be32(image, r + 16) + 10 * be16(image, r + 1308 + 2 * i), 12);
            table += expected_field(be32(image, r + 20) + 10 * be16(image, r + 1348 + 2 * i), 13);
            table += "\r\n";
        }
    }
    return table;
}

TEST(Conversion, FullProductGivesEveryPointExactly)
{
    TempDir dir;
    ASSERT_TRUE(sample::write_product(dir / "prod.bin", 11));
    auto r = run_quelmark(dir.path(), {.input = parameters("prod.bin", "table.txt")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, test::echo("prod.bin") + "\n");
    EXPECT_EQ(r.err, "");
    const std::string table = read_file(dir / "table.txt");
    EXPECT_EQ(table.size(), 54180u * 27);
    EXPECT_TRUE(table == expected_table(sample::make_product(11)));

    // The six real parameters influence nothing that is written.
    auto other = run_quelmark(dir.path(), {.input = parameters("prod.bin", "other.txt", "1e300 -5 inf nan 0.5 7")});
    EXPECT_EQ(other.status, 0);
    EXPECT_TRUE(read_file(dir / "other.txt") == table);
}

TEST(Conversion, DecodesBigEndianFieldsOfAKnownRecord)
{
    TempDir dir;
    std::vector<unsigned char> image(sample::full_size, 0);
    const std::size_t r = 18425;
    sample::put_be32(&image[r + 16], 45000000);
    sample::put_be32(&image[r + 20], -1);
    sample::put_be16(&image[r + 1308], 100);
    sample::put_be16(&image[r + 1348], -2);
    const std::size_t last = 18425 + 2492 * 2708;
    sample::put_be32(&image[last + 16], -2147483647 - 1);
    sample::put_be32(&image[last + 20], 2147483647);
    sample::put_be16(&image[last + 1308 + 38], -32768);
    sample::put_be16(&image[last + 1348 + 38], 32767);
    sample::put_be32(&image[last - 2492 + 16], -999999999);
    test::write_file(dir / "p", std::string(image.begin(), image.end()));

    auto r2 = run_quelmark(dir.path(), {.input = parameters("p", "t")});
    ASSERT_EQ(r2.status, 0);
    const std::string table = read_file(dir / "t");
    ASSERT_EQ(table.size(), 54180u * 27);
    EXPECT_EQ(table.substr(0, 27), "  45.0010000   -0.0000210\r\n");
    EXPECT_EQ(table.substr(27, 27), "  45.0000000   -0.0000010\r\n");
    EXPECT_EQ(table.substr(table.size() - std::size_t(21) * 27, 27), "-999.9999990    0.0000000\r\n");
    EXPECT_EQ(table.substr(table.size() - 27), "************ 2147.8113170\r\n");
}

TEST(Conversion, ProductSizesAndKinds)
{
    struct Row {
        const char* what;
        std::size_t size;  // of a generated product; 0 with `special` set
        const char* special;
        bool lines;
    };
    const Row rows[] = {
        {"ten bytes", 10, nullptr, true},
        {"short", 18425 + 2492 * 3 + 1300, nullptr, true},
        {"long", sample::full_size + 100, nullptr, true},
        {"empty", 0, nullptr, false},
        {"missing", 0, "missing", false},
        {"directory", 0, "folder", false},
        {"null device", 0, "/dev/null", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        mkdir((dir / "folder").c_str(), 0755);
        std::string product = row.special ? row.special : "prod.bin";
        if (!row.special) { ASSERT_TRUE(sample::write_product(dir / product, 5, row.size)); }
        auto r = run_quelmark(dir.path(), {.input = parameters(product, "table.txt")});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, test::echo(product) + "\n");
        const std::string table = read_file(dir / "table.txt");
        if (row.lines) {
            EXPECT_TRUE(table == expected_table(sample::make_product(5, row.size)));
        } else {
            EXPECT_EQ(table, "");
        }
        EXPECT_TRUE(test::file_exists(dir / "table.txt"));
    }
}

TEST(Conversion, MissingProductIsCreatedEmpty)
{
    TempDir dir;
    auto r = run_quelmark(dir.path(), {.input = parameters("new.bin", "table.txt")});
    EXPECT_EQ(r.status, 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(read_file(dir / "table.txt"), "");
}

// Every statement of the driver with its source line, the numbers written
// out: the other tests build their location lines from DriverLine, so this
// table is what holds each statement to its number. Each row but the stop's
// runs the program into a failure at its statement, and the report must name
// the line; a failure at the stop falls in the end of the run, whose reports
// show no location.
TEST(Statements, EachStatementReportsItsSourceLine)
{
    struct Row {
        DriverLine statement;
        int line;
        const char* failure;  // nullptr: none can be shown at this statement
        test::RunSetup setup;
    };
    const std::string params = parameters("p", "t");
    const Row rows[] = {
        {line_read_product_name, 30, "the parameter stream is empty", {.input = ""}},
        {line_read_table_name, 31, "the stream ends before the table name", {.input = "p\n"}},
        {line_read_reals, 32, "the stream ends before the reals", {.input = "p\nt\n"}},
        {line_write_echo,
         33,
         "standard output's file cannot be made",
         {.input = params, .env = {{"fu06", "missing/echo"}}, .close_stdout = true}},
        {line_open_product, 34, "the product's look-up fails", {.input = params, .faults = "stat:5:p"}},
        {line_open_table, 36, "the table names the product", {.input = parameters("p", "p")}},
        {line_read_record, 48, "the product's read fails", {.input = params, .faults = "read:5:p"}},
        {line_write_point, 61, "the table is a folder", {.input = parameters("p", "folder")}},
        {line_close_product, 75, "the product's close fails", {.input = params, .faults = "close:5:p"}},
        {line_close_table, 76, "the table's close fails", {.input = params, .faults = "close:5:t"}},
        {line_stop, 77, nullptr, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(int(row.statement), row.line);
        if (!row.failure) continue;
        SCOPED_TRACE(row.failure);
        TempDir dir;
        ASSERT_TRUE(sample::write_product(dir / "p", 3, 30000));
        ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
        test::write_file(dir / "t", "older\r\n");  // the open finds it: its only close is the table's own
        auto r = run_quelmark(dir.path(), row.setup);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(r.err.ends_with(" Error occurs at or near line " + std::to_string(row.line) + " of quelmark  \n"))
            << r.err;
    }
}

}  // namespace
}  // namespace qm
