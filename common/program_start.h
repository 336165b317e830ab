#pragma once

// The start-up both programs share: the command line, the banners, the start time and the
// configuration errors that end a start.

#include "helpers.h"

#include <cstdint>
#include <string>

namespace kovra::program_start {

// What tells the two programs apart in the shared start-up.
struct PROGRAM {
    // The version banner: this text, then the version.
    const char* banner;
    // "-o" prints it alone.
    const char* version;
    // The name in the start line ("STARTING <name>").
    const char* starting;
    // The usage text after the version banner.
    void (*printOptions)();
    // An unknown option is named as given ("--name"), else by the parser's '?'.
    bool names_unknown_option;
};

// What a command line asks for; the parse stops at the first option that ends the program.
enum class REQUEST { start, version, version_only, help, unknown_option };

struct COMMAND_LINE {
    REQUEST request = REQUEST::start;
    std::string config_name;
    std::string local_config_name;
    // "--color" came before the end of the parse.
    bool color = false;
    // REQUEST::unknown_option: the option as given ("x", "--name").
    std::string option_text;
};

// The file names start as given and are replaced by -c and -b.
COMMAND_LINE parseCommandLine(int argc, const char* const* argv, const std::string& config_name,
                              const std::string& local_config_name);

// Sets the console colours and the two file names, or ends the program: -v, -o and -h with
// status 0, an unknown option or a missing argument with status 1.
void readCommandLine(int argc, const char* const* argv, const PROGRAM& program,
                     std::string& config_name, std::string& local_config_name);

void printVersion(const PROGRAM& program);
void printStartLine(const PROGRAM& program);

// The local calendar time in the C library's asctime form, which ends with a line end.
std::string calendarTime(int64_t seconds);

// One line that names the module configuration's file, the key and what is wrong; exit
// status 1. Only after the configuration has been read.
[[noreturn]] void configurationError(const char* key, const std::string& problem);

// An optional true-or-false key: false when absent, a configuration error when not a boolean.
bool optionalBool(const Json& config, const char* key);

}  // namespace kovra::program_start
