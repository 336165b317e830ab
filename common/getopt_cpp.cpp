/*
 * Walks the argument array and hands out one option per call. The position is held in two parts:
 * optind names the element, and m_next points inside it while grouped short options remain. Each
 * call either continues such a group or starts a new element, which goes to the long or the short
 * reader. Both readers move optind past whatever they consumed, so when the options end it names
 * the first operand.
 */
#include "getopt_cpp.h"

#include <cstring>

// The option string is copied, but the argument array and the table are kept as pointers and must
// outlive the parser.
GetOptLong::GetOptLong(int argc, const char* const* argv, const char* optstring,
                       const option* longopts)
    : m_argc(argc),
      m_argv(argv),
      m_optstring(optstring != nullptr ? optstring : ""),
      m_longopts(longopts) {}

int GetOptLong::getoption() {
    optarg = nullptr;
    if (m_next == nullptr) {
        if (optind >= m_argc || m_argv[optind] == nullptr || m_argv[optind][0] != '-') {
            return -1;
        }
        const char* element = m_argv[optind];
        // A lone "-" is an operand (by custom, standard input), not an option.
        if (element[1] == '\0') {
            return -1;
        }
        if (std::strcmp(element, "--") == 0) {
            // Skipped, so that optind names the operand after the marker.
            ++optind;
            return -1;
        }
        if (element[1] == '-') {
            return longOption(element + 2);
        }
        m_next = element + 1;
    }
    return shortOption();
}

int GetOptLong::longOption(const char* name) {
    const char* equals = std::strchr(name, '=');
    // Only the part before '=' is compared: "name=value" gives length 4.
    const std::size_t length =
        equals != nullptr ? static_cast<std::size_t>(equals - name) : std::strlen(name);
    m_long_text = "--" + std::string(name, length);
    int index = -1;
    for (int i = 0; m_longopts != nullptr && m_longopts[i].name != nullptr; ++i) {
        const char* row = m_longopts[i].name;
        if (std::strlen(row) == length && std::strncmp(row, name, length) == 0) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        ++optind;
        return '?';
    }
    const option& row = m_longopts[index];
    if (row.has_arg == 0) {
        ++optind;
    } else if (equals != nullptr) {
        optarg = equals + 1;
        ++optind;
    } else if (optind + 1 < m_argc) {
        optarg = m_argv[optind + 1];
        optind += 2;
    } else {
        ++optind;
        return '?';
    }
    longindex = index;
    if (row.flag != nullptr) {
        *row.flag = row.val;
        return 0;
    }
    return row.val;
}

std::string GetOptLong::optionText() const {
    return m_long_text.empty() ? std::string(1, static_cast<char>(optopt)) : m_long_text;
}

int GetOptLong::shortOption() {
    m_long_text.clear();
    const char c = *m_next++;
    // Going through unsigned char keeps bytes from 0x80 up positive, so none can be mistaken for
    // the -1 that ends the options.
    optopt = static_cast<unsigned char>(c);
    const bool last = *m_next == '\0';
    // A colon marks an argument in the option string, so it can't be an option itself.
    const std::size_t at = c == ':' ? std::string::npos : m_optstring.find(c);
    if (at == std::string::npos) {
        if (last) {
            m_next = nullptr;
            ++optind;
        }
        return '?';
    }
    if (at + 1 >= m_optstring.size() || m_optstring[at + 1] != ':') {
        // With "vh" accepted, "-vh" returns 'v' and leaves optind alone; 'h' is last and moves it
        // on.
        if (last) {
            m_next = nullptr;
            ++optind;
        }
        return optopt;
    }
    const char* attached = m_next;
    // The argument takes the rest of the element: "-cfile" gives "file", and no further options
    // are looked for in it.
    m_next = nullptr;
    if (!last) {
        optarg = attached;
        ++optind;
    } else if (optind + 1 < m_argc) {
        optarg = m_argv[optind + 1];
        optind += 2;
    } else {
        ++optind;
        return '?';
    }
    return optopt;
}
