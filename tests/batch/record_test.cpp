// Table tests of the result record: names and reports of any bytes come back
// unchanged, a torn tail is told from a malformed record, and the fields
// must agree.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "batch/limits.h"
#include "batch/record.h"
#include "tests/batch/support.h"

namespace qmb {
namespace {

using namespace std::string_literals;

using test::every_byte;
using test::result;

// Names cover a line feed, bytes that are not UTF-8, every_byte(), a 4095-byte path and one that
// looks like a record header; seq and size reach their types' maximums.
std::vector<Result> sample_results()
{
    return {
        result(1, Outcome::converted, "/in/plain.bin", 0, SizeNote::whole, whole_size),
        result(2, Outcome::converted, "/in/x\n", 0, SizeNote::short_, 60000, "quelmark: short product"),
        result(3, Outcome::exit_status, "/in/\xff\xfe not utf-8", 3, SizeNote::long_, whole_size + 1,
               "report with\nline feed and \0 NUL"s),
        result(4, Outcome::signal, "/in/tab\there\\back\\slash\r", 9, SizeNote::empty, 0),
        result(5, Outcome::error, "/in/" + every_byte(), 0, SizeNote::special, -1, "\x1b[31mred\x1b[0m"),
        result(6, Outcome::not_whole, "/in/R 1 converted 0 whole 5 3 0\n", 0, SizeNote::short_, 1),
        result(7, Outcome::refused, "/" + std::string(4094, 'n'), 0, SizeNote::missing, -1, "no such product"),
        result(8, Outcome::refused, "/in/a folder", 0, SizeNote::folder, -1, "not converted: the product is a folder"),
        result(18446744073709551615u, Outcome::exit_status, "\n", 255, SizeNote::long_, INT64_MAX),
    };
}

TEST(Record, EveryResultComesBackUnchanged)
{
    // Each sample must pass consistent first, or the round trip would test bytes that decode
    // refuses.
    for (const Result& r : sample_results()) {
        SCOPED_TRACE(r.seq);
        ASSERT_TRUE(consistent(r));
        const std::string bytes = encode_result(r);
        std::vector<Result> out;
        std::size_t consumed = 0;
        ASSERT_TRUE(decode_results(bytes, out, &consumed));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], r);
        EXPECT_EQ(consumed, bytes.size());
        EXPECT_EQ(encode_result(out[0]), bytes);  // canonical
    }
}

TEST(Record, TheBytesOfARecord)
{
    // The header is "R SEQ OUTCOME CODE NOTE SIZE NAMELEN REPORTLEN", then the name and the report
    // each followed by a line feed; the lengths count raw bytes, so "/a\nb" is 4 and its inner
    // line feed is no separator.
    EXPECT_EQ(encode_result(result(12, Outcome::exit_status, "/a\nb", 3, SizeNote::short_, 60000, "oops")),
              "R 12 exit 3 short 60000 4 4\n/a\nb\noops\n");
    // Even an empty report ends with its own line feed, so the record ends in two.
    EXPECT_EQ(encode_result(result(1, Outcome::not_whole, "/e", 0, SizeNote::empty, 0)),
              "R 1 not-whole 0 empty 0 2 0\n/e\n\n");
    EXPECT_EQ(encode_result(result(2, Outcome::signal, "/f", 15, SizeNote::special, -1, "")),
              "R 2 signal 15 special -1 2 0\n/f\n\n");
}

