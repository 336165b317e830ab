/*
 * Small independent helpers for text, JSON fields, clocks and bytes. They keep no state between
 * calls, so they need no order of calls.
 */
#include "helpers.h"

#include <sys/time.h>

#include <cctype>
#include <ctime>

std::string removeComments(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    bool in_line_comment = false;
    bool in_block_comment = false;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        const char next = (i + 1 < n) ? text[i + 1] : '\0';
        if (in_line_comment && c == '\n') {
            // The newline goes with its comment, so the next line joins on to the text before it.
            in_line_comment = false;
        } else if (in_block_comment && c == '*' && next == '/') {
            in_block_comment = false;
            ++i;
        } else if (in_line_comment || in_block_comment) {
            continue;
        } else if (c == '/' && next == '/') {
            in_line_comment = true;
            ++i;
        } else if (c == '/' && next == '*') {
            in_block_comment = true;
            ++i;
        } else {
            result += c;
        }
    }
    return result;
}

std::string str_tolower(std::string text) {
    for (char& c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Leaves bytes of multi-byte characters alone, whatever the locale.
        if (byte < 0x80) {
            c = static_cast<char>(std::tolower(byte));
        }
    }
    return text;
}

// Inner empty pieces are kept but a trailing one is not: "a,,b," gives "a", "" and "b". Empty text
// gives no pieces.
std::vector<std::string> split_string_by_delimeter(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::vector<std::string> split_string_by_newline(const std::string& text) {
    return split_string_by_delimeter(text, '\n');
}

bool validateField(const Json& message, const std::string& key, Json::value_t type) {
    if (!message.is_object()) {
        return false;
    }
    const auto it = message.find(key);
    // The type must match exactly: a parsed 5 is number_unsigned, so asking for number_integer
    // fails.
    return it != message.end() && it->type() == type;
}

// Wall-clock time, which can jump when the clock is set; measure intervals with
// get_monotonic_usec().
uint64_t get_time_usec() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL + static_cast<uint64_t>(now.tv_usec);
}

int64_t get_monotonic_usec() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Returns -1 when a signal cuts the sleep short or when nanoseconds lies outside 0 to 999999999.
// The time left is not reported.
int wait_time_nsec(int64_t seconds, int64_t nanoseconds) {
    timespec interval{};
    interval.tv_sec = static_cast<std::time_t>(seconds);
    interval.tv_nsec = static_cast<long>(nanoseconds);
    return nanosleep(&interval, nullptr);
}

bool is_ascii(const char* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Takes both cases, so 'b' and 'B' give 11; callers detect other characters by the negative
// result.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
