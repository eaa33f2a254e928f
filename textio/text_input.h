// Text-mode line input from a stream: a carriage return before a line feed is
// dropped, and in a file or pipe a byte 0x1A ends the input.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace qm {

struct TextInput {
    std::FILE* stream = nullptr;
    bool kind_known = false;
    bool ctrl_z_ends = false;  // the stream is a file or a pipe
    bool ended = false;        // end of input (or 0x1A) seen
};

enum class LineStatus { line, end, error };

// One line without its line end, at most `limit` characters: the rest of a
// longer line stays for the next read. A last line without a line feed is a
// complete line.
LineStatus read_text_line(TextInput& input, std::string& line, std::size_t limit = std::string::npos);

// The process's standard input, shared by the parameter reads and the
// file-name prompt so that both take lines from the same place.
TextInput& standard_input();

}  // namespace qm