// Every cut of a stream of records leaves the whole records before it and
// no error: a record cut anywhere is a torn tail, never malformed.
TEST(Record, EveryCutIsATornTail)
{
    const std::vector<Result> results = sample_results();
    std::string stream;
    std::vector<std::size_t> ends;
    for (const Result& r : results) {
        stream += encode_result(r);
        // ends[k] is the stream's length after record k; e.g. ends[0] is the size of the first
        // record alone.
        ends.push_back(stream.size());
    }
    // The cut runs up to the full length inclusive, so both the empty prefix and the whole stream
    // are tried.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        std::vector<Result> out;
        // Starting at 99 catches a decoder that leaves consumed alone when it should be 0.
        std::size_t consumed = 99;
        ASSERT_TRUE(decode_results(std::string_view(stream).substr(0, cut), out, &consumed)) << "cut at " << cut;
        std::size_t whole = 0;
        while (whole < ends.size() && ends[whole] <= cut) ++whole;
        ASSERT_EQ(out.size(), whole) << "cut at " << cut;
        EXPECT_EQ(consumed, whole == 0 ? 0 : ends[whole - 1]) << "cut at " << cut;
        for (std::size_t i = 0; i < whole; ++i) EXPECT_EQ(out[i], results[i]);
    }
}

TEST(Record, MalformedRecordsAreErrors)
{
    const std::string good = encode_result(result(1, Outcome::converted, "/p", 0, SizeNote::whole, whole_size));
    const std::string whole = std::to_string(whole_size);
    // Each bad record sits between two good ones; among the rows, exit codes 0 and 256 and signals
    // 0 and 128 are refused, and lengths of 1048577 are refused from the header alone, with no
    // body after it.
    const std::pair<std::string, std::string> rows[] = {
        {"not a record\n", "no R"},
        {"X 1 converted 0 whole " + whole + " 2 0\n/p\n\n", "wrong mark"},
        {"R 01 converted 0 whole " + whole + " 2 0\n/p\n\n", "leading zero"},
        {"R +1 converted 0 whole " + whole + " 2 0\n/p\n\n", "sign"},
        {"R 0 converted 0 whole " + whole + " 2 0\n/p\n\n", "seq 0"},
        {"R 18446744073709551616 converted 0 whole " + whole + " 2 0\n/p\n\n", "seq too big"},
        {"R 1 done 0 whole " + whole + " 2 0\n/p\n\n", "unknown outcome"},
        {"R 1 converted 0 fine " + whole + " 2 0\n/p\n\n", "unknown note"},
        {"R 1 converted 1 whole " + whole + " 2 0\n/p\n\n", "code with converted"},
        {"R 1 exit 0 whole " + whole + " 2 0\n/p\n\n", "exit status 0"},
        {"R 1 exit 256 whole " + whole + " 2 0\n/p\n\n", "exit status 256"},
        {"R 1 signal 0 whole " + whole + " 2 0\n/p\n\n", "signal 0"},
        {"R 1 signal 128 whole " + whole + " 2 0\n/p\n\n", "signal 128"},
        {"R 1 not-whole 0 whole " + whole + " 2 0\n/p\n\n", "not-whole but whole"},
        {"R 1 converted 0 whole 5 2 0\n/p\n\n", "size against note"},
        {"R 1 converted 0 short 0 2 0\n/p\n\n", "short of 0 bytes"},
        {"R 1 converted 0 special 0 2 0\n/p\n\n", "special with a size"},
        {"R 1 converted 0 whole -1 2 0\n/p\n\n", "whole without a size"},
        {"R 1 converted 0 missing -2 2 0\n/p\n\n", "size -2"},
        {"R 1 converted 0 whole " + whole + " 0 0\n\n\n", "empty name"},
        {"R 1 converted 0 whole " + whole + " 2 0\n\0p\n\n"s, "NUL in name"},
        {"R 1 converted 0 whole " + whole + " 2 0 7\n/p\n\n", "a field too many"},
        {"R 1 converted 0 whole " + whole + " 2\n/p\n\n", "a field too few"},
        {"R 1 converted 0 whole " + whole + "  2 0\n/p\n\n", "two blanks"},
        {"R 1 converted 0 whole " + whole + " 1 0\n/p\n\n", "name length short"},
        {"R 1 converted 0 whole " + whole + " 2 1\n/p\nXY", "no LF after report"},
        {"R 1 converted 0 whole " + whole + " 2 0\n/pX\n", "no LF after name"},
        {"R 1 converted 0 whole " + whole + " 2 0\n/p\nX", "no LF at the end"},
        {"R 1 converted 0 whole " + whole + " 1048577 0\n", "name too long"},
        {"R 1 converted 0 whole " + whole + " 2 1048577\n", "report too long"},
        {"R 1 " + std::string(max_record_header, '0'), "header without LF, too long"},
        {"R 1 conv\x01", "header byte not allowed"},
        {"R\t1", "tab in header"},
        {"\n", "empty line"},
    };
    for (const auto& [bytes, why] : rows) {
        SCOPED_TRACE(why);
        std::vector<Result> out;
        std::size_t consumed = 99;
        std::string data = good;
        data += bytes;
        // The good record after the bad one must not be reached: decoding stops at the first
        // malformed record.
        data += good;
        EXPECT_FALSE(decode_results(data, out, &consumed));
        ASSERT_EQ(out.size(), 1u);  // the record before it
        // consumed ends after the first good record, so a caller can tell where the damage starts.
        EXPECT_EQ(consumed, good.size());
    }
}

