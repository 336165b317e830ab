/*
 * Checks the command line parser GetOptLong call by call: the option returned, its argument and
 * the position reached in the argument list. Most cases are rows of a table, where the calls for
 * one row share a parser, so each step depends on those before it. Separate tests cover flag rows,
 * optopt and the text reported for a refused option.
 */
#include "getopt_cpp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The programs' own option set.
const char* const kShortOptions = "c:b:voh";
// A row holds the long name, whether it takes an argument, an optional flag pointer and the value
// returned. The row of zeros ends the table. In the short list, a colon after a letter marks an
// argument.
const GetOptLong::option kLongOptions[] = {
    {"config", 1, nullptr, 'c'},      {"bconfig", 1, nullptr, 'b'}, {"version", 0, nullptr, 'v'},
    {"versiononly", 0, nullptr, 'o'}, {"help", 0, nullptr, 'h'},    {nullptr, 0, nullptr, 0},
};

struct Step {
    int result;
    const char* optarg;  // null: none expected
    int optind;
};

struct ParseCase {
    const char* name;
    std::vector<const char*> args;
    std::vector<Step> steps;  // the last one returns -1
};

// GoogleTest picks this up to print a parameter, so a failure shows the case name instead of the
// raw contents.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class GetOptLongTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(GetOptLongTest, ReturnsOptionsInOrder) {
    const ParseCase& c = GetParam();
    const std::vector<const char*> before = c.args;
    GetOptLong parser(static_cast<int>(c.args.size()), c.args.data(), kShortOptions, kLongOptions);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_EQ(parser.getoption(), step.result);
        if (step.optarg == nullptr) {
            EXPECT_EQ(parser.optarg, nullptr);
        } else {
            // Stops the test on null, so the text comparison below has a string to work on.
            ASSERT_NE(parser.optarg, nullptr);
            EXPECT_STREQ(parser.optarg, step.optarg);
        }
        EXPECT_EQ(parser.optind, step.optind);
    }
    // This compares pointers, not text, so it catches a parser that reorders or replaces elements.
    EXPECT_EQ(c.args, before);  // the element array is never changed
}

