#pragma once

#include <unistd.h>

// ANSI colour escapes for console lines; every coloured piece ends with COLOR_RESET. They are
// empty while colours are off: a program calls setConsoleColors() once, before its threads
// start, with whether its standard output is a terminal (or colours were asked for).

namespace console_colors {
inline constexpr const char* kReset = "\033[0m";
inline constexpr const char* kRed = "\033[31m";
inline constexpr const char* kGreen = "\033[32m";
inline constexpr const char* kYellow = "\033[33m";
inline constexpr const char* kBlue = "\033[34m";
inline constexpr const char* kMagenta = "\033[35m";
inline constexpr const char* kCyan = "\033[36m";
inline constexpr const char* kBoldRed = "\033[1;31m";
inline constexpr const char* kBoldGreen = "\033[1;32m";
inline constexpr const char* kBoldYellow = "\033[1;33m";
inline constexpr const char* kBoldBlue = "\033[1;34m";
inline constexpr const char* kBoldMagenta = "\033[1;35m";
inline constexpr const char* kBoldCyan = "\033[1;36m";
}  // namespace console_colors

inline const char* COLOR_RESET = console_colors::kReset;
inline const char* COLOR_RED = console_colors::kRed;
inline const char* COLOR_GREEN = console_colors::kGreen;
inline const char* COLOR_YELLOW = console_colors::kYellow;
inline const char* COLOR_BLUE = console_colors::kBlue;
inline const char* COLOR_MAGENTA = console_colors::kMagenta;
inline const char* COLOR_CYAN = console_colors::kCyan;
inline const char* COLOR_BOLD_RED = console_colors::kBoldRed;
inline const char* COLOR_BOLD_GREEN = console_colors::kBoldGreen;
inline const char* COLOR_BOLD_YELLOW = console_colors::kBoldYellow;
inline const char* COLOR_BOLD_BLUE = console_colors::kBoldBlue;
inline const char* COLOR_BOLD_MAGENTA = console_colors::kBoldMagenta;
inline const char* COLOR_BOLD_CYAN = console_colors::kBoldCyan;

inline void setConsoleColors(bool enabled) {
    const auto pick = [enabled](const char* code) { return enabled ? code : ""; };
    COLOR_RESET = pick(console_colors::kReset);
    COLOR_RED = pick(console_colors::kRed);
    COLOR_GREEN = pick(console_colors::kGreen);
    COLOR_YELLOW = pick(console_colors::kYellow);
    COLOR_BLUE = pick(console_colors::kBlue);
    COLOR_MAGENTA = pick(console_colors::kMagenta);
    COLOR_CYAN = pick(console_colors::kCyan);
    COLOR_BOLD_RED = pick(console_colors::kBoldRed);
    COLOR_BOLD_GREEN = pick(console_colors::kBoldGreen);
    COLOR_BOLD_YELLOW = pick(console_colors::kBoldYellow);
    COLOR_BOLD_BLUE = pick(console_colors::kBoldBlue);
    COLOR_BOLD_MAGENTA = pick(console_colors::kBoldMagenta);
    COLOR_BOLD_CYAN = pick(console_colors::kBoldCyan);
}

// Colours for a console that is a terminal; a journal or a file gets plain text.
inline void setConsoleColorsForTerminal() {
    setConsoleColors(isatty(STDOUT_FILENO) == 1);
}
