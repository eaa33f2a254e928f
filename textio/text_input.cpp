/*
 * Reads lines from a TextInput byte by byte through next_byte, which repeats a read that a signal
 * interrupts, and pushes at most one byte back with ungetc. The first read learns, through
 * learn_kind, whether the stream is a regular file or a pipe, and that decides whether 0x1A ends
 * the input. Once ended is set, every later call returns end at once.
 */
#include "textio/text_input.h"

#include <sys/stat.h>

#include <cerrno>

#include "sys/file_calls.h"

namespace qm {
namespace {

void learn_kind(TextInput& input)
{
    struct stat st;
    input.kind_known = true;
    // When fstat fails, ctrl_z_ends stays false, so 0x1A is kept as an ordinary byte.
    if (fstat_file(fileno(input.stream), &st) == 0) input.ctrl_z_ends = S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
}

// The next byte, reading again when a signal interrupts the read.
int next_byte(std::FILE* f)
{
    for (;;) {
        const int c = getc_unlocked(f);
        if (c != EOF || !std::ferror(f) || errno != EINTR) return c;
        std::clearerr(f);
    }
}

}  // namespace

LineStatus read_text_line(TextInput& input, std::string& line, std::size_t limit)
{
    line.clear();
    if (input.ended || input.stream == nullptr) return LineStatus::end;
    if (!input.kind_known) learn_kind(input);
    std::FILE* f = input.stream;
    bool any = false;
    while (line.size() < limit) {
        int c = next_byte(f);
        if (c == EOF) {
            if (std::ferror(f)) return LineStatus::error;
            input.ended = true;
            return any ? LineStatus::line : LineStatus::end;
        }
        if (c == 0x1A && input.ctrl_z_ends) {
            input.ended = true;
            return any ? LineStatus::line : LineStatus::end;
        }
        any = true;
        if (c == '\n') return LineStatus::line;
        if (c == '\r') {
            // A lone carriage return is kept: the peeked byte goes back and the CR is appended
            // below. A CR followed by LF ends the line, and neither byte is stored.
            int next = next_byte(f);
            if (next == '\n') return LineStatus::line;
            if (next != EOF) ungetc(next, f);
        }
        line.push_back(static_cast<char>(c));
    }
    // A line exactly `limit` long still ends at its line feed.
    int c = next_byte(f);
    if (c != '\n' && c != EOF) ungetc(c, f);
    return LineStatus::line;
}

TextInput& standard_input()
{
    static TextInput input{stdin};
    return input;
}

}  // namespace qm
