/*
 * Checks how the shared record buffer `rec.buffer` is decoded: `i4` and `i2` read 4 or 2 bytes at
 * an offset, high byte first when `rec.swap` is nonzero and low byte first when it is zero. `ineg`
 * turns an `i2` bit pattern into a signed value. The fixture writes raw bytes at offset 1000 and
 * sets the switch before each decode.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "conversion/rec.h"

namespace qm {
namespace {

// Offset in the shared `rec.buffer` where every case puts its bytes; the fixture clears 8 bytes
// there.
constexpr std::int32_t at = 1000;

class FieldsTest : public ::testing::Test {
protected:
    // Zeroes the 8 bytes before each test, so bytes a shorter row does not write are known to be
    // zero.
    void SetUp() override { std::memset(rec.buffer + at, 0, 8); }
    // `rec` is shared by all tests, so the byte-order switch is put back to 0 for whatever runs
    // next.
    void TearDown() override { rec.swap = 0; }
    static void put(const std::vector<unsigned char>& bytes)
    {
        // Writes only `bytes.size()` bytes: a 2-byte row leaves the bytes after it as they were.
        std::memcpy(rec.buffer + at, bytes.data(), bytes.size());
    }
};

TEST_F(FieldsTest, I4InBothByteOrders)
{
    struct Row {
        std::vector<unsigned char> bytes;
        std::int32_t swap;
        std::int32_t expected;
    };
    // Bytes 12 34 56 78 read high byte first give 0x12345678 = 305419896; with swap 0 they read as
    // 0x78563412 = 2018915346.
    const Row rows[] = {
        {{0x12, 0x34, 0x56, 0x78}, 1, 305419896},       {{0x12, 0x34, 0x56, 0x78}, 0, 2018915346},
        {{0x12, 0x34, 0x56, 0x78}, -7, 305419896},  // any nonzero switch is big-endian
        {{0x80, 0x00, 0x00, 0x00}, 1, -2147483647 - 1}, {{0xFF, 0xFF, 0xFF, 0xFF}, 1, -1},
        {{0x7F, 0xFF, 0xFF, 0xFF}, 1, 2147483647},      {{0x02, 0xAE, 0xA5, 0x40}, 1, 45000000},
        {{0x00, 0x00, 0x00, 0x80}, 0, -2147483647 - 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "swap " << row.swap << " expected " << row.expected);
        put(row.bytes);
        rec.swap = row.swap;
        EXPECT_EQ(i4(at), row.expected);
    }
}

TEST_F(FieldsTest, I2AndInegInBothByteOrders)
{
    struct Row {
        unsigned char b0, b1;
        std::int32_t swap;
        std::uint16_t pattern;
        std::int32_t value;
    };
    // `pattern` is the raw 16 bits and `value` the signed reading. For example, 80 00 with swap 1
    // gives 0x8000 = 32768, and `ineg` turns that into -32768.
    const Row rows[] = {
        {0x12, 0x34, 1, 4660, 4660},    {0x12, 0x34, 0, 13330, 13330},  {0x12, 0x34, 2, 4660, 4660},
        {0x80, 0x00, 1, 32768, -32768}, {0x7F, 0xFF, 1, 32767, 32767},  {0xFF, 0xFF, 1, 65535, -1},
        {0xFF, 0xFE, 1, 65534, -2},     {0x00, 0x80, 0, 32768, -32768}, {0x00, 0x64, 1, 100, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << int(row.b0) << " " << int(row.b1) << " swap " << row.swap);
        put({row.b0, row.b1});
        rec.swap = row.swap;
        EXPECT_EQ(i2(at), row.pattern);
        EXPECT_EQ(ineg(i2(at)), row.value);
    }
}

TEST(Ineg, OnlyTheLow16BitsCount)
{
    // Only the low 16 bits are used and then read as signed. For example, 0x12345 keeps 0x2345,
    // and 0x1FFFF and -1 both keep 0xFFFF, which gives -1.
    const std::pair<std::int32_t, std::int32_t> rows[] = {
        {0, 0}, {32767, 32767}, {32768, -32768}, {65535, -1}, {0x12345, 0x2345}, {0x1FFFF, -1}, {-1, -1},
    };
    for (auto [h, expected] : rows) {
        SCOPED_TRACE(h);
        EXPECT_EQ(ineg(h), expected);
    }
}

}  // namespace
}  // namespace qm