TEST(Record, SizeNotes)
{
    // The boundaries sit around whole_size: 0 is empty, 1 up to whole_size - 1 is short, exactly
    // whole_size is whole, and anything above is long.
    const std::pair<std::int64_t, SizeNote> rows[] = {
        {0, SizeNote::empty},
        {1, SizeNote::short_},
        {whole_size - 1, SizeNote::short_},
        {whole_size, SizeNote::whole},
        {whole_size + 1, SizeNote::long_},
    };
    for (const auto& [size, note] : rows) EXPECT_EQ(size_note(size), note) << size;
}

TEST(Record, FieldsMustAgree)
{
    const Result good = result(1, Outcome::converted, "/p", 0, SizeNote::whole, whole_size);
    EXPECT_TRUE(consistent(good));
    // Outcome(7) and SizeNote(9) lie outside the named values; the other rows pair a valid outcome
    // and note with a code, size, name or report that does not fit them.
    const std::pair<Result, const char*> rows[] = {
        {result(0, Outcome::converted, "/p", 0, SizeNote::whole, whole_size), "seq 0"},
        {result(1, Outcome::converted, "", 0, SizeNote::whole, whole_size), "empty name"},
        {result(1, Outcome::converted, "/a\0b"s, 0, SizeNote::whole, whole_size), "NUL in name"},
        {result(1, Outcome::error, "/p", 1, SizeNote::missing, -1), "code with error"},
        {result(1, Outcome::refused, "/p", 2, SizeNote::special, -1), "code with refused"},
        {result(1, Outcome::exit_status, "/p", 0, SizeNote::missing, -1), "exit status 0"},
        {result(1, Outcome::signal, "/p", 128, SizeNote::missing, -1), "signal 128"},
        {result(1, Outcome::not_whole, "/p", 0, SizeNote::special, -1), "not-whole special"},
        {result(1, Outcome::converted, "/p", 0, SizeNote::long_, whole_size), "long of whole size"},
        {result(1, Outcome::converted, "/p", 0, SizeNote::missing, 0), "missing with a size"},
        {result(1, Outcome::converted, "/p", 0, SizeNote::folder, 4096), "folder with a size"},
        {result(1, Outcome::not_whole, "/p", 0, SizeNote::folder, -1), "not-whole folder"},
        {result(1, Outcome::converted, "/p", 0, SizeNote::whole, whole_size, std::string(max_record_report + 1, 'r')),
         "report too long"},
        {result(1, Outcome(7), "/p", 0, SizeNote::whole, whole_size), "no such outcome"},
        {result(1, Outcome::converted, "/p", 0, SizeNote(9), -1), "no such note"},
    };
    for (const auto& [r, why] : rows) {
        SCOPED_TRACE(why);
        EXPECT_FALSE(consistent(r));
        std::vector<Result> out;
        // Each bad result is encoded anyway, so the check is that decode refuses exactly what
        // consistent refuses.
        EXPECT_FALSE(decode_results(encode_result(r), out, nullptr));  // what decode refuses
        // No good record comes before the bad one here, so nothing may be decoded.
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
}  // namespace qmb
