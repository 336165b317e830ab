/*
 * Checks how a command line becomes a COMMAND_LINE and how an optional boolean is read from the
 * configuration. The parser test walks one table, building an argv from each row and comparing
 * every field of the result. The boolean test loads a file into the CConfigFile singleton and
 * reads it through optionalBool, with a death test for the value that ends the process.
 */
#include "program_start.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "configFile.h"
#include "test_folder.h"

namespace {

using kovra::program_start::COMMAND_LINE;
using kovra::program_start::parseCommandLine;
using kovra::program_start::REQUEST;

// The defaults are what a line without options gives, so a row states only what differs. Both
// default file names must match the ones the test passes to parseCommandLine.
struct LineCase {
    const char* args;  // after the program name, split at spaces
    REQUEST request;
    const char* option_text = "";
    bool color = false;
    const char* config_name = "cfg.json";
    const char* local_config_name = "cfg.local";
};

// A repeated file option replaces the earlier one: -ca.json then --config b.json gives b.json. In
// option_text an unknown short option stands without its dash ("x"), a long one with both
// ("--bogus"). An option that lacks its value is reported in the same way.
const LineCase kLineCases[] = {
    {"", REQUEST::start},
    {"-c a.json --bconfig=b.local", REQUEST::start, "", false, "a.json", "b.local"},
    {"-ca.json --config b.json", REQUEST::start, "", false, "b.json"},
    {"--color", REQUEST::start, "", true},
    {"--version", REQUEST::version},
    {"-c a.json -o", REQUEST::version_only, "", false, "a.json"},
    {"--help", REQUEST::help},
    // The first option that ends the program decides; nothing after it is read.
    {"-vh", REQUEST::version},
    {"-h -x", REQUEST::help},
    {"-v --color", REQUEST::version},
    {"--color -v", REQUEST::version, "", true},
    {"-x -v", REQUEST::unknown_option, "x"},
    {"--bogus", REQUEST::unknown_option, "--bogus"},
    {"-c", REQUEST::unknown_option, "c"},
    {"--bconfig", REQUEST::unknown_option, "--bconfig"},
    // Parsing stops at the first element that is not an option.
    {"file -v", REQUEST::start},
    {"-- -v", REQUEST::start},
};

TEST(CommandLineTest, GivesTheRequestAndTheFiles) {
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.args);
        std::vector<std::string> words;
        std::istringstream split(c.args);
        for (std::string word; split >> word;) {
            words.push_back(word);
        }
        // The pointers borrow from the strings in words, so words must be complete before this
        // loop and stay unchanged until the parse is over.
        std::vector<const char*> argv{"prog"};
        for (const std::string& word : words) {
            argv.push_back(word.c_str());
        }
        const COMMAND_LINE line =
            parseCommandLine(static_cast<int>(argv.size()), argv.data(), "cfg.json", "cfg.local");
        EXPECT_EQ(line.request, c.request);
        EXPECT_EQ(line.option_text, c.option_text);
        EXPECT_EQ(line.color, c.color);
        // The later fields are checked for refused lines too: there the defaults must still stand.
        EXPECT_EQ(line.config_name, c.config_name);
        EXPECT_EQ(line.local_config_name, c.local_config_name);
    }
}

TEST(OptionalBoolTest, AbsentIsFalseAndAnythingButABooleanEndsTheStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestFolder folder;
    kovra::CConfigFile::getInstance()->InitConfigFile(
        folder.write("zk.json", R"({"on": true, "off": false, "number": 1})"));
    const Json& config = kovra::CConfigFile::getInstance()->GetConfigJSON();
    EXPECT_TRUE(kovra::program_start::optionalBool(config, "on"));
    EXPECT_FALSE(kovra::program_start::optionalBool(config, "off"));
    EXPECT_FALSE(kovra::program_start::optionalBool(config, "absent"));
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kovra::program_start::optionalBool(config, "number");
        },
        testing::ExitedWithCode(1),
        "Configuration error in .*zk.json: \"number\" must be true or false");
}

}  // namespace
