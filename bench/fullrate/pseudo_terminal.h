#pragma once

#include <string>

namespace fullrate_bench {

// A pseudo terminal in raw mode: the bench writes the autopilot's side, a program opens `name`.
struct PTY {
    int master = -1;
    int slave = -1;
    std::string name;

    PTY();
    ~PTY();
};

}  // namespace fullrate_bench
