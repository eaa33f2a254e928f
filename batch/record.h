// The result record: what the job runner says about one product, carried as
// bytes from the runner to the front end and kept in FILE.state. Names and
// reports are any byte strings and come back unchanged; no locale, no
// escaping, no text parsing of names.
//
// The byte format of one record (every number in decimal ASCII, without
// sign or leading zeros, except the size, which may be -1):
//
//   R SP SEQ SP OUTCOME SP CODE SP NOTE SP SIZE SP NAMELEN SP REPORTLEN LF
//   NAME LF REPORT LF
//
//   OUTCOME  converted | exit | signal | error | not-whole | refused
//   NOTE     whole | empty | short | long | special | missing | folder
//   NAME     exactly NAMELEN bytes (1 or more, no NUL)
//   REPORT   exactly REPORTLEN bytes (any bytes)
//
// The first line (the header) is at most max_record_header bytes with its
// LF. The fields must agree with each other (see consistent()); a record
// that does not, or whose LFs are not where the lengths put them, is
// malformed. The encoding is canonical: a record that decodes is exactly
// encode_result of what it decodes to (so its length is that encoding's).
// A record cut short at the end of the bytes (a torn tail: a write that was
// interrupted) is not malformed: decode_results leaves it for later, and a
// reader at the end of a file drops it.
//
// A converted record that the batch's state keeps may be followed by its
// proof, one line that belongs to the record (the job runners never write
// one):
//
//   P SP DEV SP INO SP SIZE SP MTIME SP TABLE_INO SP TABLE_SIZE SP TABLE_MTIME SP SETTINGS LF
//
// DEV, INO, SIZE and MTIME (in nanoseconds) are those of the product that
// was converted, TABLE_* those of the table the conversion put in place,
// SETTINGS the digest of the conversion settings (settings_digest, in 16
// lowercase hexadecimal digits). Every number is decimal, without sign or
// leading zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmb {

enum class Outcome {
    converted,    // the table is in place; code 0
    exit_status,  // quelmark ended with exit status `code` (1..255)
    signal,       // quelmark was killed by signal `code` (1..127)
    error,        // quelmark ran, but the table is not in place for a reason in `report` (no table written, the
                  // product changed...); code 0
    not_whole,    // --strict and the product is empty, short or long: quelmark not started; code 0
    refused,      // quelmark not started, for a reason in `report` (no such product, a special file under
                  // --strict, no folder for the table, quelmark cannot be run...); code 0
};

// The product as the runner found it. whole, empty, short_ and long_ are
// regular files with `size` bytes; special (neither a regular file nor a
// folder), missing (gone or unreadable) and folder have size -1. (The
// batches of older versions noted a folder as special.)
enum class SizeNote { whole, empty, short_, long_, special, missing, folder };

// What proves a table up to date: the product that was converted, the table
// its conversion put in place, and the settings it was made under.
struct Proof {
    std::uint64_t dev = 0, ino = 0, size = 0, mtime_ns = 0;  // the product
    std::uint64_t table_ino = 0, table_size = 0, table_mtime_ns = 0;
    std::uint64_t settings = 0;
    bool operator==(const Proof&) const = default;
};

struct Result {
    std::uint64_t seq = 0;  // the product's place in the batch's jobs, from 1
    Outcome outcome = Outcome::error;
    int code = 0;  // exit status (exit_status) or signal number (signal), else 0
    SizeNote note = SizeNote::missing;
    std::int64_t size = -1;      // bytes, for a regular file; -1 otherwise
    std::string name;            // the product's path, any bytes but NUL
    std::string report;          // first line of quelmark's report or the runner's message; may be empty
    std::optional<Proof> proof;  // for a converted result the batch checked
    bool operator==(const Result&) const = default;
};

// The longest header line of a record, with its LF, and the longest name and
// report a record may carry.
inline constexpr std::size_t max_record_header = 128;
inline constexpr std::size_t max_record_name = std::size_t(1) << 20;
inline constexpr std::size_t max_record_report = std::size_t(1) << 20;

// The note of a regular file of `size` bytes: whole, empty, short_ or long_.
SizeNote size_note(std::int64_t size);

// The words a record carries for an outcome ("converted", "exit", "signal",
// "error", "not-whole", "refused") and a note ("whole", "empty", "short", "long",
// "special", "missing", "folder").
std::string_view outcome_word(Outcome outcome);
std::string_view note_word(SizeNote note);

// Whether the fields agree: seq >= 1; code 0 unless exit_status (1..255) or
// signal (1..127); size -1 exactly for special and missing, else the size
// that gives `note` (see size_note); a name of 1 to max_record_name bytes
// without NUL; a report of at most max_record_report bytes; a proof only
// for converted.
bool consistent(const Result&);

// The record's bytes. The result must be consistent (decode rejects it
// otherwise).
std::string encode_result(const Result&);

// Appends every whole record at the start of `bytes` to `out`; *consumed
// (when not null) gets the length of those records: a torn tail is left.
// A malformed record is an error: false, with the records before it in
// `out` and their length in *consumed; nothing is guessed.
bool decode_results(std::string_view bytes, std::vector<Result>& out, std::size_t* consumed);

}  // namespace qmb
