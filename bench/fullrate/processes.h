#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fullrate_bench {

// Starts `arguments` in `dir`, its output in console.log there, with only the descriptors
// `keep` beside the standard ones.
pid_t spawn(const std::string& dir, const std::vector<std::string>& arguments,
            const std::vector<int>& keep);
// User and system time of every thread of the process, in ns, as the scheduler counts it.
int64_t cpuNs(pid_t pid);
// utime and stime of the process in clock ticks, the fields after the command name.
std::array<long, 2> userSystemTicks(pid_t pid);

}  // namespace fullrate_bench
