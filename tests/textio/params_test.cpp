// The free-format read statements in-process: the driver's three statements
// over a parameter stream held in memory, with the targets they fill or the
// report that ends the run.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "conversion/driver.h"
#include "runctl/report.h"
#include "tests/support/run_ends.h"
#include "tests/support/run_program.h"
#include "textio/params.h"
#include "textio/text_input.h"
#include "textio/units.h"

namespace qm {
namespace {

using test::at_line;

// Width of each name target. Names are compared as whole fixed-width buffers, so padding must
// match too.
constexpr std::size_t name_length = name_text_length;
// A real still holding this value was left untouched by a null value, a slash or a failure.
constexpr double unset = -99.5;  // a real no statement assigned
constexpr double inf = std::numeric_limits<double>::infinity();
// The expected name when a null value or a slash leaves the name target as RunParameters starts
// it.
const std::string zero_name(name_length, '\0');

// The parameter stream reads `stream` for the life of the object.
class ParameterStream {
public:
    // Installs a stream opened elsewhere (a temporary file or a directory) as the parameter input;
    // the destructor closes it.
    explicit ParameterStream(std::FILE* stream) : stream_(stream) { parameter_input() = TextInput{stream_}; }
    // The bytes are kept in bytes_, and the read-only memory stream reads that buffer; fclose runs
    // in the destructor body, before bytes_ is destroyed.
    explicit ParameterStream(std::string bytes) : bytes_(std::move(bytes))
    {
        stream_ = fmemopen(bytes_.data(), bytes_.size(), "r");
        parameter_input() = TextInput{stream_};
    }
    // stdin is put back before the stream closes, so the parameter input never refers to a closed
    // stream after a test.
    ~ParameterStream()
    {
        parameter_input() = TextInput{stdin};
        if (stream_) std::fclose(stream_);
    }
    // A copy would close the same FILE twice and restore stdin early.
    ParameterStream(const ParameterStream&) = delete;
    ParameterStream& operator=(const ParameterStream&) = delete;

private:
    // The buffer under the memory stream; it stays empty for the FILE* constructor.
    std::string bytes_;
    std::FILE* stream_ = nullptr;
};

// The driver's run parameters, the reals set to a value no statement gives.
RunParameters unread()
{
    RunParameters p;
    // Only the reals get the sentinel; the names stay as RunParameters sets them, which is what
    // zero_name expects.
    p.reals.fill(unset);
    return p;
}

// Takes the whole fixed buffer, padding and zero bytes included, so trailing blanks are compared
// too.
std::string text_of(const NameText& name)
{
    return std::string(name.data(), name.size());
}

// Pads with blanks to the full width, which is how a shorter name is left by the read: "t" becomes
// "t" followed by 71 blanks.
std::string name(std::string text)
{
    text.resize(name_length, ' ');
    return text;
}

// Escapes line feeds, carriage returns, tabs and zero bytes so traces and mismatches show them.
// Output past 120 characters is cut so rows with lines of thousands of characters stay readable.
std::string printable(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == '\0') out += "\\0";
        else out += c;
    }
    return out.size() > 120 ? out.substr(0, 120) + "..." : out;
}

void expect_reals(const std::array<double, 6>& got, const std::array<double, 6>& want)
{
    // A bit comparison separates -0 from +0 and prints a 1-based index for the real.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
            << "real " << i + 1 << ": got " << got[i] << ", want " << want[i];
}

// How a run ended: its exit status and all it wrote to standard error.
struct Ending {
    int status;
    std::string err;
};

// Runs the three statements over `input` to the report that ends the run.
Ending run_to_report(const std::string& input, RunParameters& p)
{
    test::EndsInProcess ends;
    ParameterStream stream(input);
    // Capture starts only after the stream is set up, so it collects just the report the read
    // writes.
    testing::internal::CaptureStderr();
    // status_of runs the read and yields the status the run ended with.
    const int status = test::status_of([&] { read_parameters(p); });
    return {status, testing::internal::GetCapturedStderr()};
}

