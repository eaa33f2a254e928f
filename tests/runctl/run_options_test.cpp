/*
 * Checks read_option_groups, which reads -Wl or /Wl groups of comma-separated options from a text
 * into RunOptions and returns false at an invalid group. Each row starts from default options and
 * compares the whole struct, so a stray change to any field also fails the row.
 */
#include <gtest/gtest.h>

#include <string>

#include "runctl/run_options.h"

namespace qm {
namespace {

struct Row {
    std::string text;
    // True for text from the command line, false for the environment variable; the two differ in
    // whether -Wl must follow a blank.
    bool command_line;
    bool valid;
    RunOptions expected;
};

// Builds the expected options by applying change to defaults; the capture-free lambdas in the
// table convert to this function pointer.
RunOptions with(void (*change)(RunOptions&))
{
    RunOptions o;
    change(o);
    return o;
}

TEST(RunOptions, GroupsAndValues)
{
    const RunOptions plain;
    // Worked values: gN sets the buffer size to N times 1024, so g2 gives 2048; lw gives message
    // level 4, le 8 and ls 12; m takes values up to 2147483647; a leading minus on an option is
    // accepted; b without a number means all_units.
    const Row rows[] = {
        {"", true, true, plain},
        {"-Wl,m2,lw,Rq", true, true, with([](RunOptions& o) {
             o.error_unit = 2;
             o.message_level = 4;
             o.report_handled = true;
         })},
        {"-Wl,r7,p8", true, true, with([](RunOptions& o) {
             o.stdin_unit = 7;
             o.stdout_unit = 8;
         })},
        {"/Wl,b", true, true, with([](RunOptions& o) { o.line_feed_unit = all_units; })},
        {"-Wl,b20", true, true, with([](RunOptions& o) { o.line_feed_unit = 20; })},
        {"-Wl,b,b10", true, true, with([](RunOptions& o) { o.line_feed_unit = 10; })},  // later wins
        {"-Wl,-g2,-le", true, true, with([](RunOptions& o) {
             o.default_buffer_size = 2048;
             o.message_level = 8;
         })},
        {"-Wl,li -Wl,ls", true, true, with([](RunOptions& o) { o.message_level = 12; })},
        {"-Wl,b/Wl,g1", true, true, with([](RunOptions& o) {
             o.line_feed_unit = all_units;
             o.default_buffer_size = 1024;
         })},
        {"-Wl,m2147483647", true, true, with([](RunOptions& o) { o.error_unit = 2147483647; })},
        {"-Wl,BL,Lb,Oi,Ra,C,E,F,M,Q,T,X,a,d,e,f,i,j,k,n,q,t,u,x", true, true, plain},
        {"ignored words -Wl,b", true, true, with([](RunOptions& o) { o.line_feed_unit = all_units; })},
        {"x-Wl,b", true, true, plain},  // on the command line -Wl needs a blank before it
        {"x-Wl,b", false, true, with([](RunOptions& o) { o.line_feed_unit = all_units; })},
        {"-Wl,z", true, false, plain},
        {"-Wl,lz", true, false, plain},
        {"-Wl", true, false, plain},
        {"-Wlb", true, false, plain},
        {"-Wl,", true, false, plain},
        {"-Wl,,b", true, false, plain},
        {"-Wl,m", true, false, plain},
        {"-Wl,m2147483648", true, false, plain},
        {"-Wl,m12345678901", true, false, plain},
        {"-Wl,g0", true, false, plain},
        {"-Wl,R", true, false, plain},
        {"-Wl,Rz", true, false, plain},
        {"-Wl,bx", true, false, plain},
        {"-Wl,C5", true, false, plain},
        // an invalid group stops the reading; what came before it stays
        {"-Wl,b -Wl,z -Wl,g4", true, false, with([](RunOptions& o) { o.line_feed_unit = all_units; })},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("[" + row.text + "]" + (row.command_line ? " command line" : " environment"));
        // A fresh default for each row, so whatever a failing row set before its invalid group is
        // checked as well.
        RunOptions options;
        EXPECT_EQ(read_option_groups(row.text, row.command_line, options), row.valid);
        EXPECT_TRUE(options == row.expected);
    }
}

}  // namespace
}  // namespace qm
