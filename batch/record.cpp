// The result record's bytes: encoding, and decoding that tells a torn tail
// from a malformed record.
#include "batch/record.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "batch/decimal.h"
#include "batch/limits.h"

namespace qmb {

namespace {

// The order matches the enumerators of Outcome, and note_words that of SizeNote: both directions
// convert by index.
constexpr std::array<std::string_view, 6> outcome_words = {"converted", "exit",      "signal",
                                                           "error",     "not-whole", "refused"};
constexpr std::array<std::string_view, 7> note_words = {"whole",   "empty",   "short", "long",
                                                        "special", "missing", "folder"};
constexpr std::size_t header_fields = 8;  // R and seven numbers or words

template <std::size_t N>
std::string_view word_of(std::size_t index, const std::array<std::string_view, N>& words)
{
    // An index past the table, as from a cast out of range, is shown as "?", which no decoder
    // accepts.
    return index < N ? words[index] : "?";
}

template <std::size_t N>
bool word_index(std::string_view word, const std::array<std::string_view, N>& words, std::size_t& index)
{
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == word) {
            index = i;
            return true;
        }
    return false;
}

bool parse_size(std::string_view text, std::int64_t& size)
{
    // "-1" is the only negative size accepted; any other value must fit in int64 so the cast below
    // keeps it.
    if (text == "-1") {
        size = -1;
        return true;
    }
    std::uint64_t value;
    if (!parse_decimal(text, value) || value > std::uint64_t(INT64_MAX)) return false;
    size = std::int64_t(value);
    return true;
}

// The bytes a header line may hold before its LF.
bool header_byte(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == 'R' || c == ' ' || c == '-';
}

// Whether `partial` (no LF) may still become a header: it is short enough,
// holds only header bytes and starts as a header starts.
bool may_be_header_start(std::string_view partial)
{
    // A header with its LF fits in max_record_header bytes, so that many bytes without an LF can
    // never become one.
    if (partial.size() >= max_record_header) return false;
    for (char c : partial)
        if (!header_byte(c)) return false;
    constexpr std::string_view start = "R ";
    // The prefix test lets "" and "R" wait as torn, while "X" or "Rx" are malformed at once.
    return partial.substr(0, start.size()) == start.substr(0, partial.size());
}

struct Header {
    Result result;
    std::uint64_t name_length = 0, report_length = 0;
};

bool parse_header(std::string_view line, Header& header)
{
    std::array<std::string_view, header_fields> fields;
    std::size_t count = 0;
    for (;;) {
        // Checked before storing, so a ninth field is rejected without writing past the array.
        if (count == header_fields) return false;  // more fields than a header has
        const std::size_t blank = line.find(' ');
        fields[count++] = line.substr(0, blank);
        if (blank == std::string_view::npos) break;
        line.remove_prefix(blank + 1);
    }
    if (count != header_fields || fields[0] != "R") return false;
    Result& r = header.result;
    std::uint64_t code;
    std::size_t outcome, note;
    // The code is bounded to 255 before the cast to int; consistent() narrows it further per
    // outcome.
    if (!parse_decimal(fields[1], r.seq) || !word_index(fields[2], outcome_words, outcome) ||
        !parse_decimal(fields[3], code) || code > 255 || !word_index(fields[4], note_words, note) ||
        !parse_size(fields[5], r.size) || !parse_decimal(fields[6], header.name_length) ||
        !parse_decimal(fields[7], header.report_length))
        return false;
    r.outcome = Outcome(outcome);
    r.code = int(code);
    r.note = SizeNote(note);
    // The limits keep the offsets computed in decode_one small, so adding them cannot overflow.
    return header.name_length <= max_record_name && header.report_length <= max_record_report;
}

// The longest proof line with its LF: P, eight numbers of at most 20
// digits and the blanks between them.
constexpr std::size_t max_proof_line = 2 + 8 * 21;

bool parse_proof(std::string_view line, Proof& proof)
{
    // Seven numbers, each followed by one blank; the eighth field, the settings, is handled apart
    // as hexadecimal.
    std::array<std::uint64_t*, 7> numbers = {&proof.dev,       &proof.ino,        &proof.size,          &proof.mtime_ns,
                                             &proof.table_ino, &proof.table_size, &proof.table_mtime_ns};
    if (!line.starts_with("P ")) return false;
    line.remove_prefix(2);
    for (std::uint64_t* number : numbers) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos || !parse_decimal(line.substr(0, blank), *number)) return false;
        line.remove_prefix(blank + 1);
    }
    if (line.size() != 16) return false;
    // from_chars would also take uppercase digits; only lowercase is let through, so the encoding
    // stays canonical.
    for (char c : line)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), proof.settings, 16);
    return error == std::errc() && end == line.data() + line.size();
}

