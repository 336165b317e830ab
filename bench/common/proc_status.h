#pragma once

// Figures of a process from /proc.

#include <cstdlib>
#include <fstream>
#include <string>

namespace zk_bench {

// A "Key:   123 kB" line of a /proc file, in KiB; -1 when it has none.
inline long procKib(const std::string& file, const std::string& key) {
    std::ifstream status(file);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atol(line.c_str() + key.size());
        }
    }
    return -1;
}

}  // namespace zk_bench
