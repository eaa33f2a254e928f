// empty_table: a stand-in for quelmark that writes an empty table, so that a
// batch's own cost can be timed apart from the conversions (a benchmark aid
// only). It reads the parameter lines as the batch tools write them (the
// product's name, then the table's name, each in apostrophes with any
// apostrophe doubled) and creates the table empty; status 0, or 1 when the
// table cannot be made.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The text of a name line: without its apostrophes, doubled ones undone.
std::string name_in(const std::string& line)
{
    if (line.size() < 2 || line.front() != '\'') return line;
    std::string name;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] != '\'') {
            name += line[i];
            continue;
        }
        if (i + 1 < line.size() && line[i + 1] == '\'') {
            name += '\'';
            ++i;
            continue;
        }
        break;
    }
    return name;
}

}  // namespace

int main()
{
    std::string lines[2];
    for (std::string& line : lines) {
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') line += char(c);
    }
    const int fd = open(name_in(lines[1]).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return 1;
    return close(fd) == 0 ? 0 : 1;
}