// Whether `partial` (no LF) may still become a proof line.
bool may_be_proof_start(std::string_view partial)
{
    if (partial.size() >= max_proof_line) return false;
    for (char c : partial)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ' ' || c == 'P')) return false;
    // "" and "P" may still grow into "P "; anything longer must already start with it.
    return partial.size() < 2 || partial.starts_with("P ");
}

enum class Step { whole, torn, malformed };

// Decodes the record at the start of `bytes` into `result`; `length` gets
// its length when whole.
Step decode_one(std::string_view bytes, Result& result, std::size_t& length)
{
    // The LF is looked for only within the longest header, so a long line without one is judged
    // malformed rather than waiting for more bytes.
    const std::size_t line_end = bytes.substr(0, max_record_header).find('\n');
    if (line_end == std::string_view::npos) return may_be_header_start(bytes) ? Step::torn : Step::malformed;
    Header header;
    if (!parse_header(bytes.substr(0, line_end), header)) return Step::malformed;
    const std::size_t name_at = line_end + 1;
    const std::size_t report_at = name_at + header.name_length + 1;
    const std::size_t end = report_at + header.report_length + 1;
    // The name's LF is checked as soon as its byte is present, so a wrong NAMELEN is malformed at
    // once rather than torn. For "R 1 converted 0 empty 0 3 0\n" then "abc\n\n": name_at is after
    // the header, the LF sits at name_at+3, report_at is name_at+4 and end is report_at+1.
    if (bytes.size() > name_at + header.name_length && bytes[name_at + header.name_length] != '\n')
        return Step::malformed;
    if (bytes.size() < end) return Step::torn;
    if (bytes[end - 1] != '\n') return Step::malformed;
    header.result.name.assign(bytes.substr(name_at, header.name_length));
    header.result.report.assign(bytes.substr(report_at, header.report_length));
    std::size_t whole = end;
    // Only a 'P' right after the record's last LF begins a proof; any other byte is the start of
    // the next record.
    if (bytes.size() > end && bytes[end] == 'P') {
        const std::string_view rest = bytes.substr(end, max_proof_line);
        const std::size_t proof_end = rest.find('\n');
        // A proof cut short makes the whole record torn, so it is read again with its record once
        // more bytes arrive.
        if (proof_end == std::string_view::npos) return may_be_proof_start(rest) ? Step::torn : Step::malformed;
        Proof proof;
        if (!parse_proof(rest.substr(0, proof_end), proof)) return Step::malformed;
        header.result.proof = proof;
        whole = end + proof_end + 1;
    }
    // Checked after the proof is attached, so a proof on a result other than converted makes the
    // record malformed.
    if (!consistent(header.result)) return Step::malformed;
    result = std::move(header.result);
    length = whole;
    return Step::whole;
}

}  // namespace

SizeNote size_note(std::int64_t size)
{
    // whole_size comes from the limits header: 0 is empty, below it short, above it long, exactly
    // it whole.
    if (size == 0) return SizeNote::empty;
    if (size < whole_size) return SizeNote::short_;
    return size > whole_size ? SizeNote::long_ : SizeNote::whole;
}

