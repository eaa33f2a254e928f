// The batch model: retry selection, group size, the summary, the progress
// line and the ways names are shown.
#include "batch/model.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>

#include "batch/limits.h"

namespace qmb {

namespace {

bool control_byte(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when
// its first byte does not start one (overlong forms, surrogates and code
// points over U+10FFFF are not valid).
std::size_t utf8_sequence(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return i < text.size() ? (unsigned char)text[i] : 0u; };
    const unsigned char first = byte(0);
    const auto tail = [&](std::size_t i) { return byte(i) >= 0x80 && byte(i) <= 0xbf; };
    if (first < 0x80) return 1;
    if (first >= 0xc2 && first <= 0xdf) return tail(1) ? 2 : 0;
    if (first >= 0xe0 && first <= 0xef) {
        const unsigned char low = first == 0xe0 ? 0xa0 : 0x80, high = first == 0xed ? 0x9f : 0xbf;
        return byte(1) >= low && byte(1) <= high && tail(2) ? 3 : 0;
    }
    if (first >= 0xf0 && first <= 0xf4) {
        const unsigned char low = first == 0xf0 ? 0x90 : 0x80, high = first == 0xf4 ? 0x8f : 0xbf;
        return byte(1) >= low && byte(1) <= high && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// A C1 control character (U+0080 to U+009F) in UTF-8.
bool c1_control(std::string_view sequence)
{
    return sequence.size() == 2 && (unsigned char)sequence[0] == 0xc2 && (unsigned char)sequence[1] <= 0x9f;
}

// Whether `text` is valid UTF-8 without control characters.
bool plain_text(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t length = utf8_sequence(text);
        if (length == 0 || (length == 1 && control_byte(text[0])) || c1_control(text.substr(0, length))) return false;
        text.remove_prefix(length);
    }
    return true;
}

void add_hex(std::string& out, unsigned char c)
{
    constexpr char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
}

// `text` in bash's $'...' form.
std::string dollar_quoted(std::string_view text)
{
    std::string out = "$'";
    while (!text.empty()) {
        std::size_t length = utf8_sequence(text);
        const unsigned char c = text[0];
        if (length == 0 || c1_control(text.substr(0, length))) {
            for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i) add_hex(out, text[i]);
            text.remove_prefix(std::max<std::size_t>(length, 1));
            continue;
        }
        switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case 0x1b: out += "\\e"; break;
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        default:
            if (control_byte(c)) add_hex(out, c);
            else out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out + "'";
}

bool shell_safe(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
}

// The size note in words; empty for a whole product or none known.
std::string note_text(const Result& r)
{
    const std::string of = " of " + std::to_string(whole_size) + " bytes";
    switch (r.note) {
    case SizeNote::empty: return "empty";
    case SizeNote::short_: return "short: " + std::to_string(r.size) + of;
    case SizeNote::long_: return "long: " + std::to_string(r.size) + of;
    case SizeNote::special: return "special file";
    case SizeNote::whole:
    case SizeNote::missing: break;
    }
    return {};
}

// What happened, for a result that is not converted.
std::string failure_text(const Result& r)
{
    const std::string report = shown_report(r.report);
    switch (r.outcome) {
    case Outcome::exit_status: return "exit status " + std::to_string(r.code) + (report.empty() ? "" : ": " + report);
    case Outcome::signal: return "killed by signal " + std::to_string(r.code);
    case Outcome::not_whole: return "not converted (--strict)";
    case Outcome::error:
    case Outcome::refused: return report.empty() ? "not converted" : report;
    case Outcome::converted: break;
    }
    return {};
}

std::string_view last_part(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The columns a terminal gives the character `c`, as the C library's
// wcwidth counts them in its UTF-8 locale, whatever the user's locale; where
// that locale is missing, 2 for every character beyond ASCII, so that the
// line is at worst cut early.
std::size_t columns_of(char32_t c)
{
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    if (utf8 == locale_t(nullptr)) return c < 0x80 ? 1 : 2;
    const locale_t before = uselocale(utf8);
    const int width = wcwidth(wchar_t(c));
    uselocale(before);
    return width < 0 ? 1 : std::size_t(width);
}

// The first bytes of UTF-8 `text` that a terminal shows in at most `count`
// columns.
std::string_view first_columns(std::string_view text, std::size_t count)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = (unsigned char)text[i];
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6) | ((unsigned char)text[i + k] & 0x3f);
        used += columns_of(c);
        if (used > count) return text.substr(0, i);
        i += length;
    }
    return text;
}

}  // namespace