// Each row gives two name lines, followed by six reals that must still read as 1 to 6. That proves
// each name statement took its own record and left the rest of that line unread.
TEST(ParameterRead, FileNames)
{
    struct Row {
        const char* what;
        std::string input;  // the name statements' lines; the six reals follow
        std::string product, table;
    };
    // Eighty characters is more than the width, so the name must be cut to its first 72.
    const std::string z80(80, 'z');
    // The 50+50 characters are split by a line end inside the quotes: all 50 a's and the first 22
    // b's fill the 72 bytes.
    const std::string a50(50, 'a'), b50(50, 'b');
    // In names, "+2*x" is text because of its plus sign, while in the reals "+2*5" is a repeat
    // count (SixReals). The row with 9000 leading blanks checks that lines far longer than the
    // unit buffer are read.
    const Row rows[] = {
        {"both names on one line: the rest of the line goes", "in.dat out.dat\nt.dat\n", name("in.dat"), name("t.dat")},
        {"repeat count with one target", "2*x.dat\n3*'q w'\n", name("x.dat"), name("q w")},
        {"asterisk after other than digits is text", "x*2\n+2*x\n", name("x*2"), name("+2*x")},
        {"asterisk or parenthesis first is text", "*x\n(y\n", name("*x"), name("(y")},
        {"slash ends an undelimited name and its statement", "data/in.dat\nt/\n", name("data"), name("t")},
        {"delimited names keep slashes, blanks, commas, tabs", "'data/in.dat'\n\"a b,c\td\"\n", name("data/in.dat"),
         name("a b,c\td")},
        {"doubled delimiters", "'it''s.dat'\n\"say \"\"hi\"\"\"\n", name("it's.dat"), name("say \"hi\"")},
        {"the other delimiter is ordinary", "'a\"b'\n\"c'd\"\n", name("a\"b"), name("c'd")},
        {"delimited names continue over line ends, empty lines too", "'con\ntinued.dat'\n't\n\nu'\n",
         name("continued.dat"), name("tu")},
        {"a delimiter at a line end closes the value", "'ab'\n'cd'\n", name("ab"), name("cd")},
        {"the rest after a closing delimiter goes", "'ab'cd\n'x' y\n", name("ab"), name("x")},
        {"empty delimited names are blank", "''\n\"\"\n", name(""), name("")},
        {"long names keep their first 72 characters", z80 + "\n'" + a50 + "\n" + b50 + "'\n", std::string(72, 'z'),
         a50 + b50.substr(0, 22)},
        {"a 72-character name has no padding", std::string(72, 'n') + "\nt\n", std::string(72, 'n'), name("t")},
        {"lines far beyond the unit buffer", std::string(9000, ' ') + "far.dat tail\n" + std::string(10000, 'y') + "\n",
         name("far.dat"), std::string(72, 'y')},
        {"empty and blank lines before a value are skipped", "\n   \n\t\n  p\n\n\nt\n", name("p"), name("t")},
        {"a lone comma or slash leaves zero bytes", ",\n/\n", zero_name, zero_name},
        {"a comma before any value is a null value", " , x\n,,y\n", zero_name, zero_name},
        {"repeated null values", "2*\n3* x\n", zero_name, zero_name},
        {"slash after a repeat count", "2*/x\n1*t\n", zero_name, name("t")},
        {"repeated delimited text over a line end", "2*'a\nb'\n1*\"c\"\n", name("ab"), name("c")},
        {"carriage return before the line feed is dropped", "p\r\nt\r\n", name("p"), name("t")},
        {"carriage return elsewhere is ordinary", "a\rb\n'c\r'\n", name("a\rb"), name("c\r")},
        {"comma and tab end an undelimited name", "x,y\nu\tv\n", name("x"), name("u")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.what) + ": " + printable(row.input));
        // The six reals are appended to every row.
        ParameterStream stream(row.input + "1 2 3 4 5 6\n");
        RunParameters p = unread();
        read_parameters(p);
        EXPECT_EQ(printable(text_of(p.product_name)), printable(row.product));
        EXPECT_EQ(printable(text_of(p.table_name)), printable(row.table));
        expect_reals(p.reals, {1, 2, 3, 4, 5, 6});
    }
}

