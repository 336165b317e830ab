/*
 * Terminal colour sequences as inline constants, so that source files including them share one
 * definition of each.
 */
#pragma once

// ANSI colour escapes for console lines; every coloured piece ends with COLOR_RESET.

inline constexpr const char* COLOR_RESET = "\033[0m";
inline constexpr const char* COLOR_RED = "\033[31m";
inline constexpr const char* COLOR_GREEN = "\033[32m";
inline constexpr const char* COLOR_YELLOW = "\033[33m";
inline constexpr const char* COLOR_BLUE = "\033[34m";
inline constexpr const char* COLOR_MAGENTA = "\033[35m";
inline constexpr const char* COLOR_CYAN = "\033[36m";
// The leading 1 adds bold to the same colour number; a plain colour printed afterwards stays bold
// until COLOR_RESET is sent.
inline constexpr const char* COLOR_BOLD_RED = "\033[1;31m";
inline constexpr const char* COLOR_BOLD_GREEN = "\033[1;32m";
inline constexpr const char* COLOR_BOLD_YELLOW = "\033[1;33m";
inline constexpr const char* COLOR_BOLD_BLUE = "\033[1;34m";
inline constexpr const char* COLOR_BOLD_MAGENTA = "\033[1;35m";
inline constexpr const char* COLOR_BOLD_CYAN = "\033[1;36m";
