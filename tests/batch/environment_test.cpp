// Tests of which environment variables a conversion gets: the run-time
// option variables told by name, the environment of a batch's conversions,
// and what a new batch keeps of this one's.
#include "batch/environment.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

TEST(Environment, RunTimeVariables)
{
    struct Case {
        std::string name;
        bool run_time;
    };
    const Case cases[] = {
        {"QUELMARK_OPTIONS", true},
        {"quelmark_options", true},
        {"Quelmark_Options", true},
        {"fu10", true},
        {"FU10", true},
        {"fu10bf", true},
        {"Fu123BF", true},
        {"fu1", false},
        {"fu1bf", false},
        {"fu", false},
        {"fubf", false},
        {"fu10x", false},
        {"fu10bfx", false},
        {"QUELMARK", false},
        {"QUELMARK_OPTIONS_X", false},
        {"xfu10", false},
    };
    for (const Case& c : cases) EXPECT_EQ(qmb::is_run_time_variable(c.name), c.run_time) << c.name;
}

TEST(Environment, ConversionsGetTheBatchsVariablesAlone)
{
    // Those of now go, whatever their case; a name inside a value is no name.
    const Strings now = {"PATH=/bin", "QUELMARK_OPTIONS=-Wl,Rq", "fu10=x", "FU11BF=y", "fu1=z", "OTHER=fu12=w", "HOME"};
    EXPECT_EQ(qmb::conversion_environment(now, {"QUELMARK_OPTIONS=new\nline", "fu12=\xff"}),
              (Strings{"PATH=/bin", "fu1=z", "OTHER=fu12=w", "HOME", "QUELMARK_OPTIONS=new\nline", "fu12=\xff"}));
    EXPECT_EQ(qmb::conversion_environment(now, {}), (Strings{"PATH=/bin", "fu1=z", "OTHER=fu12=w", "HOME"}));
    EXPECT_EQ(qmb::batch_names_entry({"QUELMARK_OPTIONS=a b", "fu12bf=fu13=c"}),
              "QUELMARK_BATCH_ENV_NAMES=QUELMARK_OPTIONS fu12bf");
    EXPECT_EQ(qmb::batch_names_entry({}), "QUELMARK_BATCH_ENV_NAMES=");
}

TEST(Environment, ANewBatchKeepsTheRunTimeVariablesSetNowSorted)
{
    for (const auto& [name, value] :
         {std::pair{"fu20bf", "b"}, {"QUELMARK_OPTIONS", "-Wl,Rq"}, {"fu20", "a"}, {"fu2", "not one"}})
        ::setenv(name, value, 1);
    Strings kept;
    for (const std::string& entry : qmb::run_time_variables_now())
        if (entry.starts_with("fu2") || entry.starts_with("QUELMARK_OPTIONS=")) kept.push_back(entry);
    for (const char* name : {"fu20bf", "QUELMARK_OPTIONS", "fu20", "fu2"}) ::unsetenv(name);
    EXPECT_EQ(kept, (Strings{"QUELMARK_OPTIONS=-Wl,Rq", "fu20=a", "fu20bf=b"}));
}

}  // namespace