// Each row follows "p\nt\n". "7*1" fills the six reals and the seventh repeat goes unused. A slash
// ends the statement, so values after it, even on later lines, stay unread. Values past the sixth
// are ignored.
TEST(ParameterRead, SixReals)
{
    struct Row {
        std::string input;  // after the two name lines
        std::array<double, 6> reals;
    };
    const double u = unset;
    const Row rows[] = {
        {"1 2 3\n4,5,6\n", {1, 2, 3, 4, 5, 6}},
        {"6*0\n", {0, 0, 0, 0, 0, 0}},
        {"7*1\n", {1, 1, 1, 1, 1, 1}},
        {"1,,3\n4 5 6\n", {1, u, 3, 4, 5, 6}},
        {"3*1.5 3*\n", {1.5, 1.5, 1.5, u, u, u}},
        {"1 2 /\n9\n", {1, 2, u, u, u, u}},
        {"1/\n", {1, u, u, u, u, u}},
        {"2*/ 9\n", {u, u, u, u, u, u}},
        {"1 2 3 4 5 6 7 8\n", {1, 2, 3, 4, 5, 6}},
        {"\n \n1 2\n\n\t3 4\n5\t6\n", {1, 2, 3, 4, 5, 6}},
        {",,3 4 5 6\n", {u, u, 3, 4, 5, 6}},
        {"1,\n,3 4 5 6\n", {1, u, 3, 4, 5, 6}},  // the comma flag holds over a line end
        {"1 , 2 ,3, 4,5 ,6\n", {1, 2, 3, 4, 5, 6}},
        {"3*,5 6 7\n", {u, u, u, 5, 6, 7}},  // the comma after r* separates
        {"3* ,5 6 7\n", {u, u, u, 5, 6, 7}},
        {"2*1,2*,2*3\n", {1, 1, u, u, 3, 3}},
        {"+2*5 1 2 3 4\n", {5, 5, 1, 2, 3, 4}},
        {"2*-inf 4*-0\n", {-inf, -inf, 0, 0, 0, 0}},
        {"1-2 1+2 2.5E E5 --3 -INF\n", {0.01, 100, 2.5, 0, -3, -inf}},
        {"1d0 2Q0 3e0 4D+0 5q-0 6.\n", {1, 2, 3, 4, 5, 6}},
        {"1 2 3 4 5 6 '(*\n", {1, 2, 3, 4, 5, 6}},  // nothing after the last value is looked at
        {"1 2 3\r\n4 5 6\r\n", {1, 2, 3, 4, 5, 6}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(printable(row.input));
        // Both names are one-letter placeholders, so each row tests only how the reals are read.
        ParameterStream stream("p\nt\n" + row.input);
        RunParameters p = unread();
        read_parameters(p);
        expect_reals(p.reals, row.reals);
    }
}

// End of file gives status 12 at whichever statement was reading. Bad and quoted characters give
// 4; range, complex and repeat-count faults give 8. The complex and repeat-count reports echo the
// record, while the quoted-real report does not.
TEST(ParameterRead, FailureReports)
{
    struct Row {
        const char* what;
        std::string input;
        int status;
        std::string err;
    };
    const std::string m21 = "An endfile record was detected in a READ statement (unit=5).\n";
    const std::string m182 =
        "A LIST-DIRECTED input data item for a non-character list item is a character constant (unit=5).\n";
    const std::string m184 =
        "An invalid complex constant was detected in LIST-DIRECTED or NAMELIST input data (unit=5).\n";
    const std::string m185 =
        "The invalid REPEAT count was detected in LIST-DIRECTED or NAMELIST input data (unit=5).\n";
    // Builds the bad-character report: the record, then `at` blanks and a '?' under the offending
    // character, with `at` as a 0-based offset. For "1.5x 0 0 0 0 0", the x is at 3, so three
    // blanks come before '?'. A tab counts as one position, so "3\t4,5x" puts the x at 5.
    auto m173 = [](char c, int at, const std::string& record) {
        return "Invalid decimal character " + std::string(1, c) + " was detected (unit=5).\n" +
            "(the relative position causing an error in a record = " + std::to_string(at) + " )\n" + record + "\n" +
            std::string(std::size_t(at), ' ') + "?\n" + at_line(line_read_reals);
    };
    // The value is printed in small letters, as the row feeding "1E400" shows.
    auto m176 = [](const std::string& value) {
        return "Real number (" + value + ")is out of range (unit=5).\n" + at_line(line_read_reals);
    };
    // Takes the statement line because a count can overflow while a name statement is reading too.
    auto m171 = [](const std::string& count, DriverLine line) {
        return "Integer(kind=1), integer(kind=2) or integer(kind=4) number (" + count + ")is out of range (unit=5).\n" +
            at_line(line);
    };
    // "5*1," gives only five reals before the stream ends, so the sixth read meets end of file. "9
    // 3*7z" fails at offset 5, the first time the repeated value is used.
    const Row rows[] = {
        {"empty stream", "", 12, m21 + at_line(line_read_product_name)},
        {"stream ends before the table name", "p\n", 12, m21 + at_line(line_read_table_name)},
        {"stream ends before the reals", "p\nt\n", 12, m21 + at_line(line_read_reals)},
        {"stream ends within the reals", "p\nt\n1 2 3\n\n", 12, m21 + at_line(line_read_reals)},
        {"stream ends inside a delimited name", "'abc\nde\n", 12, m21 + at_line(line_read_product_name)},
        {"stream ends after a repeat with values left", "p\nt\n5*1,\n", 12, m21 + at_line(line_read_reals)},

        {"bad character in a real", "p\nt\n1.5x 0 0 0 0 0\n", 4, m173('x', 3, "1.5x 0 0 0 0 0")},
        {"capital letter kept, later on the line", "p\nt\n0 0 0 0 0 1.5X\n", 4, m173('X', 13, "0 0 0 0 0 1.5X")},
        {"second decimal point", "p\nt\n1.2.3\n", 4, m173('.', 3, "1.2.3")},
        {"special word with more letters", "p\nt\n INFINITY\n", 4, m173('I', 4, " INFINITY")},
        {"bad character on a later line", "p\nt\n1 2\n3\t4,5x\n", 4, m173('x', 5, "3\t4,5x")},
        {"point in a repeat count", "p\nt\n1.5*2\n", 4, m173('.', 1, "1.5*2")},
        {"letter in a repeat count", "p\nt\n1 2x*5\n", 4, m173('x', 3, "1 2x*5")},
        {"asterisk in the value after the count", "p\nt\n2*3*4\n", 4, m173('*', 3, "2*3*4")},
        {"bad repeated value fails at its first use", "p\nt\n9 3*7z\n", 4, m173('z', 5, "9 3*7z")},

        {"real out of range, printed in small letters", "p\nt\n1 1E400\n", 8, m176("1e400")},
        {"exponent over 4968", "p\nt\n1e4969\n", 8, m176("1e4969")},
        {"below the smallest subnormal, repeated", "p\nt\n3*1e-400\n", 8, m176("1e-400")},

        {"quoted real", "p\nt\n'1.0'\n", 4, m182 + at_line(line_read_reals)},
        {"quoted real after a repeat count", "p\nt\n1 2*\"a\"\n", 4, m182 + at_line(line_read_reals)},
        {"parenthesis at a real", "p\nt\n(1,2)\n", 8, m184 + "(1,2)\n" + at_line(line_read_reals)},
        {"parenthesis after a repeat count", "p\nt\n2*(1\n", 8, m184 + "2*(1\n" + at_line(line_read_reals)},
        {"asterisk at a real", "p\nt\n*5\n", 8, m185 + "*5\n" + at_line(line_read_reals)},
        {"zero repeat count", "p\nt\n0*5\n", 8, m185 + "0*5\n" + at_line(line_read_reals)},
        {"negative repeat count", "p\nt\n1 -1*5\n", 8, m185 + "1 -1*5\n" + at_line(line_read_reals)},
        {"asterisk after a repeat count", "p\nt\n2**\n", 8, m185 + "2**\n" + at_line(line_read_reals)},
        {"zero repeat count for a name", "0*x.dat\n", 8, m185 + "0*x.dat\n" + at_line(line_read_product_name)},
        {"repeat count beyond 32 bits", "p\nt\n99999999999*5\n", 8, m171("99999999999", line_read_reals)},
        {"negative repeat count beyond 32 bits", "p\nt\n-2147483649*1\n", 8, m171("-2147483649", line_read_reals)},
        {"repeat count beyond 32 bits for a name", "p\n2147483648*x\n", 8, m171("2147483648", line_read_table_name)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.what) + ": " + printable(row.input));
        RunParameters p = unread();
        const Ending end = run_to_report(row.input, p);
        EXPECT_EQ(end.status, row.status);
        EXPECT_EQ(end.err, row.err);
    }
}