bool consistent(const Result& r)
{
    if (r.seq == 0) return false;
    switch (r.outcome) {
    case Outcome::exit_status:
        if (r.code < 1 || r.code > 255) return false;
        break;
    case Outcome::signal:
        if (r.code < 1 || r.code > 127) return false;
        break;
    case Outcome::converted:
    case Outcome::error:
    case Outcome::not_whole:
    case Outcome::refused:
        if (r.code != 0) return false;
        break;
    // The default branches reject values outside the enumerators, as a cast from a bad index could
    // give.
    default: return false;
    }
    switch (r.note) {
    case SizeNote::special:
    case SizeNote::missing:
    case SizeNote::folder:
        if (r.size != -1) return false;
        break;
    case SizeNote::whole:
    case SizeNote::empty:
    case SizeNote::short_:
    case SizeNote::long_:
        if (r.size < 0 || size_note(r.size) != r.note) return false;
        break;
    default: return false;
    }
    // A not_whole result must note a regular file whose size is wrong; whole or any size -1 note
    // contradicts it.
    if (r.outcome == Outcome::not_whole && r.note != SizeNote::empty && r.note != SizeNote::short_ &&
        r.note != SizeNote::long_)
        return false;
    if (r.proof && r.outcome != Outcome::converted) return false;
    return !r.name.empty() && r.name.size() <= max_record_name && r.name.find('\0') == std::string::npos &&
        r.report.size() <= max_record_report;
}

std::string encode_result(const Result& r)
{
    std::string bytes = "R ";
    // std::to_string writes decimal without leading zeros or a plus sign, the canonical form the
    // decoder checks by exact round trip.
    bytes += std::to_string(r.seq);
    bytes += ' ';
    bytes += outcome_word(r.outcome);
    bytes += ' ';
    bytes += std::to_string(r.code);
    bytes += ' ';
    bytes += note_word(r.note);
    bytes += ' ';
    bytes += std::to_string(r.size);
    bytes += ' ';
    bytes += std::to_string(r.name.size());
    bytes += ' ';
    bytes += std::to_string(r.report.size());
    bytes += '\n';
    bytes += r.name;
    bytes += '\n';
    bytes += r.report;
    bytes += '\n';
    if (r.proof) {
        const Proof& p = *r.proof;
        for (std::uint64_t number : {p.dev, p.ino, p.size, p.mtime_ns, p.table_ino, p.table_size, p.table_mtime_ns})
            bytes += (bytes.back() == '\n' ? "P " : " ") + std::to_string(number);
        char settings[17];
        // Sixteen lowercase hexadecimal digits with leading zeros, the form parse_proof accepts.
        std::snprintf(settings, sizeof settings, "%016llx", static_cast<unsigned long long>(p.settings));
        bytes += ' ';
        bytes += settings;
        bytes += '\n';
    }
    return bytes;
}

bool decode_results(std::string_view bytes, std::vector<Result>& out, std::size_t* consumed)
{
    std::size_t at = 0;
    bool well_formed = true;
    while (at < bytes.size()) {
        Result result;
        std::size_t length = 0;
        const Step step = decode_one(bytes.substr(at), result, length);
        if (step != Step::whole) {
            // A torn tail still counts as well formed; `at` then stops at its start, so a caller
            // can keep those bytes and retry. Empty input gives true with 0 consumed.
            well_formed = step == Step::torn;
            break;
        }
        out.push_back(std::move(result));
        at += length;
    }
    if (consumed) *consumed = at;
    return well_formed;
}

std::string_view outcome_word(Outcome outcome)
{
    return word_of(std::size_t(outcome), outcome_words);
}

std::string_view note_word(SizeNote note)
{
    return word_of(std::size_t(note), note_words);
}

}  // namespace qmb
