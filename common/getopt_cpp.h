#pragma once

#include <string>

// Command-line option parser over a fixed element array, one option per getoption() call.
// Short options may be grouped ("-vh") and take their argument attached ("-cfile") or as the
// next element; long options ("--name", "--name=value") must match a table name exactly.
class GetOptLong {
public:
    // One row of the long-option table; the table ends with a row whose name is null.
    struct option {
        const char* name;
        int has_arg;  // 0: no argument; otherwise a required argument
        int* flag;    // when set, a match stores val here and getoption() returns 0
        int val;
    };

    GetOptLong(int argc, const char* const* argv, const char* optstring, const option* longopts);

    // The option character or long `val`, 0 for a long option with a flag, '?' for an
    // unknown option or a missing argument, -1 when the options end.
    int getoption();
    // The option last examined as given: "--name" (without a value) for a long option, else
    // its character.
    std::string optionText() const;

    int optind = 1;
    const char* optarg = nullptr;
    int optopt = 0;
    int longindex = -1;

private:
    int longOption(const char* element);
    int shortOption();

    const int m_argc;
    const char* const* m_argv;
    const std::string m_optstring;
    const option* m_longopts;
    // Next short option inside the current element; null between elements.
    const char* m_next = nullptr;
    // "--name" of the last option when it was a long one, else empty.
    std::string m_long_text;
};