// 1 and both repeats of 5 are stored before x faults at the fourth real, which leaves the fourth
// to sixth reals unset.
TEST(ParameterRead, ValuesBeforeAFailureStayAssigned)
{
    RunParameters p = unread();
    const Ending end = run_to_report("p\nt\n1 2*5 x\n", p);
    EXPECT_EQ(end.status, 4);
    expect_reals(p.reals, {1, 5, 5, unset, unset, unset});
}

// A repeated value goes on to the following targets whatever their kind; a
// value a real target cannot take fails there as it would have at the start.
TEST(ParameterRead, RepeatsAcrossTargetKinds)
{
    {
        // One repeated value fills a real target and then a text target. The text target gets the
        // raw characters padded with blanks: "1.5 ".
        ParameterStream stream("2*1.5\n");
        double real = unset;
        char text[4];
        const ItemTarget targets[] = {real_target(&real), text_target(text, sizeof text)};
        read_parameter_statement(targets);
        EXPECT_EQ(real, 1.5);
        EXPECT_EQ(std::string(text, sizeof text), "1.5 ");
    }
    struct Row {
        std::string input;
        std::string text;  // what the text target got first
        int status;
        std::string err;
    };
    // The text target first takes the raw value, padded; the real target then fails with the
    // report a real gives at the start. Letters and quotes give 4, a parenthesis or asterisk gives
    // 8. The real always stays unset.
    const Row rows[] = {
        {"2*abc", "abc ", 4,
         "Invalid decimal character a was detected (unit=5).\n"
         "(the relative position causing an error in a record = 2 )\n2*abc\n  ?\n"},
        {"2*'a'", "a   ", 4,
         "A LIST-DIRECTED input data item for a non-character list item is a character constant (unit=5).\n"},
        {"2*(x", "(x  ", 8,
         "An invalid complex constant was detected in LIST-DIRECTED or NAMELIST input data (unit=5).\n2*(x\n"},
        {"2**", "*   ", 8,
         "The invalid REPEAT count was detected in LIST-DIRECTED or NAMELIST input data (unit=5).\n2**\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        test::EndsInProcess ends;
        set_statement_line(0);  // no location line
        ParameterStream stream(row.input + "\n");
        char text[4];
        double real = unset;
        const ItemTarget targets[] = {text_target(text, sizeof text), real_target(&real)};
        testing::internal::CaptureStderr();
        const int status = test::status_of([&] { read_parameter_statement(targets); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(std::string(text, sizeof text), row.text);
        EXPECT_EQ(real, unset);
    }
}

// A directory opens with fopen, but reading it fails. This shows up as an fgets I/O error at the
// product name statement, with status 12, not as end of file.
TEST(ParameterRead, StreamErrorIsAFailedFgets)
{
    test::EndsInProcess ends;
    std::FILE* folder = std::fopen("/", "r");  // opens; reading it fails
    ASSERT_NE(folder, nullptr);
    ParameterStream stream(folder);
    RunParameters p = unread();
    testing::internal::CaptureStderr();
    const int status = test::status_of([&] { read_parameters(p); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "An I/O error was detected (C library=fgets, unit=5).\n" + at_line(line_read_product_name));
    EXPECT_EQ(status, 12);
}

// 0x1A ends a parameter stream that is a file, even inside a delimited value;
// in a stream that is neither a file nor a pipe it is an ordinary character.
TEST(ParameterRead, ControlZ)
{
    {
        // In a memory stream, 0x1A is an ordinary character, kept inside both an undelimited and a
        // delimited name.
        ParameterStream stream(std::string("a\x1A"
                                           "b\n'c\x1A'\n1 2 3 4 5 6\n"));
        RunParameters p = unread();
        read_parameters(p);
        EXPECT_EQ(text_of(p.product_name),
                  name("a\x1A"
                       "b"));
        EXPECT_EQ(text_of(p.table_name), name("c\x1A"));
    }
    struct Row {
        std::string input;
        std::string err;
    };
    // In a file, 0x1A ends the stream, so the reals line and even a quoted name meet end of file
    // at their own statement.
    const Row rows[] = {
        {"p\nt\n1 2 3\x1A"
         "4 5 6\n",
         "An endfile record was detected in a READ statement (unit=5).\n" + at_line(line_read_reals)},
        {"'p\x1A"
         "q'\nt\n",
         "An endfile record was detected in a READ statement (unit=5).\n" + at_line(line_read_product_name)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(printable(row.input));
        test::EndsInProcess ends;
        // A temporary file is a real file, so the 0x1A rule applies. It is rewound after writing
        // so reading starts at the first byte.
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::fwrite(row.input.data(), 1, row.input.size(), file);
        std::rewind(file);
        // The wrapper takes the file and closes it when the row ends.
        ParameterStream stream(file);
        RunParameters p = unread();
        testing::internal::CaptureStderr();
        const int status = test::status_of([&] { read_parameters(p); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
        EXPECT_EQ(status, 12);
    }
}

}  // namespace
}  // namespace qm
