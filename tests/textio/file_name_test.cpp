#include <gtest/gtest.h>

#include <string>

#include "textio/file_name.h"

namespace qm {
namespace {

std::string field(std::string name)
{
    name.resize(name_text_length, ' ');
    return name;
}

TEST(FileName, SlashTests)
{
    const std::string long_with_slash = std::string(71, 'a') + "/";
    const std::pair<std::string, bool> rows[] = {
        {field("a/b"), true},
        {field("a\\\\b"), true},         // two backslashes in a row
        {field("dir/"), true},           // the slash is followed by blanks
        {field("/abs/path.bin"), true},  // nothing before the first slash
        {field("a//b"), false},
        {field("a\\/b"), false},
        {field("a /b"), false},
        {field("dir /x"), false},
        {field(" /x"), false},          // a leading blank counts
        {long_with_slash, false},       // a slash in the last position
        {std::string(72, '\0'), true},  // zero bytes are not blanks
        {"x/", false},                  // typed answers are tested as typed
        {"x/ ", true},
    };
    for (const auto& [text, valid] : rows) {
        SCOPED_TRACE("[" + text + "]");
        EXPECT_EQ(file_name_is_valid(text), valid);
    }
}

TEST(FileName, TrailingBlanksGoLeadingBlanksStay)
{
    EXPECT_EQ(without_trailing_blanks(field("   data.bin")), "   data.bin");
    EXPECT_EQ(without_trailing_blanks(field("")), "");
    EXPECT_EQ(without_trailing_blanks(std::string(72, '\0')), std::string(72, '\0'));
    EXPECT_EQ(without_trailing_blanks("a\t "), "a\t");
}

}  // namespace
}  // namespace qm