std::string plural(std::size_t count, std::string_view word)
{
    return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

std::vector<std::uint64_t> products_to_run(std::size_t job_count, const std::vector<Result>& results)
{
    std::vector<bool> converted(job_count + 1, false);
    for (const Result& r : results)
        if (r.seq >= 1 && r.seq <= job_count) converted[r.seq] = r.outcome == Outcome::converted;
    std::vector<std::uint64_t> seqs;
    for (std::size_t seq = 1; seq <= job_count; ++seq)
        if (!converted[seq]) seqs.push_back(seq);
    return seqs;
}

bool quelmark_started(const Result& r)
{
    return r.outcome != Outcome::refused && r.outcome != Outcome::not_whole;
}

bool belongs_to(const std::vector<Job>& jobs, const Result& r)
{
    return r.seq >= 1 && r.seq <= jobs.size() && jobs[r.seq - 1].product == r.name;
}

std::size_t group_size(std::size_t products, std::size_t slots)
{
    const std::size_t groups = groups_per_slot * std::max<std::size_t>(slots, 1);
    return std::clamp<std::size_t>((products + groups - 1) / groups, 1, max_group_size);
}

std::string shown_name(std::string_view name)
{
    return plain_text(name) ? std::string(name) : dollar_quoted(name);
}

std::string shown_report(std::string_view report)
{
    std::string out;
    while (!report.empty()) {
        const std::size_t length = utf8_sequence(report);
        if (length == 0) {
            add_hex(out, report[0]);
            report.remove_prefix(1);
            continue;
        }
        if ((length == 1 && control_byte(report[0])) || c1_control(report.substr(0, length))) out += ' ';
        else out.append(report.substr(0, length));
        report.remove_prefix(length);
    }
    return out;
}

std::string shell_word(std::string_view word)
{
    if (!word.empty() && std::all_of(word.begin(), word.end(), shell_safe)) return std::string(word);
    if (!plain_text(word)) return dollar_quoted(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string result_text(const Result& r)
{
    std::string text = note_text(r);
    if (r.outcome == Outcome::converted) return text;
    const std::string failure = failure_text(r);
    return text.empty() ? failure : text + ": " + failure;
}

Summary summarize(const std::vector<Job>& jobs, const std::vector<Result>& results, std::size_t ran)
{
    std::vector<const Result*> last(jobs.size() + 1, nullptr);
    for (const Result& r : results)
        if (r.seq >= 1 && r.seq <= jobs.size()) last[r.seq] = &r;
    Summary summary{.ran = ran, .total = jobs.size()};
    for (std::size_t seq = 1; seq <= jobs.size(); ++seq) {
        const std::string label = shown_name(jobs[seq - 1].product) + ": ";
        const Result* r = last[seq];
        if (!r) {
            if (summary.not_run++ < max_names_listed)
                summary.not_run_names.push_back(shown_name(jobs[seq - 1].product));
            continue;
        }
        const std::string text = result_text(*r);
        if (r->outcome != Outcome::converted) {
            summary.failed.push_back(label + text);
            continue;
        }
        ++summary.converted;
        if (!text.empty()) summary.not_whole.push_back(label + text);
    }
    return summary;
}

std::string with_thousands(std::size_t count)
{
    std::string digits = std::to_string(count), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

namespace {

// "NAME, NAME, ... and K more": the first names of `count`.
std::string names_listed(const std::vector<std::string>& names, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < max_names_listed; ++i) text += (i ? ", " : "") + names[i];
    if (count > max_names_listed) text += " and " + with_thousands(count - max_names_listed) + " more";
    return text;
}

// The first line of an --update batch's summary.
std::string update_counts(const Summary& summary)
{
    const std::size_t failed = summary.failed.size();
    const std::size_t converted = summary.converted - std::min(summary.converted, summary.up_to_date);
    std::vector<std::string> parts;
    const auto add = [&parts](std::size_t count, std::string_view what) {
        if (count == 0) return;
        parts.push_back(with_thousands(count) + (parts.empty() ? (count == 1 ? " product " : " products ") : " ") +
                        std::string(what));
    };
    add(converted, "converted");
    add(summary.up_to_date, "up to date");
    if (summary.by_time > 0)
        parts.back() +=
            " (" + with_thousands(summary.by_time) + " by their time alone: the batch had no record of them)";
    add(failed, "failed");
    add(summary.not_run, "not run");
    add(summary.gone.size(), "gone");
    std::string text = with_thousands(summary.ran) + (summary.ran == 1 ? " conversion" : " conversions");
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "; ") + parts[i];
    return text;
}

}  // namespace

std::string gone_text(const Summary& summary)
{
    if (summary.gone.empty()) return {};
    const bool one = summary.gone.size() == 1;
    return std::string(tool_name) + ": " + with_thousands(summary.gone.size()) +
        (one ? " product gone since the last batch, its record dropped and its table kept: "
             : " products gone since the last batch, their records dropped and their tables kept: ") +
        names_listed(summary.gone, summary.gone.size()) + "\n";
}

std::string summary_text(const Summary& summary, std::string_view retry_command)
{
    const std::string prog = std::string(tool_name) + ": ";
    std::string text = prog +
        (summary.update ? update_counts(summary)
                        : "ran " + plural(summary.ran, "conversion") + "; " + std::to_string(summary.converted) +
                 " of " + std::to_string(summary.total) + " products converted") +
        "\n";
    text += gone_text(summary);
    if (summary.not_named > 0)
        text += prog + plural(summary.not_named, "product") +
            " of the last batch not named this time, their records dropped and their tables kept\n";
    if (!summary.not_whole.empty()) {
        text += prog + std::to_string(summary.not_whole.size()) +
            " not whole, converted as they are (--strict counts them as failed):\n";
        for (const std::string& line : summary.not_whole) text += "  " + line + "\n";
    }
    if (!summary.failed.empty()) {
        text += prog + std::to_string(summary.failed.size()) + " failed:\n";
        for (const std::string& line : summary.failed) text += "  " + line + "\n";
    }
    if (summary.not_run > 0)
        text += prog + std::to_string(summary.not_run) +
            " not run: " + names_listed(summary.not_run_names, summary.not_run) + "\n";
    if (summary.not_run > 0)
        text += prog +
            (summary.failed.empty() ? "finish the batch with: "
                                    : "finish the batch, and convert again what failed once its cause is "
                                      "fixed, with: ") +
            std::string(retry_command) + "\n";
    else if (!summary.failed.empty())
        text += prog + "after fixing the cause, convert only these with: " + std::string(retry_command) + "\n";
    return text;
}

std::string progress_text(std::size_t done, std::size_t runs, std::string_view product, std::size_t columns)
{
    const std::size_t percent = 100 * done / std::max<std::size_t>(runs, 1);
    std::string text = std::string(tool_name) + ": " + std::to_string(done) + " of " + std::to_string(runs) + " (" +
        std::to_string(percent) + "%) " + shown_name(last_part(product));
    if (columns == 0) return text;
    return std::string(first_columns(text, columns - 1));
}

}  // namespace qmb
