/*
 * Turns a command line into a start or an early exit, and prints the texts around a start.
 * parseCommandLine() only fills a COMMAND_LINE; readCommandLine() acts on it, writing the file
 * names back for a normal start and ending the program otherwise. optionalBool() hands a bad value
 * to configurationError(), which does not return, so its caller sees only a valid answer.
 */
#include "program_start.h"

#include "colors.h"
#include "configFile.h"
#include "getopt_cpp.h"

#include <cstdlib>
#include <ctime>
#include <iostream>

namespace kovra::program_start {

namespace {

// "--color" has no short form; it colours a console that is not a terminal.
constexpr int kColorOption = 256;

// The last value of a row is what getoption() returns, so "--config x" and "-c x" reach the same
// case. 256 lies beyond an 8-bit character, so no short option can equal kColorOption. The row of
// nulls ends the table.
const GetOptLong::option kOptions[] = {
    {"config", 1, nullptr, 'c'},  {"bconfig", 1, nullptr, 'b'},
    {"version", 0, nullptr, 'v'}, {"versiononly", 0, nullptr, 'o'},
    {"help", 0, nullptr, 'h'},    {"color", 0, nullptr, kColorOption},
    {nullptr, 0, nullptr, 0}};

}  // namespace

COMMAND_LINE parseCommandLine(int argc, const char* const* argv, const std::string& config_name,
                              const std::string& local_config_name) {
    COMMAND_LINE line;
    line.config_name = config_name;
    line.local_config_name = local_config_name;
    GetOptLong parser(argc, argv, "c:b:voh", kOptions);
    int option;
    // Options after one that ends the program are not looked at: "--color -v" forces colour on the
    // version, "-v --color" does not. A repeated -c or -b keeps its last argument.
    while ((option = parser.getoption()) != -1) {
        switch (option) {
            case kColorOption:
                line.color = true;
                break;
            case 'c':
                line.config_name = parser.optarg;
                break;
            case 'b':
                line.local_config_name = parser.optarg;
                break;
            case 'v':
                line.request = REQUEST::version;
                return line;
            case 'o':
                line.request = REQUEST::version_only;
                return line;
            case 'h':
                line.request = REQUEST::help;
                return line;
            default:
                line.request = REQUEST::unknown_option;
                line.option_text = parser.optionText();
                return line;
        }
    }
    return line;
}

void readCommandLine(int argc, const char* const* argv, const PROGRAM& program,
                     std::string& config_name, std::string& local_config_name) {
    const COMMAND_LINE line = parseCommandLine(argc, argv, config_name, local_config_name);
    // Colour is settled before anything is printed, and the terminal's choice comes first so that
    // --color can override it.
    setConsoleColorsForTerminal();
    if (line.color) {
        setConsoleColors(true);
    }
    switch (line.request) {
        case REQUEST::start:
            config_name = line.config_name;
            local_config_name = line.local_config_name;
            return;
        // The cases from here on need no break, as std::exit() does not return.
        case REQUEST::version:
            printVersion(program);
            std::exit(0);
        case REQUEST::version_only:
            std::cout << program.version << std::endl;
            std::exit(0);
        case REQUEST::help:
            printVersion(program);
            program.printOptions();
            std::exit(0);
        case REQUEST::unknown_option:
            std::cout << "Unknown option '"
                      << (program.names_unknown_option ? line.option_text : "?") << "'"
                      << std::endl;
            std::exit(1);
    }
}

void printVersion(const PROGRAM& program) {
    std::cout << std::endl
              << COLOR_BOLD_GREEN << program.banner << COLOR_RESET << COLOR_YELLOW
              << program.version << COLOR_RESET << std::endl;
}

void printStartLine(const PROGRAM& program) {
    std::cout << std::endl
              << COLOR_BOLD_GREEN << "=================== STARTING " << program.starting
              << " ===================" << COLOR_RESET << std::endl;
}

std::string calendarTime(int64_t seconds) {
    const time_t time = static_cast<time_t>(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    // asctime_r() needs 26 bytes for a four-digit year, line end and zero byte included. The _r
    // forms write to these locals, not to a buffer shared between threads.
    char calendar[64];
    asctime_r(&local, calendar);
    return calendar;
}

void configurationError(const char* key, const std::string& problem) {
    std::cout << COLOR_BOLD_RED << "Configuration error in " << CConfigFile::getInstance()->path()
              << ": \"" << key << "\" " << problem << COLOR_RESET << std::endl;
    std::exit(1);
}

bool optionalBool(const Json& config, const char* key) {
    // contains() comes before operator[], which must not be given a missing key on a const Json. A
    // null value is present but not a boolean, so it ends the start.
    if (!config.is_object() || !config.contains(key)) {
        return false;
    }
    if (!config[key].is_boolean()) {
        configurationError(key, "must be true or false");
    }
    return config[key].get<bool>();
}

}  // namespace kovra::program_start
