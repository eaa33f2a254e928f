// The group's two forms: the file form encoded and parsed, the
// one-argument form encoded, decoded by the shell and read back from a
// job's command.
#include "batch/group.h"

#include "batch/decimal.h"
#include "batch/fields.h"

namespace qmb {

namespace {

// The shell's decoder, after the prelude: N COMMAND... RECORD...: the N
// words of COMMAND run with the records, as printf's %b gives them back, on
// their standard input. One line, no name in it.
constexpr std::string_view decoder_script =
    "n=$1; shift; "
    "(shift \"$n\"; for record; do printf '%b' \"$record\"; done) | "
    "{ i=0; for a; do [ \"$i\" -lt \"$n\" ] && set -- \"$@\" \"$a\"; i=$((i + 1)); done; shift \"$i\"; exec \"$@\"; }";

// What separates the fields of the one-argument form: a NUL as printf's %b
// writes it.
constexpr std::string_view escaped_nul = "\\0000";

// `field` followed by a NUL, in the form printf's %b gives back.
void add_escaped_field(std::string& out, std::string_view field)
{
    for (char c : field) {
        if (c == '\\') out += "\\\\";
        else out += c;
    }
    out += escaped_nul;
}

}  // namespace

std::string encode_group(const std::vector<GroupEntry>& entries)
{
    std::string bytes;
    for (const GroupEntry& entry : entries) {
        add_field(bytes, std::to_string(entry.seq));
        add_field(bytes, entry.product);
        add_field(bytes, entry.table);
    }
    return bytes;
}

std::string group_records(const std::vector<Job>& jobs, const std::vector<std::uint64_t>& seqs)
{
    std::vector<GroupEntry> entries;
    entries.reserve(seqs.size());
    for (std::uint64_t seq : seqs) entries.push_back({seq, jobs[seq - 1].product, jobs[seq - 1].table});
    return encode_group(entries);
}

bool parse_group(std::string_view bytes, std::vector<GroupEntry>& out, std::string& problem)
{
    std::vector<std::string_view> fields;
    if (!split_fields(bytes, fields)) {
        problem = "the group's last field has no NUL at its end";
        return false;
    }
    if (fields.size() % 3 != 0) {
        problem = "the group's fields do not come in threes (SEQ PRODUCT TABLE)";
        return false;
    }
    std::vector<GroupEntry> entries;
    for (std::size_t i = 0; i < fields.size(); i += 3) {
        const std::string place = "entry " + std::to_string(i / 3 + 1) + " of the group";
        GroupEntry entry{.product = std::string(fields[i + 1]), .table = std::string(fields[i + 2])};
        if (!parse_decimal(fields[i], entry.seq) || entry.seq == 0) {
            problem = place + ": no sequence number";
            return false;
        }
        if (entry.product.empty() || entry.table.empty() || entry.table.ends_with('/')) {
            problem = place + ": an empty product or table name";
            return false;
        }
        entries.push_back(std::move(entry));
    }
    out = std::move(entries);
    return true;
}

std::string record_argument(std::uint64_t seq, const Job& job)
{
    std::string out;
    add_escaped_field(out, std::to_string(seq));
    add_escaped_field(out, job.product);
    add_escaped_field(out, job.table);
    return out;
}

std::string record_arguments(const std::vector<Job>& jobs, const std::vector<std::uint64_t>& seqs)
{
    std::string out;
    for (std::uint64_t seq : seqs) {
        out += record_argument(seq, jobs[seq - 1]);
        out += '\0';
    }
    return out;
}

std::vector<std::string> decoding_command(std::string_view prelude, const std::vector<std::string>& command)
{
    std::vector<std::string> words{"sh", "-c", std::string(prelude) + std::string(decoder_script), "sh",
                                   std::to_string(command.size())};
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

std::vector<std::uint64_t> shared_job_seqs(const std::vector<std::string>& words)
{
    std::uint64_t count = 0;
    if (words.size() < 5 || words[0] != "sh" || words[1] != "-c" || words[3] != "sh" ||
        !parse_decimal(std::string_view(words[4]), count) || count > words.size() - 5)
        return {};
    std::vector<std::uint64_t> seqs;
    for (std::size_t i = 5 + count; i < words.size(); ++i) {
        const std::string_view record = words[i];
        const std::size_t end = record.find(escaped_nul);
        std::uint64_t seq = 0;
        if (end == std::string_view::npos || !parse_decimal(record.substr(0, end), seq)) return {};
        seqs.push_back(seq);
    }
    return seqs;
}

}  // namespace qmb