// optind moves on when an element is used up. In "-vh" it stays 1 after 'v' and becomes 2 after
// 'h'; in "-vc a.json" it jumps from 1 to 3, as 'c' also takes the next element. "--" is consumed,
// giving 2, while a lone "-" or "file" stays unread at 1. "--config=" yields an empty argument,
// not null, and a missing argument returns '?'.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetOptLongTest,
    ::testing::Values(
        ParseCase{"mixed",
                  {"prog", "-c", "a.json", "--bconfig=b.local", "-v"},
                  {{'c', "a.json", 3}, {'b', "b.local", 4}, {'v', nullptr, 5}, {-1, nullptr, 5}}},
        ParseCase{"no_options", {"prog"}, {{-1, nullptr, 1}}},
        ParseCase{"abbreviation_is_unknown", {"prog", "--conf", "x"}, {{'?', nullptr, 2}}},
        ParseCase{"short_missing_argument", {"prog", "-c"}, {{'?', nullptr, 2}, {-1, nullptr, 2}}},
        ParseCase{"long_missing_argument", {"prog", "--config"}, {{'?', nullptr, 2}}},
        ParseCase{"stops_at_first_operand", {"prog", "file", "-v"}, {{-1, nullptr, 1}}},
        ParseCase{"grouped",
                  {"prog", "-vh", "-o"},
                  {{'v', nullptr, 1}, {'h', nullptr, 2}, {'o', nullptr, 3}, {-1, nullptr, 3}}},
        ParseCase{"attached_argument",
                  {"prog", "-cfile", "-v"},
                  {{'c', "file", 2}, {'v', nullptr, 3}, {-1, nullptr, 3}}},
        ParseCase{"argument_ends_group",
                  {"prog", "-vcfile", "x"},
                  {{'v', nullptr, 1}, {'c', "file", 2}, {-1, nullptr, 2}}},
        ParseCase{"group_then_separate_argument",
                  {"prog", "-vc", "a.json"},
                  {{'v', nullptr, 1}, {'c', "a.json", 3}, {-1, nullptr, 3}}},
        ParseCase{"argument_may_look_like_option",
                  {"prog", "-c", "-v"},
                  {{'c', "-v", 3}, {-1, nullptr, 3}}},
        ParseCase{"long_separate_argument",
                  {"prog", "--config", "x.json", "--help"},
                  {{'c', "x.json", 3}, {'h', nullptr, 4}, {-1, nullptr, 4}}},
        ParseCase{"long_empty_value", {"prog", "--config="}, {{'c', "", 2}}},
        ParseCase{
            "long_without_argument_ignores_value", {"prog", "--version=3"}, {{'v', nullptr, 2}}},
        ParseCase{"long_unknown", {"prog", "--nope", "-v"}, {{'?', nullptr, 2}, {'v', nullptr, 3}}},
        ParseCase{"long_empty_name", {"prog", "--=x"}, {{'?', nullptr, 2}}},
        ParseCase{"unknown_short_in_group",
                  {"prog", "-xv"},
                  {{'?', nullptr, 1}, {'v', nullptr, 2}, {-1, nullptr, 2}}},
        ParseCase{
            "unknown_short_last", {"prog", "-x", "-v"}, {{'?', nullptr, 2}, {'v', nullptr, 3}}},
        ParseCase{"colon_is_not_an_option", {"prog", "-:"}, {{'?', nullptr, 2}}},
        ParseCase{"double_dash_ends_options", {"prog", "--", "-v"}, {{-1, nullptr, 2}}},
        ParseCase{"lone_dash_is_an_operand", {"prog", "-", "-v"}, {{-1, nullptr, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a flag pointer the parser stores 7 through it and returns 0, so the caller has to tell such
// options apart by longindex. That index is the table row, and -1 before the first call.
TEST(GetOptLongFlagTest, FlagRowStoresValueAndReturnsZero) {
    int verbose = 0;
    const GetOptLong::option options[] = {
        {"verbose", 0, &verbose, 7}, {"help", 0, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    const char* args[] = {"prog", "--help", "--verbose"};
    GetOptLong parser(3, args, "h", options);
    EXPECT_EQ(parser.longindex, -1);
    EXPECT_EQ(parser.getoption(), 'h');
    EXPECT_EQ(parser.longindex, 1);
    EXPECT_EQ(parser.getoption(), 0);
    EXPECT_EQ(verbose, 7);
    EXPECT_EQ(parser.longindex, 0);
    EXPECT_EQ(parser.getoption(), -1);
}

// optopt is set for accepted letters as well, so it is no sign of an error by itself.
TEST(GetOptLongFlagTest, OptoptIsTheLastShortCharacter) {
    const char* args[] = {"prog", "-vx"};
    GetOptLong parser(2, args, kShortOptions, kLongOptions);
    EXPECT_EQ(parser.optopt, 0);
    parser.getoption();
    EXPECT_EQ(parser.optopt, 'v');
    EXPECT_EQ(parser.getoption(), '?');
    EXPECT_EQ(parser.optopt, 'x');
}

// What the programs print for a refused option: the option as the command line gave it.
TEST(GetOptLongFlagTest, OptionTextNamesTheRefusedOptionAsGiven) {
    // A short option is named by its letter alone, even from inside a group: "-vq" gives "q". A
    // long one keeps its dashes but loses the value, so "--bogus=1" gives "--bogus".
    const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
        {{"prog", "-x"}, "x"},
        {{"prog", "-c", "x.json", "--bogus"}, "--bogus"},
        {{"prog", "--bogus=1"}, "--bogus"},
        {{"prog", "--help", "-vq"}, "q"},
        {{"prog", "-c"}, "c"},
        {{"prog", "-v", "--config"}, "--config"},
    };
    for (const auto& [args, text] : cases) {
        GetOptLong parser(static_cast<int>(args.size()), args.data(), kShortOptions, kLongOptions);
        int result = 0;
        // Skips the accepted options in front. The check for -1 keeps the loop from running on
        // when nothing is refused.
        while ((result = parser.getoption()) != '?' && result != -1) {
        }
        EXPECT_EQ(result, '?') << text;
        EXPECT_EQ(parser.optionText(), text);
    }
}

}  // namespace
