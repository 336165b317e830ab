#pragma once

// Text, time and JSON field helpers shared by both programs. None of them logs.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The JSON value of every message, configuration document and local file.
using Json = nlohmann::json;

// Drops "//" line comments (with their line feed) and "/* */" block comments.
// Knows nothing of JSON strings: a marker inside a quoted value starts a comment too.
std::string removeComments(const std::string& text);

// C-locale lower case; bytes >= 0x80 are left as they are.
std::string str_tolower(std::string text);

// Pieces between delimiters; a trailing delimiter gives no empty last piece.
std::vector<std::string> split_string_by_delimeter(const std::string& text, char delimiter);
std::vector<std::string> split_string_by_newline(const std::string& text);

// True only when `message` is an object holding `key` with exactly the JSON type `type`
// (non-negative integer literals are unsigned, negative ones signed, fractions floating).
bool validateField(const Json& message, const std::string& key, Json::value_t type);

// Wall-clock microseconds since the Unix epoch: for times that are sent or stored.
uint64_t get_time_usec();

// Microseconds of the monotonic clock, from an arbitrary start: for every interval. The wall
// clock of a board without a real-time clock is stepped by months once the network time is
// set, and back again by later corrections.
int64_t get_monotonic_usec();

// Sleeps the interval; 0, or -1 when a signal cut the sleep short.
int wait_time_nsec(int64_t seconds, int64_t nanoseconds);

// True when none of the first `length` bytes is >= 0x80.
bool is_ascii(const char* bytes, std::size_t length);

// The value of one hexadecimal digit, either case; -1 for any other character.
int hexDigitValue(char c);
