/*
 * Starts programs as child processes and reads their CPU time from /proc. The per-thread scheduler
 * counts give nanoseconds; the stat file splits the time into user and system, in coarser ticks. A
 * process with no /proc entry reads as zero in both.
 */
#include "processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fullrate_bench {

pid_t spawn(const std::string& dir, const std::vector<std::string>& arguments,
            const std::vector<int>& keep) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) {
            // _exit leaves out the exit handlers and stdio buffers the child copied from the
            // parent.
            _exit(127);
        }
        const int console = open("console.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(console, 1);
        dup2(console, 2);
        for (int fd = 3; fd < 1024; ++fd) {
            if (std::find(keep.begin(), keep.end(), fd) == keep.end()) {
                close(fd);
            }
        }
        std::vector<char*> argv;
        for (const std::string& a : arguments) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int64_t cpuNs(pid_t pid) {
    int64_t total = 0;
    std::error_code ignored;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream schedstat(task.path() / "schedstat");
        int64_t ns = 0;
        // A thread that ended since the listing fails to read and adds nothing.
        if (schedstat >> ns) {
            total += ns;
        }
    }
    return total;
}

std::array<long, 2> userSystemTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat(std::istreambuf_iterator<char>(file), {});
    // The command name may itself hold spaces and parentheses, so only the last one ends it.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return {0, 0};
    }
    std::vector<std::string> fields;
    std::size_t at = name_end + 2;
    while (at < stat.size()) {
        const std::size_t space = stat.find(' ', at);
        fields.push_back(stat.substr(at, space - at));
        at = space == std::string::npos ? stat.size() : space + 1;
    }
    // The list starts at the state, field 3 of stat, so utime (14) is at 11 and stime (15) at 12.
    return fields.size() > 12
               ? std::array<long, 2>{std::atol(fields[11].c_str()), std::atol(fields[12].c_str())}
               : std::array<long, 2>{0, 0};
}

}  // namespace fullrate_bench
